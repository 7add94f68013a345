// Answering cards: pastes with their checks and the replacement fan-out,
// approvals, human steps and denials, and answers racing for one card.
#include "core/tasks/answer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/need/request.hpp"
#include "core/stash/file.hpp"
#include "core/tasks/rotate.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "support/cards.hpp"
#include "support/engine.hpp"
#include "support/git_questions.hpp"
#include "support/support.hpp"

namespace bramblekey::tasks {
namespace {

using test::TempDir;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using validate::Liveness;
using K = AnswerResult::Kind;
using Split = std::pair<std::string, std::string>;

// Other files of this folder name the suite too and share its test program,
// where a suite has one fixture type.
using Answering = AnsweringFixture;

// --- Secret cards ---

TEST_F(Answering, APasteIsStoredRecordedAndWrittenOnce) {
  db::Task card = secret_card("RESEND_API_KEY", proj);
  AnswerResult r = paste(card, "re_pasted_value_1");
  ASSERT_EQ(r.kind, K::Stored);
  EXPECT_EQ(r.written_to, proj / ".env.local");
  EXPECT_EQ(r.rotation, std::nullopt);
  EXPECT_EQ(r.liveness, std::nullopt);  // Resend's check does not run at a paste without a verdict
  EXPECT_EQ(env(proj), "RESEND_API_KEY=re_pasted_value_1\n");
  EXPECT_EQ(reread(card).status, db::TaskStatus::Answered);
  EXPECT_EQ(stash->get("RESEND_API_KEY@default")->view(), "re_pasted_value_1");
  EXPECT_EQ(db->get_secret("RESEND_API_KEY", "default")->provider, "Resend");
  EXPECT_EQ(*db->grant_source(db->workspace_for(proj).id, "RESEND_API_KEY", "default"), "paste");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='store'"), 1);

  // The same card again, as read before the first answer and as it is now.
  EXPECT_EQ(error_of([&] { paste(card, "re_second_value"); }),
            "task " + card.id +
                " was answered somewhere else while this was in flight; nothing was stored");
  EXPECT_EQ(error_of([&] { paste(reread(card), "re_second_value"); }),
            "task " + card.id + " is already answered");
  EXPECT_EQ(stash->get("RESEND_API_KEY@default")->view(), "re_pasted_value_1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='store'"), 1);
}

TEST_F(Answering, PastesThatAreRefusedBeforeAnythingIsWritten) {
  db::Task card = secret_card("OPENAI_API_KEY", proj);
  db::Task mine = secret_card("MY_TOKEN", proj);
  mine.pattern = "^tok_";
  db::Task broken = mine;
  broken.pattern = "(unclosed";
  db::Task human = create_human_task(ctx(), proj, "agent", dns());
  verdict = Liveness::rejected(401);
  const std::string rule(value::kRule);
  struct Case {
    db::Task card;
    std::string value;
    std::string error;
  } cases[] = {
      {mine, "12345", "value is shorter than 6 characters; that is not a credential. Not stored."},
      {mine, "other_value",
       "value does not match the expected pattern for MY_TOKEN (^tok_). Not stored."},
      {broken, "tok_value", "missing )"},
      {card, "sk-rejected-one",
       "OpenAI rejected this key (HTTP 401). Not stored. Re-run with --skip-check to store "
       "anyway."},
      {human, "whatever-value", "task " + human.id + " is not a secret task"},
      // Outside the value rule, named with the rule, before the pattern
      // and the provider are asked.
      {card, "sk-abcdefg\xff", "value is not valid UTF-8 text (" + rule + "). Not stored."},
      {card, std::string("sk-abc\0defg", 11),
       "value holds a control character (" + rule + "). Not stored."},
      {mine, "tok_\x1b[31mred", "value holds a control character (" + rule + "). Not stored."},
      {mine, "tok_" + std::string(16381, 'v'),
       "value is longer than 16384 bytes (" + rule + "). Not stored."},
  };
  for (const Case& c : cases)
    EXPECT_THAT(error_of([&] { paste(c.card, c.value); }), HasSubstr(c.error))
        << text::quoted(c.value.substr(0, 20));
  EXPECT_EQ(count("SELECT COUNT(*) FROM secrets"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='store'"), 0);
  EXPECT_FALSE(stash->get("OPENAI_API_KEY@default"));
  EXPECT_FALSE(stash->get("MY_TOKEN@default"));
  EXPECT_EQ(reread(card).status, db::TaskStatus::Pending);

  // Six characters of two bytes each pass the length test; the longest
  // value, with a tab and line breaks, is taken whole.
  db::Task plain = secret_card("OTHER_TOKEN", proj);
  EXPECT_EQ(paste(plain, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9").kind, K::Stored);
  std::string longest = "tok_\tA\r\nB" + std::string(16384 - 9, 'v');
  EXPECT_EQ(paste(mine, longest).kind, K::Stored);
  EXPECT_EQ(stash->get("MY_TOKEN@default")->view(), longest);

  // Skipping the check stores without it; an inconclusive check is kept.
  AnswerResult skipped = paste(card, "sk-skip-check", false, true);
  EXPECT_EQ(skipped.liveness, std::nullopt);
  EXPECT_TRUE(db->get_secret("OPENAI_API_KEY", "default")->verify_off);
  verdict = Liveness::unknown("HTTP 429");
  // The stored value went missing, so a new card takes a paste again.
  ASSERT_TRUE(stash->remove("OPENAI_API_KEY@default"));
  db::Task again = secret_card("OPENAI_API_KEY", dir("p2"));
  EXPECT_EQ(paste(again, "sk-inconclusive").liveness, Liveness::unknown("HTTP 429"));
  EXPECT_FALSE(db->get_secret("OPENAI_API_KEY", "default")->last_verified.has_value());
}

TEST_F(Answering, ACardChangedOrReachingOtherDirectoriesIsRefused) {
  db::Task card = secret_card("RESEND_API_KEY", proj);
  db::Task upgraded = secret_card("RESEND_API_KEY", proj, db::Expects::Replace);
  EXPECT_EQ(error_of([&] { paste(card, "re_changed_card"); }),
            "this card changed since you read it; reload it and try again");

  EXPECT_TRUE(fans_out(ctx(), upgraded));
  EXPECT_THAT(error_of([&] { paste(upgraded, "re_limited_one", true); }),
              HasSubstr("other directories hold this key"));
  EXPECT_EQ(reread(upgraded).status, db::TaskStatus::Pending);

  // A plain card: only another directory's grant makes it fan out, and a
  // broad grant only for a key the registry does not mark sensitive.
  fs::path p2 = dir("p2");
  db::Task plain = secret_card("GITHUB_TOKEN", p2);
  EXPECT_FALSE(fans_out(ctx(), plain));
  db->grant(db->workspace_for(proj).id, "*", "default", "broad", "pairing");
  EXPECT_FALSE(fans_out(ctx(), plain));
  EXPECT_TRUE(fans_out(ctx(), secret_card("STRIPE_SECRET_KEY", p2)));
  db->grant(db->workspace_for(proj).id, "GITHUB_TOKEN", "default", "key", "pairing");
  EXPECT_TRUE(fans_out(ctx(), plain));
  EXPECT_THAT(error_of([&] { paste(plain, "ghp_limited_value", true); }),
              HasSubstr("open this card from the desktop notification or run `bramblekey open`"));
  // With no notification shown, the refusal names only the way there is.
  cfg.notifications = false;
  EXPECT_THAT(error_of([&] { paste(plain, "ghp_limited_value", true); }),
              EndsWith("open this card with `bramblekey open`"));
}

TEST_F(Answering, AReplacementReachesTheDirectoriesThatStillHoldAGrant) {
  fs::path granted = dir("granted"), revoked = dir("revoked"), no_line = dir("noline");
  keep("RESEND_API_KEY", "re_old_value");
  Ctx c = ctx();
  need::Budget budget{0};
  for (const fs::path& p : {revoked, granted, no_line, proj}) {
    db->grant(db->workspace_for(p).id, "RESEND_API_KEY", "default", "key", "pairing");
    ASSERT_EQ(need::deliver(c, p, "agent", "RESEND_API_KEY", "default", Secret("re_old_value"),
                            std::nullopt, "pairing", budget)
                  .kind(),
              Settled::Kind::Injected);
  }
  test::write_file(no_line / ".env.local", "OTHER=1\n");
  db->revoke_workspace(db->workspace_for(revoked).id);

  db::Task card = rotate(c, proj, "human", "RESEND_API_KEY", "default");
  EXPECT_EQ(card.expects, db::Expects::Replace);
  AnswerResult r = paste(card, "re_new_value");
  ASSERT_TRUE(r.rotation);
  EXPECT_THAT(r.rotation->updated, ElementsAre(granted.string()));
  EXPECT_THAT(r.rotation->still_old,
              ElementsAre(std::pair(revoked.string(),
                                    std::string("no standing grant for this key here; it will ask "
                                                "on its next `need`"))));
  EXPECT_EQ(env(proj), "RESEND_API_KEY=re_new_value\n");
  EXPECT_EQ(env(granted), "RESEND_API_KEY=re_new_value\n");
  EXPECT_EQ(env(revoked), "RESEND_API_KEY=re_old_value\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='rotate.skip'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='inject' AND detail='after-rotation' "
                  "AND grant_source='rotation'"),
            1);
  EXPECT_FALSE(db->get_secret("RESEND_API_KEY", "default")->stale);
}

// A paste killed between the stash and the index leaves its value in the
// stash, with no record, and its card open: the key counts as missing until
// a paste through a card finishes the store; no request takes it in first.
TEST_F(Answering, AValueAnInterruptedPasteLeftIsStoredByTheNextPaste) {
  db::Task card = secret_card("RESEND_API_KEY", proj);
  stash->set("RESEND_API_KEY@default", Secret("re_interrupted_1"));
  fs::path other = dir("other");
  for (const fs::path& p : {proj, other}) {
    SCOPED_TRACE(p.string());
    std::vector<need::Outcome> o = need::need(ctx(), p, "agent", {"RESEND_API_KEY"}, {}).outcomes;
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].status, need::Outcome::Status::Pending);
    std::optional<db::Task> open = db->open_secret_task(p.string(), "RESEND_API_KEY", "default");
    ASSERT_TRUE(open);
    EXPECT_EQ(o[0].task_id, open->id);
    if (p == proj) {
      EXPECT_EQ(open->id, card.id);
    }
  }
  EXPECT_FALSE(db->get_secret("RESEND_API_KEY", "default"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE kind='approval'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='adopt'"), 0);

  AnswerResult r = paste(card, "re_pasted_again");
  ASSERT_EQ(r.kind, K::Stored);
  EXPECT_EQ(env(proj), "RESEND_API_KEY=re_pasted_again\n");
  EXPECT_EQ(stash->get("RESEND_API_KEY@default")->view(), "re_pasted_again");
  EXPECT_TRUE(db->get_secret("RESEND_API_KEY", "default"));
  EXPECT_EQ(*db->grant_source(db->workspace_for(proj).id, "RESEND_API_KEY", "default"), "paste");
  EXPECT_EQ(reread(card).status, db::TaskStatus::Answered);
  EXPECT_EQ(db->open_secret_tasks("RESEND_API_KEY", "default").size(), 0u);

  // With no card open for it, such a value is taken in: it came from
  // another home, or from a store that had no card.
  stash->set("TAVILY_API_KEY@default", Secret("tvly-other-home"));
  need::need(ctx(), proj, "agent", {"TAVILY_API_KEY"}, {});
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='adopt'"), 1);
  EXPECT_TRUE(db->open_approval_task_kind(proj.string(), db::Expects::Pairing));
}

// However a key's value comes to a directory, that directory's open secret
// cards for the key close with a note that says how; a paste also closes
// every other directory's, whose requests then receive it or ask for it.
TEST_F(Answering, ACardClosesWhenItsKeyComesAnotherWay) {
  auto note_of = [&](const db::Task& t) {
    db::Task now = reread(t);
    EXPECT_EQ(now.status, db::TaskStatus::Answered) << t.id;
    EXPECT_TRUE(closed_by_sibling(now)) << t.id;
    return now.note.value_or("(none)");
  };
  Ctx c = ctx();

  // A paste through a plain card closes the plain and replacement cards of
  // other directories.
  fs::path p2 = dir("p2"), p3 = dir("p3");
  db::Task plain = secret_card("MY_TOKEN", proj);
  db::Task plain2 = secret_card("MY_TOKEN", p2);
  db::Task replace3 = secret_card("MY_TOKEN", p3, db::Expects::Replace);
  db::Task other_key = secret_card("OTHER_TOKEN", p2);
  ASSERT_EQ(paste(plain, "tok_first_value").kind, K::Stored);
  EXPECT_EQ(note_of(plain2), "stored through task " + plain.id);
  EXPECT_EQ(note_of(replace3), "stored through task " + plain.id);
  EXPECT_EQ(reread(other_key).status, db::TaskStatus::Pending);
  EXPECT_EQ(reread(plain).note, std::nullopt);

  // An approval that delivers the stored key closes the card its directory
  // still had open for it (here filed while the stash had lost the value).
  keep("RESEND_API_KEY", "re_stored_value");
  ASSERT_TRUE(stash->remove("RESEND_API_KEY@default"));
  db::Task waiting = secret_card("RESEND_API_KEY", p2);
  stash->set("RESEND_API_KEY@default", Secret("re_stored_value"));
  db::Task approval =
      create_approval_task(c, p2, "agent", {"RESEND_API_KEY@default"}, ApprovalGroup::Pairing);
  EXPECT_THAT(answer_approval(c, approval, ApprovalDecision::Allow, {}).injected,
              ElementsAre("RESEND_API_KEY"));
  EXPECT_EQ(note_of(waiting), "delivered through task " + approval.id);

  // So does a request that delivers it on a grant.
  ASSERT_TRUE(stash->remove("RESEND_API_KEY@default"));
  db::Task waiting3 = secret_card("RESEND_API_KEY", p3);
  stash->set("RESEND_API_KEY@default", Secret("re_stored_value"));
  db->grant(db->workspace_for(p3).id, "RESEND_API_KEY", "default", "key", "pairing");
  std::vector<need::Outcome> o = need::need(c, p3, "agent", {"RESEND_API_KEY"}, {}).outcomes;
  EXPECT_EQ(o[0].status, need::Outcome::Status::Injected);
  EXPECT_EQ(note_of(waiting3), "delivered here by a request for the key");

  // And a request that makes a new value for the rotation the person asked
  // for.
  ASSERT_EQ(need::need(c, proj, "agent", {"SESSION_SECRET"}, {}).outcomes[0].status,
            need::Outcome::Status::Injected);
  std::string id = need::project_identity(proj);
  db::Task rotation = rotate(c, proj, "human", "SESSION_SECRET", id);
  o = need::need(c, proj, "agent", {"SESSION_SECRET"}, {}).outcomes;
  EXPECT_TRUE(o[0].generated);
  EXPECT_EQ(note_of(rotation), "generated here by a request for the key");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE status='pending' AND name <> 'OTHER_TOKEN'"),
            0);
}

// --- Approval, human and deny ---

TEST_F(Answering, AnApprovalGrantsOnceAndDelivers) {
  keep("RESEND_API_KEY", "re_approved_value");
  keep("TAVILY_API_KEY", "tvly-approved-value");
  stash->set("RESEND_API_KEY@work", Secret("re_work_value"));
  std::vector<std::string> keys = {"RESEND_API_KEY@default", "TAVILY_API_KEY@default",
                                   "RESEND_API_KEY@work"};
  db::Task card = create_approval_task(ctx(), proj, "agent", keys, ApprovalGroup::Pairing);

  EXPECT_THAT(error_of([&] {
                answer_approval(ctx(), card, ApprovalDecision::Allow,
                                std::vector<std::string>{"RESEND_API_KEY@default"});
              }),
              HasSubstr("(it now lists RESEND_API_KEY, TAVILY_API_KEY, RESEND_API_KEY@work)"));
  std::vector<std::string> seen = {keys[2], keys[0], keys[1]};
  AnswerResult r = answer_approval(ctx(), card, ApprovalDecision::AllowBroadly, seen);
  ASSERT_EQ(r.kind, K::Approved);
  EXPECT_THAT(r.injected, ElementsAre("RESEND_API_KEY", "TAVILY_API_KEY", "RESEND_API_KEY"));
  std::string ws = db->find_workspace(proj)->id;
  EXPECT_EQ(*db->grant_source(ws, "TAVILY_API_KEY", "default"), "pairing");
  EXPECT_TRUE(db->has_broad_grant(ws, "default"));
  EXPECT_TRUE(db->has_broad_grant(ws, "work"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='approve' AND detail='pairing+broad: "
                  "RESEND_API_KEY@default,TAVILY_API_KEY@default,RESEND_API_KEY@work'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE detail='after-approval'"), 3);

  EXPECT_EQ(error_of([&] { answer_approval(ctx(), card, ApprovalDecision::Allow, seen); }),
            "task " + card.id + " was already answered somewhere else; nothing was granted");
  EXPECT_EQ(error_of([&] { answer_approval(ctx(), reread(card), ApprovalDecision::Deny, {}); }),
            "task " + card.id + " is already answered");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='approve'"), 1);
}

// A key an approval wrote whose delivery cannot be recorded is delivered all
// the same, and its failure is worded as a request's and a wait's are.
TEST_F(Answering, AnApprovalsUnrecordedDeliveryIsSaidAsARequestSaysIt) {
  keep("RESEND_API_KEY", "re_approved_value");
  db::Task card = create_approval_task(ctx(), proj, "agent", {"RESEND_API_KEY@default"},
                                       ApprovalGroup::Pairing);
  db->exec(
      "CREATE TEMP TRIGGER no_inject BEFORE INSERT ON audit WHEN NEW.action = 'inject' "
      "BEGIN SELECT RAISE(ABORT, 'no room for the record'); END");
  std::string env_file = (proj / ".env.local").string();
  EXPECT_THAT(error_of([&] { answer_approval(ctx(), card, ApprovalDecision::Allow, {}); }),
              ::testing::StartsWith("approval recorded, but injection failed for RESEND_API_KEY: "
                                    "RESEND_API_KEY was written to " +
                                    env_file + ", but the delivery could not be recorded: "));
  EXPECT_EQ(test::read_file(proj / ".env.local"), "RESEND_API_KEY=re_approved_value\n");
  EXPECT_EQ(reread(card).status, db::TaskStatus::Answered);
}

// A one-time approval that delivered nothing opens its card again, so the
// person can answer it once the cause is fixed; when the card cannot be
// opened again, the answer says so and names the way that still works.
TEST_F(Answering, AOneTimeApprovalThatDeliveredNothingIsOpenAgainOrSaysWhyNot) {
  keep("RESEND_API_KEY", "re_approved_value");
  fs::create_directory(proj / ".env.local");
  db::Task card = create_approval_task(ctx(), proj, "agent", {"RESEND_API_KEY@default"},
                                       ApprovalGroup::Once);
  std::string first = error_of([&] { answer_approval(ctx(), card, ApprovalDecision::Allow, {}); });
  EXPECT_THAT(first, ::testing::StartsWith(
                         "approval recorded, but nothing could be delivered: RESEND_API_KEY: "));
  EXPECT_THAT(first, ::testing::EndsWith(
                         ". The card is still open — fix that and answer it again."));
  ASSERT_EQ(reread(card).status, db::TaskStatus::Pending);

  db->exec(
      "CREATE TEMP TRIGGER no_reopen BEFORE UPDATE ON tasks WHEN NEW.status = 'pending' "
      "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END");
  std::string second =
      error_of([&] { answer_approval(ctx(), reread(card), ApprovalDecision::Allow, {}); });
  EXPECT_THAT(second, ::testing::StartsWith(
                          "approval recorded, but nothing could be delivered: RESEND_API_KEY: "));
  EXPECT_THAT(second, HasSubstr(". The card could not be opened again ("));
  EXPECT_THAT(second, HasSubstr("the disk is full"));
  EXPECT_THAT(second, ::testing::EndsWith(
                          "), so it stays answered — fix that and re-run `need` to be asked "
                          "again."));
  EXPECT_THAT(second, Not(HasSubstr("still open")));
  EXPECT_EQ(reread(card).status, db::TaskStatus::Answered);
}

// The keys of one card go into one env file: git is asked about it once for
// them all, both questions together once the ignore rule is in place.
TEST_F(Answering, AnApprovalOfSeveralKeysAsksGitAboutTheEnvFileOnce) {
  ASSERT_EQ(test::run_process({"git", "init", "-q", proj.string()}).status, 0);
  test::GitQuestions git(d.path());
  std::vector<std::string> keys;
  for (const char* name : {"KEY_ONE", "KEY_TWO", "KEY_THREE"}) {
    keep(name, std::string("value-of-") + name);
    keys.push_back(std::string(name) + "@default");
  }
  struct Case {
    const char* what;
    bool rule_in_place;
  } cases[] = {{"the first write adds the rule", false}, {"the rule in place", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.rule_in_place) git.expect_together();
    db::Task card = create_approval_task(ctx(), proj, "agent", keys, ApprovalGroup::Once);
    AnswerResult r = answer_approval(ctx(), card, ApprovalDecision::Allow, {});
    EXPECT_THAT(r.injected, ElementsAre("KEY_ONE", "KEY_TWO", "KEY_THREE"));
    EXPECT_EQ(env(proj),
              "KEY_ONE=value-of-KEY_ONE\nKEY_TWO=value-of-KEY_TWO\n"
              "KEY_THREE=value-of-KEY_THREE\n");
    if (c.rule_in_place) {
      EXPECT_EQ(git.take_sorted(), "check-ignore\nls-files\n");
      EXPECT_EQ(git.met(), "check-ignore met ls-files\nls-files met check-ignore\n");
    } else {
      EXPECT_EQ(git.take(), "ls-files\ncheck-ignore\n");
    }
  }
}

TEST_F(Answering, ApprovalScopesAndWhatTheyRefuse) {
  keep("STRIPE_SECRET_KEY", "sk_live_sensitive_value");
  db::Task sensitive = create_approval_task(ctx(), proj, "agent", {"STRIPE_SECRET_KEY@default"},
                                            ApprovalGroup::Sensitive);
  EXPECT_EQ(
      error_of([&] { answer_approval(ctx(), sensitive, ApprovalDecision::AllowBroadly, {}); }),
      "only a pairing card can grant broadly");
  EXPECT_EQ(answer_approval(ctx(), sensitive, ApprovalDecision::Allow, {}).kind, K::Approved);
  EXPECT_EQ(*db->grant_source(db->find_workspace(proj)->id, "STRIPE_SECRET_KEY", "default"),
            "sensitive");

  // A one-time card grants nothing; a missing generated key it lists is made.
  fs::path other = dir("other");
  std::string id = need::project_identity(other);
  db::Task once = create_approval_task(ctx(), other, "agent",
                                       {"STRIPE_SECRET_KEY@default", "SESSION_SECRET@" + id, "*"},
                                       ApprovalGroup::Once);
  AnswerResult r = answer_approval(ctx(), once, ApprovalDecision::Allow, {});
  EXPECT_THAT(r.injected, ElementsAre("STRIPE_SECRET_KEY", "SESSION_SECRET"));
  EXPECT_FALSE(db->grant_source(db->workspace_for(other).id, "STRIPE_SECRET_KEY", "default"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE grant_source='once'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM grants WHERE name='*'"), 0);

  // A key the provider now rejects gets a replacement card.
  db->mark_stale("STRIPE_SECRET_KEY", "default", true, "rejected by Stripe", "probe");
  db::Task third = create_approval_task(ctx(), dir("third"), "agent", {"STRIPE_SECRET_KEY@default"},
                                        ApprovalGroup::Pairing);
  AnswerResult rej = answer_approval(ctx(), third, ApprovalDecision::Allow, {});
  EXPECT_THAT(rej.rejected, ElementsAre("STRIPE_SECRET_KEY"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE expects='replace' AND status='pending'"), 1);

  // A directory that is gone: nothing granted, the card still open.
  fs::path gone = dir("gone");
  db::Task lost = create_approval_task(ctx(), gone, "agent", {"STRIPE_SECRET_KEY@default"},
                                       ApprovalGroup::Pairing);
  fs::remove(gone);
  EXPECT_EQ(error_of([&] { answer_approval(ctx(), lost, ApprovalDecision::Allow, {}); }),
            "~/gone no longer exists");
  EXPECT_EQ(reread(lost).status, db::TaskStatus::Pending);

  EXPECT_EQ(answer_approval(ctx(), lost, ApprovalDecision::Deny, {}).kind, K::Denied);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='deny' AND "
                  "detail='STRIPE_SECRET_KEY@default'"),
            1);
}

// A key found stale while an approval delivers it needs a replacement card;
// one that cannot be filed ends the answer with its own cause, not as a key
// that failed to arrive.
TEST_F(Answering, AnApprovalWhoseReplacementCardCannotBeFiledEndsWithItsCause) {
  keep("STRIPE_SECRET_KEY", "sk_live_stale_value");
  db->mark_stale("STRIPE_SECRET_KEY", "default", true, "rejected by Stripe", "probe");
  db::Task card = create_approval_task(ctx(), proj, "agent", {"STRIPE_SECRET_KEY@default"},
                                       ApprovalGroup::Pairing);
  db->exec(
      "CREATE TEMP TRIGGER no_replacements BEFORE INSERT ON tasks WHEN NEW.expects = 'replace' "
      "BEGIN SELECT RAISE(ABORT, 'no room for a card'); END");
  std::string error =
      error_of([&] { answer_approval(ctx(), card, ApprovalDecision::Allow, {}); });
  EXPECT_THAT(error, HasSubstr("no room for a card"));
  EXPECT_THAT(error, Not(HasSubstr("approval recorded")));
  EXPECT_EQ(env(proj), "(none)");
}

TEST_F(Answering, HumanCardsAndDenials) {
  db::Task h = create_human_task(ctx(), proj, "agent", dns());
  EXPECT_THAT(error_of([&] { answer_human(ctx(), h, "sk-proj-abcdefghijklmnopqrstuvwxyz123456"); }),
              HasSubstr("that answer looks like a credential"));
  EXPECT_EQ(answer_human(ctx(), h, "done, TTL is one hour").kind, K::Done);
  EXPECT_EQ(reread(h).note, "done, TTL is one hour");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='human.done' AND "
                  "detail='Add a DNS record'"),
            1);
  EXPECT_EQ(error_of([&] { answer_human(ctx(), h, std::nullopt); }),
            "task " + h.id + " was already answered somewhere else");

  db::Task s = secret_card("MY_TOKEN", proj);
  EXPECT_THAT(error_of([&] { deny(ctx(), s, "ghp_abcdefghijklmnopqrstuvwxyz0123456789"); }),
              HasSubstr("that note looks like a credential"));
  EXPECT_EQ(deny(ctx(), s, "not for this project").kind, K::Denied);
  EXPECT_EQ(reread(s).note, "not for this project");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='deny' AND name='MY_TOKEN'"), 1);
  EXPECT_EQ(error_of([&] { deny(ctx(), s, std::nullopt); }), "task " + s.id + " is already denied");
  db::Task ghost = s;
  ghost.id = "t_000000";
  EXPECT_EQ(error_of([&] { deny(ctx(), ghost, std::nullopt); }), "task t_000000 is already gone");

  EXPECT_EQ(split_identity("KEY@work"), Split("KEY", "work"));
  EXPECT_EQ(split_identity("KEY"), Split("KEY", "default"));
  EXPECT_EQ(split_identity("KEY@"), Split("KEY@", "default"));
  EXPECT_EQ(split_identity("A@b@c"), Split("A", "b@c"));
}

TEST_F(Answering, TwoProcessesAnsweringOneCardOneWins) {
  db::Task card = secret_card("MY_TOKEN", proj);
  keep("RESEND_API_KEY", "re_race_value");
  db::Task approval = create_approval_task(ctx(), proj, "agent", {"RESEND_API_KEY@default"},
                                           ApprovalGroup::Pairing);
  db.reset();
  std::vector<int> statuses = test::race(4, [&](int i) {
    db::Db mine = db::Db::open(config::db_path());
    stash::FileStash st(d / "bk" / "insecure-stash.json");
    Ctx c{Probe::Skip{}, cfg, mine, st};
    try {
      if (i % 2)
        answer_secret_by(c, Channel::Inbox, card, Secret("value-from-" + std::to_string(i)), false);
      else
        answer_approval(c, approval, ApprovalDecision::Allow, {});
      return 0;
    } catch (const Error& e) {
      return std::string(e.what()).find("somewhere else") != std::string::npos ? 1 : 3;
    }
  });
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0), 2);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 1), 2);
  db.emplace(db::Db::open(config::db_path()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='store'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='approve'"), 1);
  std::string winner(stash->get("MY_TOKEN@default")->view());
  EXPECT_THAT(env(proj), HasSubstr("MY_TOKEN=" + winner + "\n"));
}

TEST_F(Answering, NoValueReachesTheIndexOrAnErrorText) {
  const std::vector<std::string> values = {"re_secret_one_XYZ", "re_secret_two_XYZ",
                                           "tvly-secret-three-XYZ"};
  db::Task card = secret_card("RESEND_API_KEY", proj);
  paste(card, values[0]);
  fs::path other = dir("other");
  need::need(ctx(), other, "agent", {"RESEND_API_KEY"}, {});
  db::Task pairing = *db->open_approval_task_kind(other.string(), db::Expects::Pairing);
  answer_approval(ctx(), pairing, ApprovalDecision::Allow, {});
  db::Task rc = rotate(ctx(), proj, "human", "RESEND_API_KEY", "default");
  error_of([&] { paste(rc, values[1], true); });
  paste(rc, values[1]);
  error_of([&] { paste(rc, values[1]); });
  error_of([&] { paste(reread(rc), values[1]); });
  db::Task t = secret_card("TAVILY_API_KEY", proj);
  t.pattern = "^nope";
  error_of([&] { paste(t, values[2]); });
  verdict = Liveness::rejected(401);
  error_of([&] { paste(secret_card("OPENAI_API_KEY", proj), "sk-" + values[2]); });
  report_bad(ctx(), other, "agent", "RESEND_API_KEY", "default", 401);

  db.reset();
  std::string index;
  for (const char* f : {"bramblekey.db", "bramblekey.db-wal"}) {
    std::error_code ec;
    if (fs::exists(d / "bk" / f, ec)) index += test::read_file(d / "bk" / f);
  }
  ASSERT_FALSE(index.empty());
  for (const std::string& v : values) {
    EXPECT_EQ(index.find(v), std::string::npos) << v;
    for (const std::string& e : errors)
      EXPECT_EQ(e.find(v), std::string::npos) << e;
  }
  EXPECT_EQ(env(other), "RESEND_API_KEY=" + values[1] + "\n");
}

}  // namespace
}  // namespace bramblekey::tasks
