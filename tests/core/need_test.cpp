// Delivery of stored keys (the at-use provider check, its lease, budget and
// back-offs, a value replaced while it is checked), the request outcomes'
// JSON form, and waiting for the person's answers.
#include "core/need.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/stash.hpp"
#include "support/engine.hpp"
#include "support/support.hpp"

namespace bramblekey::need {
namespace {

using test::error_of;

using namespace std::chrono_literals;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using validate::Liveness;

// The "now" of these tests. SetUp pins the clock to it, so leases, check times and reasons can be
// compared as exact strings.
constexpr const char* kT = "2030-03-04T05:06:07Z";

// A probe that records how it was called and answers what the test says.
struct FakeProvider {
  int calls = 0;
  // The time limit of the last probe. It keeps its old value when no probe runs, so only a raised
  // call count shows that it is current.
  std::chrono::milliseconds timeout{};
  std::optional<Liveness> verdict;
  // Runs in the middle of a probe, after the call is recorded and before the verdict is read.
  // Tests use it to change the stash or the index while a check is under way, or to make the check
  // slow.
  std::function<void()> during;

  // The returned probe holds a pointer to this object and reads its fields at call time. A verdict
  // set after the context was built therefore still counts, and the provider must outlive each
  // context made from it.
  tasks::Probe probe() {
    return tasks::Probe::Custom{[this](const registry::Check&, const Secret&,
                                       std::chrono::milliseconds t) -> std::optional<Liveness> {
      ++calls;
      timeout = t;
      if (during) during();
      return verdict;
    }};
  }
};

// A private home (index, plaintext stash, env-file locks) inside a user home
// that also holds the project, so the project shows as "~/proj".
class Delivering : public test::EngineTest {
 protected:
  FakeProvider provider;
  // Probe time already spent. give() passes it on by reference, so it adds up over the calls of a
  // test unless the test sets it back.
  Budget budget{0};

  void SetUp() override {
    EngineTest::SetUp();
    at(kT);
  }

  tasks::Ctx ctx() { return {provider.probe(), cfg, *db, *stash}; }
  tasks::Ctx skip_ctx() { return {tasks::Probe::Skip{}, cfg, *db, *stash}; }

  // Shifts the pinned time by a number of seconds, which may be negative: plus(600) is
  // 2030-03-04T05:16:07Z.
  static std::string plus(Seconds delta) { return format_time(*parse_time(kT) + delta); }

  // A stored key: its value in the stash and a fresh record in the index.
  db::SecretMeta& keep(std::string_view name, std::string_view value,
                       std::string_view identity = "default") {
    // Returns a reference to the one member record, so a second call overwrites what an earlier
    // reference points at. The record is built afresh and saved over any old one, which clears the
    // stale mark, the last check and the lease that a previous case left behind. Callers change
    // fields through the reference and must call save() for the index to see them.
    stash->set(stash::stash_key(name, identity), Secret(value));
    rec = db::SecretMeta{};
    rec.name = std::string(name);
    rec.identity = std::string(identity);
    rec.created = "2030-01-01T00:00:00Z";
    db->upsert_secret(rec);
    return rec;
  }
  void save(const db::SecretMeta& s) { db->upsert_secret(s); }
  // Reads the index again, unlike rec, which still holds what the test last put there. The record
  // must exist, since the result is dereferenced unchecked.
  db::SecretMeta record(std::string_view name, std::string_view identity = "default") {
    return *db->get_secret(name, identity);
  }

  // The value is handed over separately from the stash, as a caller that read it earlier would do.
  // A test can so make the two differ and see which one is delivered.
  Delivery give(const tasks::Ctx& c, std::string_view name, std::string_view value,
                std::string_view grant = "pairing", db::OptText detail = std::nullopt) {
    return deliver(c, proj, "agent", name, "default", Secret(value), detail, grant, budget);
  }
  using EngineTest::env;
  std::string env() { return env(proj); }

