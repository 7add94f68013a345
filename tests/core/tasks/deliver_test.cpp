// Delivery of stored keys: the at-use provider check, its lease, budget and
// back-offs, a value replaced while it is checked, and what each comes to
// once settled (a stale key's way out and its replacement card).
#include "core/tasks/deliver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/stash/file.hpp"
#include "support/delivering.hpp"
#include "support/engine.hpp"
#include "support/support.hpp"

namespace bramblekey::tasks {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using validate::Liveness;

// The tests share one rhythm. keep() puts a key in place, edits to the record it returns count
// once save() is called, and give() delivers to proj as "agent". The way out behind give() takes a
// stale key, which settles as TakenOtherwise, and leaves the reason it was told in stale_seen.
// Times are compared with the pinned kT, and plus(n) is n seconds from it.
class Delivering : public DeliveringFixture {};

// --- Delivery ---

TEST_F(Delivering, AStaleKeyIsNeverDelivered) {
  db::SecretMeta& s = keep("OPENAI_API_KEY", "sk-old-value-1");
  s.stale = true;
  save(s);
  Settled r = give(skip_ctx(), "OPENAI_API_KEY", "sk-old-value-1");
  EXPECT_EQ(r.kind(), Settled::Kind::TakenOtherwise);
  // No stale_reason was saved with the mark, so this is the fallback wording. Once a reason is
  // saved, below, it is passed on word for word.
  EXPECT_EQ(stale_seen, "the stored key was marked stale");

  s.stale_reason = "you asked to rotate it";
  save(s);
  EXPECT_EQ(give(ctx(), "OPENAI_API_KEY", "sk-old-value-1").kind(), Settled::Kind::TakenOtherwise);
  EXPECT_EQ(stale_seen, "you asked to rotate it");
  EXPECT_EQ(provider.calls, 0);
  EXPECT_EQ(env(), "(none)");
  EXPECT_TRUE(actions().empty());
}

// The record comes after the write, and one that fails cannot take the
// value back: the delivery says it was written, and why nothing records it.
TEST_F(Delivering, AValueWrittenButNotRecordedSaysBoth) {
  keep("FOO_TOKEN", "foo-value-123");
  // The trigger aborts just the insert of an "inject" row, and does so after the env file has been
  // written. Being TEMP, it belongs to this connection and leaves the schema on disk alone.
  db->exec(
      "CREATE TEMP TRIGGER no_inject BEFORE INSERT ON audit WHEN NEW.action = 'inject' "
      "BEGIN SELECT RAISE(ABORT, 'no room for the record'); END");
  Settled r = give(skip_ctx(), "FOO_TOKEN", "foo-value-123");
  EXPECT_EQ(r.kind(), Settled::Kind::Injected);
  EXPECT_EQ(r.path(), proj / ".env.local");
  ASSERT_TRUE(r.failure());
  // The fixed opening is matched exactly and the cause by substring, so the wording around the
  // database's own message stays free to change.
  std::string said = "FOO_TOKEN was written to " + (proj / ".env.local").string() +
                     ", but the delivery could not be recorded: ";
  ASSERT_THAT(*r.failure(), StartsWith(said));
  EXPECT_THAT(r.failure()->substr(said.size()), HasSubstr("no room for the record"));
  EXPECT_EQ(env(), "FOO_TOKEN=foo-value-123\n");
  EXPECT_TRUE(actions().empty());
  // Its two rows are one record: neither is kept.
  EXPECT_EQ(record("FOO_TOKEN").last_used, std::nullopt);
}

// Six separate reasons for not checking end the same way. The point to keep is the difference
// between "no check was due", which is not unverified, and "a check was due but could not be
// made", which the budget and lease tests expect to be unverified.
TEST_F(Delivering, WithoutADueCheckTheValueGoesOutVerified) {
  struct Case {
    const char* what;
    bool skip;
    config::VerifyEvery every;
    const char* name;
    bool with_record;
    bool verify_off;
  } cases[] = {
      {"probe skipped", true, config::VerifyEvery::always(), "OPENAI_API_KEY", true, false},
      {"never verify", false, config::VerifyEvery::never(), "OPENAI_API_KEY", true, false},
      {"check not at use", false, config::VerifyEvery::always(), "GEMINI_API_KEY", true, false},
      {"no registry entry", false, config::VerifyEvery::always(), "FOO_TOKEN", true, false},
      {"no record", false, config::VerifyEvery::always(), "OPENAI_API_KEY", false, false},
      {"verify off", false, config::VerifyEvery::always(), "OPENAI_API_KEY", true, true},
  };
  for (const Case& c : cases) {
    // The env file and the audit log carry over from case to case, but the records must not: the
    // "no record" case reuses OPENAI_API_KEY and would otherwise find the record of the case
    // before it.
    db->exec("DELETE FROM secrets");
    if (c.with_record) {
      db::SecretMeta& s = keep(c.name, "value-123456");
      s.verify_off = c.verify_off;
      save(s);
    }
    cfg.verify_every = c.every;
    // The last two arguments are the grant source and the detail of the audit row, and both are
    // read back from the newest row below.
    Settled r = give(c.skip ? skip_ctx() : ctx(), c.name, "value-123456", "paste", "after-answer");
    ASSERT_EQ(r.kind(), Settled::Kind::Injected) << c.what;
    EXPECT_EQ(r.path(), proj / ".env.local") << c.what;
    EXPECT_FALSE(r.unverified()) << c.what;
    EXPECT_EQ(provider.calls, 0) << c.what;
    // Lines for other names pile up in the file over the cases, so the check looks for this one
    // line instead of the whole content.
    EXPECT_THAT(env(), HasSubstr(std::string(c.name) + "=value-123456\n")) << c.what;
    db::AuditRow row = db->recent_audit(1)[0];
    EXPECT_EQ(row.action, "inject");
    EXPECT_EQ(row.detail, "after-answer");
    EXPECT_EQ(row.grant_source, "paste");
    EXPECT_EQ(row.agent, "agent");
    EXPECT_EQ(row.project, proj.string());
    if (c.with_record) {
      EXPECT_EQ(record(c.name).last_used, kT) << c.what;
    }
  }
}

// With a 24h interval, a check made 86340 seconds ago is fresh and one made exactly 86400 seconds
// ago is due. A time in the future, one that does not parse and a missing one count as no check at
// all, so a wrong clock or a damaged record leads to a probe and not to lasting trust.
TEST_F(Delivering, AKeyCheckedWithinTheIntervalIsFresh) {
  cfg.verify_every = config::VerifyEvery::parse("24h");
  struct Case {
    std::optional<std::string> last_verified;
    bool probed;
  } cases[] = {
      {plus(-(24 * 3600 - 60)), false},
      {plus(-1), false},
      {kT, false},
      {plus(-24 * 3600), true},
      {plus(3600), true},  // in the future
      {"yesterday", true},
      {std::nullopt, true},
  };
  for (const Case& c : cases) {
    provider.calls = 0;
    // Keeping the key again replaces its record, and with it the lease the previous case may have
    // taken. With that lease in place the next case could not probe.
    db::SecretMeta& s = keep("OPENAI_API_KEY", "sk-value-123");
    s.last_verified = c.last_verified;
    save(s);
    Settled r = give(ctx(), "OPENAI_API_KEY", "sk-value-123");
    EXPECT_EQ(provider.calls, c.probed ? 1 : 0) << c.last_verified.value_or("(none)");
    EXPECT_EQ(r.kind(), Settled::Kind::Injected);
    // No verdict from the probe: written as verified as a fresh key.
    EXPECT_FALSE(r.unverified());
  }
  // "always" is never fresh.
  cfg.verify_every = config::VerifyEvery::always();
  provider.calls = 0;
  db::SecretMeta& s = keep("OPENAI_API_KEY", "sk-value-123");
  // The same age of zero was fresh under "24h" above, so the probe here comes from the setting
  // alone.
  s.last_verified = kT;
  save(s);
  (void)give(ctx(), "OPENAI_API_KEY", "sk-value-123");
  EXPECT_EQ(provider.calls, 1);
}

// A probe gets the smaller of 4000 ms and what is left of 6000 ms. With 2500 ms used, 3500 ms
// remain and become the timeout; with nothing used, the 4000 ms cap applies. The caller holds the
// budget and passes it to each delivery of a request, which adds to it.
TEST_F(Delivering, OneBudgetBoundsEveryProbeOfARequest) {
  struct Case {
    Budget used;
    std::chrono::milliseconds timeout;
  } cases[] = {
      {0s, 4000ms},
      {2500ms, 3500ms},
      {5500ms, 500ms},
      {5999ms, 1ms},
  };
  for (const Case& c : cases) {
    keep("OPENAI_API_KEY", "sk-value-123");
    budget = c.used;
    (void)give(ctx(), "OPENAI_API_KEY", "sk-value-123");
    EXPECT_EQ(provider.timeout, c.timeout);
    // The probe's own time is added.
    EXPECT_GT(budget, c.used);
  }

  // Spent: no probe, no lease, written unverified.
  provider.calls = 0;
  keep("OPENAI_API_KEY", "sk-value-123");
  // Exactly 6s leaves a timeout of zero, which means no probe and not a probe without a limit. No
  // lease may be taken either, or later requests would be held off by a check that was not made.
  budget = 6s;
  Settled r = give(ctx(), "OPENAI_API_KEY", "sk-value-123");
  EXPECT_EQ(provider.calls, 0);
  EXPECT_TRUE(r.unverified());
  EXPECT_EQ(record("OPENAI_API_KEY").next_probe, std::nullopt);
  EXPECT_EQ(budget, 6s);

  // A slow provider uses up the budget for the keys after it.
  budget = 0s;
  provider.during = [] { std::this_thread::sleep_for(30ms); };
  keep("OPENAI_API_KEY", "sk-value-123");
  (void)give(ctx(), "OPENAI_API_KEY", "sk-value-123");
  // A sleep lasts at least as long as asked, so a lower bound is all that can be tested without
  // depending on the load of the machine.
  EXPECT_GE(budget, 30ms);
}

// The wait follows from the verdict. Live waits the verify interval, with a floor of 60 seconds;
// HTTP 403 does the same, so every(30) gives 60 and every(86400) gives 86400. HTTP 429 waits an
// hour, and other failures 600 seconds. "HTTP 4290" gets 600, which shows that the code is
// compared whole and not by its first digits.
TEST_F(Delivering, AVerdictSetsTheNextProbe) {
  struct Case {
    Liveness verdict;
    config::VerifyEvery every;
    bool unverified;
    Seconds next;
    bool verified;
  } cases[] = {
      {Liveness::live(), config::VerifyEvery::always(), false, 60, true},
      {Liveness::unknown("HTTP 429"), config::VerifyEvery::always(), true, 3600, false},
      {Liveness::unknown("HTTP 403"), config::VerifyEvery::every(86400), true, 86400, false},
      {Liveness::unknown("HTTP 403"), config::VerifyEvery::every(30), true, 60, false},
      {Liveness::unknown("HTTP 403"), config::VerifyEvery::always(), true, 60, false},
      {Liveness::unknown("HTTP 4290"), config::VerifyEvery::always(), true, 600, false},
      {Liveness::unknown("provider check failed: Connection refused"),
       config::VerifyEvery::always(), true, 600, false},
  };
  for (const Case& c : cases) {
    keep("OPENAI_API_KEY", "sk-value-123");
    cfg.verify_every = c.every;
    provider.verdict = c.verdict;
    Settled r = give(ctx(), "OPENAI_API_KEY", "sk-value-123");
    // A live verdict has no reason text, so the failure message needs a label for it.
    std::string what = c.verdict.reason.empty() ? "live" : c.verdict.reason;
    ASSERT_EQ(r.kind(), Settled::Kind::Injected) << what;
    EXPECT_EQ(r.unverified(), c.unverified) << what;
    db::SecretMeta got = record("OPENAI_API_KEY");
    EXPECT_EQ(got.next_probe, plus(c.next)) << what;
    // Only the live row sets last_verified. An unknown verdict must not pass for a check, or the
    // freshness test would trust the key for a whole interval.
    EXPECT_EQ(got.last_verified, c.verified ? std::optional<std::string>(kT) : std::nullopt)
        << what;
    EXPECT_FALSE(got.stale);
  }
}

TEST_F(Delivering, ARejectedKeyIsMarkedStaleAndNotWritten) {
  keep("OPENAI_API_KEY", "sk-value-123");
  provider.verdict = Liveness::rejected(401);
  // deliver() is called directly here because the agent's name is part of the reason being tested.
  Settled r = deliver(ctx(), proj, "claude-code", "OPENAI_API_KEY", "default",
                      Secret("sk-value-123"), std::nullopt, "pairing", budget, {}, keep_stale());
  ASSERT_EQ(r.kind(), Settled::Kind::TakenOtherwise);
  // The reason joins the provider, the status, the time, the agent and the project, with the home
  // directory shortened to "~". One text serves both the way out and the record.
  std::string reason =
      fmt::format("rejected by OpenAI (HTTP 401) on {}, found at use by claude-code in ~/proj", kT);
  EXPECT_EQ(stale_seen, reason);
  db::SecretMeta got = record("OPENAI_API_KEY");
  EXPECT_TRUE(got.stale);
  EXPECT_EQ(got.stale_reason, reason);
  EXPECT_EQ(got.stale_source, "probe");
  EXPECT_EQ(got.next_probe, plus(600));  // the lease stays
  EXPECT_EQ(env(), "(none)");
  // There is a row for the rejection and none for an injection, which agrees with the untouched
  // env file.
  ASSERT_THAT(actions(), ElementsAre("probe.rejected"));
  db::AuditRow row = db->recent_audit(1)[0];
  EXPECT_EQ(row.detail, "HTTP 401");
  EXPECT_EQ(row.agent, "claude-code");
  EXPECT_EQ(row.name, "OPENAI_API_KEY");
}

// next_probe doubles as the lease: while it lies in the future, no other delivery may probe. The
// verdict is set to rejected so that a probe made by mistake would change the outcome and not just
// the call count.
TEST_F(Delivering, AnotherProcesssLeaseMeansNoProbe) {
  db::SecretMeta& s = keep("OPENAI_API_KEY", "sk-value-123");
  s.next_probe = plus(100);
  save(s);
  provider.verdict = Liveness::rejected(401);
  Settled r = give(ctx(), "OPENAI_API_KEY", "sk-value-123");
  EXPECT_EQ(provider.calls, 0);
  EXPECT_EQ(r.kind(), Settled::Kind::Injected);
  EXPECT_TRUE(r.unverified());
  // A lease that has run out is taken again.
  s.next_probe = kT;
  save(s);
  EXPECT_EQ(give(ctx(), "OPENAI_API_KEY", "sk-value-123").kind(), Settled::Kind::TakenOtherwise);
  EXPECT_EQ(provider.calls, 1);
}

// After a probe the stash is read again, because another process may have changed the value in the
// meantime. The four parts cover a new value, a new value under a grant that does not reach it, a
// new value already marked stale, and a value that is gone.
TEST_F(Delivering, AValueReplacedDuringTheProbeIsDeliveredUnverified) {
  std::string key = stash::stash_key("OPENAI_API_KEY", "default");
  // The hook runs inside the provider call and stands for the other process. It changes the stash
  // but not the record, so the change has to be noticed from the value itself.
  provider.during = [&] { stash->set(key, Secret("sk-new-value-9")); };

  // Live and rejected are both tried, since either would do harm if applied to the new value: one
  // would vouch for an unchecked key, the other would retire a good one.
  for (Liveness verdict : {Liveness::live(), Liveness::rejected(401)}) {
    keep("OPENAI_API_KEY", "sk-old-value-1");
    provider.verdict = verdict;
    Settled r = give(ctx(), "OPENAI_API_KEY", "sk-old-value-1");
    ASSERT_EQ(r.kind(), Settled::Kind::Injected);
    EXPECT_TRUE(r.unverified());
    EXPECT_EQ(env(), "OPENAI_API_KEY=sk-new-value-9\n");
    // The verdict was about the old value: neither recorded nor held against
    // the new one.
    db::SecretMeta got = record("OPENAI_API_KEY");
    EXPECT_FALSE(got.stale);
    EXPECT_EQ(got.last_verified, std::nullopt);
    EXPECT_EQ(got.next_probe, plus(600));
  }

  // The env file's holding the old value was the only grant: ask instead.
  fs::remove(proj / ".env.local");
  keep("OPENAI_API_KEY", "sk-old-value-1");
  // Earlier rounds already wrote audit rows, so the test compares counts before and after.
  size_t rows = actions().size();
  EXPECT_EQ(give(ctx(), "OPENAI_API_KEY", "sk-old-value-1", "on_disk").kind(),
            Settled::Kind::Unapproved);
  EXPECT_EQ(env(), "(none)");
  EXPECT_EQ(actions().size(), rows);

  // Marked stale meanwhile (rotated in another process): stale.
  keep("OPENAI_API_KEY", "sk-old-value-1");
  provider.during = [&] {
    stash->set(key, Secret("sk-new-value-9"));
    db->mark_stale("OPENAI_API_KEY", "default", true, "you asked to rotate it", "rotate");
  };
  Settled r = give(ctx(), "OPENAI_API_KEY", "sk-old-value-1");
  EXPECT_EQ(r.kind(), Settled::Kind::TakenOtherwise);
  // The provider's verdict is still the rejection from the loop above. Seeing the rotation's
  // reason here shows that the new record decided and not that verdict.
  EXPECT_EQ(stale_seen, "you asked to rotate it");

  // Removed meanwhile: the value in hand goes out, unverified.
  keep("OPENAI_API_KEY", "sk-old-value-1");
  provider.verdict = Liveness::live();
  provider.during = [&] { stash->remove(key); };
  r = give(ctx(), "OPENAI_API_KEY", "sk-old-value-1");
  EXPECT_EQ(r.kind(), Settled::Kind::Injected);
  EXPECT_TRUE(r.unverified());
  EXPECT_EQ(env(), "OPENAI_API_KEY=sk-old-value-1\n");
  EXPECT_EQ(record("OPENAI_API_KEY").last_verified, std::nullopt);
}

// The lease is taken in the shared database, so two deliveries with their own connections must
// agree on who probes. It holds even when they happen to run one after the other, since the
// unknown verdict also leaves a wait behind.
TEST_F(Delivering, TwoProcessesDeliveringOneKeyProbeItOnce) {
  keep("OPENAI_API_KEY", "sk-value-123");
  // The fixture's connection is closed before the race, so that each racer works through one it
  // opened itself. It is opened again afterwards to read the results.
  db.reset();
  bramblekey::testing::reset_clock();
  fs::path db_file = config::db_path();
  auto statuses = test::race(2, [&](int) {
    db::Db mine = db::Db::open(db_file);
    stash::FileStash st(d / "bk" / "insecure-stash.json");
    bool probed = false;
    tasks::Probe probe =
        tasks::Probe::Custom{[&](const registry::Check&, const Secret&,
                                 std::chrono::milliseconds) -> std::optional<Liveness> {
          probed = true;
          return Liveness::unknown("provider check failed: timed out");
        }};
    tasks::Ctx c{probe, cfg, mine, st};
    Budget b{0};
    Settled r = deliver(c, proj, "agent", "OPENAI_API_KEY", "default", Secret("sk-value-123"),
                        std::nullopt, "pairing", b);
    if (r.kind() != Settled::Kind::Injected) return 3;
    // The status packs two facts: 10 for a racer that probed or 20 for one that did not, plus 1 if
    // its delivery was unverified. A 3 means the value was not injected at all.
    return (probed ? 10 : 20) + (r.unverified() ? 1 : 0);
  });
  // Either racer may win, so the order is removed first. 11 is the winner, whose probe gave no
  // answer, and 21 is the other, which found the lease taken. Two 11s would mean a double probe.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_THAT(statuses, ElementsAre(11, 21));
  db.emplace(db::Db::open(db_file));
  EXPECT_EQ(env(), "OPENAI_API_KEY=sk-value-123\n");
  std::vector<std::string> rows = actions();
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "inject"), 2);
}

