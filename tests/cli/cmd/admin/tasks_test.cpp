// `tasks`, `rotate` and `report-bad` through the built program: the cards a
// directory sees and the inbox link each caller is given, the person's
// rotation, and the agent's report that always gets the same answer.
#include "cli/cmd/admin/tasks.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "admin.hpp"
#include "core/need/request.hpp"
#include "core/text.hpp"

namespace bramblekey::cmd::admin {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Cards : public test::AdminTest {
 protected:
  std::filesystem::path app_dir = world.project("app", true);
  std::string session() {
    std::string s = test::read_file(world.home() / "inbox.session");
    s.erase(s.find_last_not_of("\n") + 1);
    return s;
  }
  // The inbox line and what follows it.
  static std::string inbox_part(const std::string& out) {
    size_t at = out.find("\ninbox: ");
    return at == std::string::npos ? std::string() : out.substr(at);
  }
  static std::string without_warning(const std::string& shown) {
    const std::string w = "For CI/tests only.\n";
    size_t at = shown.find(w);
    return at == std::string::npos ? shown : shown.substr(at + w.size());
  }
  test::ProcessResult agent_on_pty(const std::vector<std::string>& args) {
    auto o = world.base(app_dir);
    o.env["CLAUDECODE"] = "1";
    return world.keep(test::run_program_on_pty(args, o));
  }
};

TEST_F(Cards, WithNoCardsEachFormSaysWhatItLookedFor) {
  struct Case {
    std::vector<std::string> args;
    bool person;
    std::string text;
  } cases[] = {
      {{"tasks"}, false, "no open tasks in this project\n"},
      {{"tasks", "--history"}, false, "no tasks in this project\n"},
      {{"tasks", "--json"}, false, "[]\n"},
      {{"tasks", "--all"}, true, "no open tasks\n"},
      {{"tasks", "--all", "--history"}, true, "no tasks\n"},
  };
  for (const Case& c : cases) {
    auto r = c.person ? world.person(app_dir, c.args) : world.agent(app_dir, c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_warning(r.out), c.text) << c.args.back();
  }
}

TEST_F(Cards, EachCardShowsItsMarkWhatWhereAndWhoThenTheInbox) {
  store(app_dir, "OPENAI_API_KEY", "sk-tasks-aabbccddee");
  ASSERT_EQ(world.agent(app_dir, {"need", "ACME_API_KEY"}).status, 10);
  ASSERT_EQ(world.agent(app_dir, {"ask", "Add a DNS record"}).status, 10);
  std::filesystem::path other = world.project("other");
  ASSERT_EQ(world.agent(other, {"need", "OPENAI_API_KEY"}).status, 10);

  auto cards = world.open_cards();
  ASSERT_EQ(cards.size(), 3u);
  auto r = world.agent(app_dir, {"tasks"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string where = text::pad_right("~/projects/app", 24);
  EXPECT_EQ(r.out,
            fmt::format("\u23f3 {} {} {} claude-code\n"
                        "\u23f3 {} {} {} claude-code\n"
                        "\ninbox: http://127.0.0.1:{}/\n",
                        text::pad_right(cards[0].id, 10), text::pad_right("ACME_API_KEY", 40),
                        where, text::pad_right(cards[1].id, 10),
                        text::pad_right("Add a DNS record", 40), where, world.port()));
  // Every project's cards, for the person, with the session.
  auto all = world.person(app_dir, {"tasks", "--all"});
  EXPECT_EQ(all.status, 0);
  EXPECT_THAT(all.out, HasSubstr(fmt::format("\u23f3 {} {} ~/projects/other",
                                             text::pad_right(cards[2].id, 10),
                                             text::pad_right("approve OPENAI_API_KEY", 40))));
  EXPECT_THAT(all.out, EndsWith(fmt::format("\ninbox: http://127.0.0.1:{}/?t={}\n", world.port(),
                                            session())));
  // An agent under a terminal never gets the session.
  auto pty_agent = agent_on_pty({"tasks"});
  EXPECT_EQ(pty_agent.status, 0);
  EXPECT_EQ(inbox_part(pty_agent.out),
            fmt::format("\ninbox: http://127.0.0.1:{}/\n", world.port()));
  EXPECT_THAT(pty_agent.out, ::testing::Not(HasSubstr(session())));

  // The record form keeps its field order and has no inbox line.
  auto json = world.agent(app_dir, {"tasks", "--json"});
  auto doc = nlohmann::ordered_json::parse(json.out);
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0].begin().key(), "id");
  EXPECT_EQ(doc[0]["name"], "ACME_API_KEY");
  EXPECT_EQ(doc[1]["kind"], "human");

  // With the inbox down, the notice stands in for the link, and once more below it.
  world.stop_inbox();
  r = world.agent(app_dir, {"tasks"});
  EXPECT_EQ(inbox_part(r.out),
            "\ninbox: bramblekey: the inbox is not running; start it with `bramblekey open`.\n"
            "       the inbox is not running; start it with `bramblekey open`.\n");
  world.expect_no_value_leaked({app_dir / ".env.local"});
}

TEST_F(Cards, AnOverdueCardHasExpiredBeforeItIsListed) {
  ASSERT_EQ(world.agent(app_dir, {"need", "ACME_API_KEY"}).status, 10);
  std::string id = world.open_cards().at(0).id;
  index().run("UPDATE tasks SET deadline=?1 WHERE id=?2", "2000-01-01T00:00:00Z", id);
  EXPECT_EQ(world.agent(app_dir, {"tasks"}).out, "no open tasks in this project\n");
  auto r = world.agent(app_dir, {"tasks", "--history"});
  EXPECT_THAT(r.out, StartsWith("\u231b " + id + "   ACME_API_KEY "));
  EXPECT_EQ(world.card(id)->status, db::TaskStatus::Expired);
}

TEST_F(Cards, EveryProjectsCardsAreForAPerson) {
  expect_refused(app_dir, {"tasks", "--all"}, "tasks --all", "it lists every directory's cards");
  // A settings file it cannot read is an error like any other.
  test::write_file(world.home() / "config.toml", "no_such_setting = 1\n");
  EXPECT_EQ(world.agent(app_dir, {"tasks"}).status, 1);
}

// --- rotate ---

TEST_F(Cards, RotateMarksTheKeyStaleAndFilesOneReplacementCard) {
  store(app_dir, "OPENAI_API_KEY", "sk-rotate-0123456789");
  auto r = world.person(app_dir, {"rotate", "OPENAI_API_KEY"});
  ASSERT_EQ(r.status, 10) << r.out;
  auto cards = world.open_cards();
  ASSERT_EQ(cards.size(), 1u);
  const db::Task& card = cards[0];
  EXPECT_EQ(card.expects.text(), "replace");
  EXPECT_EQ(card.agent, "human");
  EXPECT_THAT(r.out, EndsWith(fmt::format(
                         "\u23f3 OPENAI_API_KEY@default marked for rotation \u2014 task {} \u2192 "
                         "http://127.0.0.1:{}/t/{}?t={}\n"
                         "  paste the NEW key first; revoke the old one in the dashboard after it "
                         "says stored\n",
                         card.id, world.port(), card.id, session())));
  EXPECT_TRUE(meta("OPENAI_API_KEY").stale);
  EXPECT_EQ(meta("OPENAI_API_KEY").stale_source, "rotate");

  // Again: the same card, and the person is told again.
  r = world.person(app_dir, {"rotate", "OPENAI_API_KEY"});
  EXPECT_EQ(r.status, 10);
  EXPECT_THAT(r.out, HasSubstr("task " + card.id + " \u2192 "));
  EXPECT_EQ(world.open_cards().size(), 1u);
  if (world.has_bus()) {
    auto shown = world.notes().wait_for(2);
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown.back().summary, "Replace OPENAI_API_KEY");
    EXPECT_THAT(shown.back().body, StartsWith("you asked to rotate it\n"));
  }
  world.expect_no_value_leaked({app_dir / ".env.local"});
}