  db::SecretMeta rec;
};

// --- Outcomes ---

TEST(OutcomeJson, KeysComeOutSorted) {
  // The strings are compared whole, so key order and the exact set of keys both count. A pending
  // outcome without a link still has "url":null, while denied and expired ones carry no identity
  // at all.
  EXPECT_EQ(Outcome::injected("A", "default", "/p/.env.local", false, true).serialize().dump(),
            R"({"generated":false,"identity":"default","name":"A","status":"injected",)"
            R"("unverified":true,"written_to":"/p/.env.local"})");
  EXPECT_EQ(Outcome::pending("A", "work", "a_00000f", "T", std::nullopt).serialize().dump(),
            R"({"identity":"work","name":"A","status":"pending","task_id":"a_00000f",)"
            R"("title":"T","url":null})");
  EXPECT_EQ(Outcome::pending("A", "default", "t_000001", "T", "https://x.test").serialize().dump(),
            R"({"identity":"default","name":"A","status":"pending","task_id":"t_000001",)"
            R"("title":"T","url":"https://x.test"})");
  EXPECT_EQ(Outcome::denied("A", "t_000002").serialize().dump(),
            R"({"name":"A","status":"denied","task_id":"t_000002"})");
  EXPECT_EQ(Outcome::expired("A", "t_000003").serialize().dump(),
            R"({"name":"A","status":"expired","task_id":"t_000003"})");
}

// --- Delivery ---

TEST_F(Delivering, AStaleKeyIsNeverDelivered) {
  // A stale mark wins over everything else: it holds even where probing is skipped, and with a
  // working probe the provider isn't asked. Without a stored reason a general one is given.
  // Neither call may touch the env file or add an audit row.
  db::SecretMeta& s = keep("OPENAI_API_KEY", "sk-old-value-1");
  s.stale = true;
  save(s);
  Delivery r = give(skip_ctx(), "OPENAI_API_KEY", "sk-old-value-1");
  EXPECT_EQ(r.kind, Delivery::Kind::Stale);
  EXPECT_EQ(r.reason, "the stored key was marked stale");

  s.stale_reason = "you asked to rotate it";
  save(s);
  EXPECT_EQ(give(ctx(), "OPENAI_API_KEY", "sk-old-value-1").reason, "you asked to rotate it");
  EXPECT_EQ(provider.calls, 0);
  EXPECT_EQ(env(), "(none)");
  EXPECT_TRUE(actions().empty());
}

// Each case removes one condition for a check: a probe that may run, an interval that isn't
// "never", a registry entry checked at use, an index record, and a record with checks left on.
// With no check due, the value isn't flagged as unverified, although nobody asked the provider.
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
    // Starts each case without a record. Otherwise the "no record" case would find the
    // OPENAI_API_KEY record of an earlier one.
    db->exec("DELETE FROM secrets");
    if (c.with_record) {
      db::SecretMeta& s = keep(c.name, "value-123456");
      s.verify_off = c.verify_off;
      save(s);
    }
    cfg.verify_every = c.every;
    Delivery r = give(c.skip ? skip_ctx() : ctx(), c.name, "value-123456", "paste", "after-answer");
    ASSERT_EQ(r.kind, Delivery::Kind::Written) << c.what;
    EXPECT_EQ(r.path, proj / ".env.local") << c.what;
    EXPECT_FALSE(r.unverified) << c.what;
    EXPECT_EQ(provider.calls, 0) << c.what;
    // A substring match, because the project's env file is kept between cases and gathers the
    // lines of other names.
    EXPECT_THAT(env(), HasSubstr(std::string(c.name) + "=value-123456\n")) << c.what;
    // Audit rows come newest first, so index 0 is the row of the delivery just made.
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

// The interval is open at its far end: with 24h, a check made 23 hours 59 minutes ago still
// counts, one made exactly 24 hours ago doesn't. A time in the future or one that can't be parsed
// counts as no check, so a wrong clock or a damaged record leads to a probe instead of putting it
// off.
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
    // The fresh record also drops the lease taken by the previous case, which would otherwise keep
    // this one from probing.
    db::SecretMeta& s = keep("OPENAI_API_KEY", "sk-value-123");
    s.last_verified = c.last_verified;
    save(s);
    Delivery r = give(ctx(), "OPENAI_API_KEY", "sk-value-123");
    EXPECT_EQ(provider.calls, c.probed ? 1 : 0) << c.last_verified.value_or("(none)");
    EXPECT_EQ(r.kind, Delivery::Kind::Written);
    // No verdict from the probe: written as verified as a fresh key.
    EXPECT_FALSE(r.unverified);
  }
  // "always" is never fresh.
  cfg.verify_every = config::VerifyEvery::always();
  provider.calls = 0;
  db::SecretMeta& s = keep("OPENAI_API_KEY", "sk-value-123");
  // Checked this very second, the most recent a check can be, and still probed.
  s.last_verified = kT;
  save(s);
  give(ctx(), "OPENAI_API_KEY", "sk-value-123");
  EXPECT_EQ(provider.calls, 1);
}

// A probe may take 4 seconds at most and a request 6 in total, so its limit is the smaller of 4
// seconds and what is left. With 2.5 s used, 3.5 s remain and become the limit; with 5.999 s used,
// 1 ms does.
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
    give(ctx(), "OPENAI_API_KEY", "sk-value-123");
    EXPECT_EQ(provider.timeout, c.timeout);
    // The probe's own time is added.
    EXPECT_GT(budget, c.used);
  }

  // Spent: no probe, no lease, written unverified.
  provider.calls = 0;
  keep("OPENAI_API_KEY", "sk-value-123");
  budget = 6s;
  Delivery r = give(ctx(), "OPENAI_API_KEY", "sk-value-123");
  EXPECT_EQ(provider.calls, 0);
  EXPECT_TRUE(r.unverified);
  EXPECT_EQ(record("OPENAI_API_KEY").next_probe, std::nullopt);
  // Nothing ran, so nothing is added, and the budget stays exactly at its limit.
  EXPECT_EQ(budget, 6s);

  // A slow provider uses up the budget for the keys after it.
  budget = 0s;
  // The budget counts time that really passes, even though the test's clock stands still.
  provider.during = [] { std::this_thread::sleep_for(30ms); };
  keep("OPENAI_API_KEY", "sk-value-123");
  give(ctx(), "OPENAI_API_KEY", "sk-value-123");
  EXPECT_GE(budget, 30ms);
}

