// The entry writer: the index row it builds from a foreign entry and the
// registry, the stale source it settles on, and what a failure leaves.
#include "cli/cmd/bundle/entry.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/db/audit.hpp"
#include "core/registry.hpp"
#include "core/stash/file.hpp"
#include "support/support.hpp"

namespace bramblekey::cli::cmd::bundle {
namespace {

using bramblekey::bundle::Entry;

// Builds the least an entry needs and leaves the other fields at their defaults, so each test sets
// just the ones it is about. The fixed creation time lets a test tell a copied time from the
// current one.
Entry entry(const std::string& name, const std::string& value) {
  Entry e;
  e.name = name;
  e.identity = "default";
  e.value = Secret(value);
  e.created = "2025-05-05T05:05:05Z";
  return e;
}

class ApplyEntry : public ::testing::Test {
 protected:
  // Order matters among these members. The directory comes first because the environment values
  // are made from it, and `app` comes last. Destruction runs backwards, so the application closes
  // before the environment is put back and the directory goes.
  test::TempDir d;
  test::ScopedEnv home{"BRAMBLEKEY_HOME", (d / "bk").string()};
  test::ScopedEnv user{"HOME", d.path().string()};
  // Selects the file stash, which the index failure test relies on when it casts the stash to that
  // type.
  test::ScopedEnv stash{"BRAMBLEKEY_STASH", "insecure-file"};
  std::optional<util::App> app;
  // The application is opened here, after all members exist, so that it sees the temporary home
  // and the chosen stash.
  void SetUp() override { app.emplace(util::App::open()); }
  // Dereferences the result without a check, so the name must already have a row under the default
  // identity.
  db::SecretMeta row(const std::string& name) { return *app->db.get_secret(name, "default"); }
};

TEST(StaleSourceOf, SettlesOnOneOfThreeWords) {
  struct Case {
    std::optional<std::string> source, reason;
    std::string want;
  };
  // A source that is exactly one of the three words is kept, whatever the reason says. Any other
  // source becomes "report", even beside a rotation reason. The reason is consulted only when no
  // source is given, and its case matters: "you asked to rotate it" gives "rotate", with a capital
  // Y it gives "report".
  const std::vector<Case> cases = {
      {"probe", std::nullopt, "probe"},
      {"rotate", "whatever", "rotate"},
      {"report", std::nullopt, "report"},
      {"Probe", std::nullopt, "report"},
      {"someone else", "you asked to rotate it", "report"},
      {std::nullopt, "you asked to rotate it on 2026-01-01", "rotate"},
      {std::nullopt, "You asked to rotate it", "report"},
      {std::nullopt, std::nullopt, "report"},
  };
  for (const Case& c : cases) {
    Entry e = entry("K", "vvvvvv");
    e.stale_source = c.source;
    e.stale_reason = c.reason;
    EXPECT_EQ(stale_source_of(e), c.want)
        << c.source.value_or("-") << " / " << c.reason.value_or("-");
  }
}

TEST_F(ApplyEntry, FillsTheRowFromTheRegistryWhereTheEntryIsSilent) {
  // The third argument becomes the detail of the audit row. The last one, when true, switches
  // verification off whatever the entry says.
  apply_entry(*app, entry("OPENAI_API_KEY", "sk-proj-abcdef"), "from b.bundle", false);
  // The pointer is used without a check, so this name has to be one the registry knows.
  const registry::Provider* known = registry::lookup("OPENAI_API_KEY");
  db::SecretMeta r = row("OPENAI_API_KEY");
  EXPECT_EQ(r.provider, known->provider);
  EXPECT_EQ(r.source_url, known->url);
  EXPECT_EQ(r.created, "2025-05-05T05:05:05Z");
  EXPECT_FALSE(r.stale || r.stale_reason || r.stale_source || r.last_verified || r.next_probe);
  // The stash key is the name and the identity joined by "@", while the index keeps them as two
  // fields.
  EXPECT_EQ(app->stash->get("OPENAI_API_KEY@default")->view(), "sk-proj-abcdef");
  auto audit = app->db.recent_audit(1);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, db::action::kImport);
  EXPECT_EQ(audit[0].name, "OPENAI_API_KEY");
  EXPECT_EQ(audit[0].identity, "default");
  EXPECT_EQ(audit[0].detail, "from b.bundle");

