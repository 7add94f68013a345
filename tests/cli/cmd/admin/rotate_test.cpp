// `rotate` through the built program: the person's replacement of a key.
#include "cli/cmd/admin/rotate.hpp"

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

// Runs `rotate` at a person's terminal and checks its two effects, the stale mark on the key's
// record and an open card asking for the replacement. Status 10 means a card is waiting, 1 that
// the command refused and 2 that the line did not parse. A key has to be stored before it can be
// rotated, and the checks read the record and the cards afresh after a run. A refusal must leave
// no card behind.
TEST_F(Cards, RotateMarksTheKeyStaleAndFilesOneReplacementCard) {
  store(app_dir, "OPENAI_API_KEY", "sk-rotate-0123456789");
  auto r = world.person(app_dir, {"rotate", "OPENAI_API_KEY"});
  ASSERT_EQ(r.status, 10) << r.out;
  auto cards = world.open_cards();
  ASSERT_EQ(cards.size(), 1u);
  const db::Task& card = cards[0];
  EXPECT_EQ(card.expects.text(), "replace");
  EXPECT_EQ(card.agent, "human");
  // The expected text is built after the run because it holds the card's id, which is known only
  // once the card is filed.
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
  // `card` refers to the list read before this second run, so finding its id here proves the card
  // was reused.
  EXPECT_THAT(r.out, HasSubstr("task " + card.id + " \u2192 "));
  EXPECT_EQ(world.open_cards().size(), 1u);
  if (world.has_bus()) {
    // Each of the two runs sends a notification, and they arrive in their own time, so the test
    // waits for both. The check runs only where there is a bus to carry them.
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
    // The binding is what makes `rotate` choose `work` when no identity is given. The block closes
    // the index before the program runs.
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
  // `identity` holds extra arguments, not a name, so an empty list means the option is left out.
  // The last case shows that a named identity is never swapped for the project's own: nothing is
  // stored under `default`, so it fails with 1.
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
  // The command runs in another project, so only --project can lead it to app_dir.
  std::filesystem::path elsewhere = world.project("elsewhere");
  r = world.person(elsewhere, {"rotate", "ACME_API_KEY", "--identity", "work", "--project",
                               (app_dir / "src/deep").string()});
  EXPECT_EQ(r.status, 10) << r.out;
  // The cards of the earlier rotations are for app_dir too, so every open card must name its root;
  // `src/deep` or `elsewhere` in any of them would fail.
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
  // The key is stored and can be rotated, so only the directory can be the cause of this refusal.
  r = world.person(app_dir, {"rotate", "ACME_API_KEY", "--project", world.user().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, EndsWith(fmt::format(
                         "bramblekey: error: {} is your home directory; bramblekey does not "
                         "deliver keys there. Run the agent (or this command) in the project "
                         "directory.\n",
                         std::filesystem::canonical(world.user()).string())));
  // The directory is checked before the key is marked; otherwise a refused rotation would leave a
  // stale key and no card to replace it.
  EXPECT_FALSE(meta("ACME_API_KEY").stale);

  // Only a person asks for a rotation.
  expect_refused(app_dir, {"rotate", "ACME_API_KEY"}, "rotate",
                 "it asserts your intent on the card (\"you asked to rotate it\")");
  // A missing name is the parser's error even for an agent, so the status is 2 and not the 1 of
  // the refusal above.
  EXPECT_EQ(world.agent(app_dir, {"rotate"}).status, 2);
  EXPECT_TRUE(world.open_cards().empty());
}

}  // namespace
}  // namespace bramblekey::cli::cmd::admin
