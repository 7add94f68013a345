// Rotation and the rejected-key reports.
#include "core/tasks/rotate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/need/request.hpp"
#include "core/stash/stash.hpp"
#include "core/tasks/answer.hpp"
#include "support/cards.hpp"
#include "support/engine.hpp"
#include "support/support.hpp"

namespace bramblekey::tasks {
namespace {

using ::testing::HasSubstr;
using validate::Liveness;

// Other files of this folder name the suite too and share its test program,
// where a suite has one fixture type.
using Answering = AnsweringFixture;

// --- Rotation and reports ---

TEST_F(Answering, RotationMarksOnlyThatIdentity) {
  keep("RESEND_API_KEY", "re_default_value");
  stash->set("RESEND_API_KEY@work", Secret("re_work_value"));
  // keep() has set up the default identity, so the second one is built by hand, as a stash entry
  // under NAME@identity and a matching record.
  db::SecretMeta m;
  m.name = "RESEND_API_KEY";
  m.identity = "work";
  m.created = "2030-01-01T00:00:00Z";
  db->upsert_secret(m);
  db::Task card = rotate(ctx(), proj, "human", "RESEND_API_KEY", "work");
  EXPECT_EQ(card.identity, "work");
  EXPECT_EQ(card.why,
            "Replace RESEND_API_KEY: you asked to rotate it. Paste the new key first, "
            "then revoke the old one in the dashboard.");
  EXPECT_TRUE(db->get_secret("RESEND_API_KEY", "work")->stale);
  EXPECT_FALSE(db->get_secret("RESEND_API_KEY", "default")->stale);
  // A successful check does not lift the stale mark. The old key may well still work after a
  // rotation is asked for, and a late verdict on it must not cancel the request.
  db->set_verified("RESEND_API_KEY", "work");
  EXPECT_TRUE(db->get_secret("RESEND_API_KEY", "work")->stale);
  EXPECT_EQ(error_of([&] { rotate(ctx(), proj, "human", "NOPE", "default"); }),
            "NOPE@default is not in the stash; use `bramblekey need NOPE` to add it");
}

// The person's rotation in one directory and an agent's replacement card in
// another ask for the same new value: whichever of them is answered, the
// other closes, and the agent's next request receives the new value.
TEST_F(Answering, OneNewValueClosesEveryReplacementCardOfTheKey) {
  fs::path api = dir("api"), worker = dir("worker");
  keep("RESEND_API_KEY", "re_old_value");
  Ctx c = ctx();
  need::Budget budget{0};
  for (const fs::path& p : {proj, api, worker}) {
    // With the grant in place, a later need() in one of these directories does not have to ask for
    // approval, so what it returns depends on the state of the key alone.
    db->grant(db->workspace_for(p).id, "RESEND_API_KEY", "default", "key", "pairing");
    ASSERT_EQ(need::deliver(c, p, "agent", "RESEND_API_KEY", "default", Secret("re_old_value"),
                            std::nullopt, "pairing", budget)
                  .kind(),
              Settled::Kind::Injected);
  }
  // The two rounds answer from opposite sides and use different values. The second round therefore
  // cannot pass on what the first one left in the env files.
  for (bool through_rotation : {true, false}) {
    SCOPED_TRACE(through_rotation ? "answered on the rotation" : "answered on the agent's card");
    std::string value = through_rotation ? "re_new_value_one" : "re_new_value_two";
    db::Task rotation = rotate(c, proj, "human", "RESEND_API_KEY", "default");
    // rotate() has just marked the key stale, so the agent's request cannot be served and ends in
    // a replacement card of its own, in another directory than the rotation.
    std::vector<need::Outcome> asked = need::need(c, api, "agent", {"RESEND_API_KEY"}, {}).outcomes;
    ASSERT_EQ(asked[0].status, need::Outcome::Status::Pending);
    db::Task agents = *db->get_task(asked[0].task_id);
    EXPECT_EQ(agents.expects, db::Expects::Replace);
    EXPECT_EQ(agents.project, api.string());

    const db::Task& through = through_rotation ? rotation : agents;
    const db::Task& other = through_rotation ? agents : rotation;
    AnswerResult r = answer_secret_by(c, Channel::Inbox, through, Secret(value), false);
    ASSERT_TRUE(r.rotation);
    // Three directories received the old value, and two entries are expected whichever card is
    // answered.
    EXPECT_EQ(r.rotation->updated.size(), 2u);
    db::Task closed = *db->get_task(other.id);
    EXPECT_EQ(closed.status, db::TaskStatus::Answered);
    // The other card closes as answered, and its note names the task that brought the value, so
    // its reader can follow where the value came from.
    EXPECT_EQ(closed.note, "stored through task " + through.id);
    EXPECT_EQ(db->open_secret_tasks("RESEND_API_KEY", "default").size(), 0u);
    EXPECT_EQ(need::need(c, api, "agent", {"RESEND_API_KEY"}, {}).outcomes[0].status,
              need::Outcome::Status::Injected);
    EXPECT_EQ(env(api), "RESEND_API_KEY=" + value + "\n");
    // No request was made from worker after the answer, so its new value can only have come from
    // the answer itself. The file in api could also have been written by the need() above.
    EXPECT_EQ(env(worker), "RESEND_API_KEY=" + value + "\n");
  }

  // A paste an agent could make through its own card leaves the rotation
  // the person asked for open (here the stash had lost the value).
  keep("TAVILY_API_KEY", "tvly-old-value");
  // The value goes but the record stays. rotate() still accepts the key, so its refusal of an
  // unknown name rests on the record and not on the stash.
  ASSERT_TRUE(stash->remove("TAVILY_API_KEY@default"));
  db::Task rotation = rotate(c, proj, "human", "TAVILY_API_KEY", "default");
  db::Task plain = secret_card("TAVILY_API_KEY", dir("p2"));
  // This differs from the rounds above in two ways: the answer comes through the card's link and
  // not the inbox, and the card is an ordinary one, not a replacement. The value is stored all the
  // same, but the rotation stays pending.
  EXPECT_EQ(answer_secret_by(c, Channel::CardLink, plain, Secret("tvly-agent-value"), false).kind,
            AnswerResult::Kind::Stored);
  EXPECT_EQ(db->get_task(rotation.id)->status, db::TaskStatus::Pending);
}

// The results read as 2 when the key was marked stale, 1 when the provider found it live, and 0
// when the report changed nothing. A report counts only from a project the key was delivered to,
// hence the 0 from elsewhere.
TEST_F(Answering, ReportsAreBelievedAsFarAsTheProviderConfirms) {
  Ctx c = ctx();
  need::Budget budget{0};
  for (const char* name : {"TAVILY_API_KEY", "RESEND_API_KEY"}) {
    keep(name, "a-delivered-value");
    ASSERT_EQ(need::deliver(c, proj, "agent", name, "default", Secret("a-delivered-value"),
                            std::nullopt, "pairing", budget)
                  .kind(),
              Settled::Kind::Injected);
  }
  fs::path elsewhere = dir("elsewhere");
  EXPECT_EQ(report_bad(c, elsewhere, "agent", "RESEND_API_KEY", "default", 401), 0);

  // No check for this provider: the report alone marks the key, once.
  EXPECT_EQ(report_bad(c, proj, "agent", "TAVILY_API_KEY", "default", std::nullopt), 2);
  db::SecretMeta t = *db->get_secret("TAVILY_API_KEY", "default");
  EXPECT_THAT(*t.stale_reason, HasSubstr("reported rejected (HTTP ?) on "));
  EXPECT_THAT(*t.stale_reason, HasSubstr("by agent in ~/proj — unverified (no liveness check"));
  db->set_verified("TAVILY_API_KEY", "default");
  EXPECT_EQ(report_bad(c, proj, "agent", "TAVILY_API_KEY", "default", 401), 0);

  verdict = Liveness::unknown("HTTP 429");
  EXPECT_EQ(report_bad(c, proj, "agent", "RESEND_API_KEY", "default", 401), 0);
  // The row keeps the 401 the agent reported, not the 429 the provider answered with.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='report.unverified' AND "
                  "detail='HTTP 401'"),
            1);
  EXPECT_EQ(report_bad(c, proj, "agent", "RESEND_API_KEY", "default", 401), 0);  // once per window
  // One probe covers everything so far: the report from elsewhere, the two on the key without a
  // check and the repeated one did not reach the provider.
  EXPECT_EQ(probes, 1);