// A live key or an HTTP 403 waits at least 60 seconds. After a 403 a longer interval wins: 86400
// gives a day, while 30 is raised to 60. HTTP 429 waits an hour. Other failures keep the 600
// seconds of the lease taken before the probe. "HTTP 4290" is there to show that the status is
// matched whole, not by its first digits.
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
    Delivery r = give(ctx(), "OPENAI_API_KEY", "sk-value-123");
    std::string what = c.verdict.reason.empty() ? "live" : c.verdict.reason;
    ASSERT_EQ(r.kind, Delivery::Kind::Written) << what;
    EXPECT_EQ(r.unverified, c.unverified) << what;
    db::SecretMeta got = record("OPENAI_API_KEY");
    EXPECT_EQ(got.next_probe, plus(c.next)) << what;
    // Only a live verdict counts as a check. An unknown one leaves the field empty, so the key
    // stays due once the back-off has passed.
    EXPECT_EQ(got.last_verified, c.verified ? std::optional<std::string>(kT) : std::nullopt)
        << what;
    EXPECT_FALSE(got.stale);
  }
}

TEST_F(Delivering, ARejectedKeyIsMarkedStaleAndNotWritten) {
  keep("OPENAI_API_KEY", "sk-value-123");
  provider.verdict = Liveness::rejected(401);
  // Called directly, not through give(), because the agent's name has to appear in the stale
  // reason and in the audit row.
  Delivery r = deliver(ctx(), proj, "claude-code", "OPENAI_API_KEY", "default",
                       Secret("sk-value-123"), std::nullopt, "pairing", budget);
  ASSERT_EQ(r.kind, Delivery::Kind::Stale);
  std::string reason =
      fmt::format("rejected by OpenAI (HTTP 401) on {}, found at use by claude-code in ~/proj", kT);
  EXPECT_EQ(r.reason, reason);
  db::SecretMeta got = record("OPENAI_API_KEY");
  EXPECT_TRUE(got.stale);
  EXPECT_EQ(got.stale_reason, reason);
  EXPECT_EQ(got.stale_source, "probe");
  EXPECT_EQ(got.next_probe, plus(600));  // the lease stays
  // The rejection is found before anything is written, so there is no env file and the audit has a
  // probe.rejected row but no inject row.
  EXPECT_EQ(env(), "(none)");
  ASSERT_THAT(actions(), ElementsAre("probe.rejected"));
  db::AuditRow row = db->recent_audit(1)[0];
  EXPECT_EQ(row.detail, "HTTP 401");
  EXPECT_EQ(row.agent, "claude-code");
  EXPECT_EQ(row.name, "OPENAI_API_KEY");
}

