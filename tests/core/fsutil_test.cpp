/*
 * Runs the file layer against real files, pipes and processes: atomic replacement of a file, whole
 * writes to a descriptor, locks beside a file or in a separate directory, and path comparison.
 * Tests that touch the disk work inside a TempDir. Where a test needs a writer or a lock holder
 * stopped at an exact moment, it forks a child and waits for its report through a pipe or a
 * Handshake, so the order of events does not hang on sleeps. The umask, the working directory and
 * the SIGPIPE action belong to the whole process, so a test that changes one puts it back.
 */
#include "core/fsutil.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "support/handshake.hpp"
#include "support/support.hpp"

namespace bramblekey::fsutil {
namespace {

using test::error_of;

using test::TempDir;

// Nothing of ours may be left beside the target after a write.
void expect_no_temp_files(const fs::path& dir) {
  // Looks at this one directory and not below it, so a test whose target lies in a subdirectory
  // must check that one separately.
  for (auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().string().find(".bramblekey-"), std::string::npos) << e.path();
}

// Holds a umask for one scope. Setting the mask is also what returns the previous one, so the
// constructor saves the old value in the same call. A child forked inside the scope inherits the
// mask.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The name is a dot, the target's file name, ".bramblekey-", the process id and ".tmp", which is
// why .env.local gets two leading dots. A bare name is placed in "./", a path ending in "/" or
// ".." uses "file" as its name, and a byte that is not UTF-8 becomes U+FFFD, the three bytes EF BF
// BD.
TEST(AtomicWrite, TemporaryNameSitsBesideTheTarget) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(temp_path_for("/p/.env.local"), "/p/..env.local.bramblekey-" + pid + ".tmp");
  EXPECT_EQ(temp_path_for("bare"), "./.bare.bramblekey-" + pid + ".tmp");
  EXPECT_EQ(temp_path_for("/a/"), "/a/.file.bramblekey-" + pid + ".tmp");
  EXPECT_EQ(temp_path_for("/a/.."), "/a/.file.bramblekey-" + pid + ".tmp");
  EXPECT_EQ(temp_path_for("/a/\xff"), "/a/.\xEF\xBF\xBD.bramblekey-" + pid + ".tmp");
}

TEST(AtomicWrite, NewFilesGetTheirWritersModes) {
  TempDir d;
  {
    // With nothing masked out, the modes seen are exactly the ones the writer asked for: 0600 for
    // private, 0666 for plain.
    Umask u(0);
    write_atomic(d / "private", "s3cret", kPrivateFile);
    EXPECT_EQ(test::mode_of(d / "private"), 0600u);
    write_atomic(d / "plain", "x");
    EXPECT_EQ(test::mode_of(d / "plain"), 0666u);
  }
  {
    // 0600 with 0277 masked out is 0400, so ending at 0600 takes a mode set explicitly rather than
    // the one left by creation.
    Umask u(0277);  // the temporary file starts read-only: still written, still 0600
    write_atomic(d / "private2", "s3cret", kPrivateFile);
    EXPECT_EQ(test::mode_of(d / "private2"), 0600u);
    EXPECT_EQ(test::read_file(d / "private2"), "s3cret");
  }
  {
    // A plain new file does follow the umask: 0666 without 022 is 0644.
    Umask u(022);
    write_atomic(d / "plain2", "y");
    EXPECT_EQ(test::mode_of(d / "plain2"), 0644u);
    // A replaced private file ends 0600 whatever it was before.
    ::chmod((d / "private").c_str(), 0644);
    write_atomic(d / "private", "again", kPrivateFile);
    EXPECT_EQ(test::mode_of(d / "private"), 0600u);
    EXPECT_EQ(test::read_file(d / "private"), "again");
  }
  expect_no_temp_files(d.path());
}

TEST(AtomicWrite, RefusesSymlinksAndNonRegularTargets) {
  TempDir d;
  test::write_file(d / "real", "original");
  fs::create_symlink(d / "real", d / "link");
  fs::create_directory(d / "dir");

  // Both kinds of write refuse the link, but the wording follows the Replacement: only the private
  // one speaks of a secret.
  EXPECT_EQ(error_of([&] { write_atomic(d / "link", "new"); }),
            (d / "link").string() + " is a symlink; refusing to write through it");
  EXPECT_EQ(error_of([&] { write_atomic(d / "link", "new", kPrivateFile); }),
            (d / "link").string() + " is a symlink; refusing to write a secret through it");
  EXPECT_EQ(error_of([&] { write_atomic(d / "dir", "new", kPrivateFile); }),
            (d / "dir").string() + " exists and is not a regular file");
  // A plain write onto a directory fails in the replacing step, with the system's reason at the
  // end. Searching backwards from position 0 can match only at the start, so comparing with 0
  // tests the prefix and leaves that reason open.
  EXPECT_EQ(error_of([&] {
              write_atomic(d / "dir", "new");
            }).rfind("replacing " + (d / "dir").string() + ": ", 0),
            0u);
  // The temporary file is the writer's business: a directory that is not
  // there is named.
  EXPECT_EQ(error_of([&] { write_atomic(d / "missing" / "f", "new"); }),
            "the directory " + (d / "missing").string() + " does not exist");
  // Here the parent itself exists but is a file. In the next case the parent does not exist
  // because something above it is a file, and the message tells the two apart.
  EXPECT_EQ(error_of([&] { write_atomic(d / "real" / "f", "new", kPrivateFile); }),
            (d / "real").string() + " is not a directory");
  EXPECT_EQ(error_of([&] { write_atomic(d / "real" / "sub" / "f", "new"); }),
            "the directory " + (d / "real" / "sub").string() +
                " does not exist: a part of its path is a file");
  // After all these refusals the link is still a link, its target is untouched, and the write that
  // failed while replacing has cleaned up its temporary file.
  EXPECT_TRUE(fs::is_symlink(d / "link"));
  EXPECT_EQ(test::read_file(d / "real"), "original");
  expect_no_temp_files(d.path());
}

TEST(AtomicWrite, ReplacementsOfAnotherProgramsFileWriteThroughItsLinks) {
  TempDir d;
  // This mask would cut 0640 to 0600 and 0755 to 0700, so the exact modes expected below show that
  // kept and given modes do not pass through it.
  Umask u(077);
  test::write_file(d / "dotfiles/real.json", "old");
  ::chmod((d / "dotfiles/real.json").c_str(), 0640);
  fs::create_symlink(d / "dotfiles/real.json", d / "middle");
  // The chain is link, then middle, then dotfiles/real.json. The new content must land at its end,
  // with both links left in place.
  fs::create_symlink(d / "middle", d / "link");

  // kSettingsFile keeps the mode the existing file has, while with_mode below replaces 0640 with
  // the 0604 it is given.
  write_atomic(d / "link", "kept", kSettingsFile);
  EXPECT_EQ(test::read_file(d / "dotfiles/real.json"), "kept");
  EXPECT_EQ(test::mode_of(d / "dotfiles/real.json"), 0640u);

  write_atomic(d / "link", "given", with_mode(0604));
  EXPECT_EQ(test::read_file(d / "dotfiles/real.json"), "given");
  EXPECT_EQ(test::mode_of(d / "dotfiles/real.json"), 0604u);
  EXPECT_TRUE(fs::is_symlink(d / "link"));
  EXPECT_TRUE(fs::is_symlink(d / "middle"));

  // A target that does not exist yet gets the given mode as well.
  write_atomic(d / "new", "n", with_mode(0755));
  EXPECT_EQ(test::mode_of(d / "new"), 0755u);
  expect_no_temp_files(d.path());
  // The real file lives here, so a temporary file made beside it would be left in this directory,
  // not in the one holding the link.
  expect_no_temp_files(d / "dotfiles");
}

TEST(ReadIfExists, TellsAMissingFileFromOneThatCannotBeRead) {
  TempDir d;
  // The length is given because a string built from the bare literal would stop at the NUL; the
  // read must return all three bytes.
  test::write_file(d / "f", std::string("a\0b", 3));
  EXPECT_EQ(read_if_exists(d / "f"), std::string("a\0b", 3));
  EXPECT_EQ(read_if_exists(d / "missing"), std::nullopt);
  fs::create_directory(d / "dir");
  EXPECT_THROW(read_if_exists(d / "dir"), Error);
  // A path below a regular file fails with "not a directory" rather than "no such file", and only
  // a plainly missing file may read as nullopt.
  EXPECT_THROW(read_if_exists(d / "f/below"), Error);
}

// The write end of the pipe a paused writer reports on, and the step it
// pauses at.
int paused_fd = -1;
// Both globals are set in the forked child, whose memory is its own, so the parent's copies keep
// their initial values.
WriteStep pause_at = WriteStep::written;
// Steps other than the chosen one return at once and let the write go on. At the chosen step the
// byte is sent first, so the parent knows where the child stands before it acts. pause() returns
// after a handled signal, hence the loop, and the child stays here until SIGKILL.
void report_and_pause(WriteStep step) {
  if (step != pause_at) return;
  char c = 'w';
  if (::write(paused_fd, &c, 1) != 1) ::_exit(3);
  for (;;)
    ::pause();
}

// A child writing `content` to `target` as `how` says, paused at `step`
// until it is killed.
pid_t paused_writer(const fs::path& target, const std::string& content, Replacement how,
                    WriteStep step) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    paused_fd = fds[1];
    pause_at = step;
    // The Replacement was passed by value, so the hook stays in this copy and the caller can use
    // its own for a write that does not pause.
    how.at_step = report_and_pause;
    try {
      // Normally does not return. If the step is never reached or the write throws, the child
      // leaves with status 2, and its end of the pipe closes without a byte.
      write_atomic(target, content, how);
    } catch (...) {
    }
    ::_exit(2);
  }
  ::close(fds[1]);
  char got = 0;
  // Yields 1 when the child reports and 0 when it exits first. The end of file can be seen only
  // because the parent closed its own write end above; otherwise this read would block for good.
  bool reached = ::read(fds[0], &got, 1) == 1;
  ::close(fds[0]);
  // An ASSERT cannot be used in a function that returns a value, and the pid must reach the caller
  // anyway so that the child is reaped.
  EXPECT_TRUE(reached) << "the writer never reached its step";
  return pid;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  // Death by signal proves the child was still paused. One that had left through _exit(2) or
  // _exit(3) would fail here.
  EXPECT_TRUE(WIFSIGNALED(st));
}

