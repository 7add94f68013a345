// Waiting for the person's answers: answered, denied and expired cards, and
// keys an answer does not cover.
#include "core/need/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/stash/file.hpp"
#include "core/tasks/card.hpp"
#include "support/delivering.hpp"
#include "support/engine.hpp"
#include "support/handshake.hpp"
#include "support/pacing.hpp"
#include "support/support.hpp"

namespace bramblekey::need {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using validate::Liveness;

// A stash that says on `missed` each time a look-up finds nothing, and
// otherwise is the one it wraps.
class MissWatch final : public stash::Stash {
 public:
  // Keeps references only, so the wrapped stash and the handshake must outlive it.
  MissWatch(stash::Stash& inner, const test::Handshake& missed) : inner_(inner), missed_(missed) {}
  std::string backend() const override { return inner_.backend(); }
  using stash::Stash::ready;
  // Overriding one overload hides the base class's others of the same name; the using declaration
  // before it keeps them callable. The same goes for get.
  void ready(stash::Bound bound) override { inner_.ready(bound); }
  using stash::Stash::get;
  // The one call that signals. The look-up has already finished when the signal goes out, so a
  // value stored in answer to the signal cannot be the result of this call but only of a later
  // one.
  std::optional<Secret> get(std::string_view key, stash::Bound bound) override {
    return said(inner_.get(key, bound));
  }
  // Forwarded without a signal, even when some of the keys are missing.
  std::optional<std::vector<std::optional<Secret>>> get_together(
      const std::vector<std::string>& keys) override {
    return inner_.get_together(keys);
  }
  void set(const stash::Write& right, std::string_view key, const Secret& value,
           stash::Bound bound) override {
    inner_.set(right, key, value, bound);
  }
  bool remove(const stash::Write& right, std::string_view key, stash::Bound bound) override {
    return inner_.remove(right, key, bound);
  }
  std::vector<stash::BadEntry> bad_entries() override { return inner_.bad_entries(); }
  std::vector<std::string> keys(stash::Bound bound) override { return inner_.keys(bound); }
  std::string removal_by_hand(std::string_view key) const override {
    return inner_.removal_by_hand(key);
  }

