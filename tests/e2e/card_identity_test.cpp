// Two cards of one directory for one name under two identities: every place
// a person is shown a card says which identity's key it wants, so that the
// right account's key is pasted into each; and the agent is told which
// identity's key its request is about.
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "support/inbox_client.hpp"
#include "support/support.hpp"
#include "world.hpp"

namespace bramblekey::e2e {
namespace {

TEST(CardIdentity, ASecretCardForAnIdentityNamesItWhereverThePersonSeesIt) {
  World world;
  if (!world.has_bus()) GTEST_SKIP() << "needs dbus-daemon";
  fs::path a = world.project("a");
  // Paired by a first request, then bound: a request without an identity
  // gets work's key, and one asks for personal's.
  ASSERT_EQ(world.agent(a, {"need", "SESSION_SECRET"}).status, 0);
  auto bound = world.person(a, {"bind", "GROQ_API_KEY", "--identity", "work"});
  ASSERT_EQ(bound.status, 0) << bound.out;
  auto r = world.agent(a, {"need", "GROQ_API_KEY"});
  ASSERT_EQ(r.status, 10) << r.out << r.err;
  r = world.agent(a, {"need", "GROQ_API_KEY", "--identity", "personal"});
  ASSERT_EQ(r.status, 10) << r.out << r.err;
  db::Task work, personal;
  for (const db::Task& t : world.open_cards())
    (t.identity == "work" ? work : personal) = t;
  ASSERT_EQ(work.identity, "work");
  ASSERT_EQ(personal.identity, "personal");
  EXPECT_EQ(personal.title, "Groq API key (GROQ_API_KEY@personal)");

  // The notification of each.
  auto shown = world.notes().wait_for(2);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].summary, "~/projects/a needs GROQ_API_KEY@work");
  EXPECT_EQ(shown[1].summary, "~/projects/a needs GROQ_API_KEY@personal");

