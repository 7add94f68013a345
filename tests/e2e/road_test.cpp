// The road of one request, end to end through the built program: an agent
// asks, the person is told and answers, the agent's next request is
// delivered; a second directory pairs, a third is refused, a fourth waits.
#include "support/support.hpp"
#include "world.hpp"

namespace bramblekey::e2e {
namespace {

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!world.has_bus()) GTEST_SKIP() << "needs dbus-daemon";
  }
  std::string line_of(const std::string& out, const std::string& start) {
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      if (l.rfind(start, 0) == 0) return l;
    return {};
  }
  World world;
};

TEST_F(Road, FromTheFirstRequestToADeliveredKeyInEveryDirectory) {
  const std::string value = "acme-live-9f8e7d6c5b4a";
  world.stored(value);
  fs::path app = world.project("app", true);

  // A generated value goes in at once; the missing key becomes a card.
  auto r = world.agent(app, {"need", "SESSION_SECRET", "ACME_API_KEY"});
  ASSERT_EQ(r.status, 10) << r.err;
  EXPECT_EQ(line_of(r.out, "\u2713 "),
            "\u2713 SESSION_SECRET generated and injected \u2192 .env.local");
  auto cards = world.open_cards();
  ASSERT_EQ(cards.size(), 1u);
  const std::string card = cards[0].id;
  std::string link = world.link_in(line_of(r.out, "\u23f3 ACME_API_KEY pending"));
  EXPECT_EQ(link.rfind(fmt::format("http://127.0.0.1:{}/p/{}?t={}.", world.port(), card, card), 0),
            0u)
      << r.out;
  // The inbox was started for it, and the person was told once.
  ASSERT_EQ(world.inbox_pids().size(), 1u);
  auto shown = world.notes().wait_for(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "~/projects/app needs ACME_API_KEY");
  std::string session = test::read_file(world.home() / "inbox.session");
  session.erase(session.find_last_not_of("\n") + 1);
  EXPECT_EQ(shown[0].body, fmt::format("requested by claude-code\nhttp://127.0.0.1:{}/t/{}?t={}",
                                       world.port(), card, session));
  // Asking again announces nothing new.
  EXPECT_EQ(world.agent(app, {"need", "ACME_API_KEY"}).status, 10);

  // The person pastes the key at a terminal, without it being shown.
  auto t = world.terminal(app, {"answer"});
  ASSERT_TRUE(t->wait_for("Paste ACME_API_KEY (input hidden): ")) << t->output();
  EXPECT_FALSE(t->echo_on());
  t->type(value + "\n");
  EXPECT_EQ(t->wait(), 0) << t->output();
  EXPECT_TRUE(t->output().ends_with(
      fmt::format("\u2713 ACME_API_KEY stored in the insecure-file stash\n  injected \u2192 {}\n",
                  (app / ".env.local").string())))
      << t->output();
  world.keep_output(t->output());

  // The agent's next request is delivered, and git keeps it out of commits.
  r = world.agent(app, {"need", "ACME_API_KEY"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 ACME_API_KEY injected \u2192 .env.local\n");
  auto git = test::run_process({"git", "-C", app.string(), "status", "--porcelain"});
  EXPECT_EQ(git.out, "?? .gitignore\n");

  // A second directory gets an approval card, which the person approves.
  fs::path other = world.project("other", true);
  r = world.agent(other, {"need", "ACME_API_KEY"});
  ASSERT_EQ(r.status, 10) << r.err;
  EXPECT_NE(line_of(r.out, "\u23f3 ACME_API_KEY pending \u2014 task a_"), "") << r.out;
  EXPECT_EQ(world.notes().wait_for(2).size(), 2u);
  auto p = world.person(other, {"answer", "--allow"});
  EXPECT_EQ(p.status, 0) << p.out;
  EXPECT_TRUE(p.out.ends_with("\u2713 approved; injected ACME_API_KEY\n")) << p.out;
  r = world.agent(other, {"need", "ACME_API_KEY"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\u2713 ACME_API_KEY injected \u2192 .env.local\n");

  // A third is refused, and the refusal stands.
  fs::path third = world.project("third");
  ASSERT_EQ(world.agent(third, {"need", "ACME_API_KEY"}).status, 10);
  p = world.person(third, {"answer", "--deny", "--note", "not for this one"});
  EXPECT_EQ(p.status, 0) << p.out;
  r = world.agent(third, {"need", "ACME_API_KEY"});
  EXPECT_EQ(r.status, 20);
  EXPECT_EQ(r.out.rfind("\u2717 ACME_API_KEY denied by the user \u2014 do not ask again", 0), 0u);

  // A fourth waits for a key that another process answers meanwhile.
  fs::path fourth = world.project("fourth");
  const std::string other_value = "worker-token-0123456789";
  world.stored(other_value);
  auto o = world.base(fourth);
  o.env["CLAUDECODE"] = "1";
  test::Background waiting(
      {test::program().string(), "need", "WORKER_TOKEN", "--blocking", "--timeout", "60"}, o);
  std::optional<db::Task> filed;
  test::eventually([&] {
    for (const db::Task& c : world.open_cards())
      if (c.name == "WORKER_TOKEN") filed = c;
    return filed.has_value();
  });
  ASSERT_TRUE(filed);
  auto answered = world.agent(fourth, {"answer", "--stdin", filed->id}, other_value + "\n");
  EXPECT_EQ(answered.status, 0) << answered.err;
  auto status = waiting.wait(30);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << waiting.output();
  EXPECT_NE(waiting.output().find("\u2713 WORKER_TOKEN injected \u2192 .env.local\n"),
            std::string::npos)
      << waiting.output();
  world.keep_output(waiting.output());

  // The person's way into the inbox: allowed at a terminal, refused to an agent.
  p = world.person(app, {"open"});
  EXPECT_EQ(p.status, 0) << p.out;
  EXPECT_TRUE(p.out.ends_with(fmt::format("http://127.0.0.1:{}/?t={}\n", world.port(), session)))
      << p.out;
  r = world.agent(app, {"open"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "bramblekey: error: `bramblekey open` is for a person at a terminal, not an agent: it "
            "prints the full inbox session, which can approve cards. Run it yourself.\n");

  world.expect_no_value_leaked({app / ".env.local", other / ".env.local", fourth / ".env.local"});
}

}  // namespace
}  // namespace bramblekey::e2e