 private:
  std::optional<Secret> said(std::optional<Secret> value) {
    if (!value) missed_.signal();
    return value;
  }
  stash::Stash& inner_;
  const test::Handshake& missed_;
};

// --- Waiting ---

class Waiting : public tasks::DeliveringFixture {
 protected:
  // A pending outcome for a card filed now by "card-agent".
  Outcome ask_secret(std::string_view name, std::string_view identity = "default") {
    // Filed under an agent name of its own, so tests can tell that a delivery or a follow-up card
    // took the agent from the card: wait is given no agent.
    db::Task t = tasks::create_secret_task_kind(cfg, *db, proj, "card-agent", name, identity, {},
                                                db::Expects::Secret);
    return Outcome::pending(std::string(name), std::string(identity), t.id, t.title, t.url);
  }
  Outcome ask_approval(std::string_view name, tasks::ApprovalGroup group,
                       std::vector<std::string> keys = {}) {
    // Without a list the card covers the key itself under the default identity. Passing a list
    // lets a test file a card that does not cover the key its outcome names.
    if (keys.empty()) keys = {std::string(name) + "@default"};
    tasks::Ctx c = skip_ctx();
    db::Task t = tasks::create_approval_task(c, proj, "card-agent", keys, group);
    return Outcome::pending(std::string(name), "default", t.id, t.title, std::nullopt);
  }
  void answer(const Outcome& o, db::TaskStatus status = db::TaskStatus::Answered) {
    // Only the card is closed. Nothing is stored or granted by it, so a test that wants a delivery
    // has to call keep before the wait looks.
    ASSERT_TRUE(db->close_task_if_open(o.task_id, status, std::nullopt));
  }
  // A human step filed now by "card-agent".
  db::Task human(std::string title, db::Expects expects = db::Expects::Confirm) {
    return tasks::create_human_task(skip_ctx(), proj, "card-agent",
                                    tasks::HumanRequest{std::move(title), {}, {}, {}, expects});
  }
  // OPENAI_API_KEY's card answered, with a stored value the provider will
  // reject at delivery.
  Outcome answered_then_rejected() {
    // The value is stored before the card is answered, as a real answer would leave it. Verifying
    // at every delivery makes the rejecting provider count, so the wait meets the 401 when it
    // tries to deliver.
    Outcome o = ask_secret("OPENAI_API_KEY");
    keep("OPENAI_API_KEY", "sk-value-123");
    answer(o);
    provider.verdict = Liveness::rejected(401);
    cfg.verify_every = config::VerifyEvery::always();
    return o;
  }
  void grant(std::string_view name) {
    db::Workspace ws = db->workspace_for(proj);
    db->grant(ws.id, name, "default", "key", "pairing");
  }
  // Long enough that a wait which failed to end would run into the test's
  // own time limit.
  static constexpr std::chrono::milliseconds kLong = std::chrono::hours(1);
};

TEST_F(Waiting, EndsAtOnceWhenNothingIsLeftToWaitFor) {
  std::vector<Outcome> none;
  wait(ctx(), proj, none, Pace::within(kLong));

  // This card's id was never filed in the database. The outcome stays Pending, but there is
  // nothing to wait for, so it must not hold the wait open.
  Outcome gone =
      Outcome::pending("FOO_TOKEN", "default", "t_0a0a0a", "Provide FOO_TOKEN", std::nullopt);
  Outcome injected = Outcome::injected("BAR_TOKEN", "default", "/x", false, false);
  Outcome denied = ask_secret("DENIED_TOKEN");
  Outcome expired = ask_secret("EXPIRED_TOKEN");
  answer(denied, db::TaskStatus::Denied);
  answer(expired, db::TaskStatus::Expired);
  std::vector<Outcome> outcomes = {gone, injected, denied, expired};
  // One wait over all four: a card that does not exist, a key already delivered, a denial and an
  // expiry. Had any of them counted as open, the wait would go on for the whole hour.
  wait(ctx(), proj, outcomes, Pace::within(kLong));
  EXPECT_EQ(outcomes[0], gone);
  EXPECT_EQ(outcomes[1], injected);
  EXPECT_EQ(outcomes[2], Outcome::denied("DENIED_TOKEN", denied.task_id));
  EXPECT_EQ(outcomes[3], Outcome::expired("EXPIRED_TOKEN", expired.task_id));
}

TEST_F(Waiting, AZeroTimeoutReadsTheCardsOnce) {
  Outcome open = ask_secret("FOO_TOKEN");
  Outcome done = ask_secret("BAR_TOKEN");
  keep("BAR_TOKEN", "bar-value-123");
  answer(done);
  std::vector<Outcome> outcomes = {open, done};
  // No time is left, yet the cards are read once before the deadline is looked at: the answered
  // key is delivered and the open one comes back unchanged.
  wait(ctx(), proj, outcomes, Pace::within(0ms));
  EXPECT_EQ(outcomes[0], open);
  EXPECT_EQ(outcomes[1].status, Outcome::Status::Injected);
}

// --- The pace of every wait ---

// Every wait, for the keys of a request or for one step, looks at once and
// then after each interval, its last pause cut short at the deadline: a wait
// never outlasts it, and one whose deadline has passed looks once.
TEST_F(Waiting, EveryWaitLooksAtOnceThenEachIntervalUntilItsDeadline) {
  using Pauses = std::vector<std::chrono::milliseconds>;
  // How long is left and the pauses that follow at the usual interval of 500 ms. With 1200 ms
  // there are two full pauses, which use 1000 ms, and the last is cut to the remaining 200. Zero
  // or less gives a single look and no pause.
  struct Case {
    std::chrono::milliseconds left;
    Pauses pauses;
  } cases[] = {
      {-5000ms, {}},
      {0ms, {}},
      {300ms, {300ms}},
      {1000ms, {500ms, 500ms}},
      {1200ms, {500ms, 500ms, 200ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left.count());
    Outcome key = ask_secret("FOO_TOKEN");
    std::vector<Outcome> outcomes = {key};
    test::PaceClock keys;
    wait(ctx(), proj, outcomes, keys.pace(c.left));
    EXPECT_EQ(keys.pauses, c.pauses);
    // A wait that runs out of time is no failure: the outcome stays exactly as it was passed in.
    EXPECT_THAT(outcomes, ElementsAre(key));

    db::Task step = human("Add the DNS record");
    test::PaceClock one;
    EXPECT_EQ(wait_for_card(*db, step, one.pace(c.left)).status, db::TaskStatus::Pending);
    EXPECT_EQ(one.pauses, c.pauses);
  }
  // The interval is the wait's own.
  test::PaceClock fine;
  std::vector<Outcome> outcomes = {ask_secret("FOO_TOKEN")};
  wait(ctx(), proj, outcomes, fine.pace(250ms, 100ms));
  // 250 ms at an interval of 100 gives two full pauses and a last one of 50.
  EXPECT_EQ(fine.pauses, (Pauses{100ms, 100ms, 50ms}));
}

// An answer given between two looks ends the wait at the next one, for a key
// and for a step alike.
TEST_F(Waiting, AnAnswerBetweenTwoLooksEndsTheWaitAtTheNext) {
  Outcome key = ask_secret("FOO_TOKEN");
  keep("FOO_TOKEN", "foo-value-123");
  test::PaceClock keys;
  // Called at each pause with its number, counted from 1. The answer falls within the second
  // pause, so the third look finds it and no third pause is made.
  keys.on_pause = [&](std::size_t n) {
    if (n == 2) answer(key);
  };
  std::vector<Outcome> outcomes = {key};
  wait(ctx(), proj, outcomes, keys.pace(kLong));
  EXPECT_EQ(keys.pauses.size(), 2u);
  EXPECT_EQ(outcomes[0].status, Outcome::Status::Injected);
  EXPECT_EQ(env(), "FOO_TOKEN=foo-value-123\n");

  db::Task step = human("Name the bucket", db::Expects::Text);
  test::PaceClock one;
  one.on_pause = [&](std::size_t n) {
    if (n == 3) db->close_task_if_open(step.id, db::TaskStatus::Answered, "assets-prod");
  };
  // The card is returned as the last look read it, so the text the person typed comes back in its
  // note.
  db::Task done = wait_for_card(*db, step, one.pace(kLong));
  EXPECT_EQ(one.pauses.size(), 3u);
  EXPECT_EQ(done.status, db::TaskStatus::Answered);
  EXPECT_EQ(done.note, "assets-prod");
}

// A step past its deadline ends the wait as expired at the next look; one
// deleted meanwhile keeps the state last read, and the wait its deadline.
TEST_F(Waiting, AStepPastItsDeadlineExpiresAndOneDeletedKeepsItsLastState) {
  db::Task overdue = human("Accept the terms");
  test::PaceClock one;
  // The deadline is moved into the past during the first pause while the status is still pending.
  // The next look has to notice the passed deadline by itself and report the step as expired.
  one.on_pause = [&](std::size_t) {
    db->run("UPDATE tasks SET deadline = '2000-01-01T00:00:00Z' WHERE id = ?1", overdue.id);
  };
  EXPECT_EQ(wait_for_card(*db, overdue, one.pace(kLong)).status, db::TaskStatus::Expired);
  EXPECT_EQ(one.pauses.size(), 1u);

  db::Task gone = human("Press the button");
  test::PaceClock other;
  // Runs at both pauses; the second delete finds no row and changes nothing.
  other.on_pause = [&](std::size_t) { db->run("DELETE FROM tasks WHERE id = ?1", gone.id); };
  db::Task kept = wait_for_card(*db, gone, other.pace(1000ms));
  EXPECT_EQ(kept.id, gone.id);
  EXPECT_EQ(kept.status, db::TaskStatus::Pending);
  // The wait does not end when the card disappears: 1000 ms at 500 each are used to the full.
  EXPECT_EQ(other.pauses.size(), 2u);
}

TEST_F(Waiting, AnAnsweredSecretCardDeliversTheValue) {
  Outcome o = ask_secret("FOO_TOKEN", "work");
  keep("FOO_TOKEN", "foo-value-123", "work");
  answer(o);
  std::vector<Outcome> outcomes = {o};
  wait(ctx(), proj, outcomes, Pace::within(kLong));
  // The value is looked up and reported under "work", the identity carried by the pending outcome.
  EXPECT_EQ(outcomes[0],
            Outcome::injected("FOO_TOKEN", "work", (proj / ".env.local").string(), false, false));
  EXPECT_EQ(env(), "FOO_TOKEN=foo-value-123\n");
  db::AuditRow row = db->recent_audit(1)[0];
  EXPECT_EQ(row.action, "inject");
  EXPECT_EQ(row.agent, "card-agent");
  EXPECT_EQ(row.detail, "after-answer");
  // No grant was made in this test. The answered card itself is the permission, and the audit row
  // says the value was pasted.
  EXPECT_EQ(row.grant_source, "paste");
}

// A value written whose record fails is delivered all the same: its
// outcome stands beside the failure, and the wait goes on for the others.
TEST_F(Waiting, ADeliveryNotRecordedIsInjectedAndItsFailureSaysSo) {
  Outcome o = ask_secret("FOO_TOKEN");
  Outcome open = ask_secret("BAR_TOKEN");
  keep("FOO_TOKEN", "foo-value-123");
  answer(o);
  // Only audit rows for a delivery are refused, so the value reaches the env file and the step
  // after it fails.
  db->exec(
      "CREATE TEMP TRIGGER no_inject BEFORE INSERT ON audit WHEN NEW.action = 'inject' "
      "BEGIN SELECT RAISE(ABORT, 'no room for the record'); END");
  std::vector<Outcome> outcomes = {o, open};
  // With no time left the wait looks once, since the second card stays open and would otherwise
  // keep it going.
  std::vector<Failure> failures = wait(ctx(), proj, outcomes, Pace::within(0ms));
  std::string env_file = (proj / ".env.local").string();
  EXPECT_THAT(outcomes,
              ElementsAre(Outcome::injected("FOO_TOKEN", "default", env_file, false, false), open));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].name, "FOO_TOKEN");
  EXPECT_THAT(failures[0].error,
              ::testing::StartsWith("FOO_TOKEN was written to " + env_file +
                                    ", but the delivery could not be recorded: "));
  EXPECT_EQ(env(), "FOO_TOKEN=foo-value-123\n");
}

