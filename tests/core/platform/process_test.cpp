#include "core/platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "core/error.hpp"
#include "support/support.hpp"

namespace bramblekey::platform::process {
namespace {

Command sh(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script), "sh"};
  c.out = Io::Pipe;
  c.err = Io::Pipe;
  return c;
}

TEST(Process, ArgumentsReachTheProgramLiterallyWithoutAShell) {
  Command c;
  c.program = "printf";  // found through PATH
  c.args = {"[%s]\n", "two words", "$(echo no)", "'q'", "*", ""};
  c.out = Io::Pipe;
  Output o = run(c);
  EXPECT_TRUE(o.status.success());
  EXPECT_EQ(o.out, "[two words]\n[$(echo no)]\n['q']\n[*]\n[]\n");
}

TEST(Process, ChildGetsExactlyTheChosenEnvironmentAndDirectory) {
  test::TempDir d;
  Command c;
  c.program = "/usr/bin/env";
  c.env = Environment{"ONLY=this", "EMPTY="};
  c.out = Io::Pipe;
  EXPECT_EQ(run(c).out, "ONLY=this\nEMPTY=\n");

  Command pwd = sh("pwd");
  pwd.cwd = d.path();
  EXPECT_EQ(run(pwd).out, d.path().string() + "\n");

  // Without a chosen environment the child inherits ours.
  test::ScopedEnv v("BRAMBLEKEY_PROCESS_TEST", "inherited");
  EXPECT_EQ(run(sh("printf %s \"$BRAMBLEKEY_PROCESS_TEST\"")).out, "inherited");
}

TEST(Process, AnInheritedEnvironmentKeepsTheChosenNamesAndTakesMoreAfter) {
  test::ScopedEnv kept("BRAMBLEKEY_PROCESS_KEPT", "a=b");
  test::ScopedEnv dropped("BRAMBLEKEY_PROCESS_DROPPED", "gone");
  Environment env = Environment::inherited(
      2, [](std::string_view name) { return name != "BRAMBLEKEY_PROCESS_DROPPED"; });
  // More than the room reserved: the entries already held stay as they were.
  for (const char* name :
       {"BRAMBLEKEY_PROCESS_ADDED", "BRAMBLEKEY_PROCESS_MORE", "BRAMBLEKEY_PROCESS_LAST"})
    env.add(name, std::string(name) + "=x");
  Command c = sh(
      "printf '%s|%s|%s|%s' \"$BRAMBLEKEY_PROCESS_KEPT\" \"${BRAMBLEKEY_PROCESS_DROPPED-unset}\" "
      "\"$BRAMBLEKEY_PROCESS_ADDED\" \"$BRAMBLEKEY_PROCESS_LAST\"");
  c.env = std::move(env);
  EXPECT_EQ(run(c).out, "a=b|unset|BRAMBLEKEY_PROCESS_ADDED=x|BRAMBLEKEY_PROCESS_LAST=x");
}

TEST(Process, InputOutputAndEndingsAreReported) {
  Command cat = sh("cat; echo oops >&2; exit 3");
  cat.in = Io::Pipe;
  std::string big(1 << 20, 'x');  // more than a pipe holds: writing and reading interleave
  Output o = run(cat, big);
  EXPECT_EQ(o.out, big);
  EXPECT_EQ(o.err, "oops\n");
  EXPECT_FALSE(o.status.signaled);
  EXPECT_EQ(o.status.code, 3);

  Output killed = run(sh("kill -TERM $$"));
  EXPECT_TRUE(killed.status.signaled);
  EXPECT_EQ(killed.status.code, SIGTERM);
  EXPECT_FALSE(killed.status.success());

  // A child that never reads its input and exits does not take us with it.
  Command quits = sh("exit 0");
  quits.in = Io::Pipe;
  EXPECT_TRUE(run(quits, big).status.success());

  // Null streams: reading gives end of file at once, output goes nowhere.
  Command null = sh("cat; echo gone");
  null.in = Io::Null;
  null.out = Io::Null;
  Output n = run(null);
  EXPECT_TRUE(n.status.success());
  EXPECT_EQ(n.out, "");
}

