// The one way the program stores a value it obtained itself: the record, the
// grant and the env file, and what a failed store leaves behind.
#include "core/tasks/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/db/transaction.hpp"
#include "core/error.hpp"
#include "core/value.hpp"
#include "support/cards.hpp"
#include "support/engine.hpp"
#include "support/support.hpp"

namespace bramblekey::tasks {
namespace {

using test::error_of;

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Other files of this folder name the suite too and share its test program,
// where a suite has one fixture type.
using Cards = CardsFixture;

// --- Storing a value ---

// What most stores here record: a generated JWT_SECRET for `project`.
StoreRecord jwt(const fs::path& project) {
  // Fields left out keep their defaults, among them the source link, the sensitive flag and the
  // check. Designated initializers must follow the order in which the struct declares its fields.
  return {.name = "JWT_SECRET",
          .identity = "default",
          .provider = "local",
          .project = project,
          .agent = "agent",
          .grant = "generated"};
}

// This is the full path of a good store: value in the stash, record and grant in the index, then
// the env file and its own audit row. The later tests break it at one point after another.
TEST_F(Cards, AStoreRecordsGrantsAndWritesTheEnvFile) {
  // The clock is pinned so that the times in the record can be compared exactly.
  at("2030-05-06T07:08:09Z");
  Ctx c = ctx();
  auto written = store_and_inject(c,
                                  {.name = "SESSION_SECRET",
                                   .identity = "proj-abc123",
                                   .provider = "local",
                                   .project = proj,
                                   .agent = "agent",
                                   .grant = "generated"},
                                  Secret("0123456789abcdef"));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, proj / ".env.local");
  EXPECT_EQ(test::read_file(*written), "SESSION_SECRET=0123456789abcdef\n");
  EXPECT_EQ(stored("SESSION_SECRET@proj-abc123"), "0123456789abcdef");

  // The whole record is compared, so fields not set here must be at their defaults: a generated
  // value is neither verified nor stale. last_used equals created because the store also delivered
  // the value.
  db::SecretMeta want;
  want.name = "SESSION_SECRET";
  want.identity = "proj-abc123";
  want.provider = "local";
  want.created = "2030-05-06T07:08:09Z";
  want.last_used = "2030-05-06T07:08:09Z";
  EXPECT_EQ(db->get_secret("SESSION_SECRET", "proj-abc123"), want);