// The wait ends at the failure; what it learnt of the cards before stands,
// and the key that failed has no outcome.
TEST_F(Waiting, AnAnsweredSecretCardWithoutAStoredValueIsItsFailure) {
  // Placed before the failing key in the list, so its denial has been learnt when the failure ends
  // the wait.
  Outcome denied = ask_secret("BAR_TOKEN");
  Outcome o = ask_secret("FOO_TOKEN");
  answer(denied, db::TaskStatus::Denied);
  answer(o);
  std::vector<Outcome> outcomes = {denied, o};
  std::vector<Failure> failures = wait(ctx(), proj, outcomes, Pace::within(kLong));
  EXPECT_THAT(failures,
              ElementsAre(Failure{"FOO_TOKEN", "default",
                                  fmt::format("task {} is answered but FOO_TOKEN@default is not "
                                              "in the stash",
                                              o.task_id)}));
  // The failed key is taken out of the outcomes and not left there as pending, so the list holds
  // one entry where two went in.
  EXPECT_THAT(outcomes, ElementsAre(Outcome::denied("BAR_TOKEN", denied.task_id)));
}

TEST_F(Waiting, AnApprovalDeliversOnlyWhereItCoversTheKey) {
  for (const char* name : {"ONCE_TOKEN", "PAIR_TOKEN", "SENS_TOKEN", "OTHER_ONCE", "GRANTED"})
    keep(name, "value-123456");
  // The only grant in this test. The other stored keys depend on what their cards allow.
  grant("GRANTED");

  std::vector<Outcome> outcomes;
  // The list gets a copy, which the wait overwrites, while the returned outcome keeps the old
  // card's id for the comparisons below.
  auto asked = [&](Outcome o) {
    answer(o);
    outcomes.push_back(o);
    return o;
  };
  Outcome once = asked(ask_approval("ONCE_TOKEN", tasks::ApprovalGroup::Once));
  Outcome pair = asked(ask_approval("PAIR_TOKEN", tasks::ApprovalGroup::Pairing));
  Outcome sens = asked(ask_approval("SENS_TOKEN", tasks::ApprovalGroup::Sensitive));
  // A one-time approval covers only the keys it lists.
  Outcome other =
      asked(ask_approval("OTHER_ONCE", tasks::ApprovalGroup::Once, {"OTHER_ONCE@work"}));
  Outcome granted = asked(ask_approval("GRANTED", tasks::ApprovalGroup::Sensitive));
  wait(ctx(), proj, outcomes, Pace::within(0ms));

  std::string env_file = (proj / ".env.local").string();
  EXPECT_EQ(outcomes[0], Outcome::injected("ONCE_TOKEN", "default", env_file, false, false));
  EXPECT_EQ(outcomes[4], Outcome::injected("GRANTED", "default", env_file, false, false));
  // Two of the five keys are delivered: the one-time card lists ONCE_TOKEN itself, and GRANTED has
  // a grant. The answers to the pairing and sensitive cards only closed them, without leaving a
  // grant behind.
  EXPECT_EQ(env(), "ONCE_TOKEN=value-123456\nGRANTED=value-123456\n");

  // Not covered: a new card of the answered card's kind, and the wait goes on.
  struct Want {
    // References into the outcomes vector, so it must not grow or shrink while these are in use.
    const Outcome& before;
    const Outcome& after;
    db::Expects expects;
  } wants[] = {{pair, outcomes[1], db::Expects::Pairing},
               {sens, outcomes[2], db::Expects::Sensitive},
               {other, outcomes[3], db::Expects::Pairing}};
  // The one-time card that listed another identity comes back as a pairing request, not as a
  // second one-time one, so it joins the card PAIR_TOKEN is waiting on.
  for (const Want& w : wants) {
    ASSERT_EQ(w.after.status, Outcome::Status::Pending) << w.before.name;
    EXPECT_NE(w.after.task_id, w.before.task_id);
    EXPECT_EQ(w.after.url, std::nullopt);
    db::Task card = *db->get_task(w.after.task_id);
    EXPECT_EQ(card.expects, w.expects);
    EXPECT_EQ(card.agent, "card-agent");
    EXPECT_THAT(card.names, ::testing::Contains(w.before.name + "@default"));
    EXPECT_EQ(w.after.title, card.title);
  }
  // The two pairing misses share the one open pairing card.
  EXPECT_EQ(outcomes[1].task_id, outcomes[3].task_id);

  std::vector<std::string> labels;
  // The rows come newest first; inserting each at the front restores the order of delivery.
  // GRANTED is labelled "sensitive" after the card that was answered, although its grant was made
  // with the source "pairing".
  for (const db::AuditRow& r : db->recent_audit(100))
    if (r.action == "inject") labels.insert(labels.begin(), *r.grant_source);
  EXPECT_THAT(labels, ElementsAre("once", "sensitive"));
}