TEST(AtomicWrite, AWriterKilledBeforeTheRenameLeavesNoCopyOfTheContentPastTheNextWrite) {
  TempDir d;
  const std::string secret = "sk-" + std::string(1 << 16, 'k');
  struct Case {
    const char* writer;
    Replacement how;
  } cases[] = {
      {"private", kPrivateFile},
      {"plain", {}},
      {"keeping the mode", kSettingsFile},
      {"with a given mode", with_mode(0640)},
  };
  // Each kind of replacement is killed at both steps. The rename has not happened at either, so
  // the target must still read OLD=1 after each kill.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    fs::path target = d / ".env.local";
    test::write_file(target, "OLD=1\n");
    // Killed before the file has a name: nothing is left at all.
    kill_and_reap(paused_writer(target, secret, c.how, WriteStep::written));
    EXPECT_EQ(test::read_file(target), "OLD=1\n");
    expect_no_temp_files(d.path());
    // Killed once it has one: the next write of the file removes it.
    kill_and_reap(paused_writer(target, secret, c.how, WriteStep::named));
    EXPECT_EQ(test::read_file(target), "OLD=1\n");
    // c.how carries no pausing hook, since only the child's copy was given one, so this write runs
    // to its end.
    write_atomic(target, "NEW=1\n", c.how);
    EXPECT_EQ(test::read_file(target), "NEW=1\n");
    expect_no_temp_files(d.path());
  }
}

