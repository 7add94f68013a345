// Forgetting one stored key through the built program: the value leaves the
// stash and the record the index, the directories keep their grants, and
// the audit log says so either way.
#include <gtest/gtest.h>

#include <optional>

#include "cli/cmd/admin/road.hpp"
#include "core/db/audit.hpp"
#include "core/fsutil.hpp"
#include "support/support.hpp"

namespace bramblekey::admin_test {
namespace {

using e2e::World;

// Runs `forget` through the built program, then reads back what it left in the stash file, the
// index and the audit log. Each test has its own World and builds its state either with store_key
// or by writing the stash and the index itself. forget_rows opens the index afresh on each call
// and keeps only the rows of this action, so rows from storing a key do not count.
class Forget : public ::testing::Test {
 protected:
  fs::path stash_file() const { return world.home() / "insecure-stash.json"; }
  std::vector<db::AuditRow> forget_rows() {
    std::vector<db::AuditRow> rows;
    for (const db::AuditRow& row : index(world).recent_audit(100))
      if (row.action == db::action::kForget) rows.push_back(row);
    return rows;
  }
  World world;
};

TEST_F(Forget, AnAgentIsRefusedAndNothingIsTouched) {
  auto r = world.agent(world.project("app"), {"forget", "ACME_API_KEY"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, refusal("forget",
                           "the next value stored under this name reaches every "
                           "directory granted it"));
  // The refusal has to come before the index is opened: a database file here would mean the
  // command had begun its work for an agent.
  EXPECT_FALSE(fs::exists(world.home() / "bramblekey.db"));
}

TEST_F(Forget, AStoredKeyGoesFromStashAndIndexWhileGrantsStay) {
  fs::path app = world.project("app", true);
  // Stash entries are named NAME@identity, so two identities of one name show that only the one
  // meant is removed. The searches below need the identity too, since the bare name still matches
  // the `work` entry.
  store_key(world, app, "ACME_API_KEY", "default", "acme-live-cafe0123beef");
  store_key(world, app, "ACME_API_KEY", "work", "acme-work-f00d4567dead");

  auto r = world.person(app, {"forget", "ACME_API_KEY"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with("\u2713 forgot ACME_API_KEY@default\n")) << r.out;
  std::string stash = test::read_file(stash_file());
  EXPECT_EQ(stash.find("ACME_API_KEY@default"), std::string::npos) << "no value may remain";
  EXPECT_NE(stash.find("ACME_API_KEY@work"), std::string::npos) << "the other identity stays";
  db::Db db = index(world);
  EXPECT_FALSE(db.get_secret("ACME_API_KEY", "default"));
  EXPECT_TRUE(db.get_secret("ACME_API_KEY", "work"));
  // Each store_key granted `app` one key, which makes two grants. Both are still there after one
  // key is forgotten, so a value stored later under that name reaches `app` again.
  EXPECT_EQ(db.grants_for(db.find_workspace(app)->id).size(), 2u);
  auto rows = forget_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "ACME_API_KEY");
  EXPECT_EQ(rows[0].identity, "default");
  EXPECT_FALSE(rows[0].project || rows[0].agent || rows[0].detail);
  world.expect_no_value_leaked({app / ".env.local"});
}

// No store lands between forget's removal of a value and of its record: it
// takes the index's write lock, as every store does, before it touches the
// stash. Held at the stash file's lock, it already keeps every other writer
// out of the index, and the value is still there.
TEST_F(Forget, ForgettingHoldsTheIndexWriteLockFromTheValueToTheRecord) {
  fs::path app = world.project("app", true);
  store_key(world, app, "ACME_API_KEY", "default", "acme-live-cafe0123beef");
  db::Db other = index(world);
  // With no busy timeout SQLite fails at once on a held lock, so a probe answers now instead of
  // waiting for the other process.
  other.exec("PRAGMA busy_timeout = 0");
  // BEGIN IMMEDIATE asks for the write lock right away, where a plain BEGIN would succeed and find
  // the conflict only at its first write. The rollback gives the lock back, or the probe itself
  // would keep `forget` out.
  auto index_locked = [&] {
    try {
      other.exec("BEGIN IMMEDIATE");
    } catch (const std::exception&) {
      return true;
    }
    other.exec("ROLLBACK");
    return false;
  };
  // The probe takes any exception for a held lock, so it must first be seen to say no while nobody
  // holds it.
  ASSERT_FALSE(index_locked());

  // Taken before `forget` starts, so that the command stops at the stash with its index lock held.
  // The optional lets the lock be released in mid-test.
  std::optional<fsutil::FileLock> stash_lock(std::in_place, fsutil::lock_path(stash_file()));
  auto forget = world.terminal(app, {"forget", "ACME_API_KEY"});
  EXPECT_TRUE(test::eventually(index_locked)) << "forget took the stash before the index";
  EXPECT_NE(test::read_file(stash_file()).find("ACME_API_KEY@default"), std::string::npos);
  // This has to come before wait(): the command is waiting for this lock and could not finish.
  stash_lock.reset();

  EXPECT_EQ(forget->wait(), 0) << forget->output();
  EXPECT_TRUE(forget->output().ends_with("\u2713 forgot ACME_API_KEY@default\n"))
      << forget->output();
  EXPECT_EQ(test::read_file(stash_file()).find("ACME_API_KEY@default"), std::string::npos);
  EXPECT_FALSE(other.get_secret("ACME_API_KEY", "default"));
  EXPECT_EQ(forget_rows().size(), 1u);
  EXPECT_FALSE(index_locked());
}

TEST_F(Forget, AKeyHalfStoredIsForgottenAndAMissingOneIsNoError) {
  struct Case {
    const char* what;
    bool in_stash, in_index;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"stash only", true, false, "\u2713 forgot LONE_KEY@work\n"},
      {"index only", false, true, "\u2713 forgot LONE_KEY@work\n"},
      {"neither", false, false, "nothing stored for LONE_KEY@work\n"},
  };
  fs::path app = world.project("app");
  size_t audited = 0;
  for (const Case& c : cases) {
    test::write_file(stash_file(), c.in_stash ? "{\"LONE_KEY@work\":\"lone-value-1234\"}" : "{}");
    fs::permissions(stash_file(), fs::perms::owner_read | fs::perms::owner_write);
    {
      db::Db db = index(world);
      // Clears the record whatever the case before left, so in_index alone decides. The block
      // closes this connection before the program runs.
      db.delete_secret("LONE_KEY", "work");
      if (c.in_index) {
        db::SecretMeta m;
        m.name = "LONE_KEY";
        m.identity = "work";
        m.created = "2026-01-01T00:00:00Z";
        db.upsert_secret(m);
      }
    }
    auto r = world.person(app, {"forget", "LONE_KEY", "--identity", "work"});
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with(c.out)) << c.what << "\n" << r.out;
    EXPECT_EQ(test::read_file(stash_file()).find("LONE_KEY"), std::string::npos) << c.what;
    EXPECT_FALSE(index(world).get_secret("LONE_KEY", "work")) << c.what;
    // The cases share one World, so the rows add up: 1, 2, then 3, the last for a run that found
    // nothing to remove.
    EXPECT_EQ(forget_rows().size(), ++audited) << c.what << ": every run is audited";
  }
}

TEST_F(Forget, ANameNoRequestCouldUseIsRefusedWithTheRequestsWords) {
  fs::path app = world.project("app");
  auto r = world.person(app, {"forget", "BAD-NAME"});
  // Status 1 is the command refusing a line that parsed; 2, below, is the parser's own.
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(
      r.out.ends_with("bramblekey: error: \"BAD-NAME\" is not an environment variable "
                      "name (letters, digits and underscores, not starting with a "
                      "digit)\n"))
      << r.out;
  // A name is required: the parser refuses the line.
  EXPECT_EQ(world.person(app, {"forget"}).status, 2);
  r = world.person(app, {"forget", "GOOD_NAME", "--identity", ""});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(
      r.out.ends_with("bramblekey: error: identity \"\" is not valid: use 1 to 64 ASCII "
                      "letters, digits, \"-\" or \"_\"\n"))
      << r.out;
}

}  // namespace
}  // namespace bramblekey::admin_test