TEST_F(Waiting, APairingAnswerForARecreatedDirectoryAsksAgain) {
  keep("PAIR_TOKEN", "value-123456");
  grant("PAIR_TOKEN");
  Outcome pair = ask_approval("PAIR_TOKEN", tasks::ApprovalGroup::Pairing);
  answer(pair);
  // The new directory is made while the old one still exists, so the file system cannot give both
  // the same inode number. Removing first and creating afterwards could reuse it, and the
  // directory might pass for the old one.
  fs::create_directory(d / "proj.new");
  fs::remove_all(proj);
  fs::rename(d / "proj.new", proj);
  std::vector<Outcome> outcomes = {pair};
  wait(ctx(), proj, outcomes, Pace::within(0ms));
  // The path is the same and the grant was made for it, but it belonged to the directory that is
  // gone, so the answer does not cover this one.
  ASSERT_EQ(outcomes[0].status, Outcome::Status::Pending);
  EXPECT_NE(outcomes[0].task_id, pair.task_id);
  EXPECT_EQ(env(), "(none)");
}

TEST_F(Waiting, AKeyRejectedAtDeliveryGetsAReplacementCard) {
  Outcome o = answered_then_rejected();
  std::vector<Outcome> outcomes = {o};
  wait(ctx(), proj, outcomes, Pace::within(0ms));
  ASSERT_EQ(outcomes[0].status, Outcome::Status::Pending);
  db::Task card = *db->get_task(outcomes[0].task_id);
  // The answered card is not reopened. The same outcome entry now points to a new card, filed for
  // the card's agent, with the provider's rejection as its reason.
  EXPECT_NE(card.id, o.task_id);
  EXPECT_EQ(card.expects, db::Expects::Replace);
  EXPECT_EQ(card.agent, "card-agent");
  EXPECT_EQ(card.why,
            fmt::format("Replace OPENAI_API_KEY: rejected by OpenAI (HTTP 401) on {}, found at "
                        "use by card-agent in ~/proj. The new value is written to {}.",
                        kT, (proj / ".env.local").string()));
  EXPECT_EQ(outcomes[0].url, card.url);
  EXPECT_EQ(outcomes[0].title, "OpenAI API key (OPENAI_API_KEY)");
  // The rejection comes before the write, so the rejected value never reaches the project.
  EXPECT_EQ(env(), "(none)");
}