// The live processes (zombies aside) whose environment holds `entry`.
std::vector<pid_t> live_with(const std::string& entry) {
  std::vector<pid_t> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (pid <= 0) continue;
    std::ifstream env(e.path() / "environ", std::ios::binary);
    std::string vars((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    if (("\0" + vars).find(std::string("\0") + entry + '\0') == std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text;
    std::getline(stat, text);
    size_t name_end = text.rfind(')');
    if (name_end != std::string::npos && text.substr(name_end + 2, 1) != "Z") found.push_back(pid);
  }
  return found;
}

TEST(Process, AChildPastItsTimeLimitIsKilledWithItsGroup) {
  using std::chrono::milliseconds;
  test::TempDir d;
  // Marks every process of the group; each would outlive any test, so only
  // the kill at the limit can end the run and them.
  const std::string mark = "BRAMBLEKEY_TEST_GROUP=" + d.path().string();
  struct Case {
    const char* what;
    const char* script;
    Io out;
  } cases[] = {
      {"a child that never ends", "exec sleep 600", Io::Null},
      // The grandchild keeps the output pipe open after the child is gone.
      {"a grandchild holding the pipe", "echo started; sleep 600 & exit 0", Io::Pipe},
      {"a child that stops writing", "echo started; exec sleep 600", Io::Pipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Command cmd = sh(c.script);
    cmd.env = Environment{"PATH=/usr/bin:/bin", mark};
    cmd.out = c.out;
    cmd.new_group = true;
    cmd.time_limit = milliseconds(200);
    try {
      run(cmd);
      ADD_FAILURE() << "no time-out";
    } catch (const TimedOut& e) {
      EXPECT_STREQ(e.what(), "/bin/sh did not answer within 200 ms");
    }
    EXPECT_TRUE(test::eventually([&] { return live_with(mark).empty(); }));
    for (pid_t pid : live_with(mark))
      ::kill(pid, SIGKILL);  // a failure leaves nothing behind
  }
  // Within the limit nothing changes, and whole seconds read as seconds.
  Command quick = sh("echo done");
  quick.out = Io::Pipe;
  quick.time_limit = std::chrono::seconds(10);
  Output o = run(quick);
  EXPECT_EQ(o.out, "done\n");
  EXPECT_TRUE(o.status.success());
  Command slow = sh("sleep 30");
  slow.new_group = true;
  slow.time_limit = std::chrono::seconds(1);
  EXPECT_EQ(test::error_of([&] { run(slow); }), "/bin/sh did not answer within 1 s");
}

TEST(Process, ChildrenStartedTogetherRunAtOnceEachAgainstItsOwnLimit) {
  using std::chrono::milliseconds;
  test::TempDir d;
  std::string mark = (d / "mark").string();
  // The first ends well only if the second runs while it waits.
  Command waits =
      sh("end=$(($(date +%s) + 20)); while [ ! -e \"$1\" ]; do "
         "[ $(date +%s) -lt $end ] || exit 1; sleep 0.01; done; echo saw it");
  waits.args.push_back(mark);
  waits.time_limit = std::chrono::seconds(30);
  Command marks = sh("touch \"$1\"; echo marked");
  marks.args.push_back(mark);
  marks.time_limit = std::chrono::seconds(30);
  Running first(waits);
  Running second(marks);
  Output a = first.finish();
  Output b = second.finish();
  EXPECT_TRUE(a.status.success());
  EXPECT_EQ(a.out, "saw it\n");
  EXPECT_EQ(b.out, "marked\n");

  // One past its limit is killed with its own message; the other is not.
  Command hangs = sh("exec sleep 30");
  hangs.out = Io::Null;
  hangs.time_limit = milliseconds(200);
  Command answers = sh("echo fine");
  answers.time_limit = std::chrono::seconds(30);
  Running slow(hangs);
  Running quick(answers);
  EXPECT_EQ(test::error_of([&] { slow.finish(); }), "/bin/sh did not answer within 200 ms");
  EXPECT_EQ(quick.finish().out, "fine\n");

  // One let go unfinished is killed and collected: no child of ours is left.
  { Running dropped(hangs); }
  int st = 0;
  EXPECT_EQ(::waitpid(-1, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, ProgramThatCannotStartIsAnError) {
  Command c;
  c.program = "bramblekey-no-such-program";
  try {
    run(c);
    FAIL() << "started";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "No such file or directory (os error 2)");
  }
  c.program = "/nonexistent/prog";
  EXPECT_THROW(run(c), Error);
}

TEST(Process, AnEndedChildIsKeptUnreapedUntilItsStatusIsTaken) {
  Command c = sh("exit 3");
  c.out = Io::Null;
  c.err = Io::Null;
  Child child = Child::spawn(c);
  child.wait_ended();
  // Still ours: the pid names the ended child, not some newer process.
  EXPECT_EQ(::kill(child.pid(), 0), 0);
  Status s = child.wait();
  EXPECT_FALSE(s.signaled);
  EXPECT_EQ(s.code, 3);
  child.wait_ended();  // a reaped child is not waited for again
}

TEST(Process, SignalsReachAChildInItsOwnGroup) {
  Command c = sh("echo $$ $(cut -d' ' -f5 /proc/$$/stat); exec sleep 60");
  c.err = Io::Null;
  c.new_group = true;
  Child child = Child::spawn(c);
  // The child's first line names its pid and process group: they are equal.
  std::string line;
  char ch;
  while (::read(child.out_fd(), &ch, 1) == 1 && ch != '\n')
    line += ch;
  std::string pid = std::to_string(child.pid());
  EXPECT_EQ(line, pid + " " + pid);
  EXPECT_FALSE(child.try_wait());
  child.kill(SIGKILL);
  Status s = child.wait();
  EXPECT_TRUE(s.signaled);
  EXPECT_EQ(s.code, SIGKILL);
}

// What a child finds about itself: its signal mask and ignored signals as
// the kernel shows them, and which of the descriptors named after the
// script it holds. Shell built-ins only: a command the shell started could
// read the shell's status while the shell, starting it, has every signal
// blocked.
constexpr const char* kSelfReport =
    "while read -r line; do case $line in SigBlk:*|SigIgn:*) echo \"$line\";; esac; "
    "done < /proc/$$/status; "
    "for n in \"$@\"; do [ -e /proc/$$/fd/$n ] && echo inherited $n; done; echo end";

// Runs `start` with SIGUSR1 blocked, SIGUSR2 ignored and a pipe open without
// close-on-exec (its two descriptors given to `start`), then restores all
// three.
template <class Start>
void with_dirty_parent(Start start) {
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &old_action), 0);
  int leak[2];
  ASSERT_EQ(pipe(leak), 0);
  start(std::vector<std::string>{std::to_string(leak[0]), std::to_string(leak[1])});
  close(leak[0]);
  close(leak[1]);
  sigaction(SIGUSR2, &old_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

// The mask in a "SigBlk:" or "SigIgn:" line. The C library keeps two
// real-time signals (32 and 33) for itself and resets neither: an ancestor
// that ignores them passes that on to every program.
std::uint64_t signal_set(const std::string& report, const std::string& name) {
  size_t at = report.find(name + ":\t");
  if (at == std::string::npos) return ~0ull;
  std::uint64_t set = std::stoull(report.substr(at + name.size() + 2, 16), nullptr, 16);
  return set & ~((1ull << 31) | (1ull << 32));
}

void expect_clean_report(const std::string& report) {
  EXPECT_EQ(signal_set(report, "SigBlk"), 0u) << report;
  EXPECT_EQ(signal_set(report, "SigIgn"), 0u) << report;
  EXPECT_EQ(report.find("inherited"), std::string::npos) << report;
  EXPECT_NE(report.find("end\n"), std::string::npos) << report;
}

TEST(Process, AChildGetsOnlyItsStreamsDefaultSignalsAndNothingBlocked) {
  with_dirty_parent([](const std::vector<std::string>& fds) {
    Command c = sh(kSelfReport);
    c.args.insert(c.args.end(), fds.begin(), fds.end());
    c.in = Io::Null;
    c.err = Io::Null;
    Output o = run(c);
    EXPECT_TRUE(o.status.success());
    expect_clean_report(o.out);
  });
}

TEST(Process, ADetachedChildGetsTheSameCareAndIsNotOurs) {
  test::TempDir dir;
  fs::path report = dir.path() / "report";
  fs::path done = dir.path() / "done";
  with_dirty_parent([&](const std::vector<std::string>& fds) {
    Command c;
    c.program = "/bin/sh";
    c.args = {"-c",
              std::string("r=$1; d=$2; shift 2; { ") + kSelfReport +
                  "; echo pgid $(cut -d' ' -f5 /proc/$$/stat) pid $$; } > \"$r\"; touch \"$d\"",
              "sh", report.string(), done.string()};
    c.args.insert(c.args.end(), fds.begin(), fds.end());
    c.in = c.out = c.err = Io::Null;
    c.new_group = true;
    spawn_detached(c);
  });
  // No child of ours is left behind, not even the intermediate one.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(done); }));
  std::ifstream in(report);
  std::stringstream got;
  got << in.rdbuf();
  std::string text = got.str();
  expect_clean_report(text);
  // A group of its own: "pgid N pid N".
  std::istringstream last(text.substr(text.rfind("pgid")));
  std::string w1, pgid, w2, pid;
  last >> w1 >> pgid >> w2 >> pid;
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(pid, std::to_string(getpid()));
}

TEST(Process, ADetachedProgramThatCannotBeExecutedIsReported) {
  test::TempDir dir;
  fs::path not_executable = dir.path() / "prog";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);
  struct Case {
    std::string program;
    const char* error;
  } cases[] = {
      {"bramblekey-no-such-program", "No such file or directory (os error 2)"},
      {"/nonexistent/prog", "No such file or directory (os error 2)"},
      {not_executable.string(), "Permission denied (os error 13)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.program);
    Command c;
    c.program = k.program;
    c.in = c.out = c.err = Io::Null;
    try {
      spawn_detached(c);
      ADD_FAILURE() << "started";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), k.error);
    }
  }
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace bramblekey::platform::process
