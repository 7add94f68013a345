// secrets_request through the built program: the keys of one call are one
// request, each filed with its own words.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/db/db.hpp"
#include "core/stash/file.hpp"
#include "e2e/world.hpp"
#include "support/git_questions.hpp"
#include "support/stand_in_inbox.hpp"
#include "support/support.hpp"

namespace bramblekey::cli::cmd::mcp {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::ElementsAre;

class ToolRequest : public ::testing::Test {
 protected:
  // A key stored here, and granted to the project when `granted`, and to
  // each of `others`.
  void keep(const std::string& name, bool granted, const std::vector<fs::path>& others = {}) {
    std::string value = "value-of-" + name;
    world.stored(value);
    stash::FileStash(world.home() / "insecure-stash.json")
        .set(stash::stash_key(name, "default"), Secret(value));
    db::Db db = db::Db::open(world.home() / "bramblekey.db");
    db::SecretMeta m;
    m.name = name;
    m.identity = "default";
    m.created = "2030-01-01T00:00:00Z";
    db.upsert_secret(m);
    if (granted) db.grant(db.workspace_for(project).id, name, "default", "key", "pairing");
    for (const fs::path& p : others)
      db.grant(db.workspace_for(p).id, name, "default", "key", "pairing");
  }

  // The stored value of NAME (see keep) as an earlier build could leave it:
  // holding a control character, outside the value rule.
  void spoil(const std::string& name) {
    fs::path file = world.home() / "insecure-stash.json";
    std::string text = test::read_file(file);
    std::string value = "value-of-" + name;
    size_t at = text.find(value);
    ASSERT_NE(at, std::string::npos);
    test::write_file(file, text.replace(at, value.size(), "abc\\u0001def"));
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  }

