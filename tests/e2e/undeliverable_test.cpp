// A request whose keys could never be written into the project's env file,
// through the built program: the agent hears why at once, and nothing waits
// on the person for a yes that could not be delivered.
#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "core/db/db.hpp"
#include "core/stash/file.hpp"
#include "support/support.hpp"
#include "world.hpp"

namespace bramblekey::e2e {
namespace {

void git_in(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = test::run_process(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

class Undeliverable : public ::testing::Test {
 protected:
  // A key in each state that has a request file a card, as the index and
  // the stash hold them for `dir`: ACME_API_KEY stored for another
  // directory (an approval card), STALE_TOKEN stored and granted here but
  // rejected since (a replacement card); MAILER_TOKEN is stored nowhere (a
  // secret card).
  void keys_for(const fs::path& dir) {
    stash::FileStash stash(world.home() / "insecure-stash.json");
    db::Db db = db::Db::open(world.home() / "bramblekey.db");
    for (const char* name : {"ACME_API_KEY", "STALE_TOKEN"}) {
      std::string value = fmt::format("value-of-{}-0123", name);
      world.stored(value);
      stash.set(stash::stash_key(name, "default"), Secret(value));
      db::SecretMeta m;
      m.name = name;
      m.identity = "default";
      m.created = "2030-01-01T00:00:00Z";
      db.upsert_secret(m);
    }
    db.grant(db.workspace_for(elsewhere).id, "ACME_API_KEY", "default", "key", "pairing");
    db.grant(db.workspace_for(dir).id, "STALE_TOKEN", "default", "key", "pairing");
    db.mark_stale("STALE_TOKEN", "default", true, "reported rejected (HTTP 401)", "report");
  }

  // Every card ever filed for `dir`, open or not.
  std::vector<db::Task> cards_of(const fs::path& dir) {
    db::Db db = db::Db::open(world.home() / "bramblekey.db");
    return db.list_tasks(dir.string(), false);
  }

  bool granted(const fs::path& dir, const std::string& name) {
    db::Db db = db::Db::open(world.home() / "bramblekey.db");
    std::optional<db::Workspace> ws = db.find_workspace(dir);
    return ws && db.grant_source(ws->id, name, "default").has_value();
  }

  World world;
  fs::path elsewhere = world.project("elsewhere", true);
};

// Each check that refuses a write whatever the value runs before a card is
// filed, for every kind of card; the refusal is the agent's answer, once,
// and the request files the cards as soon as the cause is mended.
TEST_F(Undeliverable, ARequestTheEnvFileWouldRefuseFilesNoCard) {
  struct Case {
    const char* what;
    std::string env_file;
    // Makes the directory's env file unwritable; returns the refusal.
    std::function<std::string(const fs::path&)> spoil;
    // Mends it again; none: the directory itself is never served.
    std::function<void(const fs::path&)> mend;
  } cases[] = {
      {"the env file tracked by git", ".env.local",
       [](const fs::path& d) {
         test::write_file(d / ".env.local", "PORT=3000\n");
         git_in(d, {"add", "-f", ".env.local"});
         return fmt::format(
             "{}/.env.local is tracked by git, so .gitignore cannot keep it out of the next "
             "commit. Run `git rm --cached .env.local` (keeps the local file) and re-run.",
             d.string());
       },
       [](const fs::path& d) {
         git_in(d, {"rm", "-q", "--cached", ".env.local"});
       }},
      {"the env file a symbolic link", ".env.local",
       [](const fs::path& d) {
         test::write_file(d / "shared.env", "");
         fs::create_symlink("shared.env", d / ".env.local");
         return fmt::format("{}/.env.local is a symlink; refusing to write a secret through it",
                            d.string());
       },
       [](const fs::path& d) { fs::remove(d / ".env.local"); }},
      {"the env file's directory missing", "config/.env",
       [](const fs::path& d) {
         return fmt::format("writing {0}/config/.env: the directory {0}/config does not exist",
                            d.string());
       },
       [](const fs::path& d) { fs::create_directories(d / "config"); }},
      {"a .gitignore that is a symbolic link", ".env.local",
       [](const fs::path& d) {
         test::write_file(d / "shared.gitignore", "node_modules/\n");
         fs::create_symlink("shared.gitignore", d / ".gitignore");
         return fmt::format(
             "{}/.gitignore is a symlink; refusing to modify it (and cannot guarantee .env.local "
             "stays uncommitted)",
             d.string());
       },
       [](const fs::path& d) { fs::remove(d / ".gitignore"); }},
      {"a nested .gitignore that re-includes the env file", "config/.env",
       [](const fs::path& d) {
         test::write_file(d / "config/.gitignore", "!.env\n");
         return fmt::format(
             "git would still not ignore {}/config/.env with bramblekey's rule in .gitignore (a "
             "nested rule re-includes it); refusing to write a secret there",
             d.string());
       },
       [](const fs::path& d) { fs::remove(d / "config/.gitignore"); }},
      {"the home directory", ".env.local",
       [](const fs::path& d) {
         return fmt::format(
             "{} is your home directory; bramblekey does not deliver keys there. Run the agent "
             "(or this command) in the project directory.",
             d.string());
       },
       nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world.set_env_file(c.env_file);
    fs::path dir = c.mend ? world.project(fmt::format("app{}", ++n), true) : world.user();
    keys_for(dir);
    std::string refusal = c.spoil(dir);
    std::map<std::string, std::string> before = test::files_under(dir);

    auto r = world.agent(dir, {"need", "ACME_API_KEY", "MAILER_TOKEN", "STALE_TOKEN"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "");
    // Said once for the three keys, and nothing said of a card.
    EXPECT_EQ(r.err, kStashWarning + "bramblekey: error: " + refusal + "\n");
    EXPECT_TRUE(cards_of(dir).empty());
    EXPECT_FALSE(granted(dir, "ACME_API_KEY"));
    EXPECT_EQ(test::files_under(dir), before);
    if (!c.mend) continue;

    c.mend(dir);
    r = world.agent(dir, {"need", "ACME_API_KEY", "MAILER_TOKEN", "STALE_TOKEN"});
    EXPECT_EQ(r.status, 10) << r.err;
    std::vector<db::Task> filed = cards_of(dir);
    ASSERT_EQ(filed.size(), 3u) << r.out;
    for (const db::Task& card : filed)
      EXPECT_EQ(card.status, db::TaskStatus::Pending) << card.id;
  }
  world.expect_no_value_leaked({});
}

// The tool server's request is the same request: the refusal is its error,
// with no result and no card.
TEST_F(Undeliverable, TheToolServersRequestFilesNoCardEither) {
  fs::path dir = world.project("app", true);
  keys_for(dir);
  test::write_file(dir / ".env.local", "PORT=3000\n");
  git_in(dir, {"add", "-f", ".env.local"});
  nlohmann::json call = {
      {"id", 1},
      {"method", "tools/call"},
      {"params",
       {{"name", "secrets_request"},
        {"arguments", {{"secrets", nlohmann::json::parse(R"([{"name": "ACME_API_KEY"},
            {"name": "MAILER_TOKEN"}, {"name": "STALE_TOKEN"}])")}}}}}};
  test::ProcessOptions o = world.base(dir);
  o.input = call.dump() + "\n";
  auto r = world.keep(test::run_program({"mcp"}, o));
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json out = nlohmann::json::parse(r.out)["result"]["structuredContent"];
  EXPECT_EQ(out["results"], nlohmann::json::array()) << out.dump();
  EXPECT_EQ(out["error"],
            fmt::format("{}/.env.local is tracked by git, so .gitignore cannot keep it out of the "
                        "next commit. Run `git rm --cached .env.local` (keeps the local file) and "
                        "re-run.",
                        dir.string()));
  EXPECT_TRUE(cards_of(dir).empty());
  world.expect_no_value_leaked({});
}

// A card filed while the env file could take the key, approved once it no
// longer can: the approval stands, and the failure reads as one sentence
// after another.
TEST_F(Undeliverable, AnApprovalWhoseDeliveryFailsSaysSoInWholeSentences) {
  fs::path dir = world.project("app", true);
  keys_for(dir);
  auto r = world.agent(dir, {"need", "ACME_API_KEY"});
  ASSERT_EQ(r.status, 10) << r.err;
  test::write_file(dir / ".env.local", "PORT=3000\n");
  git_in(dir, {"add", "-f", ".env.local"});

  auto t = world.person(dir, {"answer", "--allow"});
  EXPECT_EQ(t.status, 1) << t.out;
  EXPECT_NE(t.out.find(fmt::format(
                "bramblekey: error: approval recorded, but injection failed for ACME_API_KEY: "
                "{}/.env.local is tracked by git, so .gitignore cannot keep it out of the next "
                "commit. Run `git rm --cached .env.local` (keeps the local file) and re-run. "
                "Re-run `need`; the approval stands, so it will not ask again.\n",
                dir.string())),
            std::string::npos)
      << t.out;
  EXPECT_TRUE(granted(dir, "ACME_API_KEY"));
  world.expect_no_value_leaked({});
}

}  // namespace
}  // namespace bramblekey::e2e
