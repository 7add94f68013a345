// Opening the index: the files it creates, the schema a file ends up with,
// and the statement helper's strict reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "core/db/db.hpp"
#include "core/error.hpp"
#include "rows.hpp"
#include "support/support.hpp"

namespace bramblekey::db {
namespace {

using rows::integer;
using rows::strings;
using test::mode_of;
using test::TempDir;
using ::testing::HasSubstr;

// Opens databases in temporary directories, changes the files or rows behind a first connection,
// then opens them again to see what Db::open enforces: file modes, table layout, schema version
// and filled-in data. Most reopening tests prepare the file in an inner block, whose end closes
// the connection, so that the second open is the one under test. The statement tests stay on one
// connection and check typed reads, error texts and reuse. Column lists come in declaration order
// and paste the table name into the SQL, so pass fixed names only.
std::vector<std::string> columns(Db& db, const std::string& table) {
  return strings(db, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// The working directory belongs to the whole process, so it is put back on scope exit, also when
// an ASSERT returns early. Declare it after the TempDir it enters: it is then destroyed first, and
// the process has left the directory before TempDir's destructor runs.
class ScopedCwd {
 public:
  // The initialiser runs before the body, so old_ holds the directory from before the change.
  explicit ScopedCwd(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(DbOpen, FreshHomeGetsPrivateFilesTheEightTablesAndVersionTwo) {
  TempDir dir;
  // Neither level exists yet, so open has to create the parents as well as the file.
  fs::path home = dir / "not" / "yet";
  ::umask(022);
  Db db = Db::open(home / "bramblekey.db");

  // Under umask 022 a directory made with 0777 comes out as 0755 and a file made with 0666 as
  // 0644. Seeing 0700 and 0600 shows that open does not leave the modes to the umask.
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(mode_of(home / "bramblekey.db"), 0600u);
  // The write-ahead log holds rows not yet copied to the database, so it needs the same narrow
  // mode.
  for (const char* companion : {"bramblekey.db-wal", "bramblekey.db-shm"}) {
    ASSERT_TRUE(fs::exists(home / companion)) << companion;
    EXPECT_EQ(mode_of(home / companion), 0600u) << companion;
  }
  EXPECT_EQ(strings(db, "PRAGMA journal_mode")[0], "wal");
  EXPECT_EQ(integer(db, "PRAGMA user_version"), 2);

  // sqlite_sequence comes with audit's AUTOINCREMENT.
  EXPECT_EQ(
      strings(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid"),
      (std::vector<std::string>{"secrets", "tasks", "approvals", "bindings", "audit",
                                "sqlite_sequence", "workspaces", "grants", "workspace_bindings"}));
  // Order counts here as well as names: a column added in another position fails the comparison
  // even when the set is complete.
  std::map<std::string, std::vector<std::string>> want = {
      {"secrets",
       {"name", "identity", "provider", "sensitive", "source_url", "created", "last_used", "stale",
        "last_verified", "stale_reason", "stale_source", "next_probe", "verify_off"}},
      {"tasks",
       {"id",      "kind",     "project",     "agent",   "name",     "identity", "title",
        "why",     "url",      "steps",       "expects", "pattern",  "names",    "status",
        "created", "deadline", "answered_at", "note",    "notified", "pasting",  "env_held",
        "pasted_digest"}},
      {"approvals", {"project", "name", "created"}},
      {"bindings", {"project", "name", "identity"}},
      {"audit",
       {"id", "ts", "project", "agent", "action", "name", "identity", "detail", "grant_source"}},
      {"workspaces", {"id", "root", "ino", "btime", "dev", "created"}},
      {"grants", {"workspace_id", "name", "identity", "scope", "source", "created"}},
      {"workspace_bindings", {"workspace_id", "name", "identity"}},
  };
  for (const auto& [table, cols] : want)
    EXPECT_EQ(columns(db, table), cols) << table;
  // SQLite's automatic indexes for PRIMARY KEY and UNIQUE have a null sql, so the filter counts
  // just those made by a CREATE statement.
  EXPECT_EQ(integer(db,
                    "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('index','trigger') "
                    "AND sql IS NOT NULL"),
            0);
  // A set-up transaction left open would make the caller's next BEGIN fail.
  EXPECT_FALSE(db.in_transaction());
}

TEST(DbOpen, ReopeningChangesNothingAndKeepsRows) {
  TempDir dir;
  fs::path path = dir / "bramblekey.db";
  {
    Db db = Db::open(path);
    // This one row is what has to survive the second open.
    db.audit("/p", "agent", "store", "K", "default", std::nullopt);
  }
  ::chmod(path.c_str(), 0644);
  Db db = Db::open(path);
  // The mode was widened to 0644 between the two opens, so 0600 shows that an existing file is
  // narrowed too.
  EXPECT_EQ(mode_of(path), 0600u);
  // The counts match the column lists in the test above; a new column changes both places.
  EXPECT_EQ(columns(db, "secrets").size(), 13u);
  EXPECT_EQ(columns(db, "tasks").size(), 22u);
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM audit"), 1);
  EXPECT_EQ(integer(db, "PRAGMA user_version"), 2);
}

TEST(DbOpen, AFileLaidOutByAnotherBuildIsSetUpAgain) {
  TempDir dir;
  fs::path path = dir / "bramblekey.db";
  std::int64_t mark = 0;
  {
    Db db = Db::open(path);
    // The mark is read from a fresh file instead of being written here as a constant, so the test
    // holds when the mark changes.
    mark = integer(db, "PRAGMA application_id");
    // SQLite reports 0 for a file that was never marked, so a mark of 0 could not tell the two
    // apart.
    EXPECT_NE(mark, 0);
    // As if an older build had made the file: a column missing, its own mark.
    db.exec("ALTER TABLE tasks DROP COLUMN notified");
    // user_version stays at 2, so the version alone gives no sign that a column is gone.
    db.exec("PRAGMA application_id = 7");
  }
  Db db = Db::open(path);
  // Dropping notified left 21 columns; 22 means that open put it back.
  EXPECT_EQ(columns(db, "tasks").size(), 22u);
  EXPECT_EQ(integer(db, "PRAGMA application_id"), mark);
}

TEST(DbOpen, StaleKeysWithoutASourceAreBackfilled) {
  TempDir dir;
  fs::path path = dir / "bramblekey.db";
  {
    Db db = Db::open(path);
    // A null reason is stored as SQL NULL, and stale is bound as an integer because the strict
    // reads would refuse text.
    const char* rows[][3] = {
        // name, stale, reason
        {"ROTATED", "1", "you asked to rotate it (2025-01-02T03:04:05Z)"},
        {"REPORTED", "1", "an agent reported HTTP 401"},
        {"NO_REASON", "1", nullptr},
        {"FRESH", "0", "you asked to rotate it"},
    };
    for (auto& r : rows)
      db.run(
          "INSERT INTO secrets (name, identity, created, stale, stale_reason) "
          "VALUES (?1, 'default', '2025-01-01T00:00:00Z', ?2, ?3)",
          r[0], std::stoi(r[1]), r[2] ? OptText(r[2]) : std::nullopt);
    // This row has a source but no reason. It must keep 'probe', where NO_REASON, with neither, is
    // filled with 'report'.
    db.run(
        "INSERT INTO secrets (name, identity, created, stale, stale_source) "
        "VALUES ('PROBED', 'default', '2025-01-01T00:00:00Z', 1, 'probe')");
  }
  Db db = Db::open(path);
  // A stale row whose reason says it was asked for becomes 'rotate', and another or absent reason
  // becomes 'report'. FRESH has the rotate text but stale is 0, so it gets no source.
  std::map<std::string, std::optional<std::string>> want = {
      {"ROTATED", "rotate"},   {"REPORTED", "report"}, {"NO_REASON", "report"},
      {"FRESH", std::nullopt}, {"PROBED", "probe"},
  };
  for (const auto& [name, source] : want)
    EXPECT_EQ(db.get_secret(name, "default")->stale_source, source) << name;
}

TEST(DbOpen, ANewerSchemaIsRefused) {
  TempDir dir;
  fs::path path = dir / "bramblekey.db";
  { Db::open(path).exec("PRAGMA user_version = 3"); }
  try {
    // The temporary Db above ended with its statement, so the file is closed and carries version
    // 3, one above what this build writes.
    Db::open(path);
    FAIL() << "opened a newer schema";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "opening the index " + path.string() +
                            ": this bramblekey database was written by a newer version (schema "
                            "3, this build understands 2). Upgrade bramblekey.");
  }
}

TEST(DbOpen, AHomeNamedLikeAnSqliteUriIsAPlainDirectory) {
  TempDir dir;
  // The home below is a relative path, so the working directory decides where it is created.
  ScopedCwd cwd(dir.path());
  // Taken as an SQLite URI, this would ask for an in-memory database without locking. Here "?" and
  // "&" have to stay plain characters of a directory name.
  const std::string home = "file:h?mode=memory&nolock=1&immutable=1";
  test::ScopedEnv env("BRAMBLEKEY_HOME", home);
  {
    Db db = Db::open_default();
    db.audit(std::nullopt, std::nullopt, "export", std::nullopt, std::nullopt, "1 entries to x");
  }
  ASSERT_TRUE(fs::is_regular_file(dir / home / "bramblekey.db"));
  Db db = Db::open_default();
  // The row is found by a second connection, so it went to the disk and not to a database in
  // memory.
  EXPECT_EQ(db.recent_audit(5).size(), 1u);
}

// Every failure says that the index was being opened, which file it is, what
// was being done, and the system's own reason.
TEST(DbOpen, FailuresNameTheIndexAndTheRealCause) {
  TempDir dir;
  // A regular file stands where a directory is needed, so creating "home" below it fails with
  // ENOTDIR, which is error 20.
  test::write_file(dir / "plain-file", "x");
  fs::path under_file = dir / "plain-file" / "home" / "bramblekey.db";
  EXPECT_EQ(test::error_of([&] { Db::open(under_file); }),
            "opening the index " + under_file.string() + ": creating " +
                under_file.parent_path().string() + ": Not a directory (os error 20)");

  // Not waited on: a FIFO would hold SQLite's first read for good.
  fs::path fifo_home = dir / "fifo";
  fs::create_directories(fifo_home);
  ASSERT_EQ(::mkfifo((fifo_home / "bramblekey.db").c_str(), 0600), 0);
  EXPECT_EQ(test::error_of([&] { Db::open(fifo_home / "bramblekey.db"); }),
            "opening the index " + (fifo_home / "bramblekey.db").string() +
                ": it is a FIFO, not a regular file");
  fs::path dir_home = dir / "dir";
  // Only the companion's name is taken, by a directory; the database itself does not exist. The
  // error therefore has to come from a check of the companions, and it names both paths.
  fs::create_directories(dir_home / "bramblekey.db-wal");
  EXPECT_EQ(test::error_of([&] { Db::open(dir_home / "bramblekey.db"); }),
            "opening the index " + (dir_home / "bramblekey.db").string() + ": " +
                (dir_home / "bramblekey.db-wal").string() + " is a directory, not a regular file");
}

// Each command is a process that opens the index, writes a row or two and
// leaves; the next one reads the whole write-ahead log back. The log must not
// grow with every command, nor wait on a reader that holds it.
TEST(DbOpen, TheWriteAheadLogStaysShortOverManyShortLivedWriters) {
  TempDir dir;
  const fs::path path = dir / "bramblekey.db";
  // The connection closes when the lambda returns, so each call is a whole open, write and close,
  // as in a separate process.
  auto one_command = [&](int i) {
    Db db = Db::open(path);
    db.audit(std::nullopt, std::nullopt, "inject", "KEY_" + std::to_string(i), "default",
             std::nullopt);
  };
  // file_size throws when the file is missing, so the log also has to be there after the last
  // connection has closed.
  auto log_size = [&] { return fs::file_size(dir / "bramblekey.db-wal"); };
  // A log cut back every 32 pages never holds much more than that.
  constexpr std::uintmax_t kBound = 64 * 4096;

  // Each commit adds at least one page to the log. Uncut, 300 of them would take over 1.2 million
  // bytes, far above the bound of 262144.
  for (int i = 0; i < 300; ++i)
    one_command(i);
  EXPECT_LT(log_size(), kBound);

  {
    // A reader inside a transaction (the inbox, say) holds the log where it
    // is: the writers go on, and the first one after it leaves cuts it back.
    Db reader = Db::open(path);
    // A plain BEGIN in SQLite takes no snapshot yet. The count on the next line is the first read,
    // and from there on the reader holds the log.
    reader.exec("BEGIN");
    EXPECT_EQ(integer(reader, "SELECT count(*) FROM audit"), 300);
    for (int i = 300; i < 400; ++i)
      one_command(i);
    reader.exec("COMMIT");
  }
  for (int i = 400; i < 440; ++i)
    one_command(i);
  EXPECT_LT(log_size(), kBound);
  Db db = Db::open(path);
  // 300 + 100 + 40 rows: nothing was lost while the log was held or cut back.
  EXPECT_EQ(integer(db, "SELECT count(*) FROM audit"), 440);
}

TEST(DbStatement, ReadsAreTypedAndNeverConvert) {
  TempDir dir;
  Db db = Db::open(dir / "bramblekey.db");
  // Columns declared without a type keep each value as it was bound. A declared type could convert
  // it on the way in and spoil the checks below.
  db.exec("CREATE TABLE t (a, b, c, d, e)");
  db.run("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)", "text", std::int64_t{42}, std::nullopt,
         std::int64_t{1} << 40, -7);
  Statement st = db.prepare("SELECT a, b, c, d, e FROM t");
  ASSERT_TRUE(st.step());
  // Result columns count from 0, while the parameters of bind and of the SQL count from 1.
  EXPECT_EQ(st.text(0), "text");
  EXPECT_EQ(st.int64(1), 42);
  EXPECT_EQ(st.opt_text(2), std::nullopt);
  EXPECT_EQ(st.opt_int64(2), std::nullopt);
  EXPECT_EQ(st.int64(3), std::int64_t{1} << 40);
  EXPECT_EQ(st.int32(4), -7);
  // Non-zero reads as true, negative numbers included.
  EXPECT_TRUE(st.boolean(4));

  // Each read captures the statement by reference and runs while it stands on its single row. The
  // wide integer must be refused, not cut: the low 32 bits of 1 << 40 are all zero and would read
  // as false.
  struct Bad {
    const char* what;
    std::function<void()> read;
    const char* message;
  } bad[] = {
      {"integer as text", [&] { st.text(1); }, "column 1 (b) holds integer, expected text"},
      {"text as integer", [&] { st.int64(0); }, "column 0 (a) holds text, expected integer"},
      {"null as text", [&] { st.text(2); }, "column 2 (c) holds null, expected text"},
      {"null as integer", [&] { st.int64(2); }, "column 2 (c) holds null, expected integer"},
      {"wide integer as bool", [&] { st.boolean(3); }, "out of range for a 32-bit integer"},
      {"text as optional integer", [&] { st.opt_int64(0); }, "holds text"},
      {"missing column", [&] { st.text(9); }, "out of range"},
  };
  for (const Bad& b : bad) {
    try {
      b.read();
      ADD_FAILURE() << b.what << " was read";
    } catch (const Error& e) {
      EXPECT_THAT(e.full(), HasSubstr(b.message)) << b.what;
    }
  }
  // The failed reads left the statement usable: it steps on and finds the end after its one row.
  EXPECT_FALSE(st.step());
}

TEST(DbStatement, SqlErrorsPassThroughUnchanged) {
  TempDir dir;
  Db db = Db::open(dir / "bramblekey.db");
  try {
    db.run("INSERT INTO nowhere VALUES (?1)", 1);
    FAIL();
  } catch (const Error& e) {
    // The text is SQLite's own with nothing put in front, unlike the failures of open, which name
    // the index.
    EXPECT_EQ(e.full(), "no such table: nowhere");
  }
  db.run(
      "INSERT INTO tasks (id, kind, project, agent, title, created, deadline) "
      "VALUES ('t_000001', 'secret', '/p', 'a', 't', 'c', 'd')");
  try {
    db.run(
        "INSERT INTO tasks (id, kind, project, agent, title, created, deadline) "
        "VALUES ('t_000001', 'secret', '/p', 'a', 't', 'c', 'd')");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "UNIQUE constraint failed: tasks.id");
  }
}

// A connection keeps finished statements for their next use: one used again
// starts from its first row with nothing bound, two in use at once are
// apart, and one may outlive its connection.
TEST(DbStatement, AStatementUsedAgainStartsAfreshAndOnesInUseAreApart) {
  TempDir dir;
  // The optional lets the test destroy the connection at a chosen moment, while outer and inner
  // still exist.
  std::optional<Db> db = Db::open(dir / "bramblekey.db");
  db->exec("CREATE TABLE t (x)");
  for (int x : {1, 2, 3})
    db->run("INSERT INTO t VALUES (?1)", x);
  // An unbound ?1 is NULL, which selects all rows. A value left over from an earlier use would
  // show up as missing rows.
  const char* sql = "SELECT x FROM t WHERE x >= ?1 OR ?1 IS NULL ORDER BY x";
  {
    // This one is dropped halfway, with 2 bound and one row read, so both its position and its
    // binding have to be cleared before the next use.
    Statement left = db->prepare(sql);
    left.bind(1, 2);
    ASSERT_TRUE(left.step());
    EXPECT_EQ(left.int64(0), 2);
  }
  Statement outer = db->prepare(sql);
  Statement inner = db->prepare(sql);
  inner.bind(1, 3);
  std::vector<std::int64_t> seen;
  while (outer.step()) {
    seen.push_back(outer.int64(0));
    // Stepping inner between two steps of outer must not move outer. Inner, bound to 3, adds 30
    // after outer's 1, and outer goes on with 2 and 3. With the old binding outer would have
    // started at 2.
    if (seen.size() == 1 && inner.step()) seen.push_back(10 * inner.int64(0));
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 30, 2, 3}));
  // Finalized after the connection has gone, by its holder alone.
  db.reset();
}

}  // namespace
}  // namespace bramblekey::db
