#include "core/envfile/gitignore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/envfile/git.hpp"
#include "fixture.hpp"

namespace bramblekey::envfile {
namespace {

TEST(GitIgnore, CoverageFollowsASmallCautiousSubsetOfTheRules) {
  struct Case {
    const char* content;
    const char* rel;
    bool want;
  } cases[] = {
      {".env*\n", ".env.local", true},
      {"*.local\n", ".env.local", true},
      {"/.env.local\n", ".env.local", true},
      {".env.local", ".env.local", true},
      {".env.local  \r\n", ".env.local", true},  // as git does: trailing spaces go
      {".env.local\t\n", ".env.local", false},   // a tab stays part of the pattern
      {".env.local\\ \n", ".env.local", false},  // so does a quoted space
      {"?env.local\n", ".env.local", true},
      {"*\n", "config/.env", true},  // "*" runs across "/"
      {".env.local/\n", ".env.local", false},
      {"config/.env.local\n", ".env.local", false},
      {"config/.env\n", "config/.env", false},  // inner slashes never count
      {".env.local\n!.env.local\n", ".env.local", false},
      {"!.env.local\n.env.local\n", ".env.local", true},
      {"  .env.local\n", ".env.local", false},  // leading space is part of the pattern
      {"# .env.local\n", ".env.local", false},
      {"[.]env.local\n", ".env.local", false},
      {"\\.env.local\n", ".env.local", false},
      // A negation beyond the subset may re-include the file.
      {".env.local\n![.]env.local\n", ".env.local", false},
      {".env.local\n!\\.env.local\n", ".env.local", false},
      {"[.]env.local\n.env.local\n", ".env.local", true},
      {".ENV.LOCAL\n", ".env.local", false},
      {"", ".env.local", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gitignore_covers(c.content, c.rel), c.want) << c.content << " / " << c.rel;
}

TEST_F(EnvFile, TopOfACheckoutGetsTheRuleOnce) {
  git_init(proj);
  put("FOO", "v");
  const std::string rule = rules_for(".env.local");
  EXPECT_EQ(read_file(proj / ".gitignore"), rule);
  EXPECT_EQ(rule,
            "# added by bramblekey \xE2\x80\x94 never commit injected secrets\n.env.local\n"
            ".*.bramblekey-*.tmp\n");
  put("BAR", "w");
  EXPECT_EQ(read_file(proj / ".gitignore"), rule);
  EXPECT_EQ(read_file(proj / ".env.local"), "FOO=v\nBAR=w\n");
}

TEST_F(EnvFile, ExistingGitignoreIsExtendedOrLeftAlone) {
  git_init(proj);
  const std::string rule = rules_for(".env.local");
  // A rule that covers the file leaves its temporaries uncovered.
  const std::string temps = rule_block({fsutil::kTempNamePattern});
  struct Case {
    const char* before;
    std::string after;
  } cases[] = {
      {"node_modules", "node_modules\n" + rule},  // no final line feed: one is added
      {"dist/\n", "dist/\n" + rule},
      {".env*\n", ".env*\n" + temps},
      {"*.local\n", "*.local\n" + temps},
      // Added lines end as the file's own lines do.
      {"/.env.local\r\n", "/.env.local\r\n" + rule_block({fsutil::kTempNamePattern}, "\r\n")},
      {"node_modules\r\ndist", "node_modules\r\ndist\r\n" + rules_for(".env.local", "\r\n")},
      {".env.local\n*.tmp\n", ".env.local\n*.tmp\n"},
      {".env.local/\n", ".env.local/\n" + rule},
      {"config/.env.local\n", "config/.env.local\n" + rule},
      {".env.local\n!.env.local\n", ".env.local\n!.env.local\n" + rule},
  };
  for (const Case& c : cases) {
    write_file(proj / ".gitignore", c.before);
    put("FOO", "v");
    EXPECT_EQ(read_file(proj / ".gitignore"), c.after) << c.before;
  }
}

// A name holding characters that patterns read as wildcards, comments,
// negations or escapes gets a rule naming exactly it: git ignores the file,
// and nothing that the bare name, read as a pattern, would have matched.
TEST_F(EnvFile, NamesThatPatternsReadSpeciallyGetAQuotedRule) {
  struct Case {
    const char* rel;
    const char* rule;
    const char* neighbour;  // what the name read as a pattern would match
  } cases[] = {
      {"#hash.env", "\\#hash.env", nullptr},
      {"!bang.env", "\\!bang.env", nullptr},
      {"[ab].env", "\\[ab].env", "a.env"},
      {"star*.env", "star\\*.env", "starX.env"},
      {"q?.env", "q\\?.env", "qX.env"},
      {"back\\slash.env", "back\\\\slash.env", "backslash.env"},
      {"trail.env  ", "trail.env\\ \\ ", "trail.env"},
      {"conf[1]/.env", "conf\\[1]/.env", "conf1/.env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    fs::path p = d / "special" / std::to_string(&c - cases);
    git_init(p);
    fs::create_directories((p / c.rel).parent_path());
    write(p, c.rel, "FOO", Secret("v"));
    EXPECT_EQ(read_file(p / ".gitignore"), rules_for(c.rule));
    EXPECT_EQ(git_check_ignore(p, p / c.rel), Ignore::Ignored);
    if (c.neighbour) {
      fs::create_directories((p / c.neighbour).parent_path());
      write_file(p / c.neighbour, "x");
      EXPECT_EQ(git_check_ignore(p, p / c.neighbour), Ignore::NotIgnored);
    }
    // Our own quoted rule is known again: a second write adds nothing.
    write(p, c.rel, "BAR", Secret("w"));
    EXPECT_EQ(read_file(p / ".gitignore"), rules_for(c.rule));
  }
}

TEST_F(EnvFile, ProjectBelowTheTopUsesTheTopRuleWhenItMatches) {
  fs::path repo = d / "repo";
  git_init(repo);
  fs::path app = repo / "app";
  fs::create_directories(app);
  write(app, ".env.local", "FOO", Secret("v"));
  EXPECT_EQ(read_file(repo / ".gitignore"), rules_for(".env.local"));
  EXPECT_FALSE(fs::exists(app / ".gitignore"));

  // A rule with a slash is anchored at the top and misses the project's file,
  // so the project's own .gitignore gets it as well.
  fs::create_directories(app / "config");
  write(app, "config/.env", "FOO", Secret("v"));
  // The temporaries' rule has no slash, so the top one covers them there.
  EXPECT_EQ(read_file(repo / ".gitignore"), rules_for(".env.local") + rule_block({"config/.env"}));
  EXPECT_EQ(read_file(app / ".gitignore"), rule_block({"config/.env"}));
  EXPECT_EQ(git_check_ignore(repo, app / "config/.env"), Ignore::Ignored);
  // Rules with a slash never count as covering; our own line still keeps
  // later writes from adding it again.
  const std::string top = read_file(repo / ".gitignore"), own = read_file(app / ".gitignore");
  write(app, "config/.env", "BAR", Secret("w"));
  EXPECT_EQ(read_file(repo / ".gitignore"), top);
  EXPECT_EQ(read_file(app / ".gitignore"), own);
}

TEST_F(EnvFile, HomeCheckoutsAndSharedDirectoriesAreNotTheUsersTree) {
  // A dotfiles checkout at the home directory: its .gitignore is not ours to
  // change; the project's own one is.
  fs::path home = d / "home";
  git_init(home);
  write_file(home / ".gitignore", "*.swp\n");
  test::ScopedEnv h("HOME", home.string());
  fs::path app = home / "code/app";
  fs::create_directories(app);
  write(app, ".env.local", "FOO", Secret("v"));
  EXPECT_EQ(read_file(home / ".gitignore"), "*.swp\n");
  EXPECT_EQ(read_file(app / ".gitignore"), rules_for(".env.local"));

  // A world-writable directory between the project and its checkout.
  fs::path repo = d / "repo";
  git_init(repo);
  fs::path shared = repo / "shared";
  fs::create_directories(shared / "proj");
  ::chmod(shared.c_str(), 0777);
  write(shared / "proj", ".env.local", "FOO", Secret("v"));
  EXPECT_FALSE(fs::exists(repo / ".gitignore"));
  EXPECT_EQ(read_file(shared / "proj/.gitignore"), rules_for(".env.local"));
}

TEST_F(EnvFile, TrackedFilesAndReIncludedFilesAreRefusedBeforeWriting) {
  git_init(proj);
  write_file(proj / "config/.env", "OLD=1\n");
  git(proj, {"add", "config/.env"});
  EXPECT_EQ(error_of([&] { put("FOO", "v", "./config/.env"); }),
            s(proj / "config/.env") +
                " is tracked by git, so .gitignore cannot keep it out of the next commit. Run "
                "`git rm --cached config/.env` (keeps the local file) and re-run.");
  EXPECT_EQ(read_file(proj / "config/.env"), "OLD=1\n");
  EXPECT_FALSE(fs::exists(proj / ".gitignore"));

  // A nested .gitignore re-includes the file: the rules stay, no secret lands.
  write_file(proj / "sub/.gitignore", "!.env.local\n");
  EXPECT_EQ(error_of([&] { put("FOO", "v", "sub/.env.local"); }),
            "git still does not ignore " + s(proj / "sub/.env.local") +
                " after updating .gitignore (a nested rule re-includes it); refusing to write a "
                "secret there");
  EXPECT_FALSE(fs::exists(proj / "sub/.env.local"));
  EXPECT_EQ(read_file(proj / ".gitignore"), rules_for("sub/.env.local"));
}

TEST_F(EnvFile, SymlinkedOrSpecialGitignoreIsNeverModified) {
  git_init(proj);
  write_file(d / "shared-ignore", "x\n");
  fs::create_symlink(d / "shared-ignore", proj / ".gitignore");
  EXPECT_EQ(error_of([&] { put("FOO", "v"); }),
            s(proj / ".gitignore") +
                " is a symlink; refusing to modify it (and cannot guarantee .env.local stays "
                "uncommitted)");
  EXPECT_EQ(error_of([&] { append_rule(proj / ".gitignore", ".env.local"); }),
            s(proj / ".gitignore") + " is a symlink; refusing to modify it");
  EXPECT_EQ(read_file(d / "shared-ignore"), "x\n");
  fs::remove(proj / ".gitignore");
  fs::create_directory(proj / ".gitignore");
  EXPECT_EQ(error_of([&] { put("FOO", "v"); }),
            s(proj / ".gitignore") + " is not a regular file; refusing to modify it");
  EXPECT_FALSE(fs::exists(proj / ".env.local"));
}

}  // namespace
}  // namespace bramblekey::envfile
