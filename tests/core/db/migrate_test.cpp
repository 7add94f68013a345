// Carrying a first-layout index (approvals and bindings per project path)
// over to workspaces when it is opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <thread>

#include "core/clock.hpp"
#include "core/db/db.hpp"
#include "core/db/directory.hpp"
#include "core/error.hpp"
#include "support/handshake.hpp"
#include "support/support.hpp"

namespace bramblekey::db {
namespace {

using ::testing::HasSubstr;

// Serves both legacy tables, which take three texts in the same order.
struct Row {
  std::string project, name, third;  // third: created (approvals) or identity (bindings)
};

// Builds an index in the first layout by hand, then lets Db::open carry it over and reads the
// outcome back as short lines of text.
class Migration : public ::testing::Test {
 protected:
  // A replaced fingerprinter may refer to locals of the test that set it, so it must not outlast
  // that test.
  void TearDown() override { db::testing::reset_fingerprinter(); }

  fs::path make_dir(const std::string& name) {
    // Returns the path without links, the form in which the legacy rows are meant to name a
    // directory.
    fs::create_directories(dir / name);
    return fs::canonical(dir / name);
  }
  // Writes a first-layout file with these legacy rows, then runs `extra`.
  void legacy_file(const std::vector<Row>& approvals, const std::vector<Row>& bindings,
                   const std::string& extra = "") {
    // Written with plain SQLite: Db::open would migrate the file before the legacy rows are in it.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    std::string sql =
        test::read_file(fs::path(BRAMBLEKEY_SOURCE_DIR) / "tests/fixtures/first-layout.sql");
    ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    auto insert = [&](const char* stmt, const std::vector<Row>& rows) {
      for (const Row& r : rows) {
        // A fresh statement per row, finalized below, so no bindings are left from the row before.
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw, stmt, -1, &st, nullptr), SQLITE_OK);
        sqlite3_bind_text(st, 1, r.project.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, r.name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, r.third.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
      }
    };
    insert("INSERT INTO approvals (project, name, created) VALUES (?1, ?2, ?3)", approvals);
    insert("INSERT INTO bindings (project, name, identity) VALUES (?1, ?2, ?3)", bindings);
    // Comes last, so the extra SQL can build on tables that exist and change the version number
    // after the fixture's script has run.
    if (!extra.empty()) {
      char* err = nullptr;
      // The error text is read only when the check fails; on success it stays null, which
      // sqlite3_free accepts.
      EXPECT_EQ(sqlite3_exec(raw, extra.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
      sqlite3_free(err);
    }
    // Closed before the caller opens the file through Db, so no lock of this connection is in the
    // way.
    sqlite3_close(raw);
  }
  // Every grant as "root-name name identity scope source".
  std::vector<std::string> grants(Db& db) {
    std::vector<std::string> out;
    // Ordering by root sorts by the last part of the path here, as the test directories share a
    // parent.
    Statement st = db.prepare(
        "SELECT w.root, g.name, g.identity, g.scope, g.source FROM grants g "
        "JOIN workspaces w ON w.id = g.workspace_id ORDER BY w.root, g.name");
    while (st.step())
      out.push_back(fs::path(st.text(0)).filename().native() + " " + st.text(1) + " " + st.text(2) +
                    " " + st.text(3) + " " + st.text(4));
    return out;
  }
  std::vector<std::string> workspace_names(Db& db) {
    std::vector<std::string> out;
    for (const Workspace& w : db.list_workspaces())
      out.push_back(fs::path(w.root).filename());
    return out;
  }
  std::int64_t integer(Db& db, std::string_view sql) {
    Statement st = db.prepare(sql);
    st.step();
    return st.int64(0);
  }

  test::TempDir dir;
  // Built from the directory above, so the two must stay in this order.
  fs::path path = dir / "bramblekey.db";
  // Later than every directory the tests make.
  std::string after_birth = now_plus(3600);
};

// Runs the backfill over the kinds of row it has to tell apart: an approval with and without a
// binding, one for all names, a binding alone, a directory that is gone, and one younger than its
// approval.
TEST_F(Migration, ApprovalsBecomeGrantsAndBindingsFollowTheirDirectory) {
  std::string keyed = make_dir("keyed").native();
  std::string broad = make_dir("broad").native();
  std::string young = make_dir("young").native();
  std::string bound = make_dir("bound").native();
  // The gone directory is never created, so neither its approval nor its binding can be tied to
  // anything.
  legacy_file(
      {
          {keyed, "OPENAI_API_KEY", after_birth},
          {keyed, "STRIPE_KEY", after_birth},
          {broad, "*", after_birth},
          {(dir / "gone").native(), "OPENAI_API_KEY", after_birth},
          {young, "OPENAI_API_KEY", "2001-01-01T00:00:00Z"},  // before the directory was born
      },
      {
          {keyed, "OPENAI_API_KEY", "work"},
          {bound, "DATABASE_URL", "personal"},
          {(dir / "gone").native(), "DATABASE_URL", "personal"},
      });

  Db db = Db::open(path);
  EXPECT_EQ(integer(db, "PRAGMA user_version"), 2);
  // A binding is enough for a workspace, as bound shows without any approval. The approval of
  // young predates its directory, so it belongs to something that stood at that path earlier and
  // leaves no trace.
  EXPECT_EQ(workspace_names(db), (std::vector<std::string>{"bound", "broad", "keyed"}));
  // A grant takes its identity from the binding for the same directory and name: work for the
  // OpenAI key, default for the Stripe key, which has none. The star becomes a broad grant.
  EXPECT_EQ(grants(db), (std::vector<std::string>{
                            "broad * default broad backfill",
                            "keyed OPENAI_API_KEY work key backfill",
                            "keyed STRIPE_KEY default key backfill",
                        }));
  std::vector<std::string> bindings;
  for (const BindingRow& b : db.list_bindings())
    bindings.push_back(fs::path(b.root).filename().native() + " " + b.name + " " + b.identity);
  EXPECT_EQ(bindings,
            (std::vector<std::string>{"bound DATABASE_URL personal", "keyed OPENAI_API_KEY work"}));

  // The legacy rows stay, and the older tables gained their later columns.
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM approvals"), 5);
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM bindings"), 3);
  // This secret comes from the fixture's script, so its verify_off is the value an older row
  // receives when the column is added.
  auto secret = db.get_secret("OPENAI_API_KEY", "default");
  ASSERT_TRUE(secret);
  EXPECT_FALSE(secret->verify_off);
  EXPECT_EQ(db.recent_audit(1).at(0).grant_source, std::nullopt);

  // A second open finds version 2 and does nothing more.
  db.run("DELETE FROM grants");
  // The grants were deleted just before while the approvals remain, so a backfill that ran again
  // would fill the table once more.
  Db again = Db::open(path);
  EXPECT_TRUE(grants(again).empty());
}

// An approval knows only its second. A birth half a second into it may be later than the approval,
// so it is refused; a birth at the start of the second is accepted.
TEST_F(Migration, ABirthTimeWithinTheApprovalsSecondCountsAsLater) {
  fs::path half = make_dir("half");
  fs::path whole = make_dir("whole");
  const std::string created = "2024-03-01T10:00:00Z";
  // 1709287200 here, which makes the two births 1709287200.5 and 1709287200.0 seconds.
  const std::string secs = std::to_string(*parse_time(created));
  // A real birth time cannot be chosen, so the fingerprint is made up. The births carry nine
  // decimals, and the differing first numbers keep the two directories apart.
  db::testing::set_fingerprinter([&](const fs::path& p) -> std::optional<Fingerprint> {
    std::string name = p.filename();
    if (name == "half") return Fingerprint{1, secs + ".500000000", 9};
    if (name == "whole") return Fingerprint{2, secs + ".000000000", 9};
    return std::nullopt;
  });
  legacy_file({{half.native(), "K", created}, {whole.native(), "K", created}}, {});
  Db db = Db::open(path);
  EXPECT_EQ(grants(db), (std::vector<std::string>{"whole K default key backfill"}));
}

// What was approved is a directory at this path. A link put there later must not pass the approval
// on to its target.
TEST_F(Migration, AnApprovedDirectoryReplacedByALinkGrantsNothing) {
  fs::path older = make_dir("older");
  fs::path approved = make_dir("approved");
  std::string approved_text = approved.native();
  fs::remove(approved);
  fs::create_directory_symlink(older, approved);
  // Dated after both directories were made, so the age rule would let the row through and the link
  // alone has to stop it.
  legacy_file({{approved_text, "OPENAI_API_KEY", after_birth}}, {});
  Db db = Db::open(path);
  EXPECT_TRUE(grants(db).empty());
  EXPECT_TRUE(db.list_workspaces().empty());
  EXPECT_EQ(integer(db, "PRAGMA user_version"), 2);
}

TEST_F(Migration, AFailureRollsBackEverythingAndTheNextOpenRetries) {
  std::string d = make_dir("d").native();
  // A grants table already present whose writes fail, as on a full disk.
  legacy_file({{d, "OPENAI_API_KEY", after_birth}}, {{d, "OPENAI_API_KEY", "work"}},
              "CREATE TABLE grants (workspace_id TEXT NOT NULL, name TEXT NOT NULL, identity TEXT "
              "NOT NULL, scope TEXT NOT NULL, source TEXT NOT NULL, created TEXT NOT NULL, "
              "PRIMARY KEY (workspace_id, name, identity));"
              "CREATE TRIGGER full BEFORE INSERT ON grants BEGIN "
              "SELECT RAISE(ABORT, 'database or disk is full'); END;");
  try {
    Db::open(path);
    FAIL() << "the migration succeeded";
  } catch (const Error& e) {
    // SQLite's own text is passed on with the path in front, so the user learns which file and
    // which cause.
    EXPECT_EQ(e.full(), "opening the index " + path.string() + ": database or disk is full");
  }
  // Looked at with plain SQLite, because opening through Db would start the migration again.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  auto count = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, sql, -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    auto n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  };
  // The version is written together with the data. Still at 0, it makes the next open try again.
  EXPECT_EQ(count("PRAGMA user_version"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM grants"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_bindings"), 0);
  // Takes the cause away and nothing else, so the success below comes from the unchanged legacy
  // rows.
  EXPECT_EQ(sqlite3_exec(raw, "DROP TRIGGER full", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);

  Db db = Db::open(path);
  EXPECT_EQ(grants(db), (std::vector<std::string>{"d OPENAI_API_KEY work key backfill"}));
  EXPECT_EQ(db.list_bindings().size(), 1u);
}

// Understanding version 2 only, the program has to stop before it touches a layout it does not
// know.
TEST_F(Migration, ANewerSchemaIsRefused) {
  legacy_file({}, {}, "PRAGMA user_version = 3");
  try {
    Db::open(path);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "opening the index " + path.string() +
                            ": this bramblekey database was written by a newer version (schema "
                            "3, this build understands 2). Upgrade bramblekey.");
  }
}

// SQLite's own file system made the default, with one change: while armed,
// each sleep (the busy handler waiting for a lock) is said on a handshake.
class SleepWatch {
 public:
  // Has to run before the connections it should watch are opened: SQLite picks the default file
  // system at opening time. The copy keeps all functions of the original except the sleep.
  SleepWatch() {
    base = sqlite3_vfs_find(nullptr);
    vfs_ = *base;
    vfs_.zName = "bramblekey-sleep-watch";
    // SQLite wants a plain function pointer, so this lambda can capture nothing and finds its
    // state in the static members. It still sleeps for real, which keeps the busy handler's
    // timing.
    vfs_.xSleep = [](sqlite3_vfs*, int micros) {
      if (const test::Handshake* h = armed.load()) h->signal();
      return base->xSleep(base, micros);
    };
    sqlite3_vfs_register(&vfs_, 1);
  }
  // SQLite keeps the address of vfs_, so the object must stay where it is.
  SleepWatch(const SleepWatch&) = delete;
  SleepWatch& operator=(const SleepWatch&) = delete;
  // Connections opened meanwhile must be closed first.
  ~SleepWatch() {
    // Silences the handshake before the file system is taken out of SQLite's list.
    armed = nullptr;
    sqlite3_vfs_unregister(&vfs_);
  }
  void arm(const test::Handshake& slept) { armed = &slept; }