TEST_F(Cards, RotateActsOnTheKeyTheDirectoryIsGiven) {
  // A bound identity.
  store(app_dir, "ACME_API_KEY", "acme-work-4455667788", "work");
  {
    db::Db db = index();
    db.set_binding(db.find_workspace(app_dir)->id, "ACME_API_KEY", "work");
  }
  auto r = world.person(app_dir, {"rotate", "ACME_API_KEY"});
  EXPECT_EQ(r.status, 10) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\u23f3 ACME_API_KEY@work marked for rotation"));
  EXPECT_TRUE(meta("ACME_API_KEY", "work").stale);
  // The person is told which identity's key to replace.
  if (world.has_bus()) {
    EXPECT_TRUE(test::eventually([&] {
      auto shown = world.notes().calls();
      return !shown.empty() && shown.back().summary == "Replace ACME_API_KEY@work";
    }));
  }

  // A generated value lives under the project's own identity: that is the
  // one rotated unless an identity is named, which is then used as given.
  ASSERT_EQ(world.agent(app_dir, {"need", "SESSION_SECRET"}).status, 0);
  std::string own = bramblekey::need::project_identity(std::filesystem::canonical(app_dir));
  struct Case {
    std::vector<std::string> identity;
    int status;
    std::string said;
  };
  for (const Case& c : std::vector<Case>{
           {{}, 10, "\u23f3 SESSION_SECRET@" + own + " marked for rotation"},
           {{"--identity", own}, 10, "\u23f3 SESSION_SECRET@" + own + " marked for rotation"},
           {{"--identity", "default"},
            1,
            "bramblekey: error: SESSION_SECRET@default is not in the stash; use `bramblekey need "
            "SESSION_SECRET` to add it"},
       }) {
    std::vector<std::string> args = {"rotate", "SESSION_SECRET"};
    args.insert(args.end(), c.identity.begin(), c.identity.end());
    r = world.person(app_dir, args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.said));
  }

  // A path inside a checkout names the checkout.
  std::filesystem::create_directories(app_dir / "src/deep");
  std::filesystem::path elsewhere = world.project("elsewhere");
  r = world.person(elsewhere, {"rotate", "ACME_API_KEY", "--identity", "work", "--project",
                               (app_dir / "src/deep").string()});
  EXPECT_EQ(r.status, 10) << r.out;
  for (const db::Task& c : world.open_cards())
    EXPECT_EQ(c.project, std::filesystem::canonical(app_dir).string());
}

