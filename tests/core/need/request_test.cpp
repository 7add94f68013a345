// The request decision: names and identities, generated values, stored keys
// granted or needing approval, denials, stale keys and one-time requests, on
// temporary projects with the plaintext stash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/need/request.hpp"
#include "core/need/wait.hpp"
#include "core/stash/stash.hpp"
#include "support/engine.hpp"
#include "support/git_questions.hpp"
#include "support/pacing.hpp"
#include "support/support.hpp"

namespace bramblekey::need {
namespace {

using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using S = Outcome::Status;

// A private home inside a user home that also holds the projects, so a
// project shows as "~/proj".
class Requesting : public test::EngineTest {
 protected:
  // Built afresh at each call from the fixture's configuration, database and stash, so a request
  // sees whatever the test changed in them just before. The probe is the skipping one: the
  // outcomes in these tests do not rest on a provider's verdict.
  tasks::Ctx ctx() { return {tasks::Probe::Skip{}, cfg, *db, *stash}; }

  // The outcomes of a request in which nothing failed.
  std::vector<Outcome> ask(const std::vector<std::string>& names, const NeedOpts& opts = {},
                           const fs::path& where = {}) {
    // An empty path stands for the fixture's own project, because a default argument cannot name a
    // non-static member such as proj.
    Result r = need(ctx(), where.empty() ? proj : where, "agent", names, opts);
    // An EXPECT and not an ASSERT: googletest's fatal assertions can only be used in functions
    // returning void. A failed request is reported and the outcomes it did reach are still
    // returned.
    EXPECT_EQ(r.failure_text(), std::nullopt);
    // The member of a local is not moved from implicitly on return; without the move the whole
    // vector would be copied.
    return std::move(r.outcomes);
  }
  // Stores a key in both places a request looks: the value in the stash, under name and identity
  // together, and its record in the database. No grant is made, so a key that is only kept ends as
  // Pending until a test also calls grant or the env file already holds the same value.
  void keep(std::string_view name, std::string_view value, std::string_view identity = "default",
            bool sensitive = false) {
    stash->set(stash::stash_key(name, identity), Secret(value));
    db::SecretMeta m;
    m.name = std::string(name);
    m.identity = std::string(identity);
    m.sensitive = sensitive;
    m.created = "2030-01-01T00:00:00Z";
    db->upsert_secret(m);
  }
  std::string ws_id(const fs::path& p) { return db->workspace_for(p).id; }
  // Grants the one key, under the default identity only, to the workspace of the given directory.
  // Tests that need another identity or a grant on "*" call db->grant themselves.
  void grant(const fs::path& p, std::string_view name, std::string_view source = "pairing") {
    db->grant(ws_id(p), name, "default", "key", source);
  }
  // A missing value reads as "(none)", so a test can compare with one string whether or not a
  // value exists, without unwrapping an optional.
  std::string value_of(std::string_view name, std::string_view identity) {
    std::optional<Secret> v = stash->get(stash::stash_key(name, identity));
    return v ? std::string(v->view()) : "(none)";
  }
  // A denied card as the person would leave it.
  void decline(const std::string& id) {
    // Closing reports whether the card was still open, so declining one that is already closed
    // fails the test here. The assertion only leaves this helper, and the test itself runs on.
    ASSERT_TRUE(db->close_task_if_open(id, db::TaskStatus::Denied, std::nullopt));
  }
};

TEST(RequestNames, GenerationRules) {
  // The number counts random bytes, not characters: 32 bytes at two hex digits each make 64.
  EXPECT_THAT(std::string(generate("hex:32")->view()), MatchesRegex("[0-9a-f]{64}"));
  std::string b64(generate("base64:32")->view());
  // 32 bytes are ten groups of three and two bytes over, so base64 gives eleven groups of four
  // characters, 44 in all, the last one padded with a single "=".
  EXPECT_EQ(b64.size(), 44u);
  EXPECT_TRUE(b64.ends_with("="));
  EXPECT_EQ(generate("hex:+4")->size(), 8u);
  // Within the value rule at both ends, or the rule cannot be used.
  EXPECT_EQ(generate("hex:3")->size(), 6u);
  // The upper end is 16384 characters for both encodings: 8192 bytes times two hex digits, and
  // 12288 bytes in 4096 groups of three, each giving four characters.
  EXPECT_EQ(generate("hex:8192")->size(), 16384u);
  EXPECT_EQ(generate("base64:12288")->size(), 16384u);
  // Besides malformed rules, this holds the lengths just outside the range: hex:2 and base64:3
  // would each give 4 characters, hex:8193 would give 16386 and base64:12289 would give 16388. The
  // last number does not fit in 32 bits and must be refused, not wrapped round to a small one.
  for (const char* bad : {"hex", "hex:", "hex:-1", "hex:x", "hex: 4", "raw:4", "HEX:4", "hex:0",
                          "hex:2", "base64:3", "hex:8193", "base64:12289", "hex:99999999999"})
    EXPECT_FALSE(generate(bad).has_value()) << bad;
}

TEST(RequestNames, ProjectIdentityIsASlugAndAHash) {
  // Only the last part of the path makes the readable slug; the space and the dot each become a
  // dash.
  std::string id = project_identity("/home/u/My App.v2");
  EXPECT_THAT(id, MatchesRegex("My-App-v2-[0-9a-f]{6}"));
  // Both paths end in the same directory name, so the slugs are equal and only the hash keeps the
  // two projects' generated values apart. It must therefore depend on more than the last part of
  // the path.
  EXPECT_NE(id, project_identity("/home/v/My App.v2"));
  // Each accented letter is two bytes long but leaves a single dash. The slug is "-t-", and the
  // second dash in the row is the separator before the hash.
  EXPECT_THAT(project_identity("/home/u/\xc3\xa9t\xc3\xa9"), MatchesRegex("-t--[0-9a-f]{6}"));
  // The slug is cut to 24 characters, while the hash stays whole after it.
  EXPECT_THAT(project_identity("/home/u/" + std::string(30, 'a')),
              MatchesRegex("a{24}-[0-9a-f]{6}"));
  // The root directory has no last part to make a slug from, so a fixed word takes its place.
  EXPECT_THAT(project_identity("/"), MatchesRegex("project-[0-9a-f]{6}"));
}

TEST_F(Requesting, BadNamesAndIdentitiesEndTheCall) {
  // The good name comes first on purpose: if names were checked one at a time as they were
  // decided, OK_NAME would already have a card when BAD-NAME is refused, and the count below would
  // be 1.
  EXPECT_THAT(test::error_of([&] {
                ask({"OK_NAME", "BAD-NAME"});
              }),
              HasSubstr("\"BAD-NAME\" is not an environment variable name (letters, digits and "
                        "underscores, not starting with a digit)"));
  // Refused before any key was decided: nothing is done that the refusal
  // would leave unreported.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
  // The refused name is quoted with its newline escaped as a backslash and an n, so the message
  // stays on one line.
  EXPECT_THAT(test::error_of([&] { ask({"A\nB"}); }), HasSubstr("\"A\\nB\""));

  // An identity given as an empty string is refused too; it does not fall back to the default one.
  // The second value is one character over the limit of 64 that is accepted below.
  for (std::string bad :
       {std::string(), std::string(65, 'w'), std::string("a.b"), std::string("a/b")}) {
    NeedOpts o;
    o.identity = bad;
    EXPECT_THAT(test::error_of([&] { ask({"OTHER_NAME"}, o); }), HasSubstr("identity")) << bad;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
  NeedOpts o;
  o.identity = std::string(64, 'w');
  EXPECT_EQ(ask({"OTHER_NAME"}, o).at(0).identity, std::string(64, 'w'));
  // One card in all, from the accepted request; the four refused identities left none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
}

// A failure after a key went out does not unsay it: the delivered key keeps
// its outcome beside the failure, and the decisions end at the failure.
TEST_F(Requesting, AFailureAfterADeliveryKeepsTheDeliveredKeysOutcome) {
  // KEY_ONE is stored and granted, so it goes out without a card. The trigger makes every new card
  // fail, which the first missing key then runs into. A temporary trigger belongs to this
  // connection and goes away with it.
  keep("KEY_ONE", "value-one-1");
  grant(proj, "KEY_ONE");
  db->exec(
      "CREATE TEMP TRIGGER no_cards BEFORE INSERT ON tasks BEGIN SELECT RAISE(ABORT, 'no room "
      "for a card'); END");
  // Called directly, since ask expects a request without failures. MISSING_TWO ends up in neither
  // list: it was never decided.
  Result r = need(ctx(), proj, "agent", {"KEY_ONE", "MISSING_ONE", "MISSING_TWO"}, {});
  ASSERT_EQ(r.outcomes.size(), 1u);
  EXPECT_EQ(r.outcomes[0].name, "KEY_ONE");
  EXPECT_EQ(r.outcomes[0].status, S::Injected);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].name, "MISSING_ONE");
  EXPECT_THAT(r.failures[0].error, HasSubstr("no room for a card"));
  EXPECT_EQ(env(proj), "KEY_ONE=value-one-1\n");
}

TEST_F(Requesting, ProjectsThatCannotBeServed) {
  EXPECT_THAT(test::error_of([&] { ask({"A"}, {}, d / "missing"); }),
              HasSubstr("project directory " + (d / "missing").string() + " does not exist"));
  // The temporary directory is the user home in this fixture, so asking there is asking for keys
  // in the home directory itself.
  EXPECT_EQ(test::error_of([&] { ask({"A"}, {}, d.path()); }),
            d.path().string() +
                " is your home directory; bramblekey does not deliver keys there. Run the agent "
                "(or this command) in the project directory.");
  // A request for no keys succeeds with no outcomes, yet it still registers the project as a
  // workspace.
  EXPECT_TRUE(ask({}).empty());
  EXPECT_TRUE(db->find_workspace(proj).has_value());
}

TEST_F(Requesting, GeneratedValuesArePerProjectAndKept) {
  NeedOpts o;
  o.identity = "work";  // ignored for generated names
  std::vector<Outcome> first = ask({"SESSION_SECRET"}, o);
  std::string id = project_identity(proj);
  ASSERT_EQ(first.at(0).status, S::Injected);
  // The identity is the project's own, so the same name in another project leads to another stored
  // value, as the end of this test shows.
  EXPECT_EQ(first[0].identity, id);
  EXPECT_TRUE(first[0].generated);
  EXPECT_EQ(first[0].written_to, (proj / ".env.local").string());
  std::string value = value_of("SESSION_SECRET", id);
  EXPECT_THAT(value, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(env(proj), "SESSION_SECRET=" + value + "\n");

  // Asked again: the same value, delivered on the grant the store made.
  Outcome again = ask({"SESSION_SECRET"}).at(0);
  EXPECT_EQ(again.status, S::Injected);
  // The flag tells whether this request made the value, not whether the value was once generated.
  // The second request only delivers it.
  EXPECT_FALSE(again.generated);
  EXPECT_EQ(value_of("SESSION_SECRET", id), value);

  // Another project: another identity, another value.
  fs::path other = d / "other";
  fs::create_directories(other);
  // A request in a second directory does not find the first one's value, because the identity it
  // looks under carries that directory's hash.
  Outcome o2 = ask({"SESSION_SECRET"}, {}, other).at(0);
  EXPECT_NE(o2.identity, id);
  EXPECT_NE(value_of("SESSION_SECRET", o2.identity), value);
}

TEST_F(Requesting, AGeneratedNameAdoptsARealValueFromTheEnvFile) {
  // Two names that would be generated, both already in the env file: one with a real value, one
  // with a placeholder. Neither has a value in the stash yet.
  test::write_file(proj / ".env.local",
                   "ENCRYPTION_KEY=kept-from-before-123\nJWT_SECRET=changeme\n");
  std::vector<Outcome> out = ask({"ENCRYPTION_KEY", "JWT_SECRET"});
  std::string id = project_identity(proj);
  ASSERT_EQ(out.at(0).status, S::Injected);
  EXPECT_FALSE(out[0].generated);
  EXPECT_EQ(out[0].written_to, (proj / ".env.local").string());
  EXPECT_EQ(value_of("ENCRYPTION_KEY", id), "kept-from-before-123");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='adopt.generated'"), 1);
  // The grant made for an adopted value records where it came from, which sets it apart from one
  // given by pairing.
  EXPECT_EQ(*db->grant_source(ws_id(proj), "ENCRYPTION_KEY", id), "on_disk");
  // A placeholder is not adopted: a fresh value replaces it.
  EXPECT_TRUE(out.at(1).generated);
  // 44 characters is the length of 32 bytes in base64, so the eight characters of "changeme" were
  // not what was stored.
  EXPECT_EQ(value_of("JWT_SECRET", id).size(), 44u);
}

TEST_F(Requesting, StoredKeysGrantedOrByTheEnvFileOrAskingToPair) {
  // Three stored keys, one for each way to decide: RESEND_API_KEY has a grant, TAVILY_API_KEY has
  // none but the env file holds the same value, and OPENAI_API_KEY has none and the file holds a
  // different one.
  keep("RESEND_API_KEY", "re_granted_value");
  keep("TAVILY_API_KEY", "tvly-same-on-disk");
  keep("OPENAI_API_KEY", "sk-stored-value");
  grant(proj, "RESEND_API_KEY");
  test::write_file(proj / ".env.local",
                   "TAVILY_API_KEY=tvly-same-on-disk\nOPENAI_API_KEY=sk-other-value\n");

  std::vector<Outcome> out = ask({"RESEND_API_KEY", "TAVILY_API_KEY", "OPENAI_API_KEY"});
  EXPECT_EQ(out.at(0).status, S::Injected);
  EXPECT_EQ(out.at(1).status, S::Injected);
  ASSERT_EQ(out.at(2).status, S::Pending);
  EXPECT_EQ(out[2].title, "~/proj wants OPENAI_API_KEY");
  EXPECT_EQ(out[2].url, std::nullopt);
  EXPECT_THAT(env(proj), HasSubstr("RESEND_API_KEY=re_granted_value\n"));
  // While the card is open the differing value in the file is left as it was; the stored one does
  // not replace it.
  EXPECT_THAT(env(proj), HasSubstr("OPENAI_API_KEY=sk-other-value"));
  // TAVILY_API_KEY went out on the strength of the matching file, and its audit row says so.
  // RESEND_API_KEY, delivered on a grant, is not counted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='inject' AND grant_source='on_disk'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='on_disk.miss'"), 1);

  // The failed comparison is not retried within the window.
  Outcome again = ask({"OPENAI_API_KEY"}).at(0);
  // The second request is answered with the card that is already open, and the count of misses
  // stays at 1.
  EXPECT_EQ(again.task_id, out[2].task_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='on_disk.miss'"), 1);
}

TEST_F(Requesting, KeysNeedingApprovalAreGroupedAndAskedOnce) {
  keep("RESEND_API_KEY", "re_one_value");
  keep("TAVILY_API_KEY", "tvly-two-value");
  keep("STRIPE_SECRET_KEY", "sk_live_sensitive", "default", true);
  // RESEND_API_KEY is asked for twice. Outcomes follow the list entry by entry, so four entries
  // give four outcomes, while the cards behind them are fewer.
  std::vector<Outcome> out =
      ask({"RESEND_API_KEY", "STRIPE_SECRET_KEY", "TAVILY_API_KEY", "RESEND_API_KEY"});
  ASSERT_EQ(out.size(), 4u);
  for (const Outcome& o : out)
    EXPECT_EQ(o.status, S::Pending);
  // Entries 0, 2 and 3 share the pairing card. The sensitive key at entry 1 gets its own, so
  // approving the pairing does not approve it along the way.
  EXPECT_EQ(out[0].task_id, out[2].task_id);
  EXPECT_EQ(out[0].task_id, out[3].task_id);
  EXPECT_NE(out[0].task_id, out[1].task_id);
  db::Task pairing = *db->get_task(out[0].task_id);
  EXPECT_EQ(pairing.expects, db::Expects::Pairing);
  // The repeated key is listed once on the card, which is why the title says 2 keys and not 3.
  EXPECT_THAT(pairing.names, ElementsAre("RESEND_API_KEY@default", "TAVILY_API_KEY@default"));
  EXPECT_EQ(pairing.title, "~/proj wants 2 keys");
  db::Task sensitive = *db->get_task(out[1].task_id);
  EXPECT_EQ(sensitive.expects, db::Expects::Sensitive);
  EXPECT_THAT(sensitive.names, ElementsAre("STRIPE_SECRET_KEY@default"));
}

TEST_F(Requesting, SensitiveAndUnknownKeysAskInEveryDirectory) {
  // Kept without the sensitive mark, yet the card at the end is a sensitive one: a name the
  // registry does not know is treated as if it were marked.
  keep("MY_PRIVATE_TOKEN", "unknown-to-registry");
  fs::path other = d / "other";
  fs::create_directories(other);
  grant(other, "MY_PRIVATE_TOKEN", "sensitive");
  // The broad grant covers "*" in this project, but it does not reach such a key. Only the grant
  // for the key itself, made in the other directory, delivers it, and only there.
  db->grant(ws_id(proj), "*", "default", "broad", "pairing");
  EXPECT_EQ(ask({"MY_PRIVATE_TOKEN"}, {}, other).at(0).status, S::Injected);
  Outcome here = ask({"MY_PRIVATE_TOKEN"}).at(0);
  ASSERT_EQ(here.status, S::Pending);
  EXPECT_EQ(db->get_task(here.task_id)->expects, db::Expects::Sensitive);
}

TEST_F(Requesting, RecentDenialsStandUnlessForced) {
  Outcome first = ask({"MISSING_KEY"}).at(0);
  decline(first.task_id);
  // The denial is answered with the card that was declined, so no second card is filed for the
  // same question.
  Outcome denied = ask({"MISSING_KEY"}).at(0);
  EXPECT_EQ(denied.status, S::Denied);
  EXPECT_EQ(denied.task_id, first.task_id);
  NeedOpts force;
  force.force = true;
  Outcome forced = ask({"MISSING_KEY"}, force).at(0);
  EXPECT_EQ(forced.status, S::Pending);
  // Forcing files a new card and does not reopen the declined one.
  EXPECT_NE(forced.task_id, first.task_id);

  // Without a standing grant, the declined card itself answers.
  keep("TAVILY_API_KEY", "tvly-declined-two");
  Outcome t = ask({"TAVILY_API_KEY"}).at(0);
  decline(t.task_id);
  Outcome t2 = ask({"TAVILY_API_KEY"}).at(0);
  EXPECT_EQ(t2.status, S::Denied);
  EXPECT_EQ(t2.task_id, t.task_id);

  // A declined pairing card: a broad grant does not overrule it.
  keep("RESEND_API_KEY", "re_declined_one");
  Outcome asked = ask({"RESEND_API_KEY"}).at(0);
  ASSERT_EQ(asked.status, S::Pending) << asked.serialize().dump();
  decline(asked.task_id);
  // Granted after the denial, so this key could now be delivered. The denial still wins, and the
  // outcome points at the declined card.
  db->grant(ws_id(proj), "*", "default", "broad", "pairing");
  Outcome after = ask({"RESEND_API_KEY"}).at(0);
  EXPECT_EQ(after.status, S::Denied);
  EXPECT_EQ(after.task_id, asked.task_id);
  // The count covers the whole test. The two earlier denials wrote no such row, because no grant
  // stood against them; only a denial that held back a granted key is recorded this way.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='deny.honored'"), 1);
  // With force the denial is set aside and the broad grant applies, so the key is delivered at
  // once and needs no card.
  EXPECT_EQ(ask({"RESEND_API_KEY"}, force).at(0).status, S::Injected);
}

TEST_F(Requesting, AStaleKeyTurnsIntoAReplacementCard) {
  keep("RESEND_API_KEY", "re_stale_value");
  grant(proj, "RESEND_API_KEY");
  // The value is still stored and still granted; the stale mark alone keeps it from being
  // delivered.
  db->mark_stale("RESEND_API_KEY", "default", true, "rejected by Resend (HTTP 401)", "probe");
  NeedOpts o;
  // The caller's steps reach the replacement card, but its reason is written from the stale mark
  // and names the file the new value goes to.
  o.request.steps = {"open the dashboard"};
  Outcome out = ask({"RESEND_API_KEY"}, o).at(0);
  ASSERT_EQ(out.status, S::Pending);
  db::Task card = *db->get_task(out.task_id);
  EXPECT_EQ(card.expects, db::Expects::Replace);
  EXPECT_EQ(card.why,
            "Replace RESEND_API_KEY: rejected by Resend (HTTP 401). The new value is "
            "written to " +
                (proj / ".env.local").string() + ".");
  EXPECT_THAT(card.steps, ElementsAre("open the dashboard"));
  EXPECT_EQ(env(proj), "(none)");
}

TEST_F(Requesting, AStaleGeneratedValueIsRemadeOnlyAfterARotation) {
  std::string id = project_identity(proj);
  ask({"ENCRYPTION_KEY"});
  std::string value = value_of("ENCRYPTION_KEY", id);

  // A report of rejection does not make a new value. The stored one stays untouched and the person
  // is asked, whereas the rotation below replaces it within the request.
  db->mark_stale("ENCRYPTION_KEY", id, true, "reported rejected", "report");
  Outcome out = ask({"ENCRYPTION_KEY"}).at(0);
  EXPECT_EQ(out.status, S::Pending);
  EXPECT_EQ(value_of("ENCRYPTION_KEY", id), value);

  db->mark_stale("ENCRYPTION_KEY", id, true, "you asked to rotate it", "rotate");
  Outcome rotated = ask({"ENCRYPTION_KEY"}).at(0);
  EXPECT_EQ(rotated.status, S::Injected);
  EXPECT_TRUE(rotated.generated);
  EXPECT_NE(value_of("ENCRYPTION_KEY", id), value);
}

TEST_F(Requesting, OnceAsksForEveryKeyWithoutDeliveringOrMaking) {
  keep("RESEND_API_KEY", "re_granted_long_ago");
  grant(proj, "RESEND_API_KEY");
  NeedOpts o;
  o.once = true;
  // The grant on the first key is passed over and the second, which could be generated, is not
  // made. Both wait on one card for a single approval.
  std::vector<Outcome> out = ask({"RESEND_API_KEY", "SESSION_SECRET"}, o);
  ASSERT_EQ(out.at(0).status, S::Pending);
  EXPECT_EQ(out[0].task_id, out.at(1).task_id);
  db::Task card = *db->get_task(out[0].task_id);
  EXPECT_EQ(card.expects, db::Expects::Once);
  // The generated name is listed under the project's identity before any value exists, so the
  // answer can tell which key to make.
  EXPECT_THAT(card.names,
              ElementsAre("RESEND_API_KEY@default", "SESSION_SECRET@" + project_identity(proj)));
  EXPECT_EQ(env(proj), "(none)");
  EXPECT_EQ(value_of("SESSION_SECRET", project_identity(proj)), "(none)");
}

TEST_F(Requesting, AValueOnlyInTheStashIsAdoptedIntoTheIndex) {
  // Written straight into the stash, past the keep helper, so the database has no record of the
  // key. The request finds the value and files the record itself.
  stash->set("RESEND_API_KEY@default", Secret("re_from_elsewhere"));
  Outcome out = ask({"RESEND_API_KEY"}).at(0);
  // Adopting the record is not a grant: the value is known afterwards, but the project still has
  // to be approved for it.
  EXPECT_EQ(out.status, S::Pending);
  std::optional<db::SecretMeta> rec = db->get_secret("RESEND_API_KEY", "default");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->provider, "Resend");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='adopt'"), 1);
}

TEST_F(Requesting, ABlockingRequestWithNothingPendingReturnsAtOnce) {
  keep("RESEND_API_KEY", "re_granted_value");
  grant(proj, "RESEND_API_KEY");
  std::vector<Outcome> out = ask({"RESEND_API_KEY"});
  test::PaceClock clock;
  // An hour is allowed, but with no pending outcome the wait does not pause even once, which the
  // recorded pauses show.
  wait(ctx(), proj, out, clock.pace(std::chrono::hours(1)));
  EXPECT_EQ(out.at(0).status, S::Injected);
  EXPECT_TRUE(clock.pauses.empty());
}

// The keys of one request each carry their own identity and card text; a
// name asked for twice must be asked for under one identity, and is refused
// before anything is done otherwise.
TEST_F(Requesting, EachKeyHasItsOwnIdentityAndCardTextAndOneIdentityPerName) {
  keep("RESEND_API_KEY", "re_work_value", "work");
  // The grant must name the identity the key is kept under; the fixture's grant helper covers the
  // default one only.
  db->grant(ws_id(proj), "RESEND_API_KEY", "work", "key", "pairing");
  tasks::SecretRequest mailer{
      "to send the invoices", std::nullopt, {"open the dashboard"}, std::nullopt};
  tasks::SecretRequest maps{std::nullopt, "https://maps.example/keys", {}, "^mp_"};
  Budget budget{0};
  std::vector<Outcome> out = request(ctx(), proj, "agent",
                                     {{"RESEND_API_KEY", "work", {}},
                                      {"MAILER_TOKEN", std::nullopt, mailer},
                                      {"MAPS_TOKEN", "maps", maps}},
                                     {}, budget)
                                 .outcomes;
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].status, S::Injected);
  EXPECT_EQ(out[0].identity, "work");
  // No identity was given for this key and the project has no binding for its name, so the default
  // one is used.
  EXPECT_EQ(out[1].identity, "default");
  EXPECT_EQ(out[2].identity, "maps");
  db::Task m = *db->get_task(out[1].task_id), p = *db->get_task(out[2].task_id);
  EXPECT_EQ(m.why, "to send the invoices");
  EXPECT_THAT(m.steps, ElementsAre("open the dashboard"));
  EXPECT_EQ(p.url, "https://maps.example/keys");
  EXPECT_EQ(p.pattern, "^mp_");
  // Each card takes its text from its own entry: the steps given for MAILER_TOKEN do not appear on
  // the card of MAPS_TOKEN.
  EXPECT_TRUE(p.steps.empty());

