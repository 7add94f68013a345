// Several processes on one index file: opening (and migrating) at once, and
// the single-winner updates that must have exactly one winner.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "core/clock.hpp"
#include "core/db/db.hpp"
#include "core/error.hpp"
#include "rows.hpp"
#include "support/support.hpp"

namespace bramblekey::db {
namespace {

using rows::integer;
using test::race;
using test::TempDir;

// Doubles as the exit status of a racer, so 0 also stands for a racer that simply got through.
constexpr int kWon = 0;
constexpr int kLost = 1;
// A racer whose body threw exits 2, counted as neither.

int count(const std::vector<int>& v, int what) {
  return static_cast<int>(std::count(v.begin(), v.end(), what));
}

TEST(DbConcurrency, EightProcessesOpeningANewFileAllSucceed) {
  TempDir dir;
  // The directory is missing too, so the racers compete to create it as well as the file and its
  // tables.
  fs::path path = dir / "home" / "bramblekey.db";
  auto statuses = race(8, [&](int) {
    Db::open(path);
    return kWon;
  });
  EXPECT_EQ(count(statuses, kWon), 8);
  Db db = Db::open(path);
  EXPECT_EQ(integer(db, "PRAGMA user_version"), 2);
  // The column counts show that the layout was completed once: an interrupted set-up would leave
  // fewer columns.
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM pragma_table_info('secrets')"), 13);
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM pragma_table_info('audit')"), 9);
}

TEST(DbConcurrency, OneProbeLeaseHasExactlyOneWinner) {
  TempDir dir;
  fs::path path = dir / "bramblekey.db";
  {
    // Lives in a block of its own so that the connection is closed before the race starts. An
    // SQLite connection must not be carried into a child process.
    Db db = Db::open(path);
    SecretMeta s;
    s.name = "OPENAI_API_KEY";
    s.created = now();
    db.upsert_secret(s);
  }
  auto statuses = race(8, [&](int) {
    // A racer opens its own connection, so the winner is decided by the file and not by anything
    // held in memory.
    Db db = Db::open(path);
    // Ten minutes ahead, so the lease is still running when the slowest racer asks. A lease that
    // ran out in between could be won a second time.
    return db.claim_probe("OPENAI_API_KEY", "default", now_plus(600)) ? kWon : kLost;
  });
  EXPECT_EQ(count(statuses, kWon), 1);
  EXPECT_EQ(count(statuses, kLost), 7);
}

TEST(DbConcurrency, OneCardCloseHasExactlyOneWinner) {
  TempDir dir;
  fs::path path = dir / "bramblekey.db";
  {
    Db db = Db::open(path);
    Task t;
    t.id = "t_abc123";
    t.project = "/p";
    t.agent = "agent";
    t.name = "K";
    t.title = "K";
    t.created = now();
    // An hour away, so the card stays open until a racer closes it.
    t.deadline = now_plus(3600);
    db.insert_task(t);
  }
  auto statuses = race(8, [&](int i) {
    Db db = Db::open(path);
    // Even racers answer and odd ones deny, and the note carries the racer's number. A loser that
    // wrote anything after the winner would show in the stored card.
    auto status = i % 2 ? TaskStatus::Denied : TaskStatus::Answered;
    return db.close_task_if_open("t_abc123", status, "by racer " + std::to_string(i)) ? kWon
                                                                                      : kLost;
  });
  // Stops the test if there is no single winner, because the position looked up next would mean
  // nothing.
  ASSERT_EQ(count(statuses, kWon), 1);
  EXPECT_EQ(count(statuses, kLost), 7);
  // A racer's place in the list is its number, so this is the i the winner was started with.
  int winner =
      static_cast<int>(std::find(statuses.begin(), statuses.end(), kWon) - statuses.begin());
  Db db = Db::open(path);
  auto t = db.get_task("t_abc123");
  EXPECT_EQ(t->note, "by racer " + std::to_string(winner));
  EXPECT_EQ(t->status, winner % 2 ? TaskStatus::Denied : TaskStatus::Answered);
}

TEST(DbConcurrency, AFirstLayoutFileIsMigratedOnceByRacingOpeners) {
  TempDir dir;
  fs::path path = dir / "bramblekey.db";
  fs::path project = dir / "project";
  // Made for real, because the migration carries over only projects whose directory exists.
  fs::create_directory(project);
  {
    // Plain SQLite is used because opening through Db would migrate the file before the race.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    std::string sql =
        test::read_file(fs::path(BRAMBLEKEY_SOURCE_DIR) / "tests/fixtures/first-layout.sql");
    ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // The path without links, in case the temporary directory is itself reached through one.
    std::string root = fs::canonical(project).native();
    // A minute ahead, so the approval is not older than the directory made a moment ago; an older
    // one would be dropped.
    std::string created = now_plus(60);
    for (const char* insert : {"INSERT INTO approvals VALUES (?1, 'OPENAI_API_KEY', ?2)",
                               "INSERT INTO bindings VALUES (?1, 'OPENAI_API_KEY', 'work')"}) {
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(raw, insert, -1, &st, nullptr), SQLITE_OK);
      sqlite3_bind_text(st, 1, root.c_str(), -1, SQLITE_TRANSIENT);
      // The approval takes a time as its second value, the binding only the path.
      if (sqlite3_bind_parameter_count(st) > 1)
        sqlite3_bind_text(st, 2, created.c_str(), -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_finalize(st);
    }
    sqlite3_close(raw);
  }
  auto statuses = race(8, [&](int) {
    Db::open(path);
    return kWon;
  });
  EXPECT_EQ(count(statuses, kWon), 8);
  Db db = Db::open(path);
  EXPECT_EQ(integer(db, "PRAGMA user_version"), 2);
  // The approval and the binding name the same project, so they have to share one workspace. More
  // than one row in these tables would mean that a second opener repeated the work.
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM workspaces"), 1);
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM grants"), 1);
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM workspace_bindings"), 1);
}

}  // namespace
}  // namespace bramblekey::db