TEST_F(Cards, RotateRefusesWhatItCannotReplace) {
  // Not stored: an error, and no card.
  auto r = world.person(app_dir, {"rotate", "NOPE_API_KEY"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, EndsWith("bramblekey: error: NOPE_API_KEY@default is not in the stash; use "
                              "`bramblekey need NOPE_API_KEY` to add it\n"));
  EXPECT_TRUE(world.open_cards().empty());

  // A directory never served: its env file must not be written.
  store(app_dir, "ACME_API_KEY", "acme-refused-99001122");
  r = world.person(app_dir, {"rotate", "ACME_API_KEY", "--project", world.user().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, EndsWith(fmt::format(
                         "bramblekey: error: {} is your home directory; bramblekey does not "
                         "deliver keys there. Run the agent (or this command) in the project "
                         "directory.\n",
                         std::filesystem::canonical(world.user()).string())));
  EXPECT_FALSE(meta("ACME_API_KEY").stale);

  // Only a person asks for a rotation.
  expect_refused(app_dir, {"rotate", "ACME_API_KEY"}, "rotate",
                 "it asserts your intent on the card (\"you asked to rotate it\")");
  EXPECT_EQ(world.agent(app_dir, {"rotate"}).status, 2);
  EXPECT_TRUE(world.open_cards().empty());
}

// --- report-bad ---

TEST_F(Cards, AReportGetsTheSameAnswerWhateverItFinds) {
  store(app_dir, "ACME_API_KEY", "acme-reported-13579bdf", "work");
  {
    db::Db db = index();
    db.set_binding(db.find_workspace(app_dir)->id, "ACME_API_KEY", "work");
  }
  const std::string echoed = "sk-proj-echoedByTheProvider0123456789";
  world.stored(echoed);
  const std::string ok =
      "ok \u2014 run `bramblekey need ACME_API_KEY` again; if the key is dead the user will be "
      "asked for a replacement\n";
  auto r = world.agent(app_dir, {"report-bad", "ACME_API_KEY", "--status", "401", "--message",
                                 "invalid key " + echoed});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ok);
  // Unverifiable here, so believed once; the bound identity is the one marked.
  db::SecretMeta m = meta("ACME_API_KEY", "work");
  EXPECT_TRUE(m.stale);
  EXPECT_EQ(m.stale_source, "report");
  EXPECT_EQ(audit_rows().back().action, "report");
  EXPECT_EQ(audit_rows().back().detail, "HTTP 401");

  // Again, and for a key this directory never received: the same words.
  EXPECT_EQ(world.agent(app_dir, {"report-bad", "ACME_API_KEY"}).out, ok);
  auto never = world.agent(world.project("never"), {"report-bad", "OTHER_API_KEY"});
  EXPECT_EQ(never.status, 0);
  EXPECT_EQ(never.out,
            "ok \u2014 run `bramblekey need OTHER_API_KEY` again; if the key is dead the user will "
            "be asked for a replacement\n");
  world.expect_no_value_leaked({app_dir / ".env.local"});
}

TEST_F(Cards, AReportThatDoesNotParseOrCannotRunFails) {
  for (std::vector<std::string> args : {std::vector<std::string>{"report-bad"},
                                        {"report-bad", "A_KEY", "--status", "65536"},
                                        {"report-bad", "A_KEY", "--status", "-1"},
                                        {"report-bad", "A_KEY", "--status", "x"}}) {
    EXPECT_EQ(world.agent(app_dir, args).status, 2) << args.back();
  }
  EXPECT_EQ(world.agent(app_dir, {"report-bad", "A_KEY", "--status", "65535"}).status, 0);
  test::write_file(world.home() / "config.toml", "no_such_setting = 1\n");
  EXPECT_EQ(world.agent(app_dir, {"report-bad", "A_KEY"}).status, 1);
}

}  // namespace
}  // namespace bramblekey::cmd::admin
