#include "core/platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "core/error.hpp"
#include "support/support.hpp"

namespace bramblekey::process {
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
  c.env = std::vector<std::string>{"ONLY=this", "EMPTY="};
  c.out = Io::Pipe;
  EXPECT_EQ(run(c).out, "ONLY=this\nEMPTY=\n");

  Command pwd = sh("pwd");
  pwd.cwd = d.path();
  EXPECT_EQ(run(pwd).out, d.path().string() + "\n");

  // Without a chosen environment the child inherits ours.
  test::ScopedEnv v("BRAMBLEKEY_PROCESS_TEST", "inherited");
  EXPECT_EQ(run(sh("printf %s \"$BRAMBLEKEY_PROCESS_TEST\"")).out, "inherited");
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

}  // namespace
}  // namespace bramblekey::process