TEST_F(Delivering, AnotherProcesssLeaseMeansNoProbe) {
  db::SecretMeta& s = keep("OPENAI_API_KEY", "sk-value-123");
  // A next_probe still ahead of now means that someone else is checking or has just checked. The
  // verdict below is a rejection, so a probe made by mistake would show up as Stale.
  s.next_probe = plus(100);
  save(s);
  provider.verdict = Liveness::rejected(401);
  Delivery r = give(ctx(), "OPENAI_API_KEY", "sk-value-123");
  EXPECT_EQ(provider.calls, 0);
  EXPECT_EQ(r.kind, Delivery::Kind::Written);
  EXPECT_TRUE(r.unverified);
  // A lease that has run out is taken again.
  s.next_probe = kT;
  save(s);
  EXPECT_EQ(give(ctx(), "OPENAI_API_KEY", "sk-value-123").kind, Delivery::Kind::Stale);
  EXPECT_EQ(provider.calls, 1);
}

TEST_F(Delivering, AValueReplacedDuringTheProbeIsDeliveredUnverified) {
  std::string key = stash::stash_key("OPENAI_API_KEY", "default");
  // Stands in for another process storing a new value during the check. The hook stays set for the
  // following blocks until they replace it, which is why each of them calls keep() to put the old
  // value back first.
  provider.during = [&] { stash->set(key, Secret("sk-new-value-9")); };

  // Both verdicts must end alike. A live one must not vouch for a value that was never checked,
  // and a rejection must not mark the new value stale.
  for (Liveness verdict : {Liveness::live(), Liveness::rejected(401)}) {
    keep("OPENAI_API_KEY", "sk-old-value-1");
    provider.verdict = verdict;
    Delivery r = give(ctx(), "OPENAI_API_KEY", "sk-old-value-1");
    ASSERT_EQ(r.kind, Delivery::Kind::Written);
    EXPECT_TRUE(r.unverified);
    EXPECT_EQ(env(), "OPENAI_API_KEY=sk-new-value-9\n");
    // The verdict was about the old value: neither recorded nor held against
    // the new one.
    db::SecretMeta got = record("OPENAI_API_KEY");
    EXPECT_FALSE(got.stale);
    EXPECT_EQ(got.last_verified, std::nullopt);
    // The lease was taken for the key, not for the value, so it stays at ten minutes although the
    // verdict is dropped.
    EXPECT_EQ(got.next_probe, plus(600));
  }

  // The env file's holding the old value was the only grant: ask instead.
  fs::remove(proj / ".env.local");
  keep("OPENAI_API_KEY", "sk-old-value-1");
  // Counted beforehand, since the loop above has already left audit rows. Asking for approval must
  // add none.
  size_t rows = actions().size();
  EXPECT_EQ(give(ctx(), "OPENAI_API_KEY", "sk-old-value-1", "on_disk").kind,
            Delivery::Kind::NeedsApproval);
  EXPECT_EQ(env(), "(none)");
  EXPECT_EQ(actions().size(), rows);

  // Marked stale meanwhile (rotated in another process): stale.
  keep("OPENAI_API_KEY", "sk-old-value-1");
  provider.during = [&] {
    stash->set(key, Secret("sk-new-value-9"));
    // The mark is set after the probe has begun, so it is only found if the record is read again
    // afterwards. The reason returned is this one, not the HTTP 401 that the provider still
    // answers from the loop above.
    db->mark_stale("OPENAI_API_KEY", "default", true, "you asked to rotate it", "rotate");
  };
  Delivery r = give(ctx(), "OPENAI_API_KEY", "sk-old-value-1");
  EXPECT_EQ(r.kind, Delivery::Kind::Stale);
  EXPECT_EQ(r.reason, "you asked to rotate it");

  // Removed meanwhile: the value in hand goes out, unverified.
  keep("OPENAI_API_KEY", "sk-old-value-1");
  provider.verdict = Liveness::live();
  provider.during = [&] { stash->remove(key); };
  r = give(ctx(), "OPENAI_API_KEY", "sk-old-value-1");
  EXPECT_EQ(r.kind, Delivery::Kind::Written);
  EXPECT_TRUE(r.unverified);
  // The env file was removed further up and nothing has been written since, so this single line
  // comes from the delivery just made.
  EXPECT_EQ(env(), "OPENAI_API_KEY=sk-old-value-1\n");
  EXPECT_EQ(record("OPENAI_API_KEY").last_verified, std::nullopt);
}