  // The entry's own words win; a sensitivity pattern of the registry counts too.
  Entry stripe = entry("STRIPE_SECRET_KEY", "sk_live_abcdef");
  stripe.provider = "Mine";
  stripe.source_url = "https://mine.example";
  apply_entry(*app, stripe, "from b.bundle", false);
  r = row("STRIPE_SECRET_KEY");
  EXPECT_EQ(r.provider, "Mine");
  EXPECT_EQ(r.source_url, "https://mine.example");
  // The entry never set this flag, so it can only have come from the registry, although the
  // entry's own provider and address were kept.
  EXPECT_TRUE(r.sensitive);
  // Unknown to the registry and silent: nothing.
  apply_entry(*app, entry("MY_OWN_TOKEN", "abcdefgh"), "from b.bundle", false);
  r = row("MY_OWN_TOKEN");
  EXPECT_FALSE(r.provider || r.source_url || r.sensitive);
}

TEST_F(ApplyEntry, StalenessAndVerificationAsTheEntrySaysThem) {
  Entry stale = entry("A_TOKEN", "abcdefgh");
  stale.stale = true;
  stale.stale_source = "elsewhere";
  apply_entry(*app, stale, "s", false);
  db::SecretMeta r = row("A_TOKEN");
  EXPECT_TRUE(r.stale);
  // The entry gave no reason, so a general one is filled in. Its source "elsewhere" is none of the
  // known words and settles on "report".
  EXPECT_EQ(r.stale_reason, "stale at the source");
  EXPECT_EQ(r.stale_source, "report");

  // Not stale: a stray reason and source are dropped.
  Entry fresh = entry("A_TOKEN", "abcdefgh");
  // Applied over the stale row just written, so the test covers both the entry's stray fields and
  // those already in the index.
  fresh.stale_reason = "left over";
  fresh.stale_source = "probe";
  fresh.verify_off = true;
  apply_entry(*app, fresh, "s", false);
  r = row("A_TOKEN");
  EXPECT_FALSE(r.stale || r.stale_reason || r.stale_source);
  EXPECT_TRUE(r.verify_off);

  Entry plain = entry("A_TOKEN", "abcdefgh");
  apply_entry(*app, plain, "s", false);
  // The row stored before had verification off. The new entry is silent about it, and the old
  // setting does not survive the overwrite.
  EXPECT_FALSE(row("A_TOKEN").verify_off);
  apply_entry(*app, plain, "s", true);
  // The same entry with the last argument true: the caller's choice is enough on its own.
  EXPECT_TRUE(row("A_TOKEN").verify_off);
}

TEST_F(ApplyEntry, OverwritesTheRowButKeepsAStoredLastUse) {
  db::SecretMeta old;
  old.name = "A_TOKEN";
  old.created = "2020-01-01T00:00:00Z";
  old.last_used = "2026-06-06T06:06:06Z";
  old.stale = true;
  old.stale_reason = "rejected";
  old.stale_source = "probe";
  old.sensitive = true;
  // Writes an index row alone, with a last use, staleness and sensitivity for the import to meet.
  app->db.upsert_secret(old);
  apply_entry(*app, entry("A_TOKEN", "abcdefgh"), "s", false);
  db::SecretMeta r = row("A_TOKEN");
  // The entry carries no last use, so the stored one is kept. The creation time, by contrast, is
  // replaced by the entry's.
  EXPECT_EQ(r.last_used, "2026-06-06T06:06:06Z");
  EXPECT_EQ(r.created, "2025-05-05T05:05:05Z");
  EXPECT_FALSE(r.stale || r.sensitive || r.stale_reason);

  Entry used = entry("A_TOKEN", "abcdefgh");
  used.last_used = "2026-07-07T07:07:07Z";
  apply_entry(*app, used, "s", false);
  // When the entry brings a last use of its own, that one is taken.
  EXPECT_EQ(row("A_TOKEN").last_used, "2026-07-07T07:07:07Z");
}

// The index refusing the row ends the store as if it had never begun: the
// stash holds what it held, and the error says so for the key.
TEST_F(ApplyEntry, AnIndexFailurePutsTheStashBackAndStoresNothing) {
  // Puts a value in the stash with no index row. The cast to a reference throws if the stash is of
  // another kind, so the test cannot go on with the wrong one.
  dynamic_cast<stash::FileStash&>(*app->stash).set("OLD_TOKEN@default", Secret("old-value-1"));
  // Both statements are refused, so the test does not depend on which one the store uses. In
  // SQLite, FAIL ends the statement without ending an open transaction, so closing it is left to
  // `apply_entry`.
  for (const char* op : {"INSERT", "UPDATE"})
    app->db.exec(fmt::format(
        "CREATE TRIGGER refuse_{0} BEFORE {0} ON secrets BEGIN SELECT RAISE(FAIL, 'refused'); END",
        op));
  struct Case {
    std::string name;
    std::optional<std::string> before;
  };
  // One key had no earlier value and must end with none; the other must get "old-value-1" back
  // after being overwritten.
  for (const Case& c : {Case{"A_TOKEN", std::nullopt}, Case{"OLD_TOKEN", "old-value-1"}}) {
    SCOPED_TRACE(c.name);
    std::string err =
        test::error_of([&] { apply_entry(*app, entry(c.name, "abcdefgh"), "s", false); });
    EXPECT_EQ(err, "nothing was stored for " + c.name + "@default: refused");
    std::optional<Secret> held = app->stash->get(c.name + "@default");
    // Turned into an optional string so that "no value" and "the old value" are compared by one
    // expression.
    EXPECT_EQ(held ? std::optional<std::string>(held->view()) : std::nullopt, c.before);
    EXPECT_FALSE(app->db.get_secret(c.name, "default"));
    // A transaction left open would swallow the next key's work, and here the same application is
    // used for the next case.
    EXPECT_FALSE(app->db.in_transaction());
  }
  // Failed stores leave no import row either, since the audit must not tell of something that did
  // not happen.
  EXPECT_TRUE(app->db.recent_audit(10).empty());
}

}  // namespace
}  // namespace bramblekey::cli::cmd::bundle
