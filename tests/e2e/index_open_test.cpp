// The index that cannot be opened, through the built program: every command
// that needs it says that it was opening the index, which file that is, and
// the system's own reason, and none waits on what it finds there; an index
// that cannot take a write is named as well.
#include <fmt/core.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/db/transaction.hpp"
#include "core/error.hpp"
#include "support/support.hpp"
#include "world.hpp"

namespace bramblekey::e2e {
namespace {

// What the commands that open the index say when they cannot.
std::string index_fault(const World& world, const std::string& cause) {
  return fmt::format("bramblekey: error: opening the index {}: {}\n",
                     (world.home() / "bramblekey.db").string(), cause);
}

// The program's error line alone, without the plaintext stash's warning.
std::string error_line(const std::string& err) {
  size_t at = err.find("bramblekey: error: ");
  return at == std::string::npos ? err : err.substr(at);
}

// What doctor's database line says when the index cannot be opened.
std::string doctor_fault(const World& world, const std::string& cause) {
  return fmt::format("\u2717 {:<28} opening the index {}: {}\n", "database",
                     (world.home() / "bramblekey.db").string(), cause);
}

// That the run of `command` told the index's fault `cause`: on its error
// line, or for doctor on its database line.
void expect_fault(const World& world, const std::string& command, const test::ProcessResult& r,
                  const std::string& cause) {
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  if (command == "doctor")
    EXPECT_NE(r.out.find(doctor_fault(world, cause)), std::string::npos) << r.out;
  else
    EXPECT_EQ(error_line(r.err), index_fault(world, cause));
}

const std::vector<std::vector<std::string>> kIndexCommands = {
    {"need", "NS_KEY"}, {"tasks"}, {"doctor"}};

// The program (by default the built one) run as an agent with `args` and
// the options `o`, by a shell that first runs `setup`; `before` comes
// before the shell (unshare, say).
test::ProcessResult wrapped(World& world, test::ProcessOptions o, std::vector<std::string> before,
                            const std::string& setup, const std::vector<std::string>& args,
                            const fs::path& program = test::program()) {
  o.env["CLAUDECODE"] = "1";
  o.timeout_seconds = 30;
  std::vector<std::string> argv = std::move(before);
  for (std::string a :
       {std::string("sh"), std::string("-c"), setup + " exec \"$0\" \"$@\"", program.string()})
    argv.push_back(std::move(a));
  argv.insert(argv.end(), args.begin(), args.end());
  return world.keep(test::run_process(argv, o));
}

TEST(IndexOpen, AFifoInItsPlaceIsRefusedWithoutWaiting) {
  World world;
  fs::path app = world.project("app");
  ASSERT_EQ(::mkfifo((world.home() / "bramblekey.db").c_str(), 0600), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"need", "NS_KEY"}, std::vector<std::string>{"tasks"}}) {
    SCOPED_TRACE(args.front());
    test::ProcessOptions o = world.base(app);
    o.env["CLAUDECODE"] = "1";
    o.timeout_seconds = 30;
    auto r = world.keep(test::run_program(args, o));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(error_line(r.err), index_fault(world, "it is a FIFO, not a regular file"));
  }
}

TEST(IndexOpen, AReadOnlyHomeIsToldAsSuch) {
  // A file there already, as after any earlier command; or none yet, in a
  // home already private (a read-only one cannot be made so).
  for (bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "an index there" : "no index yet");
    World world;
    fs::path app = world.project("app");
    if (indexed)
      ASSERT_EQ(world.agent(app, {"tasks"}).status, 0);
    else
      ASSERT_EQ(::chmod(world.home().c_str(), 0700), 0);
    const std::string home = world.home().string();
    const std::string read_only =
        fmt::format("mount --bind '{0}' '{0}' && mount -o remount,bind,ro '{0}' &&", home);
    auto probe = test::run_process({"unshare", "-m", "sh", "-c", read_only + " true"});
    if (probe.status != 0) GTEST_SKIP() << "no private mounts here: " << probe.err;
    for (const std::vector<std::string>& args : kIndexCommands) {
      SCOPED_TRACE(args.front());
      auto r = wrapped(world, world.base(app), {"unshare", "-m"}, read_only, args);
      expect_fault(world, args.front(), r, "Read-only file system (os error 30)");
    }
    EXPECT_EQ(fs::exists(world.home() / "bramblekey.db"), indexed);
  }
}

// One run as another user (under sudo, say) leaves the journal files
// theirs: the index still opens for reading through them, and a command
// would fail at its first write in SQLite's words, or doctor call it sound.
TEST(IndexOpen, AJournalFileAnotherUserOwnsIsNamed) {
  if (::getuid() != 0) GTEST_SKIP() << "handing files to another user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr) << "no unprivileged user to run the program as";
  const std::string user = std::to_string(nobody->pw_uid), group = std::to_string(nobody->pw_gid);
  for (const char* journal : {"-wal", "-shm"}) {
    SCOPED_TRACE(journal);
    World world;
    fs::path app = world.project("app");
    ASSERT_EQ(world.agent(app, {"tasks"}).status, 0);
    const fs::path file = world.home() / (std::string("bramblekey.db") + journal);
    ASSERT_TRUE(fs::exists(file));
    // The build tree may lie below a directory only its owner can enter: the
    // program runs from a copy the user can reach, as an installed one would.
    const fs::path top = world.home().parent_path();
    const fs::path program = top / "bin/bramblekey";
    fs::copy_file(test::program(), program);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    auto owned = test::run_process({"chown", "-R", user + ":" + group, top.string()});
    ASSERT_EQ(owned.status, 0) << owned.err;
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    for (const std::vector<std::string>& args : kIndexCommands) {
      SCOPED_TRACE(args.front());
      auto r = wrapped(world, world.base(app),
                       {"setpriv", "--reuid=" + user, "--regid=" + group, "--clear-groups"}, "",
                       args, program);
      expect_fault(world, args.front(), r, file.string() + ": Permission denied (os error 13)");
    }
  }
}

