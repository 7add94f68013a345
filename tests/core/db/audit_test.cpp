// The audit log: appending, listing, and the look-ups whose "since" bounds
// differ (strictly after for some, at or after for others).
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/clock.hpp"
#include "core/db/db.hpp"
#include "support/support.hpp"

namespace bramblekey::db {
namespace {

// The bound the look-ups are asked about. Rows are stamped in whole seconds, so kBefore is the
// closest time that is still outside it.
constexpr const char* kSince = "2025-01-01T12:00:00Z";
constexpr const char* kBefore = "2025-01-01T11:59:59Z";

// Gives a test its own empty log and a clock it can set for one row at a time.
class Audit : public ::testing::Test {
 protected:
  // The replaced clock belongs to the whole process, so it must not leak into the next test.
  void TearDown() override { test::reset_clock(); }
  void at(std::string_view t) { test::clock_at(t); }
  // Appends a row for key K@default at time `ts`.
  void row(const char* ts, std::string_view action, OptText project = "/p",
           OptText detail = std::nullopt, OptText name = "K", OptText identity = "default") {
    // audit() takes no time, so the stamp of a row is set by moving the clock first.
    at(ts);
    db.audit(project, "agent", action, name, identity, detail);
  }

  // Comes before the index that is kept in it, so the index is closed first at the end.
  test::TempDir dir;
  Db db = Db::open(dir / "bramblekey.db");
};

// The three rows carry the same second, so their times cannot order them; only the order of
// appending can.
TEST_F(Audit, RowsAreListedNewestFirstByAppendOrder) {
  at(kSince);
  db.audit("/p", "agent", "store", "K", "default", std::nullopt);
  db.audit_grant("/p", "agent", "inject", "K", "default", "after-answer", "paste");
  db.audit(std::nullopt, std::nullopt, "export", std::nullopt, std::nullopt, "1 entries to b");
  // A limit of 0 means no rows, not no limit.
  EXPECT_TRUE(db.recent_audit(0).empty());
  auto rows = db.recent_audit(100);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].action, "export");
  EXPECT_EQ(rows[0].project, std::nullopt);
  EXPECT_EQ(rows[0].detail, "1 entries to b");
  EXPECT_EQ(rows[1].action, "inject");
  EXPECT_EQ(rows[1].grant_source, "paste");
  EXPECT_EQ(rows[1].detail, "after-answer");
  EXPECT_EQ(rows[2].action, "store");
  EXPECT_EQ(rows[2].grant_source, std::nullopt);
  EXPECT_EQ(rows[2].ts, kSince);
  EXPECT_EQ(rows[2].agent, "agent");
  EXPECT_EQ(db.recent_audit(2).size(), 2u);
  // More than a signed 64-bit integer can hold, and still a valid way to ask for everything.
  EXPECT_EQ(db.recent_audit(UINT64_MAX).size(), 3u);
}

TEST_F(Audit, DeliveredMeansInjectedOrStored) {
  row(kSince, "store");
  row(kSince, "inject", "/q");
  // A refusal is about the key but hands nothing over, so /r does not count as delivered.
  row(kSince, "deny", "/r");
  EXPECT_TRUE(db.has_delivered("/p", "K", "default"));
  EXPECT_TRUE(db.has_delivered("/q", "K", "default"));
  EXPECT_FALSE(db.has_delivered("/r", "K", "default"));
  EXPECT_FALSE(db.has_delivered("/p", "K", "work"));
  auto projects = db.delivered_projects("K", "default");
  // Sorted here because the test does not rely on the order of the projects.
  std::sort(projects.begin(), projects.end());
  EXPECT_EQ(projects, (std::vector<std::string>{"/p", "/q"}));
}

TEST_F(Audit, DeliveredNamesAreStrictlyAfterSince) {
  // Exactly at the bound and therefore left out, unlike in the report and miss look-ups further
  // down.
  row(kSince, "inject", "/p", std::nullopt, "AT_SINCE");
  // Injected and stored after the bound, yet the name has to come back once.
  row("2025-01-01T12:00:01Z", "inject", "/p", std::nullopt, "AFTER");
  row("2025-01-01T12:00:01Z", "store", "/p", std::nullopt, "AFTER");
  // A row without an identity is reported under the default one.
  row("2025-01-01T12:00:02Z", "store", "/p", std::nullopt, "NO_IDENTITY", std::nullopt);
  row("2025-01-01T12:00:02Z", "deny", "/p", std::nullopt, "DENIED");
  row("2025-01-01T12:00:02Z", "inject", "/q", std::nullopt, "ELSEWHERE");
  auto names = db.delivered_names("/p", kSince);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{{"AFTER", "default"},
                                                                     {"NO_IDENTITY", "default"}}));
}