 private:
  static inline sqlite3_vfs* base = nullptr;
  // Set by the test's thread and read by the thread that sleeps, hence atomic.
  static inline std::atomic<const test::Handshake*> armed{nullptr};
  sqlite3_vfs vfs_{};
};

TEST_F(Migration, ANewerSchemaWrittenWhileWaitingForTheLockIsNotCommittedOver) {
  // Declared ahead of the index so that it is destroyed after it, with the connection already
  // closed.
  SleepWatch watch;
  Db db = Db::open(path);
  // Set back by one, so that migrate_v2 finds something to do.
  db.exec("PRAGMA user_version = 1");
  // Another process holds the write lock and is about to record version 3.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once. Until the commit, other connections still read
  // version 1.
  ASSERT_EQ(
      sqlite3_exec(other, "BEGIN IMMEDIATE; PRAGMA user_version = 3;", nullptr, nullptr, nullptr),
      SQLITE_OK);
  std::string error;
  test::Handshake waiting;
  watch.arm(waiting);
  // Needs its own thread because migrate_v2 blocks until the commit made further down by this one.
  std::thread migrating([&] {
    try {
      db.migrate_v2();
    } catch (const Error& e) {
      error = e.full();
    }
  });
  // The migration has read version 1 and waits for the lock.
  EXPECT_TRUE(waiting.wait()) << "the migration never waited for the write lock";
  // Committing only now puts version 3 in place between the migration's first look and its getting
  // the lock. A migration that trusted the first look would write 2 over it, so it has to read the
  // version again under the lock.
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  // The thread writes the error text, so it may be read only after the join.
  migrating.join();
  sqlite3_close(other);
  EXPECT_THAT(error, HasSubstr("written by a newer version (schema 3"));
  // The refusal comes inside a transaction, which has to be rolled back or this connection would
  // keep the lock.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(integer(db, "PRAGMA user_version"), 3);
}

}  // namespace
}  // namespace bramblekey::db
