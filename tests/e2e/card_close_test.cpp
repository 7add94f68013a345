// A card closes when its work is done, through the built program: once a
// key's new value is stored, no card is left that would ask for it again.
#include "core/text.hpp"
#include "support/inbox_client.hpp"
#include "support/support.hpp"
#include "world.hpp"

namespace bramblekey::e2e {
namespace {

class CardClose : public ::testing::Test {
 protected:
  // The open card NAME has in `project`.
  std::optional<db::Task> open_card(const fs::path& project, const std::string& name) {
    for (const db::Task& t : world.open_cards())
      if (t.project == project.string() && t.name == name) return t;
    return std::nullopt;
  }

  // OPENAI_API_KEY stored through webapp's card and approved for the others.
  void store_and_share(const std::string& value, const std::vector<fs::path>& others) {
    world.stored(value);
    ASSERT_EQ(world.agent(webapp, {"need", kName}).status, 10);
    auto r = world.agent(webapp, {"answer", "--stdin", "--skip-check"}, value + "\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const fs::path& p : others) {
      ASSERT_EQ(world.agent(p, {"need", kName}).status, 10);
      auto allowed = world.person(p, {"answer", "--allow"});
      ASSERT_EQ(allowed.status, 0) << allowed.out;
      ASSERT_EQ(world.env_value(p, kName), value);
    }
  }

  // The person rotates the key in webapp; the agents of `others` ask for it
  // again and get replacement cards of their own.
  db::Task rotate_and_ask(const std::vector<fs::path>& others) {
    auto rotated = world.person(webapp, {"rotate", kName});
    EXPECT_EQ(rotated.status, 10) << rotated.out;
    std::optional<db::Task> rotation = open_card(webapp, kName);
    EXPECT_TRUE(rotation);
    for (const fs::path& p : others) {
      auto r = world.agent(p, {"need", kName});
      EXPECT_EQ(r.status, 10) << r.out << r.err;
      std::optional<db::Task> theirs = open_card(p, kName);
      EXPECT_TRUE(theirs && theirs->expects == db::Expects::Replace) << p;
    }
    EXPECT_EQ(world.open_cards().size(), others.size() + 1);
    return rotation.value_or(db::Task{});
  }

  // Every directory's agent finds no card left and receives `value`.
  void expect_delivered_everywhere(const std::string& value) {
    for (const fs::path& p : {webapp, api, worker}) {
      SCOPED_TRACE(p.string());
      auto listed = world.agent(p, {"tasks"});
      EXPECT_EQ(listed.out, "no open tasks in this project\n");
      auto r = world.agent(p, {"need", kName});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.out, "\u2713 OPENAI_API_KEY injected \u2192 .env.local\n");
      EXPECT_EQ(world.env_value(p, kName), value);
    }
  }

