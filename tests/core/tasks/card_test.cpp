// Cards: cleaning of agent texts, ids, deadlines, and the three makers with
// their reuse rules.
#include "core/tasks/card.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/clock.hpp"
#include "core/db/directory.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "support/cards.hpp"
#include "support/engine.hpp"
#include "support/http_server.hpp"
#include "support/support.hpp"

namespace bramblekey::tasks {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Other files of this folder name the suite too and share its test program,
// where a suite has one fixture type.
using Cards = CardsFixture;

// --- Texts an agent supplies ---

TEST(CleanText, DropsHiddenCharactersThenCutsThenTrims) {
  // Used in the case with leading spaces: three spaces and 120 letters make 123 characters, the
  // cut at 120 keeps 117 letters, and the trim then removes the spaces. Trimming first would have
  // kept all 120.
  std::string a120(120, 'a');
  struct Case {
    std::string in;
    // Counted in code points. Five spaces and four two-byte letters cut at 7 leave two letters; a
    // cut at 7 bytes would have left one.
    size_t limit;
    std::string want;
  } cases[] = {
      {"a\tb\nc\u202Ed\u200Be", 300, "abcde"},
      {"\r\x7f\xc2\x80\u2066x\u2069\uFEFF\u200F", 300, "x"},
      {std::string(130, 'x'), 120, std::string(120, 'x')},
      // Leading spaces count toward the limit; the trim comes after the cut.
      {"   " + a120, 120, std::string(117, 'a')},
      {std::string(118, 'a') + "  b", 120, std::string(118, 'a')},
      // Characters, not bytes.
      {std::string(5, ' ') + "\u00e9\u00e9\u00e9\u00e9", 7, "\u00e9\u00e9"},
      {"\n\t\r\u200B", 300, ""},
      {"  \u3000 hi \u00a0", 300, "hi"},
      // Bytes that are not UTF-8 are shown as U+FFFD.
      {"a\xff", 300, "a\uFFFD"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clean_text(c.in, c.limit), c.want) << c.in;
}

// Empty steps are dropped before the cap is applied. Of ten steps the second cleans to nothing,
// nine remain, and the first eight of those end at "step 9".
TEST(CleanText, StepsKeepEightNonEmptyOnes) {
  std::vector<std::string> steps;
  for (int i = 1; i <= 10; ++i)
    steps.push_back(i == 2 ? "\n" : fmt::format("step {}", i));
  EXPECT_THAT(clean_steps(steps), ElementsAre("step 1", "step 3", "step 4", "step 5", "step 6",
                                              "step 7", "step 8", "step 9"));
  // A step that is too long is shortened to 200 characters, where a link that is too long is
  // refused whole.
  EXPECT_THAT(clean_steps({std::string(250, 's')}), ElementsAre(std::string(200, 's')));
}

// A link is trimmed and then taken or refused as it stands. Controls inside it are not stripped as
// they are in other texts, since the result would be a different address. The scheme is matched
// without regard to case, and the spelling given is kept.
TEST(CleanText, LinksMustBeHttpWithoutWhiteSpaceOrControls) {
  // The prefix is 14 characters, so 286 more reach exactly 300, the longest link accepted. One
  // more character gives nullopt.
  std::string long300 = "https://e.com/" + std::string(286, 'p');
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> want;
  } cases[] = {
      {"HTTPS://Example.COM/Keys", "HTTPS://Example.COM/Keys"},
      {"  http://x.test/a?b=c  ", "http://x.test/a?b=c"},
      {"http://", "http://"},
      {long300, long300},
      {long300 + "p", std::nullopt},
      {"https://a b", std::nullopt},
      {"https://a\u00a0b", std::nullopt},
      {"https://a\u2028b", std::nullopt},
      {"https://a\x7f", std::nullopt},
      {"https://a\u0085b", std::nullopt},
      {"https://a\u009f", std::nullopt},
      {"ftp://x", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"//x.test", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clean_url(c.in), c.want) << c.in.value_or("(none)");
}

TEST(CardIds, KindLetterAndSixLowerHexDigits) {
  RE2 shape("[tah]_[0-9a-f]{6}");
  for (int i = 0; i < 3000; ++i) {
    // Indexing the literal by i % 3 takes the kinds t, a and h in turn, so 3000 rounds give a
    // thousand ids of each.
    std::string id = new_id("tah"[i % 3]);
    // Asserted before the next two lines because substr(2) throws on a string shorter than two
    // characters. FullMatch anchors the pattern at both ends, so extra digits fail as well.
    ASSERT_TRUE(RE2::FullMatch(id, shape)) << id;
    ASSERT_NE(id.substr(2), "ffffff");
    ASSERT_EQ(id[0], "tah"[i % 3]);
  }
}

// Numbers given in turn, the last one again once they run out.
IdSource numbers(std::vector<std::uint32_t> list) {
  // The position is shared through a pointer so that copies of the source go on from the same
  // place, and so that the lambda, whose call operator is const, can still advance it.
  auto next = std::make_shared<size_t>(0);
  return [list = std::move(list), next] {
    // For {1, 2} the draws are 1, 2, 2, 2 and so on. The list needs at least one number, because
    // size() - 1 wraps around on an empty one.
    size_t i = std::min(*next, list.size() - 1);
    ++*next;
    return list[i];
  };
}

TEST_F(Cards, ATakenIdIsDrawnAgainForEveryKind) {
  // Takes t_3fa9c2, the id that later draws run into. The drawn number becomes the six hex digits
  // directly.
  db::Task first = create_secret_task_kind(cfg, *db, proj, "agent", "A_TOKEN", "default", {},
                                           db::Expects::Secret, numbers({0x3fa9c2}));
  ASSERT_EQ(first.id, "t_3fa9c2");
  // Each maker meets ids already taken (by a card of its own kind) and
  // draws until one is free; the card taken first is left as it was.
  db->insert_task([&] {
    // A copy with nothing changed but the id is enough to occupy a_000001, since the draws below
    // collide on the id alone.
    db::Task t = first;
    t.id = "a_000001";
    return t;
  }());
  db->insert_task([&] {
    db::Task t = first;
    t.id = "h_000001";
    return t;
  }());
  // Two draws hit the taken id and the third gives 7, padded with zeros to six digits. The name
  // differs from the first card's, so the maker has to file a new card instead of returning the
  // open one.
  db::Task secret = create_secret_task_kind(cfg, *db, proj, "agent", "B_TOKEN", "default", {},
                                            db::Expects::Secret, numbers({0x3fa9c2, 0x3fa9c2, 7}));
  EXPECT_EQ(secret.id, "t_000007");
  // A once request does not look for an open card to reuse, so it must draw: 1 is taken by the
  // copy above and 2 is free.
  db::Task approval = create_approval_task(ctx(), proj, "agent", {"C_TOKEN@default"},
                                           ApprovalGroup::Once, numbers({1, 2}));
  EXPECT_EQ(approval.id, "a_000002");
  HumanRequest ask;
  ask.title = "Add a DNS record";
  db::Task human = create_human_task(ctx(), proj, "agent", ask, numbers({1, 0xfffffe}));
  EXPECT_EQ(human.id, "h_fffffe");
  // Reading the rows back shows that the ids returned are the ones stored, each with its own
  // card's title.
  for (const db::Task& t : {secret, approval, human})
    EXPECT_EQ(db->get_task(t.id)->title, t.title) << t.id;
  EXPECT_EQ(db->get_task("t_3fa9c2")->name, "A_TOKEN");

  // A source that only ever gives taken ids fails the request in time and
  // files nothing.
  EXPECT_THAT(test::error_of([&] {
                // The source repeats 7 without end, and t_000007 now belongs to the B_TOKEN card.
                // The limit on draws turns what would be an endless loop into an error.
                create_secret_task_kind(cfg, *db, proj, "agent", "D_TOKEN", "default", {},
                                        db::Expects::Secret, numbers({7}));
              }),
              HasSubstr("no free card id after 64 draws"));
  // The project is looked up by its text form, the directory path converted to valid UTF-8.
  EXPECT_FALSE(db->open_secret_task(text::lossy_utf8(proj), "D_TOKEN", "default"));
  // The error must also end the transaction the maker opened, or the connection would stay inside
  // it and the next BEGIN would fail.
  EXPECT_FALSE(db->in_transaction());
}

TEST_F(Cards, DeadlineIsCreationPlusTheLifetime) {
  // The clock is fixed so that creation time and deadline can be compared as exact strings.
  at("2030-01-01T00:00:00Z");
  cfg.task_ttl_hours = 24;
  EXPECT_EQ(deadline(cfg), "2030-01-02T00:00:00Z");
  db::Task t = secret_card("FOO_TOKEN");
  EXPECT_EQ(t.created, "2030-01-01T00:00:00Z");
  EXPECT_EQ(t.deadline, "2030-01-02T00:00:00Z");

  // A lifetime past the representable years is capped, never a crash.
  cfg.task_ttl_hours = UINT64_MAX;
  EXPECT_EQ(deadline(cfg), "9999-12-31T23:59:59Z");
  // About 1.8e16 hours fits in 64 bits, but times 3600 it is about 6.6e19 seconds, which does not.
  // The cap therefore has to hold before or during the conversion, not just for the largest input.
  // The stored card gets the same capped value as deadline().
  cfg.task_ttl_hours = UINT64_MAX / 1000;
  EXPECT_EQ(secret_card("BAR_TOKEN").deadline, "9999-12-31T23:59:59Z");
}

TEST(CardProbe, LiveSkipAndCustom) {
  registry::Check check;
  Secret key("sk-test-value");
  // Skip gives no answer at all, which is distinct from both live and rejected.
  EXPECT_EQ(Probe(Probe::Skip{}).run(check, key, std::chrono::seconds(1)), std::nullopt);

  std::chrono::milliseconds seen{};
  // The callback answers according to the key and records the timeout, so the checks below show
  // that both arguments reach it and that its result comes back unchanged.
  Probe custom(Probe::Custom{[&](const registry::Check&, const Secret& v,
                                 std::chrono::milliseconds t) -> std::optional<validate::Liveness> {
    seen = t;
    return v.view() == "sk-test-value" ? validate::Liveness::rejected(401)
                                       : validate::Liveness::live();
  }});
  EXPECT_EQ(custom.run(check, key, std::chrono::milliseconds(1234)),
            validate::Liveness::rejected(401));
  EXPECT_EQ(seen, std::chrono::milliseconds(1234));

  // The live probe is the provider check itself.
  test::HttpServer provider;
  provider.reply_with({401, "Unauthorized", {}, "{}"});
  check.url = provider.url("/v1/models");
  check.auth = "bearer";
  EXPECT_EQ(Probe(Probe::Live{}).run(check, key, std::chrono::seconds(5)),
            validate::Liveness::rejected(401));
  // Asserted because the next line indexes the first request. It also shows that a 401 is taken as
  // the answer and is not tried again.
  ASSERT_EQ(provider.requests().size(), 1u);
  EXPECT_THAT(provider.requests()[0], HasSubstr("Authorization: Bearer sk-test-value"));
}

// --- Secret cards ---

TEST_F(Cards, SecretCardForAKnownNameTakesTheRegistrysLinkAndPattern) {
  // The link and pattern here are well formed, so they lose to the registry's because the name is
  // known and not because they were refused.
  SecretRequest req;
  req.why = "  needed for\tthe chat feature ";
  req.url = "https://elsewhere.test/keys";
  req.pattern = "^x+$";
  db::Task t = secret_card("OPENAI_API_KEY", req);
  const registry::Provider* entry = registry::lookup("OPENAI_API_KEY");
  EXPECT_THAT(t.id, ::testing::MatchesRegex("t_[0-9a-f]{6}"));
  EXPECT_EQ(t.kind, db::TaskKind::Secret);
  EXPECT_EQ(t.project, proj.string());
  EXPECT_EQ(t.name, "OPENAI_API_KEY");
  EXPECT_EQ(t.title, "OpenAI API key (OPENAI_API_KEY)");
  // The tab is removed and not replaced by a space, which is why two words run together.
  EXPECT_EQ(t.why, "needed forthe chat feature");
  EXPECT_EQ(t.url, entry->url);
  EXPECT_EQ(t.pattern, entry->pattern);
  EXPECT_EQ(t.steps, entry->steps);
  EXPECT_EQ(t.expects, db::Expects::Secret);
  EXPECT_TRUE(t.names.empty());
  EXPECT_EQ(t.status, db::TaskStatus::Pending);
  // Compares the whole card, so the maker must return what the database holds, including the
  // cleaned fields.
  EXPECT_EQ(db->get_task(t.id), t);
  ASSERT_THAT(actions(), ElementsAre("task.secret"));
  db::AuditRow row = db->recent_audit(1)[0];
  EXPECT_EQ(row.project, proj.string());
  EXPECT_EQ(row.agent, "agent");
  EXPECT_EQ(row.name, "OPENAI_API_KEY");
  EXPECT_EQ(row.identity, "default");
  EXPECT_EQ(row.detail, std::nullopt);

  // The request's steps replace the registry's only when it lists any.
  req.steps = {"open the dashboard", "\n", "copy the key"};
  db::Task other = create_secret_task_kind(cfg, *db, proj, "agent", "OPENAI_API_KEY", "work", req,
                                           db::Expects::Secret);
  EXPECT_THAT(other.steps, ElementsAre("open the dashboard", "copy the key"));
  // Beside the default identity's card, the title says which key it wants.
  EXPECT_EQ(other.title, "OpenAI API key (OPENAI_API_KEY@work)");
  // A name the registry lacks gets a plain title, with the identity added by the same rule as
  // above when it is not the default.
  EXPECT_EQ(create_secret_task_kind(cfg, *db, proj, "agent", "ACME_KEY", "personal", {},
                                    db::Expects::Secret)
                .title,
            "Provide ACME_KEY@personal");
}

// A field that cannot be used is dropped and the card is still filed. A pattern of 201 characters
// is left out whole, not cut to 200, since a shortened expression would match something else.
TEST_F(Cards, SecretCardForAnUnknownNameKeepsOnlyUsableRequestFields) {
  struct Case {
    std::optional<std::string> pattern;
    std::optional<std::string> url;
    std::optional<std::string> want_pattern;
    std::optional<std::string> want_url;
  } cases[] = {
      {"^acme_[a-z0-9]{32}$", "https://acme.test/keys", "^acme_[a-z0-9]{32}$",
       "https://acme.test/keys"},
      {std::string(200, 'a'), std::nullopt, std::string(200, 'a'), std::nullopt},
      {std::string(201, 'a'), "ftp://acme.test", std::nullopt, std::nullopt},
      {"([a-z", "https://a b", std::nullopt, std::nullopt},
      // Look-around and back-references are not regular: RE2 refuses them.
      {"(?=abc)", std::nullopt, std::nullopt, std::nullopt},
      {"(a)\\1", std::nullopt, std::nullopt, std::nullopt},
  };
  int i = 0;
  for (const Case& c : cases) {
    SecretRequest req;
    req.pattern = c.pattern;
    req.url = c.url;
    // Text that cleans to nothing is stored as no reason, not as an empty string.
    req.why = "\n\t";
    // A fresh name for each case. With one shared name the first open card would be returned again
    // and the later patterns and links would not be looked at.
    std::string name = fmt::format("ACME_KEY_{}", i++);
    db::Task t = secret_card(name, req);
    EXPECT_EQ(t.title, "Provide " + name);
    EXPECT_EQ(t.pattern, c.want_pattern) << name;
    EXPECT_EQ(t.url, c.want_url) << name;
    EXPECT_EQ(t.why, std::nullopt);
    EXPECT_TRUE(t.steps.empty());
  }
}

// An open secret card is matched by project, name and identity. The agent, reason and steps take
// no part, so a later request gets the first card with its first texts.
TEST_F(Cards, AskingAgainReusesTheCardAndAReplacementUpgradesIt) {
  SecretRequest first;
  first.why = "first reason";
  db::Task t = secret_card("FOO_TOKEN", first);
  SecretRequest second;
  second.why = "another reason";
  second.steps = {"do this"};
  EXPECT_EQ(secret_card("FOO_TOKEN", second), t);
  EXPECT_EQ(create_secret_task_kind(cfg, *db, proj, "other-agent", "FOO_TOKEN", "default", second,
                                    db::Expects::Secret),
            t);

  db::Task up = secret_card("FOO_TOKEN", second, db::Expects::Replace);
  db::Task want = t;
  // The upgrade changes this one field. The reason and steps sent along with the replacement
  // request are ignored, as in plain reuse.
  want.expects = db::Expects::Replace;
  EXPECT_EQ(up, want);
  EXPECT_EQ(db->get_task(t.id), want);
  // Never turned back into a plain card.
  EXPECT_EQ(secret_card("FOO_TOKEN", first, db::Expects::Secret), want);
  // Five calls have been made so far and there is one row: neither reuse nor the upgrade is logged
  // as a new card.
  EXPECT_THAT(actions(), ElementsAre("task.secret"));

  // Another identity or directory is another question.
  EXPECT_NE(create_secret_task_kind(cfg, *db, proj, "agent", "FOO_TOKEN", "work", first,
                                    db::Expects::Secret)
                .id,
            t.id);
  // A closed card is not reused.
  ASSERT_TRUE(db->close_task_if_open(t.id, db::TaskStatus::Answered, std::nullopt));
  // With the old card closed, the request's own reason and its replacement kind are used from the
  // start.
  db::Task fresh = secret_card("FOO_TOKEN", second, db::Expects::Replace);
  EXPECT_NE(fresh.id, t.id);
  EXPECT_EQ(fresh.expects, db::Expects::Replace);
  EXPECT_EQ(fresh.why, "another reason");
}

// A maker joins a transaction that is already open and leaves its end to the caller. If it
// committed by itself, the rollback below could not take the card back.
TEST_F(Cards, InsideTheCallersTransactionNothingIsCommittedOnItsOwn) {
  db->exec("BEGIN IMMEDIATE");
  db::Task t = secret_card("FOO_TOKEN");
  EXPECT_TRUE(db->in_transaction());
  db->exec("ROLLBACK");
  EXPECT_EQ(db->get_task(t.id), std::nullopt);
}

TEST_F(Cards, ProcessesAskingForOneMissingKeyAtOnceFileOneCard) {
  // The fixture's connection is closed before the race, and each racer opens its own on the same
  // file.
  db.reset();
  fs::path db_file = config::db_path();
  auto statuses = test::race(6, [&](int) {
    db::Db mine = db::Db::open(db_file);
    create_secret_task_kind(cfg, mine, proj, "agent", "FOO_TOKEN", "default", {},
                            db::Expects::Secret);
    return 0;
  });
  EXPECT_THAT(statuses, ::testing::Each(0));
  db.emplace(db::Db::open(db_file));
  // Looking for an open card and inserting one must be a single step under the write lock.
  // Otherwise two racers could both find nothing and both file. The losers get the winner's card,
  // which is also why there is one audit row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE status='pending'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='task.secret'"), 1);
}

// --- Approval cards ---

TEST_F(Cards, PairingRequestsMergeIntoOneOpenCard) {
  Ctx c = ctx();
  db::Task a = create_approval_task(c, proj, "agent", {"A_KEY@default"}, ApprovalGroup::Pairing);
  EXPECT_THAT(a.id, ::testing::MatchesRegex("a_[0-9a-f]{6}"));
  // The default identity is left out of titles and reasons, while the card's names keep the full
  // "A_KEY@default" form.
  EXPECT_EQ(a.title, "~/proj wants A_KEY");
  EXPECT_EQ(a.why, fmt::format("First time this directory asks for stored keys. \"Allow these\" "
                               "writes exactly these into {}: A_KEY. \"Allow these + any "
                               "non-sensitive key here\" also lets this directory receive any "
                               "registry-confirmed non-sensitive key for the same identity, "
                               "without asking. Nothing applies to any other directory.",
                               (proj / ".env.local").string()));
  EXPECT_EQ(a.expects, db::Expects::Pairing);
  EXPECT_EQ(a.identity, "default");
  // Approval cards carry their keys in names, so the single name field stays empty.
  EXPECT_EQ(a.name, std::nullopt);
  EXPECT_EQ(a.url, std::nullopt);

  db::Task merged = create_approval_task(c, proj, "agent", {"B_KEY@default", "A_KEY@default"},
                                         ApprovalGroup::Pairing);
  EXPECT_EQ(merged.id, a.id);
  // Keys already on the card keep their place and new ones go after them, even though this request
  // listed B_KEY first and repeated A_KEY.
  EXPECT_THAT(merged.names, ElementsAre("A_KEY@default", "B_KEY@default"));
  // It reads as a card filed for both, in the index as in the result.
  EXPECT_EQ(merged.title, "~/proj wants 2 keys");
  EXPECT_THAT(*merged.why, HasSubstr(": A_KEY, B_KEY. "));
  EXPECT_EQ(db->get_task(a.id), merged);
  // Nothing new to add: the card as it is.
  EXPECT_EQ(create_approval_task(c, proj, "agent", {"B_KEY@default"}, ApprovalGroup::Pairing),
            merged);
  // Merging keys into an open card is not logged as another card, so three requests leave one row.
  EXPECT_THAT(actions(), ElementsAre("task.approval"));

  // Other groups have cards of their own; a once request always files anew.
  db::Task s = create_approval_task(c, proj, "agent", {"A_KEY@default"}, ApprovalGroup::Sensitive);
  EXPECT_NE(s.id, a.id);
  db::Task s2 = create_approval_task(c, proj, "agent", {"X@work"}, ApprovalGroup::Sensitive);
  EXPECT_EQ(s2.id, s.id);
  EXPECT_EQ(s2.title, "~/proj wants sensitive key(s): A_KEY, X@work");
  EXPECT_EQ(db->get_task(s.id)->title, s2.title);
  // Two identical requests give two cards, because a once approval covers a single delivery and
  // must not stand for a later run.
  db::Task o1 = create_approval_task(c, proj, "agent", {"A_KEY@default"}, ApprovalGroup::Once);
  db::Task o2 = create_approval_task(c, proj, "agent", {"A_KEY@default"}, ApprovalGroup::Once);
  EXPECT_NE(o1.id, o2.id);

  // A card answered meanwhile is not reused.
  ASSERT_TRUE(db->close_task_if_open(a.id, db::TaskStatus::Denied, std::nullopt));
  db::Task again =
      create_approval_task(c, proj, "agent", {"C_KEY@default"}, ApprovalGroup::Pairing);
  EXPECT_NE(again.id, a.id);
  EXPECT_THAT(again.names, ElementsAre("C_KEY@default"));
}

// A pairing card says it is the directory's first only while the directory
// holds no grant, when it is filed and when it takes in more keys; a
// directory re-created since its grants were given holds none.
TEST_F(Cards, APairingCardSaysItIsTheFirstOnlyForADirectoryWithoutGrants) {
  Ctx c = ctx();
  const std::string first = "First time this directory asks for stored keys. ";
  const std::string more = "This directory already receives other stored keys; these are new to "
                           "it. \"Allow these\" writes exactly these into ";
  db::Task a = create_approval_task(c, proj, "agent", {"A_KEY@default"}, ApprovalGroup::Pairing);
  EXPECT_TRUE(a.why->starts_with(first)) << *a.why;
  EXPECT_TRUE(asks_first_keys(a));

  // The grant is for a key that is not on the card. Holding any grant is enough to change the
  // wording, and the open card keeps its old text until the next merge.
  db->grant(db->workspace_for(proj).id, "Z_KEY", "default", "key", "paste");
  db::Task merged =
      create_approval_task(c, proj, "agent", {"B_KEY@default"}, ApprovalGroup::Pairing);
  ASSERT_EQ(merged.id, a.id);
  EXPECT_TRUE(merged.why->starts_with(more)) << *merged.why;
  EXPECT_FALSE(asks_first_keys(merged));
  // The rebuilt reason must reach the stored row too, or the person deciding would read the
  // outdated sentence.
  EXPECT_EQ(db->get_task(a.id)->why, merged.why);

  ASSERT_TRUE(db->close_task_if_open(a.id, db::TaskStatus::Denied, std::nullopt));
  db::Task next = create_approval_task(c, proj, "agent", {"C_KEY@default"}, ApprovalGroup::Pairing);
  EXPECT_TRUE(next.why->starts_with(more)) << *next.why;
  EXPECT_THAT(*next.why, HasSubstr(": C_KEY. "));

  ASSERT_TRUE(db->close_task_if_open(next.id, db::TaskStatus::Denied, std::nullopt));
  // The path stays the same but the directory is a new one, so the grant given to the old one no
  // longer counts and the first-time wording returns.
  recreate(proj);
  db::Task anew = create_approval_task(c, proj, "agent", {"C_KEY@default"}, ApprovalGroup::Pairing);
  EXPECT_TRUE(asks_first_keys(anew)) << *anew.why;
  // Other groups never say it.
  EXPECT_FALSE(asks_first_keys(
      create_approval_task(c, proj, "agent", {"X@default"}, ApprovalGroup::Sensitive)));
}

TEST_F(Cards, ApprovalTitlesWhysAndAuditDetailByGroup) {
  Ctx c = ctx();
  std::vector<std::string> keys = {"A_KEY@default", "B_KEY@work", "C_KEY@default"};
  db::Task p = create_approval_task(c, proj, "agent", keys, ApprovalGroup::Pairing);
  EXPECT_EQ(p.title, "~/proj wants 3 keys");
  EXPECT_THAT(*p.why, HasSubstr(": A_KEY, B_KEY@work, C_KEY. "));
  EXPECT_EQ(p.names, keys);
  // The audit detail is the group, a colon and the keys joined by commas. Here the default
  // identity is written out, unlike in the title.
  EXPECT_EQ(db->recent_audit(1)[0].detail, "pairing: A_KEY@default,B_KEY@work,C_KEY@default");

  db::Task s = create_approval_task(c, proj, "agent", {"AWS_SECRET_ACCESS_KEY@default", "X@work"},
                                    ApprovalGroup::Sensitive);
  EXPECT_EQ(s.title, "~/proj wants sensitive key(s): AWS_SECRET_ACCESS_KEY, X@work");
  EXPECT_EQ(s.why, fmt::format("Tagged sensitive (live payments, cloud credentials, unbounded "
                               "spend) or unknown to the registry: each needs its own yes for "
                               "this directory. Written to {}.",
                               (proj / ".env.local").string()));
  EXPECT_EQ(db->recent_audit(1)[0].detail, "sensitive: AWS_SECRET_ACCESS_KEY@default,X@work");

  db::Task o = create_approval_task(c, proj, "agent", {"A_KEY@default"}, ApprovalGroup::Once);
  EXPECT_EQ(o.title, "A program in ~/proj asked for A_KEY");
  EXPECT_EQ(o.why,
            "The key was chosen by a running program's output, not by you or the agent. Allowing "
            "delivers it once; the next run asks again.");
  EXPECT_EQ(o.expects, db::Expects::Once);

  // Keys too many for a title are counted there, never cut off; what
  // "Allow these" writes is listed whole however long.
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i)
    many.push_back(fmt::format("SOME_LONG_KEY_NAME_{}@default", i));
  // A directory of its own, because the pairing and sensitive cards above are still open. In the
  // first project the 40 keys would merge into them and the titles would count 43 and 42.
  fs::path big_dir = proj.parent_path() / "big";
  fs::create_directories(big_dir);
  struct Case {
    ApprovalGroup group;
    std::string title;
  } cases[] = {{ApprovalGroup::Pairing, "~/big wants 40 keys"},
               {ApprovalGroup::Sensitive, "~/big wants 40 sensitive keys"},
               {ApprovalGroup::Once, "A program in ~/big asked for 40 keys"}};
  for (const Case& k : cases) {
    db::Task big = create_approval_task(c, big_dir, "agent", many, k.group);
    EXPECT_EQ(big.title, k.title);
  }
  // Approval cards are found by project and by what they expect, which tells the pairing card from
  // the two others filed for this directory.
  db::Task listed = *db->open_approval_task_kind(big_dir.string(), db::Expects::Pairing);
  EXPECT_THAT(*listed.why,
              HasSubstr(": SOME_LONG_KEY_NAME_0, SOME_LONG_KEY_NAME_1, SOME_LONG_KEY_NAME_2, "));
  // The last key followed by the closing full stop shows that the list reaches its end.
  EXPECT_THAT(*listed.why, HasSubstr(", SOME_LONG_KEY_NAME_39. "));
}

// --- Human cards ---

TEST_F(Cards, AHumanCardIsFiledOncePerIdenticalRequest) {
  Ctx c = ctx();
  HumanRequest req;
  req.title = "Add a DNS record\n";
  req.why = "verify the domain";
  req.url = " https://dns.test/zone ";
  req.steps = {"open the zone", "add TXT"};
  req.expects = db::Expects::Text;
  db::Task h = create_human_task(c, proj, "agent", req);
  EXPECT_THAT(h.id, ::testing::MatchesRegex("h_[0-9a-f]{6}"));
  EXPECT_EQ(h.title, "Add a DNS record");
  EXPECT_EQ(h.url, "https://dns.test/zone");
  EXPECT_EQ(h.expects, db::Expects::Text);
  EXPECT_EQ(h.identity, "default");
  EXPECT_EQ(db->recent_audit(1)[0].action, "task.human");
  EXPECT_EQ(db->recent_audit(1)[0].detail, "Add a DNS record");

  // The same question after cleaning is the same card.
  HumanRequest same = req;
  same.title = "Add a DNS record";
  // The blank step is dropped and the title's line break was cleaned away earlier, so both
  // requests compare equal. The comparison is made on cleaned fields, not on the raw request.
  same.steps = {"open the zone", "\t", "add TXT"};
  EXPECT_EQ(create_human_task(c, proj, "agent", same), h);

  // Each variant differs from the first request in one field. A reason of one space cleans to
  // none, which differs from the reason stored.
  HumanRequest other_steps = req;
  other_steps.steps = {"open the zone"};
  HumanRequest other_expects = req;
  other_expects.expects = db::Expects::Confirm;
  HumanRequest no_why = req;
  no_why.why = " ";
  std::vector<std::string> ids = {h.id};
  for (const HumanRequest& r : {other_steps, other_expects, no_why})
    ids.push_back(create_human_task(c, proj, "agent", r).id);
  // Sorting comes first because unique finds equal neighbours only. It returns the end when no id
  // occurs twice.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(db->get_task(ids.back())->status, db::TaskStatus::Pending);
  // Four cards and four rows: the first request and its three variants. The repeated request adds
  // none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='task.human'"), 4);
}

}  // namespace
}  // namespace bramblekey::tasks