// A descriptor missing for one moment (another thread holding the last one)
// makes SQLite open the index for reading only, and it keeps no reason: the
// index is opened again, or the reason the system gives then is told.
// strace fails the chosen opens of the index.
TEST(IndexOpen, AnOpenRefusedForAMomentIsNotToldAsAReadOnlyFile) {
  if (test::run_process({"strace", "-V"}).status != 0) GTEST_SKIP() << "no strace here";
  struct Case {
    // Which opens of bramblekey.db fail: the first (for writing) alone, or
    // every other one, so that the one after SQLite's for reading fails too.
    const char* refused;
    std::optional<std::string> cause;
  };
  for (const Case& c :
       {Case{"1", std::nullopt}, Case{"1+2", std::string("Too many open files (os error 24)")}}) {
    SCOPED_TRACE(c.refused);
    World world;
    fs::path app = world.project("app");
    ASSERT_EQ(world.agent(app, {"tasks"}).status, 0);
    const std::string db = (world.home() / "bramblekey.db").string();
    test::ProcessOptions o = world.base(app);
    // LeakSanitizer cannot run in a traced process.
    if (test::kSanitized) o.env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"tasks"}, std::vector<std::string>{"doctor"}}) {
      SCOPED_TRACE(args.front());
      auto r = wrapped(world, o,
                       {"strace", "-f", "-qq", "-o", "/dev/null", "-P", db, "-e", "trace=openat",
                        "-e", fmt::format("inject=openat:error=EMFILE:when={}", c.refused)},
                       "", args);
      if (c.cause) {
        expect_fault(world, args.front(), r, *c.cause);
      } else if (args.front() == "doctor") {
        EXPECT_NE(r.out.find(fmt::format("\u2713 {:<28} 0 secrets indexed", "database")),
                  std::string::npos)
            << r.out << r.err;
      } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "no open tasks in this project\n");
      }
    }
  }
}

TEST(IndexOpen, RunningOutOfDescriptorsIsToldAsThatAndNotAsAReadOnlyFile) {
  if (test::kSanitized)
    GTEST_SKIP() << "the sanitizers' own checks stop a program that has no descriptor left";
  World world;
  fs::path app = world.project("app");
  ASSERT_EQ(world.agent(app, {"tasks"}).status, 0);
  // Somewhere in this range the index is the first file that cannot be
  // opened; how many come before it depends on the build.
  int at_the_index = 0;
  for (int limit = 4; limit <= 12; ++limit) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"need", "NS_KEY"}, std::vector<std::string>{"tasks"}}) {
      SCOPED_TRACE(fmt::format("{} with {} descriptors", args.front(), limit));
      auto r = wrapped(world, world.base(app), {}, fmt::format("ulimit -n {} &&", limit), args);
      for (const char* wrong : {"readonly database", "unable to open database file", "disk I/O"})
        EXPECT_EQ(r.err.find(wrong), std::string::npos) << r.err;
      if (r.err.find("opening the index") == std::string::npos) continue;
      EXPECT_EQ(error_line(r.err), index_fault(world, "Too many open files (os error 24)"));
      ++at_the_index;
    }
  }
  EXPECT_GT(at_the_index, 0);
}

// Once open, the index that cannot take a write is named with what the
// person can do: a full disk under the home, or another command holding it
// past the wait (a long import), which is worth running again.
TEST(IndexOpen, AFullDiskAndABusyIndexAreToldNamingTheIndex) {
  World world;
  fs::path app = world.project("app");
  ASSERT_EQ(world.agent(app, {"tasks"}).status, 0);
  const fs::path db = world.home() / "bramblekey.db";

  if (World::can_trace()) {
    test::ProcessOptions o = world.base(app);
    if (test::kSanitized) o.env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0";
    auto r = wrapped(world, o,
                     {"strace", "-f", "-qq", "-o", "/dev/null", "-P", db.string() + "-wal", "-P",
                      db.string(), "-e", "trace=pwrite64,write", "-e",
                      "inject=pwrite64,write:error=ENOSPC"},
                     "", {"need", "NS_KEY"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(error_line(r.err), fmt::format("bramblekey: error: writing the index {}: the disk it "
                                             "is on is full\n",
                                             db.string()));
  }

  db::Db holder = db::Db::open(db);
  db::Transaction held(holder);
  // Another connection of this process waits as long, and its error is
  // the one a caller can tell from every other.
  std::thread other([&] {
    db::Db mine = db::Db::open(db);
    try {
      mine.exec("BEGIN IMMEDIATE");
      ADD_FAILURE() << "the write lock was taken twice";
    } catch (const Error& e) {
      EXPECT_TRUE(db::is_busy(e)) << e.what();
    }
  });
  auto r = wrapped(world, world.base(app), {}, "", {"need", "NS_KEY"});
  other.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(error_line(r.err),
            fmt::format("bramblekey: error: the index {} is busy: another bramblekey command has "
                        "held it for 5 seconds (a long import, say); run this command again once "
                        "that one is done\n",
                        db.string()));
  EXPECT_FALSE(db::is_busy(Error("database is locked")));
  held.rollback();
  EXPECT_EQ(world.agent(app, {"need", "NS_KEY"}).status, 10);
}

}  // namespace
}  // namespace bramblekey::e2e