// --- Settlement ---

// A stale key is offered to the caller's way out with its reason, and only
// then given a replacement card: the one sentence of why, and the agent's
// link, steps and pattern. A key that goes out is never offered.
TEST_F(Delivering, AStaleKeyIsOfferedAWayOutBeforeItsReplacementCard) {
  keep("BAR_TOKEN", "bar-value-123");
  db::SecretMeta& s = keep("FOO_TOKEN", "foo-value-123");
  s.stale = true;
  s.stale_reason = "you asked to rotate it";
  save(s);
  SecretRequest asked;
  asked.why = "the agent's own words";
  asked.url = "https://tokens.example.com/new";
  asked.steps = {"Open the tokens page", "Make a token"};
  asked.pattern = "^foo-";
  std::vector<std::string> offered;
  // Returning false turns the stale key down, and the delivery goes on to a replacement card.
  // Returning true would end it as TakenOtherwise.
  StaleWay declines = [&](std::string_view reason) {
    offered.emplace_back(reason);
    return false;
  };

  EXPECT_EQ(deliver(skip_ctx(), proj, "claude-code", "BAR_TOKEN", "default",
                    Secret("bar-value-123"), std::nullopt, "pairing", budget, asked, declines)
                .kind(),
            Settled::Kind::Injected);
  EXPECT_TRUE(offered.empty());

  Settled r = deliver(skip_ctx(), proj, "claude-code", "FOO_TOKEN", "default",
                      Secret("foo-value-123"), std::nullopt, "pairing", budget, asked, declines);
  ASSERT_EQ(r.kind(), Settled::Kind::Replacing);
  EXPECT_THAT(offered, ElementsAre("you asked to rotate it"));
  // The card is read back from the database, so that what the outcome hands out is known to be
  // what was stored.
  db::Task card = *db->get_task(r.card().id);
  EXPECT_EQ(card, r.card());
  EXPECT_EQ(card.expects, db::Expects::Replace);
  EXPECT_EQ(card.agent, "claude-code");
  // The agent's own why is dropped in favour of the program's sentence, so the person reads the
  // recorded reason. The link, steps and pattern do come from the request.
  EXPECT_EQ(card.why, "Replace FOO_TOKEN: you asked to rotate it. The new value is written to " +
                          (proj / ".env.local").string() + ".");
  EXPECT_EQ(card.url, asked.url);
  EXPECT_EQ(card.steps, asked.steps);
  EXPECT_EQ(card.pattern, asked.pattern);
  EXPECT_EQ(env(), "BAR_TOKEN=bar-value-123\n");

  // Taken, it files nothing.
  size_t rows = actions().size();
  // The card filed above is removed first, so an empty list at the end can only mean that no new
  // one was filed.
  db->exec("DELETE FROM tasks");
  EXPECT_EQ(give(skip_ctx(), "FOO_TOKEN", "foo-value-123").kind(), Settled::Kind::TakenOtherwise);
  EXPECT_EQ(stale_seen, "you asked to rotate it");
  EXPECT_EQ(actions().size(), rows);
  EXPECT_TRUE(db->list_tasks(std::nullopt, false).empty());
}