  // With this binding an entry that names no identity resolves to "work". In the third case below
  // both entries therefore mean the same identity and are accepted, although they are written
  // differently.
  db->set_binding(ws_id(proj), "BOUND_TOKEN", "work");
  struct Case {
    std::vector<Wanted> wanted;
    std::string refusal;  // empty: both are requested
  } cases[] = {
      {{{"OTHER_TOKEN", "work", {}}, {"OTHER_TOKEN", std::nullopt, {}}},
       "OTHER_TOKEN requested under two identities (work and default); a project env file can "
       "hold only one"},
      // The identity an entry names is compared, not the one a generated
      // value is kept under.
      {{{"SESSION_SECRET", std::nullopt, {}}, {"SESSION_SECRET", "work", {}}},
       "SESSION_SECRET requested under two identities (default and work); a project env file "
       "can hold only one"},
      {{{"BOUND_TOKEN", std::nullopt, {}}, {"BOUND_TOKEN", "work", {}}}, ""},
      {{{"OTHER_TOKEN", "work", {}}, {"OTHER_TOKEN", "work", {}}}, ""},
  };
  for (const Case& c : cases) {
    // Counted anew for each case, because the accepted cases and the request above file cards of
    // their own. A refusal must leave the number as it was.
    std::int64_t cards = count("SELECT COUNT(*) FROM tasks");
    if (c.refusal.empty()) {
      std::vector<Outcome> both = request(ctx(), proj, "agent", c.wanted, {}, budget).outcomes;
      ASSERT_EQ(both.size(), 2u);
      // Two entries for one name and one identity give two outcomes that share a card.
      EXPECT_EQ(both[0].task_id, both[1].task_id) << c.wanted[0].name;
    } else {
      EXPECT_EQ(test::error_of([&] { request(ctx(), proj, "agent", c.wanted, {}, budget); }),
                c.refusal);
      EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), cards) << c.refusal;
    }
  }
}