  auto ws = db->find_workspace(proj);
  ASSERT_TRUE(ws);
  EXPECT_EQ(db->grant_source(ws->id, "SESSION_SECRET", "proj-abc123"), "generated");
  // The rows are listed oldest first. "store" is committed before the env file is written, and
  // "inject" follows the write.
  EXPECT_THAT(actions(), ElementsAre("store", "inject"));
  db::AuditRow inject = db->recent_audit(1)[0];
  EXPECT_EQ(inject.grant_source, "generated");
  EXPECT_EQ(inject.detail, std::nullopt);
  EXPECT_EQ(inject.agent, "agent");
}

TEST_F(Cards, AValueOutsideTheRuleIsNeverStored) {
  Ctx c = ctx();
  // One value per way to fail: a NUL inside, too few bytes, one byte more than 16384, and a byte
  // that is not valid UTF-8. The first needs its explicit length of 9, since a plain C string
  // would end after "abc".
  for (const std::string& v : {std::string("abc\0defgh", 9), std::string("short"),
                               std::string(16385, 'v'), std::string("abcdefg\xff")}) {
    EXPECT_THAT(error_of([&] { store_and_inject(c, jwt(proj), Secret(v)); }),
                HasSubstr(std::string(value::kRule)));
  }
  // The value is refused before the first write, so the stash, the audit log and the env file are
  // all untouched.
  EXPECT_EQ(stored("JWT_SECRET@default"), "(none)");
  EXPECT_TRUE(actions().empty());
  EXPECT_FALSE(fs::exists(proj / ".env.local"));
}

// A new value must not inherit what was known about the old one. The old record therefore sets the
// stale mark, a far-off next_probe and verify_off, each of which would wrongly affect the new key
// if it survived.
TEST_F(Cards, StoringOverARecordStartsItFresh) {
  Ctx c = ctx();
  db::SecretMeta old;
  old.name = "OPENAI_API_KEY";
  old.created = "2020-01-01T00:00:00Z";
  old.stale = true;
  old.stale_reason = "rejected";
  old.stale_source = "probe";
  old.next_probe = "2999-01-01T00:00:00Z";
  old.verify_off = true;
  db->upsert_secret(old);
  // A grant that already exists keeps its source; the row carries the label.
  db::Workspace ws = db->workspace_for(proj);
  db->grant(ws.id, "OPENAI_API_KEY", "default", "key", "pairing");

  at("2031-01-01T00:00:00Z");
  store_and_inject(c,
                   {.name = "OPENAI_API_KEY",
                    .identity = "default",
                    .provider = "OpenAI",
                    .source_url = "https://platform.test",
                    .sensitive = true,
                    .project = proj,
                    .agent = "agent",
                    .check = StoreCheck::Passed,
                    .grant = "on_disk"},
                   Secret("sk-new-value-123"));
  // StoreCheck::Passed means the value was checked just before the store, so last_verified takes
  // the time of the store.
  db::SecretMeta got = *db->get_secret("OPENAI_API_KEY", "default");
  EXPECT_EQ(got.created, "2031-01-01T00:00:00Z");
  EXPECT_EQ(got.last_used, "2031-01-01T00:00:00Z");
  EXPECT_EQ(got.last_verified, "2031-01-01T00:00:00Z");
  EXPECT_FALSE(got.stale);
  EXPECT_EQ(got.stale_reason, std::nullopt);
  EXPECT_EQ(got.stale_source, std::nullopt);
  EXPECT_EQ(got.next_probe, std::nullopt);
  EXPECT_FALSE(got.verify_off);
  EXPECT_TRUE(got.sensitive);
  EXPECT_EQ(got.source_url, "https://platform.test");
  EXPECT_EQ(db->grant_source(ws.id, "OPENAI_API_KEY", "default"), "pairing");
  // Two sources are kept apart: the grant still says how the project first got access, "pairing",
  // while the audit row says why this value was written, "on_disk".
  EXPECT_EQ(db->recent_audit(1)[0].grant_source, "on_disk");

  store_and_inject(c,
                   {.name = "OPENAI_API_KEY",
                    .identity = "default",
                    .provider = "OpenAI",
                    .project = proj,
                    .agent = "agent",
                    .check = StoreCheck::Skipped,
                    .grant = "paste"},
                   Secret("sk-newer-value-1"));
  got = *db->get_secret("OPENAI_API_KEY", "default");
  // StoreCheck::Skipped turns later checks off for this key and drops the earlier last_verified,
  // which belonged to the value just replaced.
  EXPECT_TRUE(got.verify_off);
  EXPECT_EQ(got.last_verified, std::nullopt);
}

// A missing directory is no reason to lose the value: it is stored and recorded, and the empty
// result tells the caller that no file was written. No workspace is made for a path that does not
// exist.
TEST_F(Cards, AStoreForAVanishedProjectRecordsTheKeyOnly) {
  Ctx c = ctx();
  fs::path gone = d / "gone";
  auto written = store_and_inject(c, jwt(gone), Secret("value-123456"));
  EXPECT_EQ(written, std::nullopt);
  EXPECT_EQ(stored("JWT_SECRET@default"), "value-123456");
  EXPECT_TRUE(db->get_secret("JWT_SECRET", "default"));
  EXPECT_THAT(actions(), ElementsAre("store"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM grants"), 0);
}

TEST_F(Cards, AStoreInARecreatedDirectoryGrantsNothingButStillWrites) {
  Ctx c = ctx();
  // This ties the path to the directory as it is now. Once recreated, the same path holds a
  // different directory, and access given to the old one must not pass to it.
  db->workspace_for(proj);
  recreate(proj);
  auto written = store_and_inject(c, jwt(proj), Secret("value-123456"));
  ASSERT_TRUE(written);
  EXPECT_EQ(test::read_file(*written), "JWT_SECRET=value-123456\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM grants"), 0);
  EXPECT_THAT(actions(), ElementsAre("store", "grant.skipped", "inject"));
  // recent_audit() lists the newest row first, so index 1 is the "grant.skipped" row just before
  // "inject".
  EXPECT_EQ(db->recent_audit(2)[1].detail,
            "directory re-created since it was paired; it will pair again on its next request");
}

TEST_F(Cards, AFailedStoreLeavesTheIndexAsItWas) {
  Ctx c = ctx();
  // The stash write fails: nothing reaches the index.
  fs::create_directories(d / "bk" / "insecure-stash.json");
  std::string err = error_of([&] { store_and_inject(c, jwt(proj), Secret("value-123456")); });
  EXPECT_THAT(err, ::testing::StartsWith("storing the value: "));
  // A transaction left open would swallow later work on this connection, so each failure is also
  // checked for having ended it.
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM secrets"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 0);
  EXPECT_FALSE(fs::exists(proj / ".env.local"));
  // The way is cleared for the next case, which needs the stash write to succeed so that the
  // failure comes later.
  fs::remove(d / "bk" / "insecure-stash.json");

  // An index write fails after the stash took the value: both are put back.
  db->exec(
      "CREATE TEMP TRIGGER no_grants BEFORE INSERT ON grants "
      "BEGIN SELECT RAISE(ABORT, 'grants are read-only'); END");
  err = error_of([&] { store_and_inject(c, jwt(proj), Secret("value-123456")); });
  EXPECT_THAT(err, HasSubstr("grants are read-only"));
  EXPECT_FALSE(db->in_transaction());
  // The stash file is not part of the database transaction, so a rollback alone would leave the
  // value there with no record. The store has to take it out again itself.
  EXPECT_EQ(stored("JWT_SECRET@default"), "(none)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM secrets"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 0);
  EXPECT_FALSE(fs::exists(proj / ".env.local"));
  // With grants writable again, the last case gets past the commit and fails at the final row.
  db->exec("DROP TRIGGER no_grants");

  // The "inject" row fails after the commit: reported, but the key stays
  // stored, recorded, granted and written.
  db->exec(
      "CREATE TEMP TRIGGER no_inject BEFORE INSERT ON audit WHEN NEW.action='inject' "
      "BEGIN SELECT RAISE(ABORT, 'audit is full'); END");
  err = error_of([&] { store_and_inject(c, jwt(proj), Secret("value-654321")); });
  EXPECT_THAT(err, HasSubstr("audit is full"));
  EXPECT_TRUE(db->get_secret("JWT_SECRET", "default"));
  // After the commit there is nothing left to roll back, so the error reports a missing audit row
  // and not a missing key.
  EXPECT_EQ(count("SELECT COUNT(*) FROM grants"), 1);
  EXPECT_EQ(test::read_file(proj / ".env.local"), "JWT_SECRET=value-654321\n");
}

TEST_F(Cards, AStoreWhoseCommitFailsLeavesTheStashAsItWas) {
  Ctx c = ctx();
  // A deferred constraint is checked only at COMMIT, so the commit itself
  // fails after every write of the store went through.
  db->exec("PRAGMA foreign_keys=ON");
  db->exec("CREATE TEMP TABLE parent(id INTEGER PRIMARY KEY)");
  db->exec(
      "CREATE TEMP TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  // The store writes an audit row, and the trigger then adds a child that points to parent 1,
  // which does not exist. SQLite accepts that for now and refuses the COMMIT.
  db->exec(
      "CREATE TEMP TRIGGER dangling AFTER INSERT ON audit BEGIN INSERT INTO child VALUES (1); "
      "END");
  // Putting the stash back means two things: removing the entry if there was none before, and
  // restoring the old value if there was one.
  for (std::optional<std::string> before :
       {std::optional<std::string>(), std::optional<std::string>("value-before-1")}) {
    SCOPED_TRACE(before.value_or("(none)"));
    // Only the stash gets the earlier value, without a record, so the count of zero secrets below
    // holds in both rounds.
    if (before) stash->set("JWT_SECRET@default", Secret(*before));
    std::string err = error_of([&] { store_and_inject(c, jwt(proj), Secret("value-after-2")); });
    EXPECT_THAT(err, ::testing::StartsWith("recording the stored secret: "));
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(stored("JWT_SECRET@default"), before.value_or("(none)"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM secrets"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), 0);
    EXPECT_FALSE(fs::exists(proj / ".env.local"));
  }
  // A value an earlier build stored outside the rule cannot be put back: the
  // new one stays in its place, and the error says so.
  test::write_file(stash->path(), R"({"JWT_SECRET@default":"abc\u0001def"})");
  std::string err = error_of([&] { store_and_inject(c, jwt(proj), Secret("value-after-3")); });
  EXPECT_THAT(err, HasSubstr("the new value stays in the stash in place of the unusable one "
                             "JWT_SECRET@default held"));
  EXPECT_EQ(stored("JWT_SECRET@default"), "value-after-3");
}

// The store must own its transaction, because it puts the stash back when its own commit fails.
// Inside a caller's transaction the outcome would be decided later, out of its sight.
TEST_F(Cards, AStoreRefusesToRunInsideATransaction) {
  Ctx c = ctx();
  db->exec("BEGIN IMMEDIATE");
  EXPECT_EQ(error_of([&] { store_and_inject(c, jwt(proj), Secret("value-123456")); }),
            "store_recorded called inside a transaction");
  db->exec("ROLLBACK");
  // The refusal comes before the stash is touched, so there is nothing to undo.
  EXPECT_EQ(stored("JWT_SECRET@default"), "(none)");

  // With no transaction open, a rollback hands the failure back unchanged.
  db::Transaction ended(*db);
  ended.commit();
  EXPECT_EQ(rollback_store(ended, Error("boom")).full(), "boom");
}

}  // namespace
}  // namespace bramblekey::tasks