// Several processes may write one file: a temporary whose writer is alive is
// its own; leftovers of dead ones, our process id's included, are removed.
TEST(AtomicWrite, TheNextWriteRemovesLeftoversOfDeadWritersOnly) {
  TempDir d;
  fs::path target = d / "f";
  // This name carries the id of the running test, which is alive. The leftover must go all the
  // same, because this process is not the writer that made it.
  fs::path ours = temp_path_for(target);
  // Linux process ids stop at 4194304, so no live process can have this one.
  fs::path dead = d / ".f.bramblekey-999999999.tmp";
  for (const fs::path& p : {ours, dead, d / ".f.bramblekey-x.tmp", d / ".g.bramblekey-1.tmp"})
    test::write_file(p, "stale");
  // Stopped once its temporary file has a name, so the write below meets a file that belongs to a
  // live process.
  pid_t alive = paused_writer(target, "theirs", {}, WriteStep::named);
  write_atomic(target, "x");
  EXPECT_EQ(test::read_file(target), "x");
  EXPECT_FALSE(fs::exists(ours));
  EXPECT_FALSE(fs::exists(dead));
  // Not a temporary of this file's writers: left alone.
  EXPECT_TRUE(fs::exists(d / ".f.bramblekey-x.tmp"));
  EXPECT_TRUE(fs::exists(d / ".g.bramblekey-1.tmp"));
  fs::path theirs = d / fmt::format(".f.bramblekey-{}.tmp", alive);
  EXPECT_EQ(test::read_file(theirs), "theirs");
  // Killing is not enough: until it is reaped, a dead child keeps its process id. After this the
  // next write may remove its file.
  kill_and_reap(alive);
  write_atomic(target, "y");
  EXPECT_FALSE(fs::exists(theirs));
}