TEST_F(Delivering, TwoProcessesDeliveringOneKeyProbeItOnce) {
  keep("OPENAI_API_KEY", "sk-value-123");
  // The fixture's connection is closed for the length of the race and opened again for the final
  // checks. Each racer uses its own index and stash objects, so the two share only the files on
  // disk, as separate processes do.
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
    Delivery r = deliver(c, proj, "agent", "OPENAI_API_KEY", "default", Secret("sk-value-123"),
                         std::nullopt, "pairing", b);
    if (r.kind != Delivery::Kind::Written) return 3;
    // The tens digit tells whether this racer probed, the last digit whether its delivery was
    // unverified; 3 means that nothing was written.
    return (probed ? 10 : 20) + (r.unverified ? 1 : 0);
  });
  std::sort(statuses.begin(), statuses.end());
  // One racer probes and gets no clear answer (11), the other finds the key leased and goes ahead
  // without asking (21). The order of arrival doesn't matter: after a failed check the lease
  // remains, so a racer that comes late is held off too.
  EXPECT_THAT(statuses, ElementsAre(11, 21));
  db.emplace(db::Db::open(db_file));
  EXPECT_EQ(env(), "OPENAI_API_KEY=sk-value-123\n");
  std::vector<std::string> rows = actions();
  // Both deliveries are recorded, although they leave just one line in the env file.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "inject"), 2);
}

// --- Waiting ---