  // A store after the report opens the window again.
  bramblekey::testing::set_clock(
      [] { return std::chrono::system_clock::now() + std::chrono::seconds(5); });
  keep("RESEND_API_KEY", "a-delivered-value");
  db::SecretMeta fresh = *db->get_secret("RESEND_API_KEY", "default");
  fresh.created = now();
  db->upsert_secret(fresh);
  verdict = Liveness::live();
  EXPECT_EQ(report_bad(c, proj, "agent", "RESEND_API_KEY", "default", 401), 1);
  EXPECT_TRUE(db->get_secret("RESEND_API_KEY", "default")->last_verified.has_value());
  // The live answer used up the window as well, so the clock and the creation time move once more
  // before the rejection is tried.
  bramblekey::testing::set_clock(
      [] { return std::chrono::system_clock::now() + std::chrono::seconds(10); });
  fresh.created = now();
  db->upsert_secret(fresh);
  verdict = Liveness::rejected(401);
  EXPECT_EQ(report_bad(c, proj, "agent", "RESEND_API_KEY", "default", 401), 2);
  EXPECT_THAT(*db->get_secret("RESEND_API_KEY", "default")->stale_reason,
              HasSubstr("rejected by Resend (HTTP 401) on "));
  // The clock is shared by the whole test program, so a shifted one would leak into later tests.
  bramblekey::testing::reset_clock();
}

// A generated value has no provider that could reject it, and replacing it might break whatever
// was made with it. The report is dropped without even an audit row.
TEST_F(Answering, AReportNeverRetiresAGeneratedValue) {
  std::vector<need::Outcome> out =
      need::need(ctx(), proj, "agent", {"ENCRYPTION_KEY"}, {}).outcomes;
  // The identity is taken from the outcome because need() chose it when it generated the value.
  std::string id = out.at(0).identity;
  EXPECT_EQ(report_bad(ctx(), proj, "agent", "ENCRYPTION_KEY", id, 401), 0);
  EXPECT_FALSE(db->get_secret("ENCRYPTION_KEY", id)->stale);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action LIKE 'report%'"), 0);
}
}  // namespace
}  // namespace bramblekey::tasks