// git is asked about the env file once per request, however many keys go
// into it; the next request asks again. Once the ignore rule is in place the
// two questions are asked together.
TEST_F(Requesting, KeysIntoOneEnvFileAskGitItsTwoQuestionsOncePerRequest) {
  ASSERT_EQ(test::run_process({"git", "init", "-q", proj.string()}).status, 0);
  // Set up before the first request, since it records the questions git is asked from then on.
  test::GitQuestions git(d.path());
  std::vector<std::string> names = {"KEY_ONE", "KEY_TWO", "KEY_THREE", "KEY_FOUR"};
  for (const std::string& n : names) {
    keep(n, "value-of-" + n);
    grant(proj, n);
  }

  // The first request adds the ignore rule before git is asked whether it
  // ignores the file.
  for (const Outcome& o : ask(names))
    EXPECT_EQ(o.status, S::Injected) << o.name;
  // Four keys, but each question appears once and in this order: whether the file is tracked, then
  // whether it is ignored.
  EXPECT_EQ(git.take(), "ls-files\ncheck-ignore\n");
  EXPECT_EQ(test::read_file(proj / ".env.local"),
            "KEY_ONE=value-of-KEY_ONE\nKEY_TWO=value-of-KEY_TWO\nKEY_THREE=value-of-KEY_THREE\n"
            "KEY_FOUR=value-of-KEY_FOUR\n");
  git.expect_together();
  // Two rounds with the same result show that each request asks again and does not use the answers
  // of the one before.
  for (int round = 0; round < 2; ++round) {
    for (const Outcome& o : ask(names))
      EXPECT_EQ(o.status, S::Injected) << o.name;
    // Sorted, because two questions asked at the same time may be recorded in either order. The
    // next check is the one that shows they overlapped.
    EXPECT_EQ(git.take_sorted(), "check-ignore\nls-files\n") << round;
    EXPECT_EQ(git.met(), "check-ignore met ls-files\nls-files met check-ignore\n") << round;
  }

  // Answers do not outlive their request: a file tracked since is refused.
  ASSERT_EQ(test::run_process({"git", "-C", proj.string(), "add", "-f", ".env.local"}).status, 0);
  // The first key's failure ends the decisions: the others would meet it too.
  Result refused = need(ctx(), proj, "agent", names, {});
  EXPECT_TRUE(refused.outcomes.empty());
  ASSERT_EQ(refused.failures.size(), 1u);
  EXPECT_EQ(refused.failures[0].name, "KEY_ONE");
  EXPECT_EQ(refused.failures[0].error,
            proj.string() +
                "/.env.local is tracked by git, so .gitignore cannot keep it out of the next "
                "commit. Run `git rm --cached .env.local` (keeps the local file) and re-run.");
  // The file being tracked would settle the matter alone, but both questions are asked together
  // and so both are recorded, once for the whole request.
  EXPECT_EQ(git.take_sorted(), "check-ignore\nls-files\n");
}

}  // namespace
}  // namespace bramblekey::need
