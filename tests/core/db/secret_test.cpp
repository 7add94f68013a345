// Secret records: what the index keeps about a stored key, its staleness
// life cycle and the probe lease.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/db/db.hpp"
#include "core/error.hpp"
#include "support/support.hpp"

namespace bramblekey::db {
namespace {

using ::testing::HasSubstr;

// Runs each test on a fresh index and checks what upserts, staleness marks and probe claims leave
// in a secret's record. A test builds a SecretMeta with key, stores it with upsert_secret, changes
// it through one of the calls and compares what get_secret returns. Calls that depend on the time
// read a test clock, so a test sets it with at before making them. TearDown resets that clock,
// which would otherwise carry over into the next test.
class Secrets : public ::testing::Test {
 protected:
  void TearDown() override { test::reset_clock(); }
  void at(std::string_view t) { test::clock_at(t); }
  // Fields other than the name, identity and creation time keep their defaults, so a test sets
  // just those it is about.
  static SecretMeta key(std::string name, std::string identity = "default") {
    SecretMeta s;
    s.name = std::move(name);
    s.identity = std::move(identity);
    s.created = "2025-01-01T00:00:00Z";
    return s;
  }

  // Declared before db on purpose: members are destroyed in reverse order, so the connection
  // closes before the directory object goes.
  test::TempDir dir;
  Db db = Db::open(dir / "bramblekey.db");
};

TEST_F(Secrets, EveryFieldRoundTrips) {
  // The values follow SecretMeta's member order. The dates all differ, so two swapped date columns
  // would show.
  SecretMeta full{"OPENAI_API_KEY",
                  "work",
                  "OpenAI",
                  true,
                  "https://platform.example/keys",
                  "2025-01-01T00:00:00Z",
                  "2025-01-02T00:00:00Z",
                  true,
                  "2025-01-03T00:00:00Z",
                  "rejected (HTTP 401)",
                  "probe",
                  "2025-01-04T00:00:00Z",
                  true};
  // The other half of the check: absent fields have to come back absent, not as empty text.
  SecretMeta bare = key("BARE");
  db.upsert_secret(full);
  db.upsert_secret(bare);
  EXPECT_EQ(db.get_secret("OPENAI_API_KEY", "work"), full);
  EXPECT_EQ(db.get_secret("BARE", "default"), bare);
  // Name and identity form the key together; a match on one of them finds nothing.
  EXPECT_EQ(db.get_secret("OPENAI_API_KEY", "default"), std::nullopt);
  EXPECT_EQ(db.get_secret("MISSING", "work"), std::nullopt);
}

TEST_F(Secrets, ValuesAreBoundNeverPastedIntoSql) {
  SecretMeta s = key("X'); DROP TABLE secrets; --", "it's \"quoted\"");
  s.provider = "'; DELETE FROM secrets WHERE ''='";
  db.upsert_secret(s);
  db.upsert_secret(key("OTHER"));
  EXPECT_EQ(db.get_secret(s.name, s.identity), s);
  // Two rows mean that neither the DROP in the name nor the DELETE in the provider was run as SQL.
  EXPECT_EQ(db.list_secrets().size(), 2u);
  EXPECT_TRUE(db.delete_secret(s.name, s.identity));
  EXPECT_EQ(db.list_secrets().size(), 1u);
}

TEST_F(Secrets, ListedByNameThenIdentityInByteOrder) {
  for (auto [n, i] : std::vector<std::pair<const char*, const char*>>{
           {"B_KEY", "default"}, {"A_KEY", "work"}, {"a_key", "default"}, {"A_KEY", "default"}})
    db.upsert_secret(key(n, i));
  std::vector<std::string> got;
  for (const SecretMeta& s : db.list_secrets())
    got.push_back(s.name + "@" + s.identity);
  // In byte order capitals come before small letters, so a_key is last. An order that ignores case
  // would put it before B_KEY.
  EXPECT_EQ(got, (std::vector<std::string>{"A_KEY@default", "A_KEY@work", "B_KEY@default",
                                           "a_key@default"}));
}

TEST_F(Secrets, UpsertOverwritesAllButAnAbsentLastUsed) {
  SecretMeta first = key("K");
  first.last_used = "2025-01-02T00:00:00Z";
  first.stale = true;
  first.stale_reason = "you asked to rotate it";
  first.stale_source = "rotate";
  db.upsert_secret(first);

  // This one leaves last_used and the stale fields unset, and the two are treated differently:
  // last_used keeps the stored time, while the stale mark, reason and source are cleared.
  SecretMeta second = key("K");
  second.created = "2025-02-01T00:00:00Z";
  second.provider = "OpenAI";
  db.upsert_secret(second);
  SecretMeta want = second;
  want.last_used = "2025-01-02T00:00:00Z";
  EXPECT_EQ(db.get_secret("K", "default"), want);

  // A last_used that is given replaces the stored one.
  second.last_used = "2025-03-01T00:00:00Z";
  db.upsert_secret(second);
  EXPECT_EQ(db.get_secret("K", "default"), second);
  EXPECT_EQ(db.list_secrets().size(), 1u);
}

TEST_F(Secrets, TouchDeleteAndMissingKeys) {
  at("2025-06-01T12:00:00Z");
  db.upsert_secret(key("K"));
  db.touch_secret("K", "default");
  EXPECT_EQ(db.get_secret("K", "default")->last_used, "2025-06-01T12:00:00Z");
  // A missing key is no error for the updates, and false or none for the rest.
  db.touch_secret("MISSING", "default");
  db.mark_stale("MISSING", "default", true, "r", "report");
  db.set_verified("MISSING", "default");
  db.set_next_probe("MISSING", "default", "2025-06-02T00:00:00Z");
  EXPECT_FALSE(db.claim_probe("MISSING", "default", "2025-06-02T00:00:00Z"));
  EXPECT_FALSE(db.delete_secret("MISSING", "default"));
  // Still one row: the updates on MISSING did not create it.
  EXPECT_EQ(db.list_secrets().size(), 1u);
  EXPECT_TRUE(db.delete_secret("K", "default"));
  // The result tells whether a row was removed, so a second delete gives false.
  EXPECT_FALSE(db.delete_secret("K", "default"));
}

TEST_F(Secrets, ClearingStalenessDropsReasonAndSource) {
  db.upsert_secret(key("K"));
  db.mark_stale("K", "default", true, "rejected (HTTP 401)", "probe");
  auto s = db.get_secret("K", "default");
  EXPECT_TRUE(s->stale);
  EXPECT_EQ(s->stale_reason, "rejected (HTTP 401)");
  EXPECT_EQ(s->stale_source, "probe");
  // Marking again replaces reason and source with what is passed, even with nothing; 'probe' is
  // not kept.
  db.mark_stale("K", "default", true, std::nullopt, std::nullopt);
  EXPECT_EQ(db.get_secret("K", "default")->stale_source, std::nullopt);
  // With stale false, the reason and source passed along are dropped, so a key that is not stale
  // carries neither.
  db.mark_stale("K", "default", false, "ignored", "ignored");
  s = db.get_secret("K", "default");
  EXPECT_FALSE(s->stale);
  EXPECT_EQ(s->stale_reason, std::nullopt);
  EXPECT_EQ(s->stale_source, std::nullopt);
}

TEST_F(Secrets, AVerifiedKeyStaysStaleOnlyWhenThePersonAskedToRotateIt) {
  at("2025-06-01T12:00:00Z");
  for (std::optional<std::string> source :
       {std::optional<std::string>("rotate"), std::optional<std::string>("probe"),
        std::optional<std::string>("report"), std::optional<std::string>()}) {
    // The same key is written anew on each pass. The upsert resets the stale fields, next_probe
    // and verify_off, so no pass sees the result of the one before.
    SecretMeta s = key("K");
    s.stale = true;
    s.stale_reason = "why";
    s.stale_source = source;
    s.next_probe = "2025-06-01T13:00:00Z";
    s.verify_off = true;
    db.upsert_secret(s);
    db.set_verified("K", "default");
    auto got = db.get_secret("K", "default");
    std::string label = source.value_or("NULL");
    EXPECT_EQ(got->last_verified, "2025-06-01T12:00:00Z") << label;
    EXPECT_EQ(got->next_probe, std::nullopt) << label;
    EXPECT_FALSE(got->verify_off) << label;
    // A successful check answers a rejection or a report, but not a request to replace the key.
    // Only 'rotate' therefore keeps the mark, reason and source; the time is recorded and the
    // probe settings are cleared in all four cases.
    bool rotate = source == "rotate";
    EXPECT_EQ(got->stale, rotate) << label;
    EXPECT_EQ(got->stale_reason, rotate ? std::optional<std::string>("why") : std::nullopt)
        << label;
    EXPECT_EQ(got->stale_source, rotate ? source : std::nullopt) << label;
  }
}

TEST_F(Secrets, TheProbeLeaseHoldsUntilItsEndTime) {
  db.upsert_secret(key("K"));
  at("2025-06-01T12:00:00Z");
  // A key without next_probe is free. The claim stores its end time in that column, and this is
  // the whole lease.
  EXPECT_TRUE(db.claim_probe("K", "default", "2025-06-01T12:00:30Z"));
  EXPECT_EQ(db.get_secret("K", "default")->next_probe, "2025-06-01T12:00:30Z");
  at("2025-06-01T12:00:29Z");
  // One second is left, so the claim fails, and it must not move the end to 12:05:00 either.
  EXPECT_FALSE(db.claim_probe("K", "default", "2025-06-01T12:05:00Z"));
  EXPECT_EQ(db.get_secret("K", "default")->next_probe, "2025-06-01T12:00:30Z");
  // An end time equal to now has passed.
  at("2025-06-01T12:00:30Z");
  EXPECT_TRUE(db.claim_probe("K", "default", "2025-06-01T12:01:00Z"));
  // A pause set after the check is a lease like any other.
  db.set_next_probe("K", "default", "2025-06-01T13:00:00Z");
  // The clock still stands at 12:00:30, well before the pause ends at 13:00:00.
  EXPECT_FALSE(db.claim_probe("K", "default", "2025-06-01T12:02:00Z"));
  EXPECT_FALSE(db.claim_probe("K", "work", "2025-06-01T12:02:00Z"));
}

TEST_F(Secrets, JsonFormKeepsFieldOrderAndShowsNulls) {
  SecretMeta s = key("K");
  s.sensitive = true;
  // ordered_json keeps the order in which fields are added, where plain nlohmann::json would sort
  // them by name.
  nlohmann::ordered_json j = std::vector<SecretMeta>{s};
  // Absent values are written as null and not left out, so a reader finds the same 13 fields in
  // each record.
  EXPECT_EQ(j.dump(2), R"([
  {
    "name": "K",
    "identity": "default",
    "provider": null,
    "sensitive": true,
    "source_url": null,
    "created": "2025-01-01T00:00:00Z",
    "last_used": null,
    "stale": false,
    "last_verified": null,
    "stale_reason": null,
    "stale_source": null,
    "next_probe": null,
    "verify_off": false
  }
])");
}

TEST_F(Secrets, ARowOfTheWrongTypeFailsTheQuery) {
  db.upsert_secret(key("GOOD"));
  // SQLite does not enforce column types in an ordinary table, so 'yes' is stored as text and the
  // mistake comes out only when the row is read.
  db.run(
      "INSERT INTO secrets (name, identity, created, sensitive) VALUES ('BAD', 'default', "
      "'2025-01-01T00:00:00Z', 'yes')");
  // 1 << 33 is an integer but too wide for 32 bits. Cut down it would be 0 and pass for a key that
  // is not stale.
  db.run(
      "INSERT INTO secrets (name, identity, created, stale) VALUES ('WIDE', 'default', "
      "'2025-01-01T00:00:00Z', ?1)",
      std::int64_t{1} << 33);
  EXPECT_TRUE(db.get_secret("GOOD", "default"));
  try {
    db.get_secret("BAD", "default");
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.full(), HasSubstr("(sensitive) holds text, expected integer"));
  }
  EXPECT_THROW(db.get_secret("WIDE", "default"), Error);
  // One unreadable row fails the whole list; it is not skipped without a word.
  EXPECT_THROW(db.list_secrets(), Error);
}

}  // namespace
}  // namespace bramblekey::db