// A delivery that fails is thrown by deliver(), for its caller to word or
// skip; a replacement card that cannot be filed is not such a failure, and
// comes out only when the card is asked for.
TEST_F(Delivering, ACardThatCannotBeFiledIsNoFailedDelivery) {
  db::SecretMeta& s = keep("FOO_TOKEN", "foo-value-123");
  s.stale = true;
  save(s);
  db->exec(
      "CREATE TEMP TRIGGER no_cards BEFORE INSERT ON tasks BEGIN SELECT RAISE(ABORT, 'no room "
      "for a card'); END");
  // Wrapping the outcome in an optional lets it be assigned inside the no-throw check and still be
  // read after it.
  std::optional<Settled> r;
  ASSERT_NO_THROW(r = deliver(skip_ctx(), proj, "agent", "FOO_TOKEN", "default",
                              Secret("foo-value-123"), std::nullopt, "pairing", budget));
  ASSERT_EQ(r->kind(), Settled::Kind::Replacing);
  EXPECT_THAT(test::error_of([&] { r->card(); }), HasSubstr("no room for a card"));
  // The failure stays with the outcome, for whichever reader asks.
  Settled copy = *r;
  EXPECT_THAT(test::error_of([&] { copy.card(); }), HasSubstr("no room for a card"));

  keep("BAR_TOKEN", "bar-value-123");
  test::write_file(d / "elsewhere", "");
  // A symlinked env file makes the write itself fail. This key is not stale, so the error comes
  // out of deliver() at once, in contrast to the card failure above.
  fs::create_symlink(d / "elsewhere", proj / ".env.local");
  EXPECT_THAT(test::error_of([&] { (void)give(skip_ctx(), "BAR_TOKEN", "bar-value-123"); }),
              HasSubstr("symlink"));
}

}  // namespace
}  // namespace bramblekey::tasks