// A replacement card that cannot be filed is not a failed delivery: the
// wait ends with the card's cause, not with a key said to be undeliverable.
TEST_F(Waiting, AReplacementCardThatCannotBeFiledEndsTheWaitWithItsCause) {
  Outcome o = answered_then_rejected();
  // Created after the first card was filed and limited to replacement cards, so only the card that
  // follows the rejection fails.
  db->exec(
      "CREATE TEMP TRIGGER no_replacements BEFORE INSERT ON tasks WHEN NEW.expects = 'replace' "
      "BEGIN SELECT RAISE(ABORT, 'no room for a card'); END");
  std::vector<Outcome> outcomes = {o};
  std::vector<Failure> failures = wait(ctx(), proj, outcomes, Pace::within(0ms));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].name, "OPENAI_API_KEY");
  EXPECT_THAT(failures[0].error, HasSubstr("no room for a card"));
  // The delivery did not fail here, so its wording would send the reader after the wrong cause.
  EXPECT_THAT(failures[0].error, Not(HasSubstr("could not be delivered")));
  EXPECT_TRUE(outcomes.empty());
  EXPECT_EQ(env(), "(none)");
}

TEST_F(Waiting, AFailedDeliveryNamesTheKeyAndTheFile) {
  Outcome o = ask_secret("FOO_TOKEN");
  keep("FOO_TOKEN", "foo-value-123");
  answer(o);
  // The env file is a link to a file outside the project. Delivery refuses it, and the message
  // names both the key and the path inside the project.
  test::write_file(d / "elsewhere", "");
  fs::create_symlink(d / "elsewhere", proj / ".env.local");
  std::vector<Outcome> outcomes = {o};
  std::vector<Failure> failures = wait(ctx(), proj, outcomes, Pace::within(kLong));
  ASSERT_EQ(failures.size(), 1u);
  // Nothing was written, so unlike a delivery that merely went unrecorded the key has no outcome
  // beside its failure.
  EXPECT_TRUE(outcomes.empty());
  const std::string& err = failures[0].error;
  EXPECT_THAT(err, ::testing::StartsWith(
                       fmt::format("FOO_TOKEN is stored but could not be delivered to {}: ",
                                   (proj / ".env.local").string())));
  EXPECT_THAT(err, HasSubstr("symlink"));
}