class Waiting : public Delivering {
 protected:
  // A pending outcome for a card filed now by "card-agent".
  Outcome ask_secret(std::string_view name, std::string_view identity = "default") {
    db::Task t = tasks::create_secret_task_kind(cfg, *db, proj, "card-agent", name, identity, {},
                                                db::Expects::Secret);
    return Outcome::pending(std::string(name), std::string(identity), t.id, t.title, t.url);
  }
  Outcome ask_approval(std::string_view name, tasks::ApprovalGroup group,
                       std::vector<std::string> keys = {}) {
    // Keys are written as name@identity. By default the card lists the key being asked for; a test
    // passes its own list to make the card and the outcome disagree.
    if (keys.empty()) keys = {std::string(name) + "@default"};
    tasks::Ctx c = skip_ctx();
    db::Task t = tasks::create_approval_task(c, proj, "card-agent", keys, group);
    return Outcome::pending(std::string(name), "default", t.id, t.title, std::nullopt);
  }
  // Only closes the card. It neither stores a value nor records a grant, so a test that needs
  // either must call keep() or grant() itself. A failed assertion here leaves this helper, not the
  // calling test.
  void answer(const Outcome& o, db::TaskStatus status = db::TaskStatus::Answered) {
    ASSERT_TRUE(db->close_task_if_open(o.task_id, status, std::nullopt));
  }
  void grant(std::string_view name) {
    db::Workspace ws = db->workspace_for(proj);
    db->grant(ws.id, name, "default", "key", "pairing");
  }
  // Long enough that a wait which failed to end would run into the test's
  // own time limit.
  static constexpr std::chrono::milliseconds kLong = std::chrono::hours(1);
};

// The first outcome names a card that isn't in the index: it stays pending as it was but doesn't
// hold up the wait. Injected outcomes are passed over, and denied or expired cards settle theirs.
// With a limit of an hour, the test only finishes soon if none of these is waited for.
TEST_F(Waiting, EndsAtOnceWhenNothingIsLeftToWaitFor) {
  std::vector<Outcome> none;
  wait(ctx(), proj, none, kLong);

  Outcome gone =
      Outcome::pending("FOO_TOKEN", "default", "t_0a0a0a", "Provide FOO_TOKEN", std::nullopt);
  Outcome injected = Outcome::injected("BAR_TOKEN", "default", "/x", false, false);
  Outcome denied = ask_secret("DENIED_TOKEN");
  Outcome expired = ask_secret("EXPIRED_TOKEN");
  answer(denied, db::TaskStatus::Denied);
  answer(expired, db::TaskStatus::Expired);
  std::vector<Outcome> outcomes = {gone, injected, denied, expired};
  wait(ctx(), proj, outcomes, kLong);
  EXPECT_EQ(outcomes[0], gone);
  EXPECT_EQ(outcomes[1], injected);
  EXPECT_EQ(outcomes[2], Outcome::denied("DENIED_TOKEN", denied.task_id));
  EXPECT_EQ(outcomes[3], Outcome::expired("EXPIRED_TOKEN", expired.task_id));
}

// With no time to wait, cards already answered are still acted on, and an open card leaves its
// outcome unchanged. Other tests here use the same zero limit to get a single pass.
TEST_F(Waiting, AZeroTimeoutReadsTheCardsOnce) {
  Outcome open = ask_secret("FOO_TOKEN");
  Outcome done = ask_secret("BAR_TOKEN");
  keep("BAR_TOKEN", "bar-value-123");
  answer(done);
  std::vector<Outcome> outcomes = {open, done};
  wait(ctx(), proj, outcomes, 0ms);
  EXPECT_EQ(outcomes[0], open);
  EXPECT_EQ(outcomes[1].status, Outcome::Status::Injected);
}

TEST_F(Waiting, AnAnsweredSecretCardDeliversTheValue) {
  // An identity other than the default shows that the value is looked up under the card's own
  // identity. The env file still gets the plain name, without it.
  Outcome o = ask_secret("FOO_TOKEN", "work");
  keep("FOO_TOKEN", "foo-value-123", "work");
  answer(o);
  std::vector<Outcome> outcomes = {o};
  wait(ctx(), proj, outcomes, kLong);
  EXPECT_EQ(outcomes[0],
            Outcome::injected("FOO_TOKEN", "work", (proj / ".env.local").string(), false, false));
  EXPECT_EQ(env(), "FOO_TOKEN=foo-value-123\n");
  db::AuditRow row = db->recent_audit(1)[0];
  EXPECT_EQ(row.action, "inject");
  EXPECT_EQ(row.agent, "card-agent");
  EXPECT_EQ(row.detail, "after-answer");
  EXPECT_EQ(row.grant_source, "paste");
}

