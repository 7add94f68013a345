// The index that cannot be opened, through the built program: every command
// that needs it says that it was opening the index, which file that is, and
// the system's own reason, and none waits on what it finds there.
#include <fmt/core.h>
#include <sys/stat.h>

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

// The program run as an agent with `args`, by a shell that first runs
// `setup`; `before` comes before the shell (unshare, say).
test::ProcessResult wrapped(World& world, const fs::path& cwd, std::vector<std::string> before,
                            const std::string& setup, const std::vector<std::string>& args) {
  test::ProcessOptions o = world.base(cwd);
  o.env["CLAUDECODE"] = "1";
  o.timeout_seconds = 30;
  std::vector<std::string> argv = std::move(before);
  for (std::string a : {std::string("sh"), std::string("-c"), setup + " exec \"$0\" \"$@\"",
                        test::program().string()})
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
  World world;
  fs::path app = world.project("app");
  // A file there already, as after any earlier command.
  ASSERT_EQ(world.agent(app, {"tasks"}).status, 0);
  const std::string home = world.home().string();
  const std::string read_only =
      fmt::format("mount --bind '{0}' '{0}' && mount -o remount,bind,ro '{0}' &&", home);
  auto probe = test::run_process({"unshare", "-m", "sh", "-c", read_only + " true"});
  if (probe.status != 0) GTEST_SKIP() << "no private mounts here: " << probe.err;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"need", "NS_KEY"}, std::vector<std::string>{"tasks"}}) {
    SCOPED_TRACE(args.front());
    auto r = wrapped(world, app, {"unshare", "-m"}, read_only, args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(error_line(r.err), index_fault(world, "Read-only file system (os error 30)"));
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
      auto r = wrapped(world, app, {}, fmt::format("ulimit -n {} &&", limit), args);
      for (const char* wrong : {"readonly database", "unable to open database file", "disk I/O"})
        EXPECT_EQ(r.err.find(wrong), std::string::npos) << r.err;
      if (r.err.find("opening the index") == std::string::npos) continue;
      EXPECT_EQ(error_line(r.err), index_fault(world, "Too many open files (os error 24)"));
      ++at_the_index;
    }
  }
  EXPECT_GT(at_the_index, 0);
}

}  // namespace
}  // namespace bramblekey::e2e
