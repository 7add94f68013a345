/*
 * Tests how an agent is named from environment variables, and how a directory maps to its project
 * root and to a short form for display. The naming cases hold a FakeEnv while they call the
 * detector; the root cases build real directories and git checkouts under a TempDir and query
 * canonical() or current(). Cwd changes the working directory of the whole process, so its scopes
 * are kept small and undone before the TempDir is destroyed.
 */
#include "core/project/project.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>

#include "core/need/types.hpp"
#include "core/sys.hpp"
#include "support/support.hpp"

namespace bramblekey::project {
namespace {

using test::FakeEnv;

namespace fs = std::filesystem;
using test::TempDir;

// The directory must exist before git -C can enter it. A failed ASSERT returns from this helper
// only, so the calling test still carries on.
void git_init(const fs::path& dir) {
  fs::create_directories(dir);
  auto r = test::run_process({"git", "-C", dir.string(), "init", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
}

// Restores the working directory when it goes away.
class Cwd {
 public:
  // old_ is saved before the body moves. Declare a guard after the TempDir it enters: locals die
  // in reverse order, so the process leaves the directory first.
  explicit Cwd(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~Cwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A label that is set to valid text settles the answer: an empty one gives "agent" although
// CLAUDECODE is present. Among markers the detector's order decides, so CLAUDECODE beats
// CURSOR_AGENT.
TEST(Agent, ExplicitLabelWinsThenTheMarkersInTheirOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* want;
  } cases[] = {
      {{}, "unknown"},
      {{{"CURSOR_AGENT", "1"}, {"CLAUDECODE", "1"}}, "claude-code"},
      {{{"CLAUDE_CODE_ENTRYPOINT", "cli"}}, "claude-code"},
      {{{"CODEX_CI", ""}}, "codex"},  // present counts, even empty
      {{{"CODEX_SANDBOX", "seatbelt"}, {"CURSOR_TRACE_ID", "x"}}, "codex"},
      {{{"OPENAI_CODEX", "1"}}, "codex"},
      {{{"CURSOR_TRACE_ID", "abc"}}, "cursor"},
      {{{"GEMINI_CLI", "1"}, {"OPENCODE", "1"}}, "gemini-cli"},
      {{{"OPENCODE", "1"}}, "opencode"},
      {{{"BRAMBLEKEY_AGENT", "my-agent!!"}, {"CLAUDECODE", "1"}}, "my-agent"},
      {{{"BRAMBLEKEY_AGENT", "unknown"}, {"CLAUDECODE", "1"}}, "unknown"},
      {{{"BRAMBLEKEY_AGENT", ""}, {"CLAUDECODE", "1"}}, "agent"},
      {{{"BRAMBLEKEY_AGENT", "!!!"}}, "agent"},
      // Not valid text: as if unset.
      {{{"BRAMBLEKEY_AGENT", "bad\xff"}, {"GEMINI_CLI", "1"}}, "gemini-cli"},
  };
  for (const Case& c : cases) {
    FakeEnv env(c.env);
    // An empty map has no first entry to name, hence the placeholder.
    EXPECT_EQ(detect_agent(), c.want) << (c.env.empty() ? "(none)" : c.env.begin()->first);
  }
}

// Characters outside the permitted set are dropped, not replaced, and only the ends are trimmed.
// In the last case 47 spaces and the "a" fill the 48 places, "b" is cut, and trimming leaves "a".
TEST(Agent, CleaningKeepsASafeShortLabel) {
  struct Case {
    std::string label;
    std::string want;
  } cases[] = {
      {"Claude Code (v1.2)!", "Claude Code v1.2"},
      {"  inner  spaces kept  ", "inner  spaces kept"},
      {"caf\u00e9-bot_2.0", "caf-bot_2.0"},
      {"()!\u00e9", "agent"},
      {"     ", "agent"},
      {"", "agent"},
      {std::string(60, 'a'), std::string(48, 'a')},
      // 48 kept characters first, then the trim: the spaces count.
      {std::string(47, ' ') + "ab", "a"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(need::clean_agent(c.label), c.want) << c.label;
}

TEST(ProjectRoot, IsTheTopOfTheUsersCheckoutOrTheDirectoryItself) {
  TempDir d;
  fs::path repo = d / "repo";
  git_init(repo);
  fs::create_directories(repo / "src/deep");
  fs::create_directories(d / "plain/sub");
  EXPECT_EQ(project::canonical(repo / "src/deep"), repo);
  EXPECT_EQ(project::canonical(repo), repo);
  EXPECT_EQ(project::canonical(d / "plain/sub"), d / "plain/sub");
  // Missing: the absolute path as it is, ".." and all.
  EXPECT_EQ(project::canonical(d / "nope/../x"), d / "nope/../x");
  // Through a link: the resolved path.
  fs::create_directory_symlink(d / "plain", d / "alias");
  EXPECT_EQ(project::canonical(d / "alias/sub"), d / "plain/sub");
  // This path exists, so its dots are resolved, unlike those of the missing path above.
  EXPECT_EQ(project::canonical(d / "plain/./sub/.."), d / "plain");
  {
    Cwd cwd(repo / "src");
    // A relative path is taken from the working directory first, then raised to the top of the
    // checkout.
    EXPECT_EQ(project::canonical("deep"), repo);
    EXPECT_EQ(current(), repo);
  }
  {
    Cwd cwd(d / "plain/sub");
    EXPECT_EQ(current(), d / "plain/sub");
  }
}

TEST(ProjectRoot, HomeCheckoutsAndOtherUsersCheckoutsAreNotTheRoot) {
  TempDir d;
  fs::path home = d / "home";
  git_init(home);
  fs::create_directories(home / "code/app");
  {
    test::ScopedEnv h("HOME", home.string());
    // The checkout at HOME is passed over, so the directory stands for itself.
    EXPECT_EQ(project::canonical(home / "code/app"), home / "code/app");
  }

  // The skip leaves the test here, after the home case has already been checked.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a checkout to another user needs root";
  passwd* pw = ::getpwnam("nobody");
  ASSERT_TRUE(pw);
  fs::path theirs = d / "theirs";
  git_init(theirs);
  fs::create_directories(theirs / "app");
  // A group of -1 leaves the group unchanged. Only the top directory changes owner; app below it
  // stays with the caller.
  ASSERT_EQ(::chown(theirs.c_str(), pw->pw_uid, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(project::canonical(theirs / "app"), theirs / "app");
}

TEST(ProjectRoot, RemovedWorkingDirectoryGivesAnEmptyPath) {
  TempDir d;
  fs::create_directories(d / "gone");
  Cwd cwd(d / "gone");
  // Linux lets a process remove its own working directory, after which asking for its path fails;
  // current() must turn that into an empty path.
  fs::remove(d / "gone");
  EXPECT_EQ(current(), fs::path());
}

TEST(ProjectRoot, ShortFormUnderTheHome) {
  TempDir d;
  fs::create_directories(d / "home/code/app");
  fs::create_directory_symlink(d / "home", d / "homelink");
  FakeEnv env({{"HOME", (d / "home").string()}});
  EXPECT_EQ(short_path(d / "home"), "~/");
  EXPECT_EQ(short_path(d / "home/"), "~/");
  EXPECT_EQ(short_path(d / "home/code/app"), "~/code/app");
  EXPECT_EQ(short_path(d / "homer/x"), (d / "homer/x").string());  // not a whole component
  EXPECT_EQ(short_path("/srv/app"), "/srv/app");
  // The lone byte 0xE9 is not valid UTF-8, so it is shown as U+FFFD.
  EXPECT_EQ(short_path("/srv/caf\xe9"), "/srv/caf\uFFFD");
  EXPECT_EQ(short_path(d / "home/caf\xe9"), "~/caf\uFFFD");
  {
    FakeEnv linked({{"HOME", (d / "homelink").string()}});
    // HOME is a link here while the argument is the real path, so comparing the raw strings would
    // find no match.
    EXPECT_EQ(short_path(d / "home/code"), "~/code");
  }
  {
    // No home at all: nothing is shortened.
    FakeEnv none({});
    EXPECT_EQ(short_path(d / "home/code"), (d / "home/code").string());
  }
}

}  // namespace
}  // namespace bramblekey::project