TEST_F(Waiting, AOneTimeApprovalWaitsForTheKeyItsAnswerGenerates) {
  std::string key = "SESSION_SECRET@proj-abc123";
  Outcome o = ask_approval("SESSION_SECRET", tasks::ApprovalGroup::Once, {key});
  // The helper fills in the default identity; it must be the one on the card's list, or the
  // approval would not cover the key.
  o.identity = "proj-abc123";
  answer(o);
  std::vector<Outcome> outcomes = {o};
  wait(ctx(), proj, outcomes, Pace::within(0ms));
  // For a one-time approval a missing value is not an error, unlike for an answered secret card:
  // the answer comes first and the value is generated afterwards, so the key stays pending.
  EXPECT_EQ(outcomes[0], o);

  // The answering process stores the generated value once the wait has
  // looked for it and found none.
  test::Handshake missed;
  // Made after the handshake, so that parent and child hold the same one.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child stores nothing until the parent has looked and found no value, which forces the
    // order this test is about. It leaves by _exit, so the fixture it copied from the parent is
    // not torn down a second time.
    if (!missed.wait()) ::_exit(1);
    // Opens the stash file by itself, as a separate process would, so the parent has to see a
    // change made outside its own stash object.
    stash::FileStash(d / "bk" / "insecure-stash.json").set(key, Secret("generated-value-1"));
    ::_exit(0);
  }
  MissWatch watched(*stash, missed);
  // The context is put together by hand to slip the watching stash in; the rest is the fixture's
  // own.
  wait({provider.probe(), cfg, *db, watched}, proj, outcomes, Pace::within(kLong));
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Zero means the child exited normally with code 0: it received the signal and stored the value.
  EXPECT_EQ(st, 0);
  EXPECT_EQ(outcomes[0], Outcome::injected("SESSION_SECRET", "proj-abc123",
                                           (proj / ".env.local").string(), false, false));
  EXPECT_EQ(env(), "SESSION_SECRET=generated-value-1\n");
}

}  // namespace
}  // namespace bramblekey::need
