// Where a delivered key may land, through the built program: the env_file
// setting, the .gitignore rule a delivery adds for it, and the directories
// that are never served.
#include <fmt/core.h>

#include "core/stash/file.hpp"
#include "support/support.hpp"
#include "world.hpp"

namespace bramblekey::e2e {
namespace {

// What git would offer to commit in `project`, untracked files one by one.
std::string uncommitted(const fs::path& project) {
  auto r = test::run_process(
      {"git", "-C", project.string(), "status", "--porcelain", "--untracked-files=all"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The keys the plaintext stash of `world` holds.
std::vector<std::string> stash_keys(const World& world) {
  test::ScopedEnv home("BRAMBLEKEY_HOME", world.home().string());
  return stash::FileStash::create().keys();
}

// The rule names the file alone: the files beside it that a pattern read
// as written would take in stay for git to see.
TEST(EnvSetting, ANameThatPatternsReadSpeciallyIsKeptOutOfGitAllTheSame) {
  World world;
  struct Case {
    const char* name;
    std::vector<std::string> beside;
  } cases[] = {
      {"#hash.env", {}},
      {"!bang.env", {}},
      {"[ab].env", {"a.env", "b.env"}},
      {"trail.env ", {"trail.env"}},
      {"back\\slash.env", {"backslash.env"}},
      {"star*.env", {"star.env", "starX.env"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path app = world.project(fmt::format("special{}", ++n), true);
    std::string untracked = "?? .gitignore\n";
    for (const std::string& other : c.beside) {
      test::write_file(app / other, "not a secret\n");
      untracked += "?? " + other + "\n";
    }
    world.set_env_file(c.name);
    auto r = world.agent(app, {"need", "SESSION_SECRET"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(fmt::format("injected \u2192 {}\n", c.name)), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_regular_file(app / c.name));
    EXPECT_EQ(uncommitted(app), untracked);
  }
}

TEST(EnvSetting, AFileInsideGitsOwnDirectoryIsRefusedByTheSettingsName) {
  World world;
  fs::path app = world.project("app", true);
  world.set_env_file(".git/hooks/post-checkout");
  auto r = world.agent(app, {"need", "SESSION_SECRET"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(fmt::format(
                "bramblekey: error: parsing {}: invalid value for `env_file`: "
                "\".git/hooks/post-checkout\" lies inside .git, the repository's own directory "
                "(line 2, column 12)\n",
                (world.home() / "config.toml").string())),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(app / ".git/hooks/post-checkout"));
  EXPECT_FALSE(fs::exists(app / ".gitignore"));
}

TEST(EnvSetting, AnEnvFileInADirectoryThatIsNotThereNamesTheDirectory) {
  World world;
  fs::path app = world.project("app", true);
  world.set_env_file("config/.env.dev");
  auto r = world.agent(app, {"need", "SESSION_SECRET"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(fmt::format("writing {0}/config/.env.dev: the directory {0}/config does "
                                   "not exist\n",
                                   app.string())),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(".tmp"), std::string::npos) << r.err;
  // Nothing was changed, nor stored, for a write that could not happen.
  EXPECT_FALSE(fs::exists(app / "config"));
  EXPECT_FALSE(fs::exists(app / ".gitignore"));
  EXPECT_EQ(stash_keys(world), std::vector<std::string>{});
}

// A paste for an env file that cannot be written (its directory is gone since
// the card was filed, or a file stands in its path now) is refused before
// anything is stored, at every door: its card stays open, and takes the
// paste once that is mended.
TEST(EnvSetting, APasteForAnEnvFileThatCannotBeWrittenIsNotStored) {
  World world;
  enum class Door { Piped, Terminal, Inbox };
  struct Case {
    const char* what;
    Door door;
    const char* env_file;
    bool file_in_the_way;
  } cases[] = {
      {"piped in, its directory missing", Door::Piped, "config/.env.dev", false},
      {"at the terminal, its directory missing", Door::Terminal, "config/.env.dev", false},
      {"in the inbox, its directory missing", Door::Inbox, "config/.env.dev", false},
      {"piped in, a file in its path", Door::Piped, "cfg/.env.dev", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path app = world.project(fmt::format("paste{}", ++n), true);
    world.set_env_file(c.env_file);
    const fs::path dir = app / fs::path(c.env_file).parent_path();
    const std::string refusal = fmt::format(
        "writing {}: {}. Not stored.", (app / c.env_file).string(),
        c.file_in_the_way ? fmt::format("{} is not a directory", dir.string())
                          : fmt::format("the directory {} does not exist", dir.string()));
    // No card is filed for an env file that cannot be written.
    fs::create_directories(dir);
    ASSERT_EQ(world.agent(app, {"need", "ACME_API_KEY"}).status, 10);
    fs::remove(dir);
    if (c.file_in_the_way) test::write_file(dir, "not a directory\n");
    std::vector<db::Task> open = world.open_cards();
    ASSERT_FALSE(open.empty());
    const db::Task card = open.back();
    ASSERT_EQ(card.project, app.string());
    const std::string value = fmt::format("acme-refused-value-{}", n);
    world.stored(value);
    switch (c.door) {
      case Door::Piped: {
        auto r = world.agent(app, {"answer", card.id, "--stdin"}, value + "\n");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find("bramblekey: error: " + refusal + "\n"), std::string::npos) << r.err;
        break;
      }
      case Door::Terminal: {
        auto t = world.terminal(app, {"answer", card.id});
        ASSERT_TRUE(t->wait_for("Paste ACME_API_KEY (input hidden): ")) << t->output();
        t->type(value + "\n");
        EXPECT_EQ(t->wait(), 1) << t->output();
        world.keep_output(t->output());
        EXPECT_NE(t->output().find("bramblekey: error: " + refusal + "\n"), std::string::npos)
            << t->output();
        break;
      }
      case Door::Inbox: {
        test::http::Reply page = world.paste_in_inbox(card.id, value);
        EXPECT_EQ(page.status, 200) << page.head;
        EXPECT_NE(page.body.find("<div class=err>" + refusal + "</div>"), std::string::npos)
            << page.body;
        // Still open, so still offered.
        EXPECT_NE(page.body.find("<textarea"), std::string::npos) << page.body;
        break;
      }
    }
    EXPECT_EQ(world.card(card.id)->status, db::TaskStatus::Pending);
    EXPECT_EQ(stash_keys(world), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(app / ".gitignore"));
    EXPECT_EQ(fs::exists(dir), c.file_in_the_way);
  }

  fs::path first = world.user() / "projects/paste1";
  world.set_env_file("config/.env.dev");
  fs::create_directory(first / "config");
  const std::string value = "acme-accepted-value-1";
  world.stored(value);
  std::vector<db::Task> open = world.open_cards();
  ASSERT_FALSE(open.empty());
  ASSERT_EQ(open.front().project, first.string());
  auto r = world.agent(first, {"answer", open.front().id, "--stdin"}, value + "\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(test::read_file(first / "config/.env.dev"), "ACME_API_KEY=" + value + "\n");
  world.expect_no_value_leaked({first / "config/.env.dev"});
}

TEST(EnvSetting, ADirectoryInsideTheProgramsHomeIsNeverServed) {
  World world;
  for (const char* sub : {"", "sub", "locks"}) {
    SCOPED_TRACE(sub);
    fs::path inside = *sub ? world.home() / sub : world.home();
    fs::create_directories(inside);
    auto r = world.agent(inside, {"need", "NS_KEY"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(fmt::format("bramblekey: error: {} is {}; bramblekey does not deliver "
                                     "keys there.",
                                     inside.string(),
                                     *sub ? "a directory inside the bramblekey home"
                                          : "the bramblekey home")),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(inside / ".env.local"));
  }
  EXPECT_TRUE(world.open_cards().empty());
}

// A home given as a relative path is the directory it names from where the
// program runs: the directories that hold it are never served either, and
// one that only lies beside it on the way there is.
TEST(EnvSetting, ADirectoryHoldingARelativeHomeIsNeverServed) {
  World world;
  struct Case {
    const char* home;
    const char* cwd;  // inside the project
    bool refused;
  } cases[] = {
      {".bk", ".", true},
      {"sub/.bk", ".", true},
      {"../.bk", "sub", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    fs::path app = world.project(fmt::format("rel{}", ++n));
    fs::path cwd = app / c.cwd;
    fs::create_directories(app / "sub");
    test::ProcessOptions o = world.base(cwd);
    o.env["BRAMBLEKEY_HOME"] = c.home;
    auto doctor = world.keep(test::run_program({"doctor"}, o));
    const std::string shown = fs::weakly_canonical(cwd).string();
    if (!c.refused) {
      EXPECT_NE(doctor.out.find("\u2713 this directory"), std::string::npos) << doctor.out;
      continue;
    }
    // A request served here would start an inbox for that home, which no
    // test could find to stop.
    ASSERT_NE(doctor.out.find("\u2717 this directory"), std::string::npos) << doctor.out;
    o.env["CLAUDECODE"] = "1";
    auto r = world.keep(test::run_program({"need", "NS_KEY"}, o));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(fmt::format("bramblekey: error: {} is a directory containing the "
                                     "bramblekey home; bramblekey does not deliver keys there.",
                                     shown)),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(cwd / ".env.local"));
    db::Db db = db::Db::open(cwd / c.home / "bramblekey.db");
    EXPECT_TRUE(db.list_tasks(std::nullopt, true).empty());
  }
}

}  // namespace
}  // namespace bramblekey::e2e