  // The list of cards.
  auto listed = world.agent(a, {"tasks"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  for (const db::Task* t : {&work, &personal})
    EXPECT_NE(listed.out.find(fmt::format("\u23f3 {} {} ~/projects/a", text::pad_right(t->id, 10),
                                          text::pad_right("GROQ_API_KEY@" + t->identity, 40))),
              std::string::npos)
        << listed.out;

  // The inbox's index and the card's page, from the inbox the request started.
  std::string session = test::read_file(world.home() / "inbox.session");
  session.erase(session.find_last_not_of("\n") + 1);
  auto get = [&](const std::string& target) {
    return test::http::parse(test::http::roundtrip(
        world.port(),
        test::http::request("GET", target, world.port(), "bramblekey_inbox=" + session)));
  };
  auto index = get("/");
  ASSERT_EQ(index.status, 200) << index.head;
  for (const char* identity : {"work", "personal"})
    EXPECT_NE(index.body.find(fmt::format(
                  "<h2><code>GROQ_API_KEY</code> <span class=mut>@{}</span></h2>", identity)),
              std::string::npos)
        << index.body;
  auto page = get("/t/" + personal.id);
  ASSERT_EQ(page.status, 200) << page.head;
  EXPECT_NE(page.body.find("<h2>Groq API key (GROQ_API_KEY@personal)</h2>"), std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("<label class=mut for=v><code>GROQ_API_KEY</code> <span "
                           "class=mut>@personal</span></label>"),
            std::string::npos)
      << page.body;
  // Where the value goes; the key has a provider check, which may be skipped.
  EXPECT_NE(page.body.find("then it is stored in the plaintext stash file "
                           "<code>" +
                           (world.home() / "insecure-stash.json").string() + "</code>"),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("name=skip_check"), std::string::npos) << page.body;

  // `answer` at the terminal: its header, its prompt and what it stored.
  const std::string value = "gsk_personal_0123456789abcdef";
  world.stored(value);
  auto t = world.terminal(a, {"answer", personal.id, "--skip-check"});
  const std::string prompt = "Paste GROQ_API_KEY@personal (input hidden): ";
  ASSERT_TRUE(t->wait_for(prompt)) << t->output();
  EXPECT_NE(t->output().find("Groq API key (GROQ_API_KEY@personal)  [~/projects/a]\n"),
            std::string::npos)
      << t->output();
  t->type(value + "\n");
  EXPECT_EQ(t->wait(), 0) << t->output();
  world.keep_output(t->output());
  EXPECT_NE(t->output().find("\u2713 GROQ_API_KEY@personal stored in the insecure-file stash\n"),
            std::string::npos)
      << t->output();
  EXPECT_EQ(world.card(work.id)->status, db::TaskStatus::Pending);
  world.expect_no_value_leaked({a / ".env.local"});
}

// The agent is told which identity's key each of its requests got or waits
// for, at the command line and from the tool server, so that it knows
// whose account the env file now holds; the identities nobody chooses (the
// default one, a generated key's own) go unsaid.
TEST(CardIdentity, TheAgentsRepliesSayWhichIdentitysKeyTheyAreAbout) {
  World world;
  if (!world.has_bus()) GTEST_SKIP() << "needs dbus-daemon";
  fs::path a = world.project("a");
  auto paired = world.agent(a, {"need", "SESSION_SECRET"});
  ASSERT_EQ(paired.status, 0) << paired.out << paired.err;
  EXPECT_EQ(paired.out, "\u2713 SESSION_SECRET generated and injected \u2192 .env.local\n");
  ASSERT_EQ(world.person(a, {"bind", "GROQ_API_KEY", "--identity", "work"}).status, 0);

  auto asked = world.agent(a, {"need", "GROQ_API_KEY", "--identity", "personal"});
  ASSERT_EQ(asked.status, 10) << asked.out << asked.err;
  ASSERT_EQ(world.open_cards().size(), 1u);
  const std::string id = world.open_cards().front().id;
  EXPECT_EQ(asked.out.rfind(fmt::format("\u23f3 GROQ_API_KEY@personal pending \u2014 task {} "
                                        "\u2192 http://",
                                        id),
                            0),
            0u)
      << asked.out;

  const std::string value = "gsk_personal_0123456789abcdef";
  world.stored(value);
  auto pasted = world.agent(a, {"answer", id, "--stdin", "--skip-check"}, value + "\n");
  ASSERT_EQ(pasted.status, 0) << pasted.out << pasted.err;
  auto got = world.agent(a, {"need", "GROQ_API_KEY", "--identity", "personal"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "\u2713 GROQ_API_KEY@personal injected \u2192 .env.local\n");
  auto doc = nlohmann::json::parse(
      world.agent(a, {"need", "GROQ_API_KEY", "--identity", "personal", "--json"}).out);
  EXPECT_EQ(doc["results"][0]["identity"], "personal");

  // The tool server, asked for both: the one it wrote and the one it files.
  test::ProcessOptions o = world.base(a);
  o.env["BRAMBLEKEY_MCP_LOG"] = std::nullopt;
  auto call = [&](const std::string& identity) {
    nlohmann::json line = {
        {"id", 1},
        {"method", "tools/call"},
        {"params",
         {{"name", "secrets_request"},
          {"arguments", {{"secrets", {{{"name", "GROQ_API_KEY"}, {"identity", identity}}}}}}}}};
    o.input = line.dump() + "\n";
    auto r = world.keep(test::run_program({"mcp"}, o));
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out)["result"]["structuredContent"]["results"][0];
  };
  nlohmann::json personal = call("personal");
  EXPECT_EQ(personal["status"], "injected");
  EXPECT_EQ(personal["next"].get<std::string>().rfind(
                "GROQ_API_KEY@personal is in " + (a / ".env.local").string() +
                    " as GROQ_API_KEY. Load it with your runtime",
                0),
            0u)
      << personal["next"];
  nlohmann::json work = call("work");
  EXPECT_EQ(work["status"], "pending");
  EXPECT_EQ(work["next"].get<std::string>().rfind(
                "GROQ_API_KEY@work is not in the stash; the user has been asked to add it (", 0),
            0u)
      << work["next"];
  world.expect_no_value_leaked({a / ".env.local"});
}

}  // namespace
}  // namespace bramblekey::e2e