TEST(AtomicWrite, BareFileNameIsWrittenInTheCurrentDirectory) {
  TempDir d;
  auto old = fs::current_path();
  // A bare name has no directory part, so both the target and its temporary file depend on the
  // working directory, which is put back before the checks.
  fs::current_path(d.path());
  write_atomic("bare.json", "{}", kPrivateFile);
  fs::current_path(old);
  EXPECT_EQ(test::read_file(d / "bare.json"), "{}");
  expect_no_temp_files(d.path());
}

// A terminal, a pipe or our own standard output may have been left
// non-blocking by whoever opened it: the writer waits for room rather than
// give up half-way.
TEST(WholeWrite, ANonBlockingPipeTakesEverythingAndAGoneReaderIsTheSystemsReason) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  // Only the write end is non-blocking; the reader may still sleep. The text is at least 1 MiB and
  // the pipe is asked to hold 4096 bytes, so the writer is bound to find it full.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string big;
  // Counting upwards makes the lines differ, so a part lost, repeated or out of order shows in the
  // comparison.
  for (int i = 0; big.size() < (1u << 20); ++i)
    big += std::to_string(i) + '\n';
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_NO_THROW(write_all(fds[1], big));
  ::close(fds[1]);
  // The write end must be closed before this join: the reader's loop ends at end of file, and
  // would otherwise wait for ever.
  reader.join();
  EXPECT_EQ(got.size(), big.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both megabyte strings.
  EXPECT_TRUE(got == big);

  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  struct sigaction ignore {
  }, old{};
  // By default, writing to a pipe without a reader kills the process with SIGPIPE. Once the signal
  // is ignored, the write fails with EPIPE, which is what is checked here.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  errno = 0;
  EXPECT_FALSE(try_write_all(fds[1], "x"));
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(error_of([&] { write_all(fds[1], "x"); }), "Broken pipe (os error 32)");
  // Nothing to write counts as success, even on a pipe whose reader is gone.
  EXPECT_TRUE(try_write_all(fds[1], ""));
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(fds[1]);
}

// Only the last extension is replaced, so inbox.cap.key becomes inbox.cap.lock. A leading dot does
// not start an extension, so .env keeps its name and gains .lock.
TEST(Locks, LockFileNamesReplaceTheExtension) {
  EXPECT_EQ(lock_path("/h/insecure-stash.json"), "/h/insecure-stash.lock");
  EXPECT_EQ(lock_path("/h/inbox.cap.key"), "/h/inbox.cap.lock");
  EXPECT_EQ(lock_path("/p/.env"), "/p/.env.lock");
  EXPECT_EQ(lock_path("/p/noext"), "/p/noext.lock");
}

TEST(Locks, LockFileStaysWithMode0600AndWorkErrorsPassThrough) {
  TempDir d;
  Umask u(0);
  // with_lock hands back what the work returns, and an Error thrown by the work comes out with no
  // context added.
  int r = with_lock(d / "insecure-stash.json", [] { return 42; });
  EXPECT_EQ(r, 42);
  EXPECT_EQ(test::mode_of(d / "insecure-stash.lock"), 0600u);
  EXPECT_EQ(error_of([&] { with_lock(d / "insecure-stash.json", [] { throw Error("boom"); }); }),
            "boom");
  // The lock is free again: a non-blocking attempt from a new descriptor works.
  bool ran = false;
  with_lock(d / "insecure-stash.json", [&] { ran = true; });
  EXPECT_TRUE(ran);
  // with_lock does not create missing directories, and its error names the lock file x.lock rather
  // than the x.json it was asked about.
  EXPECT_EQ(error_of([&] {
              with_lock(d / "nodir" / "x.json", [] {});
            }).rfind("opening lock " + (d / "nodir" / "x.lock").string() + ": ", 0),
            0u);
}