// For a secret card the value has to be stored before the card is answered. An answer without one
// can't be cured by waiting, so the wait fails at once, even with an hour left.
TEST_F(Waiting, AnAnsweredSecretCardWithoutAStoredValueIsAnError) {
  Outcome o = ask_secret("FOO_TOKEN");
  answer(o);
  std::vector<Outcome> outcomes = {o};
  EXPECT_EQ(
      error_of([&] { wait(ctx(), proj, outcomes, kLong); }),
      fmt::format("task {} is answered but FOO_TOKEN@default is not in the stash", o.task_id));
}

TEST_F(Waiting, AnApprovalDeliversOnlyWhereItCoversTheKey) {
  for (const char* name : {"ONCE_TOKEN", "PAIR_TOKEN", "SENS_TOKEN", "OTHER_ONCE", "GRANTED"})
    keep(name, "value-123456");
  grant("GRANTED");

  std::vector<Outcome> outcomes;
  // Answers the card and queues its outcome. The returned copy keeps the old card's id and title,
  // to be compared after wait() has rewritten the queued one in place.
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
  // A sensitive card like the one before it, but this key has a grant for the project. That grant,
  // not the answered card alone, is what lets the value out.
  Outcome granted = asked(ask_approval("GRANTED", tasks::ApprovalGroup::Sensitive));
  wait(ctx(), proj, outcomes, 0ms);

  std::string env_file = (proj / ".env.local").string();
  EXPECT_EQ(outcomes[0], Outcome::injected("ONCE_TOKEN", "default", env_file, false, false));
  EXPECT_EQ(outcomes[4], Outcome::injected("GRANTED", "default", env_file, false, false));
  EXPECT_EQ(env(), "ONCE_TOKEN=value-123456\nGRANTED=value-123456\n");

  // Not covered: a new card of the answered card's kind, and the wait goes on.
  struct Want {
    const Outcome& before;
    // Refers to an element of the outcomes vector, which must not grow while these entries are in
    // use.
    const Outcome& after;
    db::Expects expects;
  } wants[] = {{pair, outcomes[1], db::Expects::Pairing},
               {sens, outcomes[2], db::Expects::Sensitive},
               {other, outcomes[3], db::Expects::Pairing}};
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
  for (const db::AuditRow& r : db->recent_audit(100))
    if (r.action == "inject") labels.insert(labels.begin(), *r.grant_source);
  EXPECT_THAT(labels, ElementsAre("once", "sensitive"));
}

TEST_F(Waiting, APairingAnswerForARecreatedDirectoryAsksAgain) {
  keep("PAIR_TOKEN", "value-123456");
  grant("PAIR_TOKEN");
  Outcome pair = ask_approval("PAIR_TOKEN", tasks::ApprovalGroup::Pairing);
  answer(pair);
  // The new directory is made while the old one still exists, so the two can't share an inode
  // number. After the rename the path is the same but the directory is another, and the grant
  // given before no longer applies.
  fs::create_directory(d / "proj.new");
  fs::remove_all(proj);
  fs::rename(d / "proj.new", proj);
  std::vector<Outcome> outcomes = {pair};
  wait(ctx(), proj, outcomes, 0ms);
  ASSERT_EQ(outcomes[0].status, Outcome::Status::Pending);
  EXPECT_NE(outcomes[0].task_id, pair.task_id);
  EXPECT_EQ(env(), "(none)");
}