  // The tool server in `cwd` (the project), given `input` as the agent's lines.
  test::ProcessResult serve(const std::string& input, const fs::path* cwd = nullptr) {
    test::ProcessOptions o = world.base(cwd ? *cwd : project);
    o.env["BRAMBLEKEY_MCP_LOG"] = std::nullopt;
    o.input = input;
    test::ProcessResult r = world.keep(test::run_program({"mcp"}, o));
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  // The result of one secrets_request call; `more` adds arguments.
  json call_result(const json& secrets, const json& more = json::object(),
                   const fs::path* cwd = nullptr) {
    json arguments = more;
    arguments["secrets"] = secrets;
    json call = {{"id", 1},
                 {"method", "tools/call"},
                 {"params", {{"name", "secrets_request"}, {"arguments", arguments}}}};
    test::ProcessResult r = serve(call.dump() + "\n", cwd);
    return json::parse(r.out)["result"];
  }

  // The structured result of one secrets_request call that is no error.
  json request(const json& secrets, const json& more = json::object(),
               const fs::path* cwd = nullptr) {
    json result = call_result(secrets, more, cwd);
    EXPECT_EQ(result["isError"], false) << result.dump();
    return result["structuredContent"];
  }

  e2e::World world;
  fs::path project = world.project("app", true);
};

TEST_F(ToolRequest, OneCallAsksGitOnceAndFilesEachKeyWithItsOwnWords) {
  if (!world.has_bus()) GTEST_SKIP() << "needs dbus-daemon";
  for (const char* n : {"KEY_ONE", "KEY_TWO", "KEY_THREE", "KEY_FOUR"})
    keep(n, true);
  test::GitQuestions git(world.user().parent_path());
  json out = request(json::parse(R"([
    {"name": "KEY_ONE"}, {"name": "KEY_TWO"}, {"name": "KEY_THREE"}, {"name": "KEY_FOUR"},
    {"name": "MAILER_TOKEN", "why": "to send the invoices", "steps": ["open the dashboard"]},
    {"name": "MAPS_TOKEN", "url": "https://maps.example/keys", "pattern": "^mp_"}])"));

  std::vector<std::string> statuses;
  for (const json& r : out["results"])
    statuses.push_back(r["status"]);
  EXPECT_THAT(statuses,
              ElementsAre("injected", "injected", "injected", "injected", "pending", "pending"));
  // Four deliveries into one env file: git is asked its two questions once.
  EXPECT_EQ(git.take_sorted(), "check-ignore\nls-files\n");
  EXPECT_EQ(test::read_file(project / ".env.local"),
            "KEY_ONE=value-of-KEY_ONE\nKEY_TWO=value-of-KEY_TWO\nKEY_THREE=value-of-KEY_THREE\n"
            "KEY_FOUR=value-of-KEY_FOUR\n");

  std::optional<db::Task> mailer = world.card(out["results"][4]["task_id"]);
  std::optional<db::Task> maps = world.card(out["results"][5]["task_id"]);
  ASSERT_TRUE(mailer && maps);
  EXPECT_EQ(mailer->why, "to send the invoices");
  EXPECT_THAT(mailer->steps, ElementsAre("open the dashboard"));
  EXPECT_EQ(mailer->pattern, std::nullopt);
  EXPECT_EQ(maps->why, std::nullopt);
  EXPECT_EQ(maps->url, "https://maps.example/keys");
  EXPECT_EQ(maps->pattern, "^mp_");
  EXPECT_TRUE(maps->steps.empty());
  world.expect_no_value_leaked({project / ".env.local"});
}

TEST_F(ToolRequest, StoredKeysAwaitingTheSameApprovalShareOneCard) {
  if (!world.has_bus()) GTEST_SKIP() << "needs dbus-daemon";
  keep("KEY_ONE", false);
  keep("KEY_TWO", false);
  json out = request(json::parse(R"([{"name": "KEY_ONE"}, {"name": "KEY_TWO"}])"));
  ASSERT_EQ(out["results"].size(), 2u);
  EXPECT_EQ(out["results"][0]["status"], "pending");
  EXPECT_EQ(out["results"][0]["task_id"], out["results"][1]["task_id"]);
  std::optional<db::Task> card = world.card(out["results"][0]["task_id"]);
  ASSERT_TRUE(card);
  EXPECT_THAT(card->names, ElementsAre("KEY_ONE@default", "KEY_TWO@default"));
  EXPECT_EQ(world.open_cards().size(), 1u);
}

// An approval's `next` names the person's ways, which no one-card link is:
// the desktop notification only while notifications are shown.
TEST_F(ToolRequest, AnApprovalsNextNamesOnlyTheWaysThatExist) {
  keep("KEY_ONE", false);
  struct Case {
    bool notifications;
    const char* ways;
  } cases[] = {
      {true, "from the desktop notification, or by running `bramblekey open` in a terminal"},
      {false, "by running `bramblekey open` in a terminal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notifications ? "notifications on" : "notifications off");
    test::write_file(
        world.home() / "config.toml",
        fmt::format("inbox_port = {}\nnotifications = {}\n", world.port(), c.notifications));
    json out = request(json::parse(R"([{"name": "KEY_ONE"}])"));
    ASSERT_EQ(out["results"].size(), 1u) << out.dump();
    const json& r = out["results"][0];
    ASSERT_EQ(r["status"], "pending");
    std::string link = r["inbox"];
    ASSERT_EQ(link.rfind("http://", 0), 0u) << link;
    std::string next = r["next"];
    EXPECT_NE(next.find(fmt::format("The user answers it {} (this link shows the card but cannot "
                                    "approve it: {}).",
                                    c.ways, link)),
              std::string::npos)
        << next;
    if (!c.notifications) {
      EXPECT_EQ(out.dump().find("notification"), std::string::npos) << out.dump();
    }
  }
}

TEST_F(ToolRequest, ACallNamingMoreKeysThanTheBoundFilesNothing) {
  json secrets = json::array();
  for (int i = 0; i < 101; ++i)
    secrets.push_back({{"name", "BOUND_" + std::to_string(i) + "_TOKEN"}});
  json result = call_result(secrets);
  EXPECT_EQ(result["isError"], true) << result.dump();
  EXPECT_NE(result.dump().find("a request may name at most 100 keys; this one names 101"),
            std::string::npos)
      << result.dump();
  EXPECT_TRUE(world.open_cards().empty());
  // The tool's schema states the bound.
  test::ProcessResult r = serve(R"({"id":2,"method":"tools/list"})"
                                "\n");
  json listed = json::parse(r.out)["result"]["tools"][0];
  EXPECT_EQ(listed["name"], "secrets_request");
  EXPECT_EQ(listed["inputSchema"]["properties"]["secrets"]["maxItems"], 100) << r.out;
}

// A value an earlier build stored outside the value rule holds up no other
// key of the call: each has its result, and the error names the bad one.
TEST_F(ToolRequest, AnUnusableStoredValueIsNamedBesideTheOtherKeysResults) {
  keep("BAD_KEY", true);
  keep("GOOD_KEY", true);
  spoil("BAD_KEY");

  json out = request(json::parse(R"([{"name": "BAD_KEY"}, {"name": "GOOD_KEY"}])"));
  ASSERT_EQ(out["results"].size(), 1u) << out.dump();
  EXPECT_EQ(out["results"][0]["name"], "GOOD_KEY");
  EXPECT_EQ(out["results"][0]["status"], "injected");
  EXPECT_EQ(test::read_file(project / ".env.local"), "GOOD_KEY=value-of-GOOD_KEY\n");
  EXPECT_THAT(out["error"].get<std::string>(),
              ::testing::StartsWith("the value stored for BAD_KEY@default cannot be used: value "
                                    "holds a control character"));
  EXPECT_THAT(out["next"].get<std::string>(), ::testing::HasSubstr("tell the user what `error`"));
  world.expect_no_value_leaked({project / ".env.local"});
}

// The directory's keys as secrets_list gives them mark the one whose stored
// value no request delivers, in the words such a request ends with.
TEST_F(ToolRequest, TheKeysListedMarkAnUnusableStoredValue) {
  keep("BAD_KEY", true);
  keep("GOOD_KEY", true);
  spoil("BAD_KEY");
  json call = {{"id", 1},
               {"method", "tools/call"},
               {"params", {{"name", "secrets_list"}, {"arguments", json::object()}}}};
  json result = json::parse(serve(call.dump() + "\n").out)["result"];
  ASSERT_EQ(result["isError"], false) << result.dump();
  json secrets = result["structuredContent"]["secrets"];
  ASSERT_EQ(secrets.size(), 2u) << secrets.dump();
  EXPECT_EQ(secrets[0]["name"], "BAD_KEY");
  EXPECT_THAT(secrets[0]["unusable"].get<std::string>(),
              ::testing::StartsWith("the value stored for BAD_KEY@default cannot be used: value "
                                    "holds a control character"));
  EXPECT_EQ(secrets[1]["name"], "GOOD_KEY");
  EXPECT_FALSE(secrets[1].contains("unusable")) << secrets[1].dump();
  EXPECT_EQ(secrets[1]["stale"], false);
}

// Nor does it cut the wait short: a blocking call waits for the other keys'
// answers as it would without it.
TEST_F(ToolRequest, ABlockingCallWaitsForTheOtherKeysPastAnUnusableStoredValue) {
  keep("BAD_KEY", true);
  spoil("BAD_KEY");
  const std::string value = "pasted-value-0123";
  world.stored(value);
  json out;
  std::thread call([&] {
    out = request(json::parse(R"([{"name": "BAD_KEY"}, {"name": "MISSING_TOKEN"}])"),
                  {{"blocking", true}, {"timeout_s", 30}});
  });
  // The person answers the card while the call waits on it.
  std::vector<db::Task> cards;
  bool filed = test::eventually([&] { return !(cards = world.open_cards()).empty(); });
  test::ProcessResult answered;
  if (filed) answered = world.agent(project, {"answer", cards[0].id, "--stdin"}, value + "\n");
  call.join();
  ASSERT_TRUE(filed);
  ASSERT_EQ(answered.status, 0) << answered.out << answered.err;
  ASSERT_EQ(out["results"].size(), 1u) << out.dump();
  EXPECT_EQ(out["results"][0]["name"], "MISSING_TOKEN");
  EXPECT_EQ(out["results"][0]["status"], "injected") << out.dump();
  EXPECT_EQ(out["timed_out"], false);
  EXPECT_THAT(out["error"].get<std::string>(),
              ::testing::StartsWith("the value stored for BAD_KEY@default cannot be used"));
  EXPECT_EQ(test::read_file(project / ".env.local"), "MISSING_TOKEN=" + value + "\n");
  world.expect_no_value_leaked({project / ".env.local"});
}

// A value written whose record then fails is the key's result, and the
// failure is told beside it: the agent learns both.
TEST_F(ToolRequest, AValueWrittenButNotRecordedIsInjectedWithTheFailureBesideIt) {
  keep("GOOD_KEY", true);
  {
    db::Db db = db::Db::open(world.home() / "bramblekey.db");
    db.exec(
        "CREATE TRIGGER no_room BEFORE INSERT ON audit WHEN NEW.action = 'inject' BEGIN "
        "SELECT RAISE(ABORT, 'no room for this row'); END");
  }
  json out = request(json::parse(R"([{"name": "GOOD_KEY"}])"));
  ASSERT_EQ(out["results"].size(), 1u) << out.dump();
  EXPECT_EQ(out["results"][0]["status"], "injected");
  std::string error = out["error"];
  EXPECT_THAT(error, ::testing::StartsWith(fmt::format(
                         "GOOD_KEY was written to {}, but the delivery could not be recorded: ",
                         (project / ".env.local").string())));
  EXPECT_THAT(error, ::testing::HasSubstr("no room for this row"));
  EXPECT_EQ(test::read_file(project / ".env.local"), "GOOD_KEY=value-of-GOOD_KEY\n");
  world.expect_no_value_leaked({project / ".env.local"});
}

// With the inbox port held by another program, `bramblekey open` meets the
// same port: the agent is told what works instead.
TEST_F(ToolRequest, APortHeldByAnotherProgramIsToldWithWhatWorks) {
  test::StandInInbox stranger(world.home(), test::StandInInbox::Kind::Foreign);
  test::write_file(world.home() / "config.toml", fmt::format("inbox_port = {}\n", stranger.port()));
  json out = request(json::parse(R"([{"name": "MISSING_TOKEN"}])"));
  ASSERT_EQ(out["results"].size(), 1u) << out.dump();
  const json& r = out["results"][0];
  ASSERT_EQ(r["status"], "pending");
  std::string next = r["next"];
  EXPECT_NE(next.find(fmt::format("The inbox is unavailable ({}); tell the user to stop the "
                                  "process holding that port or change inbox_port, or to answer "
                                  "it in a terminal with `bramblekey answer`.",
                                  r["inbox"].get<std::string>())),
            std::string::npos)
      << next;
  EXPECT_NE(r["inbox"].get<std::string>().find("is held by another process"), std::string::npos);
  EXPECT_EQ(next.find("run `bramblekey open`"), std::string::npos) << next;
}

// The replacement the person asked for is theirs to paste, in the directory
// that rotated it and in the others that hold the key alike: the agent is
// told so, with no link to show, as `need` tells it.
TEST_F(ToolRequest, AKeyThePersonRotatesIsLeftToThePerson) {
  if (!world.has_bus()) GTEST_SKIP() << "needs dbus-daemon";
  fs::path other = world.project("other", true);
  keep("KEY_ONE", true, {other});
  auto rotated = world.person(project, {"rotate", "KEY_ONE"});
  ASSERT_EQ(rotated.status, 10) << rotated.out;
  for (const fs::path& dir : {project, other}) {
    SCOPED_TRACE(dir.filename().string());
    // The desktop notification is one of the person's ways only while
    // notifications are shown: off for the second directory.
    const bool notifications = dir == project;
    test::write_file(
        world.home() / "config.toml",
        fmt::format("inbox_port = {}\nnotifications = {}\n", world.port(), notifications));
    json out = request(json::parse(R"([{"name": "KEY_ONE"}])"), json::object(), &dir);
    ASSERT_EQ(out["results"].size(), 1u);
    const json& r = out["results"][0];
    ASSERT_EQ(r["status"], "pending");
    auto need = world.agent(dir, {"need", "--json", "KEY_ONE"});
    ASSERT_EQ(need.status, 10) << need.err;
    json need_doc = json::parse(need.out);
    const json& needs = need_doc["results"][0];
    EXPECT_EQ(needs["task_id"], r["task_id"]);
    EXPECT_EQ(r["inbox"], needs["inbox"]);
    EXPECT_EQ(r["inbox"], "no link (only the user can answer it, in their own inbox)");
    std::string next = r["next"];
    EXPECT_EQ(next.rfind(fmt::format("the user asked to replace KEY_ONE and is handling it "
                                     "themselves ({}). Only the user can answer it, in their own "
                                     "inbox ({}by running `bramblekey open` in a terminal), so "
                                     "there is no link to show them.",
                                     r["task_id"].get<std::string>(),
                                     notifications ? "from the desktop notification, or " : ""),
                         0),
              0u)
        << next;
    for (const char* wrong : {"http", "Show the user this link", "rejected by its provider"})
      EXPECT_EQ(next.find(wrong), std::string::npos) << next;
    // Nor does the reply as a whole speak of a link to show.
    EXPECT_EQ(out["next"],
              "One or more keys are pending: follow each result's `next`. Keep working, call "
              "task_check later.");
  }
}

}  // namespace
}  // namespace bramblekey::cli::cmd::mcp