TEST(Locks, ElsewhereUsesOneLockPerPathTextInAPrivateLocksDir) {
  TempDir d;
  test::ScopedEnv home("BRAMBLEKEY_HOME", (d / "home").string());
  fs::create_directories(d / "home" / "locks");
  ::chmod((d / "home" / "locks").c_str(), 0755);
  // The directory follows BRAMBLEKEY_HOME, so the variable has to be set before this call.
  fs::path locks = config::locks_dir();
  fs::path lock = lock_path_elsewhere(locks, "/p/.env.local");
  EXPECT_EQ(lock, d / "home" / "locks" / (crypto::sha256_hex("/p/.env.local") + ".lock"));
  // The lock's name is the SHA-256 of the path as text, so one trailing slash gives another lock.
  // Callers exclude each other only if they spell the path the same way.
  EXPECT_NE(lock_path_elsewhere(locks, "/p/.env.local/"), lock);
  with_lock_elsewhere(locks, "/p/.env.local", [] {});
  EXPECT_TRUE(fs::exists(lock));
  // The directory was made with 0755 above, so an existing one is tightened and not just created
  // private.
  EXPECT_EQ(test::mode_of(d / "home" / "locks"), 0700u);
}

// Whether process `pid` is blocked waiting for a file lock: the kernel lists
// each waiter in /proc/locks as "N: -> FLOCK ADVISORY WRITE PID ...".
bool waits_for_a_lock(pid_t pid) {
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, arrow, kind, advisory, mode, who;
    // The line of a lock that is held has no arrow, so its fields move up by one and "FLOCK" lands
    // in `arrow`. Only waiters can match.
    fields >> number >> arrow >> kind >> advisory >> mode >> who;
    if (arrow == "->" && who == std::to_string(pid)) return true;
  }
  return false;
}

// Two real processes: the second waits until the first one's work is done.
TEST(Locks, ASecondLockerWaitsForTheFirst) {
  TempDir d;
  fs::path target = d / "insecure-stash.json";
  fs::path log = d / "log";
  test::Handshake holding, release;
  // Reads the whole log and writes it back, which is correct only while the lock keeps the other
  // process out. Two overlapping appends could lose one of the texts.
  auto append = [&](const char* s) {
    std::string cur = fs::exists(log) ? test::read_file(log) : "";
    test::write_file(log, cur + s);
  };
  pid_t first = fork();
  if (first == 0) {
    with_lock(target, [&] {
      append("first-start ");
      holding.signal();
      // Held until the second locker is seen waiting for it.
      release.wait();
      append("first-end ");
    });
    // _exit skips destructors, so the child does not remove the TempDir its parent still uses, nor
    // go on to run the remaining tests.
    _exit(0);
  }
  // The second process is forked only once the first is known to be inside the lock, which fixes
  // who holds and who waits.
  ASSERT_TRUE(holding.wait());
  pid_t second = fork();
  if (second == 0) {
    with_lock(target, [&] { append("second "); });
    _exit(0);
  }
  // The first locker is released only after the kernel lists the second as waiting, so the order
  // in the log comes from the lock and not from lucky timing.
  EXPECT_TRUE(test::eventually([&] { return waits_for_a_lock(second); }))
      << "the second locker never waited for the lock";
  release.signal();
  int st;
  waitpid(first, &st, 0);
  EXPECT_EQ(st, 0);
  waitpid(second, &st, 0);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(test::read_file(log), "first-start first-end second ");
}

// /a/bc begins with the text /a/b but its second component differs, so it is outside. Doubled and
// trailing slashes make no difference, a directory is within itself, and a relative path is not
// within an absolute one.
TEST(Paths, WithinComparesWholeComponents) {
  struct Case {
    const char* p;
    const char* dir;
    bool want;
  } cases[] = {
      {"/a/b", "/a/b", true},      {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},       {"/a/b/", "/a/b", true},  {"/a//b", "/a/b/", true},
      {"/anything", "/", true},    {"a/b", "/a", false},     {"rel/x", "rel", true},
      {"/a/b/../c", "/a/b", true},  // textual: ".." is a component like any other
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_within(c.p, c.dir), c.want) << c.p << " in " << c.dir;
}

TEST(Paths, ResolveFollowsLinksOrKeepsThePath) {
  TempDir d;
  fs::create_directories(d / "real/sub");
  fs::create_directory_symlink(d / "real", d / "link");
  // The link is followed before ".." is applied: link/sub is real/sub, and its parent is real.
  EXPECT_EQ(resolve_or_keep(d / "link/sub/.."), d / "real");
  // A path that cannot be resolved comes back exactly as given, with its ".." still in place.
  EXPECT_EQ(resolve_or_keep(d / "missing/../x"), d / "missing/../x");
  EXPECT_EQ(resolve_or_keep(""), "");
  auto old = fs::current_path();
  fs::current_path(d.path());
  // A relative path is resolved against the working directory, so the result is absolute.
  EXPECT_EQ(resolve_or_keep("link"), d / "real");
  fs::current_path(old);
}

}  // namespace
}  // namespace bramblekey::fsutil