TEST_F(Audit, TheNewestReportAtOrAfterSinceWins) {
  // One second too early, so there is nothing to find until the next row is added.
  row(kBefore, "report");
  EXPECT_EQ(db.recent_report("/p", "K", "default", kSince), std::nullopt);
  row(kSince, "report");
  EXPECT_EQ(db.recent_report("/p", "K", "default", kSince), "report");
  // Same second: the later row is the newer one.
  row(kSince, "false_report");
  EXPECT_EQ(db.recent_report("/p", "K", "default", kSince), "false_report");
  // Newer than both reports but of another kind: it must neither win nor hide them.
  row(kSince, "inject");
  EXPECT_EQ(db.recent_report("/p", "K", "default", kSince), "false_report");
  EXPECT_EQ(db.recent_report("/q", "K", "default", kSince), std::nullopt);
}

TEST_F(Audit, EnvFileMissesCountHereOrInThreePlaces) {
  // One miss in the asking project settles it; misses in other projects count only when there are
  // three of them inside the bound.
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> misses;  // project, ts
    bool want;
  } cases[] = {
      {"none", {}, false},
      {"one here at since", {{"/p", kSince}}, true},
      {"one here before since", {{"/p", kBefore}}, false},
      {"two elsewhere", {{"/q", kSince}, {"/r", kSince}}, false},
      {"three elsewhere", {{"/q", kSince}, {"/r", kSince}, {"/s", kSince}}, true},
      {"three elsewhere, one old", {{"/q", kSince}, {"/r", kSince}, {"/s", kBefore}}, false},
  };
  for (const Case& c : cases) {
    // The cases share one index, so rows of an earlier case would add to the count.
    db.exec("DELETE FROM audit");
    for (auto [project, ts] : c.misses)
      row(ts, "on_disk.miss", project);
    // Present in all cases, the empty one too: a miss of another key in the same project must not
    // count.
    row(kSince, "on_disk.miss", "/p", std::nullopt, "OTHER_KEY");
    EXPECT_EQ(db.recent_on_disk_miss("/p", "K", "default", kSince), c.want) << c.what;
  }
}

TEST_F(Audit, InjectedAfterApprovalNeedsThatDetail) {
  // Three near misses: the wrong detail, no detail, and the right detail on an action that is not
  // an injection.
  row(kSince, "inject", "/p", "after-answer");
  row(kSince, "inject", "/p");
  row(kSince, "approve", "/p", "after-approval");
  EXPECT_FALSE(db.injected_after_approval_since("/p", "K", "default", kSince));
  // Right in action and detail but a second before the bound, which leaves the time as the only
  // reason to refuse it.
  row(kBefore, "inject", "/p", "after-approval");
  EXPECT_FALSE(db.injected_after_approval_since("/p", "K", "default", kSince));
  row(kSince, "inject", "/p", "after-approval");
  EXPECT_TRUE(db.injected_after_approval_since("/p", "K", "default", kSince));
  EXPECT_FALSE(db.injected_after_approval_since("/q", "K", "default", kSince));
}

// What put each key's value in place is its newest store, import, adoption
// or removal: a later import or forget stands over an earlier paste, and
// rows that set no value do not count.
TEST_F(Audit, TheOriginOfAValueIsItsNewestValueSettingRow) {
  // The rows all share one second, so the newest is the one appended last. For A that is the
  // import, although it names no project.
  row(kSince, "store", "/p", "pasted through a one-card link", "A");
  row(kSince, "import", std::nullopt, "from b.bundle", "A");
  row(kSince, "store", "/p", "pasted through a one-card link", "B");
  // Later than the store of B, but using a value does not set it.
  row(kSince, "inject", "/q", std::nullopt, "B");
  row(kSince, "store", "/p", std::nullopt, "C");
  row(kSince, "forget", std::nullopt, std::nullopt, "C");
  // The two D rows differ in identity only and must both be listed; the later one does not replace
  // the earlier.
  row(kSince, "store", "/p", "pasted in the full inbox", "D", "work");
  row(kSince, "store", "/p", "pasted through a one-card link", "D", std::nullopt);
  std::vector<std::string> got;
  for (const AuditRow& r : db.value_origins())
    got.push_back(fmt::format("{}@{} {} {}", *r.name, r.identity.value_or("-"), r.action,
                              r.detail.value_or("-")));
  // Compared without sorting, so the order is part of the result: by name, then identity, with a
  // missing identity ahead of a named one. It is kept missing here, not turned into the default.
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "A@default import from b.bundle", "B@default store pasted through a one-card link",
                "C@default forget -", "D@- store pasted through a one-card link",
                "D@work store pasted in the full inbox"}));
}

}  // namespace
}  // namespace bramblekey::db