  static constexpr const char* kName = "OPENAI_API_KEY";
  World world;
  fs::path webapp = world.project("webapp"), api = world.project("api"),
           worker = world.project("worker");
};

// The rotation in three directories: pasted once on the person's card, the
// new value reaches the other two, and their replacement cards close with it.
TEST_F(CardClose, ARotationPastedOnceLeavesNoReplacementCardOpen) {
  store_and_share("sk-old-0123456789abcdef", {api, worker});
  db::Task rotation = rotate_and_ask({api, worker});
  std::optional<db::Task> api_card = open_card(api, kName), worker_card = open_card(worker, kName);
  ASSERT_TRUE(api_card && worker_card);

  const std::string fresh = "sk-new-0123456789abcdef";
  world.stored(fresh);
  auto t = world.terminal(webapp, {"answer", rotation.id, "--skip-check"});
  ASSERT_TRUE(t->wait_for("Paste OPENAI_API_KEY (input hidden): ")) << t->output();
  t->type(fresh + "\n");
  EXPECT_EQ(t->wait(), 0) << t->output();
  world.keep_output(t->output());
  EXPECT_NE(t->output().find("  also updated \u2192 ~/projects/api\n"
                             "  also updated \u2192 ~/projects/worker\n"
                             "\u2713 OPENAI_API_KEY stored in the insecure-file stash\n"),
            std::string::npos)
      << t->output();

  for (const db::Task& closed : {*api_card, *worker_card}) {
    std::optional<db::Task> now = world.card(closed.id);
    EXPECT_EQ(now->status, db::TaskStatus::Answered) << closed.project;
    EXPECT_EQ(now->note, "stored through task " + rotation.id) << closed.project;
  }
  auto history = world.agent(api, {"tasks", "--history"});
  EXPECT_NE(history.out.find("\u2713 " + api_card->id), std::string::npos) << history.out;
  expect_delivered_everywhere(fresh);

  // A paste on a closed replacement card rotates nothing again.
  const std::string again = "sk-again-0123456789abcdef";
  world.stored(again);
  auto late = world.terminal(api, {"answer", api_card->id, "--skip-check"});
  ASSERT_TRUE(late->wait_for("Paste OPENAI_API_KEY (input hidden): ")) << late->output();
  late->type(again + "\n");
  EXPECT_EQ(late->wait(), 1) << late->output();
  world.keep_output(late->output());
  EXPECT_NE(late->output().find("bramblekey: error: task " + api_card->id + " is already answered"),
            std::string::npos)
      << late->output();
  for (const fs::path& p : {webapp, api, worker})
    EXPECT_EQ(world.env_value(p, kName), fresh) << p;
  world.expect_no_value_leaked({webapp / ".env.local", api / ".env.local", worker / ".env.local"});
}

// The new value pasted in the inbox on an agent's replacement card closes
// the rotation the person asked for, and the other agent's card.
TEST_F(CardClose, ANewValueOnAnAgentsCardClosesThePersonsRotation) {
  store_and_share("sk-old-0123456789abcdef", {api, worker});
  db::Task rotation = rotate_and_ask({api, worker});
  std::optional<db::Task> api_card = open_card(api, kName), worker_card = open_card(worker, kName);
  ASSERT_TRUE(api_card && worker_card);
  ASSERT_FALSE(world.inbox_pids().empty());

  const std::string fresh = "sk-new-0123456789abcdef";
  world.stored(fresh);
  std::string session = test::read_file(world.home() / "inbox.session");
  session.erase(session.find_last_not_of("\n") + 1);
  std::string body = "t=" + text::percent_encode(session) +
                     "&value=" + text::percent_encode(fresh) + "&skip_check=1";
  test::http::Reply reply = test::http::parse(test::http::roundtrip(
      world.port(), test::http::request("POST", "/t/" + api_card->id, world.port(),
                                        "bramblekey_inbox=" + session, body)));
  EXPECT_EQ(reply.status, 303) << reply.head << reply.body;
  EXPECT_NE(reply.header("Location").value_or("").find("also%20updated%202%20other%20project"),
            std::string::npos)
      << reply.head;
  world.keep(test::ProcessResult{0, reply.head, reply.body});

  for (const db::Task& closed : {rotation, *worker_card}) {
    std::optional<db::Task> now = world.card(closed.id);
    EXPECT_EQ(now->status, db::TaskStatus::Answered) << closed.project;
    EXPECT_EQ(now->note, "stored through task " + api_card->id) << closed.project;
  }
  expect_delivered_everywhere(fresh);
  world.expect_no_value_leaked({webapp / ".env.local", api / ".env.local", worker / ".env.local"});
}

// A rotation's delivery into another directory whose record fails is said,
// as every delivery says it: the value is there, and not on record.
TEST_F(CardClose, ARotationsUnrecordedDeliveryElsewhereIsSaid) {
  store_and_share("sk-old-0123456789abcdef", {api});
  db::Task rotation = rotate_and_ask({api});
  db::Db::open(world.home() / "bramblekey.db")
      .exec(
          "CREATE TRIGGER refused BEFORE INSERT ON audit WHEN NEW.action = 'inject' AND "
          "NEW.detail = 'after-rotation' BEGIN SELECT RAISE(ABORT, 'no room for this row'); END");

  const std::string fresh = "sk-new-0123456789abcdef";
  world.stored(fresh);
  auto t = world.terminal(webapp, {"answer", rotation.id, "--skip-check"});
  ASSERT_TRUE(t->wait_for("Paste OPENAI_API_KEY (input hidden): ")) << t->output();
  t->type(fresh + "\n");
  EXPECT_EQ(t->wait(), 1) << t->output();
  world.keep_output(t->output());
  EXPECT_NE(t->output().find(
                "bramblekey: error: OPENAI_API_KEY was stored (card " + rotation.id +
                " answered) and written to " + (webapp / ".env.local").string() +
                "; OPENAI_API_KEY was written to " + (api / ".env.local").string() +
                ", but the delivery could not be recorded: no room for this row; also updated "
                "~/projects/api\n"),
            std::string::npos)
      << t->output();
  EXPECT_EQ(world.env_value(webapp, kName), fresh);
  EXPECT_EQ(world.env_value(api, kName), fresh);
  EXPECT_EQ(world.card(rotation.id)->status, db::TaskStatus::Answered);
  world.expect_no_value_leaked({webapp / ".env.local", api / ".env.local"});
}

// A value the program makes itself for the rotation the person asked for
// answers that card too.
TEST_F(CardClose, ARegeneratedValueClosesItsRotation) {
  auto r = world.agent(webapp, {"need", "SESSION_SECRET"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string before = world.env_value(webapp, "SESSION_SECRET");
  world.stored(before);
  ASSERT_EQ(world.person(webapp, {"rotate", "SESSION_SECRET"}).status, 10);
  std::optional<db::Task> rotation = open_card(webapp, "SESSION_SECRET");
  ASSERT_TRUE(rotation);

  r = world.agent(webapp, {"need", "SESSION_SECRET"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "\u2713 SESSION_SECRET generated and injected \u2192 .env.local\n");
  world.stored(world.env_value(webapp, "SESSION_SECRET"));
  EXPECT_NE(world.env_value(webapp, "SESSION_SECRET"), before);
  EXPECT_EQ(world.card(rotation->id)->status, db::TaskStatus::Answered);
  EXPECT_EQ(world.card(rotation->id)->note, "generated here by a request for the key");
  EXPECT_EQ(world.agent(webapp, {"tasks"}).out, "no open tasks in this project\n");
  world.expect_no_value_leaked({webapp / ".env.local"});
}

}  // namespace
}  // namespace bramblekey::e2e
