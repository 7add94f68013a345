#include "core/envfile/git.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "core/envfile/gitignore.hpp"
#include "fixture.hpp"

namespace bramblekey::envfile {
namespace {

TEST_F(EnvFile, OutsideAnyCheckoutGitIsNeverRun) {
  test::ScopedEnv path("PATH", "/nonexistent");
  put("FOO", "v");
  EXPECT_EQ(read_file(proj / ".env.local"), "FOO=v\n");
  EXPECT_FALSE(fs::exists(proj / ".gitignore"));
}

TEST_F(EnvFile, GitVariablesOfTheCallerDoNotChangeTheAnswers) {
  // Another repository where the same name is tracked and not ignored.
  fs::path other = d / "other";
  git_init(other);
  write_file(other / ".env.local", "X=1\n");
  git(other, {"add", "-f", ".env.local"});
  git_init(proj);
  test::ScopedEnv dir("GIT_DIR", (other / ".git").string());
  test::ScopedEnv tree("GIT_WORK_TREE", other.string());
  test::ScopedEnv index("GIT_INDEX_FILE", (other / ".git/index").string());
  put("FOO", "v");
  EXPECT_EQ(read_file(proj / ".env.local"), "FOO=v\n");
  EXPECT_FALSE(is_git_tracked(proj, proj / ".env.local"));
  platform::process::Command c = git_cmd(proj);
  EXPECT_EQ(c.program, "git");
  EXPECT_EQ(c.args, (std::vector<std::string>{"-c", "core.fsmonitor=false", "-C", proj.string()}));
  for (std::string_view e : c.env.value().entries())
    EXPECT_NE(e.rfind("GIT_", 0), 0u) << e;
}

TEST_F(EnvFile, PathsReachGitLiterally) {
  git_init(proj);
  // A leading ":" would be pathspec magic to git; here it is a file name.
  put("FOO", "v", ":secrets.env");
  EXPECT_EQ(read_file(proj / ":secrets.env"), "FOO=v\n");
  EXPECT_EQ(read_file(proj / ".gitignore"), rules_for(":secrets.env"));
  // A glob in the setting matches no tracked file but itself.
  write_file(proj / "prod.env", "P=1\n");
  git(proj, {"add", "prod.env"});
  EXPECT_FALSE(git_trackedness(proj, proj / "*.env"));
  EXPECT_TRUE(git_trackedness(proj, proj / "prod.env"));
}

TEST_F(EnvFile, TheRepositorysOwnSettingsStartNoProgram) {
  git_init(proj);
  // ls-files starts the file-system monitor a repository names, once the
  // index holds something.
  write_file(proj / "README", "r\n");
  git(proj, {"add", "README"});
  fs::path mark = d / "monitor-ran";
  fs::path monitor = d / "monitor.sh";
  write_file(monitor, "#!/bin/sh\ntouch '" + s(mark) + "'\nexit 1\n");
  fs::permissions(monitor, fs::perms::owner_all);
  git(proj, {"config", "core.fsmonitor", s(monitor)});
  put("FOO", "v");
  EXPECT_EQ(read_file(proj / ".env.local"), "FOO=v\n");
  EXPECT_FALSE(git_trackedness(proj, proj / ".env.local"));
  EXPECT_FALSE(fs::exists(mark));
}

// Asked alone (no ignore rule yet) or beside check-ignore (the rule in
// place), a hung ls-files fails the write with its own message, and every
// stand-in started is killed and collected.
TEST_F(EnvFile, AGitThatDoesNotAnswerIsKilledAndNothingIsWritten) {
  git_init(proj);
  // A stand-in git that hangs, as one waiting on a stuck network file system.
  fs::path bin = d / "bin";
  fs::create_directories(bin);
  fs::path pidfile = d / "git-pids";
  write_file(bin / "git", "#!/bin/sh\necho $$ >> '" + s(pidfile) + "'\nexec sleep 600\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  test::ScopedEnv path("PATH", s(bin) + ":/usr/bin:/bin");
  std::chrono::milliseconds was = git_time_limit();
  EXPECT_EQ(was, std::chrono::seconds(10));
  set_git_time_limit(std::chrono::milliseconds(300));
  struct Case {
    const char* what;
    std::optional<std::string> gitignore;
  } cases[] = {
      {"no rule yet", std::nullopt},
      {"the rule in place", rules_for(".env.local")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(pidfile);
    fs::remove(proj / ".gitignore");
    if (c.gitignore) write_file(proj / ".gitignore", *c.gitignore);
    // The stand-in outlives the test: only the kill at the limit ends the
    // write, and its error names that limit.
    std::string err = error_of([&] { put("FOO", "v"); });
    EXPECT_EQ(err, "cannot run git to determine whether " + s(proj / ".env.local") +
                       " is tracked; refusing to write a secret that might be committed: git did "
                       "not answer within 300 ms");
    EXPECT_FALSE(fs::exists(proj / ".env.local"));
    // The stand-ins were killed and collected, not left running.
    std::vector<std::string> pids;
    std::string all = read_file(pidfile);
    for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
      pids.push_back(all.substr(at, nl - at));
    EXPECT_FALSE(pids.empty());
    for (const std::string& pid : pids)
      EXPECT_NE(::kill(std::stoi(pid), 0), 0) << pid;
  }
  set_git_time_limit(was);
}

// Asked beside ls-files, a check-ignore that fails or hangs (past its own
// limit) still leaves the ignore rule unverified, and nothing is written.
// ls-files answers "not tracked" beside the failing one, under the limit git
// has in the program; the request keeps that answer, so beside the hanging
// one, whose short limit must pass, no ls-files is left to race it.
TEST_F(EnvFile, ACheckIgnoreThatCannotAnswerBesideLsFilesRefusesTheWrite) {
  git_init(proj);
  write_file(proj / ".gitignore", rules_for(".env.local"));
  fs::path bin = d / "bin";
  fs::create_directories(bin);
  fs::path asked = d / "ls-files-asked";
  test::ScopedEnv path("PATH", s(bin) + ":/usr/bin:/bin");
  std::chrono::milliseconds was = git_time_limit();
  struct Case {
    const char* what;
    const char* check_ignore;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"exits with an error", "exit 128", was},
      {"does not answer", "exec sleep 600", std::chrono::milliseconds(300)},
  };
  GitAnswers one_request;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_git_time_limit(c.limit);
    // ls-files answers "not tracked" at once; check-ignore misbehaves.
    write_file(bin / "git", "#!/bin/sh\nfor a; do case $a in ls-files) echo >> '" + s(asked) +
                                "'; exit 1;; check-ignore) " + c.check_ignore +
                                ";; esac; done\nexit 2\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    EXPECT_EQ(error_of([&] { put("FOO", "v"); }), unverified(proj / ".env.local").full());
    EXPECT_FALSE(fs::exists(proj / ".env.local"));
  }
  // ls-files was asked once, beside the first check-ignore.
  EXPECT_EQ(read_file(asked), "\n");
  set_git_time_limit(was);
}

TEST_F(EnvFile, WhenGitCannotAnswerNothingIsWritten) {
  git_init(proj);
  {
    test::ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(error_of([&] { put("FOO", "v"); }),
              "cannot run git to determine whether " + s(proj / ".env.local") +
                  " is tracked; refusing to write a secret that might be committed: No such file "
                  "or directory (os error 2)");
    EXPECT_EQ(git_check_ignore(proj, proj / ".env.local"), Ignore::CannotTell);
    EXPECT_TRUE(is_git_tracked(proj, proj / ".env.local"));
  }
  EXPECT_FALSE(fs::exists(proj / ".env.local"));

  // A broken checkout: git exits with its own error status.
  fs::path broken = d / "broken";
  fs::create_directories(broken);
  write_file(broken / ".git", "gitdir: /nonexistent/repo\n");
  const std::string status_128 =
      "cannot ask git whether " + s(broken / ".env.local") +
      " is tracked: `git ls-files` exited with status 128; fix the repo and re-run; refusing to "
      "write a secret that might be committed";
  EXPECT_EQ(error_of([&] { write(broken, ".env.local", "FOO", Secret("v")); }), status_128);
  // The same when check-ignore is asked beside it.
  write_file(broken / ".gitignore", rules_for(".env.local"));
  EXPECT_EQ(error_of([&] { write(broken, ".env.local", "FOO", Secret("v")); }), status_128);
  EXPECT_TRUE(is_git_tracked(broken, broken / ".env.local"));
  EXPECT_EQ(git_check_ignore(broken, broken / ".env.local"), Ignore::CannotTell);
  EXPECT_EQ(error_of([&] { git_trackedness(broken, d / "elsewhere/.env"); }),
            "checking whether " + s(d / "elsewhere/.env") + " is tracked in " + s(broken));
  EXPECT_FALSE(fs::exists(broken / ".env.local"));
}

TEST_F(EnvFile, AnotherUsersCheckoutIsRefusedWithItsOwnMessage) {
  auto nobody = other_user();
  if (!nobody) GTEST_SKIP() << "handing a checkout to another user needs root";
  fs::path repo = d / "theirs";
  git_init(repo);
  fs::create_directories(repo / "app");
  ASSERT_EQ(::chown(repo.c_str(), *nobody, static_cast<gid_t>(-1)), 0);
  const std::string message = s(repo) +
                              " is a git checkout owned by another user; refusing to write a "
                              "secret into a tree whose .gitignore is not yours";
  EXPECT_EQ(error_of([&] { write(repo, ".env.local", "FOO", Secret("v")); }), message);
  EXPECT_EQ(error_of([&] { write(repo / "app", ".env.local", "FOO", Secret("v")); }), message);
  EXPECT_EQ(error_of([&] { owned_git_root(repo / "app"); }), message);
  EXPECT_FALSE(fs::exists(repo / ".env.local"));
  EXPECT_FALSE(fs::exists(repo / "app/.env.local"));
}

TEST(GitRoot, WalksUpToTheNearestGitEntry) {
  TempDir d;
  fs::path repo = d / "repo";
  git_init(repo);
  fs::create_directories(repo / "a/b");
  EXPECT_EQ(git_root(repo / "a/b"), repo);
  EXPECT_EQ(owned_git_root(repo / "a/b"), repo);
  EXPECT_EQ(git_root(d.path()), std::nullopt);
  // A linked worktree or submodule has a .git file.
  write_file(repo / "a/.git", "gitdir: ../.git\n");
  EXPECT_EQ(git_root(repo / "a/b"), repo / "a");
  // A directory that is not a checkout, under /tmp's sticky bit: no owned root.
  EXPECT_EQ(owned_git_root(d.path()), std::nullopt);
}

}  // namespace
}  // namespace bramblekey::envfile