// A card's answer doesn't spare the value its check at use. The rejected key isn't written; its
// outcome turns to a new card that asks for a replacement, carries the rejection in its text and
// keeps the first card's agent.
TEST_F(Waiting, AKeyRejectedAtDeliveryGetsAReplacementCard) {
  Outcome o = ask_secret("OPENAI_API_KEY");
  keep("OPENAI_API_KEY", "sk-value-123");
  answer(o);
  provider.verdict = Liveness::rejected(401);
  cfg.verify_every = config::VerifyEvery::always();
  std::vector<Outcome> outcomes = {o};
  wait(ctx(), proj, outcomes, 0ms);
  ASSERT_EQ(outcomes[0].status, Outcome::Status::Pending);
  db::Task card = *db->get_task(outcomes[0].task_id);
  EXPECT_NE(card.id, o.task_id);
  EXPECT_EQ(card.expects, db::Expects::Replace);
  EXPECT_EQ(card.agent, "card-agent");
  EXPECT_EQ(card.why,
            fmt::format("Replace OPENAI_API_KEY: rejected by OpenAI (HTTP 401) on {}, found at "
                        "use by card-agent in ~/proj. The new value is written to {}.",
                        kT, (proj / ".env.local").string()));
  EXPECT_EQ(outcomes[0].url, card.url);
  EXPECT_EQ(outcomes[0].title, "OpenAI API key (OPENAI_API_KEY)");
  EXPECT_EQ(env(), "(none)");
}

TEST_F(Waiting, AFailedDeliveryNamesTheKeyAndTheFile) {
  Outcome o = ask_secret("FOO_TOKEN");
  keep("FOO_TOKEN", "foo-value-123");
  answer(o);
  test::write_file(d / "elsewhere", "");
  // An env file that is a symlink is refused. By then the person has answered and the value is
  // stored, so the error has to say that the key itself isn't lost and which file was the trouble.
  fs::create_symlink(d / "elsewhere", proj / ".env.local");
  std::vector<Outcome> outcomes = {o};
  std::string err = error_of([&] { wait(ctx(), proj, outcomes, kLong); });
  EXPECT_THAT(err, ::testing::StartsWith(
                       fmt::format("FOO_TOKEN is stored but could not be delivered to {}: ",
                                   (proj / ".env.local").string())));
  EXPECT_THAT(err, HasSubstr("symlink"));
}

TEST_F(Waiting, AOneTimeApprovalWaitsForTheKeyItsAnswerGenerates) {
  std::string key = "SESSION_SECRET@proj-abc123";
  Outcome o = ask_approval("SESSION_SECRET", tasks::ApprovalGroup::Once, {key});
  // ask_approval() fills in "default", so the identity is set by hand to match the key on the
  // card.
  o.identity = "proj-abc123";
  answer(o);
  std::vector<Outcome> outcomes = {o};
  wait(ctx(), proj, outcomes, 0ms);
  // Unlike an answered secret card, a covered one-time approval without a stored value is no
  // error. The outcome stays pending on the same card, and no new card is filed.
  EXPECT_EQ(outcomes[0], o);

  // The answering process stores the generated value a moment later.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child writes through its own stash object and leaves with _exit, so it runs neither the
  // rest of the test nor the fixture's teardown, which belong to the parent.
  if (pid == 0) {
    std::this_thread::sleep_for(700ms);
    stash::FileStash(d / "bk" / "insecure-stash.json").set(key, Secret("generated-value-1"));
    ::_exit(0);
  }
  // The card was answered long before, so only the value's arrival in the stash can end this wait.
  wait(ctx(), proj, outcomes, kLong);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_EQ(outcomes[0], Outcome::injected("SESSION_SECRET", "proj-abc123",
                                           (proj / ".env.local").string(), false, false));
  EXPECT_EQ(env(), "SESSION_SECRET=generated-value-1\n");
}

}  // namespace
}  // namespace bramblekey::need
