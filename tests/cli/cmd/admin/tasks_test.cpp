// `tasks` through the built program: the cards a directory sees and the
// inbox link each caller is given.
#include "cli/cmd/admin/tasks.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "admin.hpp"
#include "core/need/request.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::cmd::admin {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::Cards;

// Each form's output is compared whole, so with nothing to show it prints its sentence and no
// inbox line. The history forms drop the word open, and the `--all` forms drop "in this project".
TEST_F(Cards, WithNoCardsEachFormSaysWhatItLookedFor) {
  struct Case {
    std::vector<std::string> args;
    // True where the form needs a person: an agent asking for `--all` is refused, so those two
    // rows would never reach the empty listing.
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
  // The value is stored first so that the request from the other project files an approval card,
  // titled "approve OPENAI_API_KEY". ACME_API_KEY has no stored value, and its card shows the bare
  // name.
  store(app_dir, "OPENAI_API_KEY", "sk-tasks-aabbccddee");
  ASSERT_EQ(world.agent(app_dir, {"need", "ACME_API_KEY"}).status, 10);
  ASSERT_EQ(world.agent(app_dir, {"ask", "Add a DNS record"}).status, 10);
  std::filesystem::path other = world.project("other");
  ASSERT_EQ(world.agent(other, {"need", "OPENAI_API_KEY"}).status, 10);

  auto cards = world.open_cards();
  // An assertion that stops the test, since the three cards are indexed by position afterwards, in
  // the order they were filed.
  ASSERT_EQ(cards.size(), 3u);
  auto r = world.agent(app_dir, {"tasks"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Columns are padded to 10 for the id, 40 for the title and 24 for the directory.
  // "~/projects/app" has 14 characters, so ten spaces follow it before the separator.
  const std::string where = text::pad_right("~/projects/app", 24);
  // Equality over the whole output also shows that the other project's card is left out and that
  // the agent's link carries no `?t=`.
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
  // The exact inbox line was checked already; this searches the rest of the output for the session
  // too.
  EXPECT_THAT(pty_agent.out, ::testing::Not(HasSubstr(session())));

  // The record form keeps its field order and has no inbox line.
  auto json = world.agent(app_dir, {"tasks", "--json"});
  // The ordered type keeps fields as they were written. Plain nlohmann::json sorts its keys, so
  // its first key would say nothing about the program's order.
  auto doc = nlohmann::ordered_json::parse(json.out);
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0].begin().key(), "id");
  EXPECT_EQ(doc[0]["name"], "ACME_API_KEY");
  EXPECT_EQ(doc[1]["kind"], "human");

  // With no inbox to link to, the line says why, once, in its own words.
  world.stop_inbox();
  r = world.agent(app_dir, {"tasks"});
  EXPECT_EQ(inbox_part(r.out),
            "\ninbox: the inbox is not running; start it with `bramblekey open`.\n");
  // The stranger is started before the settings are written because its port is known only then,
  // and it stays alive to the end of the test so the port remains held.
  test::StandInInbox stranger(world.home(), test::StandInInbox::Kind::Foreign);
  const std::string settings = (world.home() / "config.toml").string();
  test::write_file(settings, fmt::format("inbox_port = {}\n", stranger.port()));
  r = world.agent(app_dir, {"tasks"});
  EXPECT_EQ(inbox_part(r.out),
            fmt::format("\ninbox: port {} is held by another process (often a bramblekey inbox "
                        "started under a different BRAMBLEKEY_HOME); not sending you there. Stop "
                        "it, free the port, or change inbox_port in {}.\n",
                        stranger.port(), settings));
  world.expect_no_value_leaked({app_dir / ".env.local"});
}

TEST_F(Cards, AnOverdueCardHasExpiredBeforeItIsListed) {
  ASSERT_EQ(world.agent(app_dir, {"need", "ACME_API_KEY"}).status, 10);
  std::string id = world.open_cards().at(0).id;
  // Moving the deadline in the index makes the card overdue at once, with no waiting.
  index().run("UPDATE tasks SET deadline=?1 WHERE id=?2", "2000-01-01T00:00:00Z", id);
  EXPECT_EQ(world.agent(app_dir, {"tasks"}).out, "no open tasks in this project\n");
  auto r = world.agent(app_dir, {"tasks", "--history"});
  // Three spaces follow the id: an eight-character id is padded to 10, and one space separates the
  // columns.
  EXPECT_THAT(r.out, StartsWith("\u231b " + id + "   ACME_API_KEY "));
  // Read from the stored card, so expiry is a change kept in the index and not just a way of
  // listing it.
  EXPECT_EQ(world.card(id)->status, db::TaskStatus::Expired);
}

TEST_F(Cards, EveryProjectsCardsAreForAPerson) {
  expect_refused(app_dir, {"tasks", "--all"}, "tasks --all", "it lists every directory's cards");
  // A settings file it cannot read is an error like any other.
  test::write_file(world.home() / "config.toml", "no_such_setting = 1\n");
  // The same command succeeds for an agent when the settings can be read, so the status 1 comes
  // from the unknown setting.
  EXPECT_EQ(world.agent(app_dir, {"tasks"}).status, 1);
}

}  // namespace
}  // namespace bramblekey::cli::cmd::admin
