#include "core/db/db.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace bramblekey::db {
namespace {

// The whole schema. Columns added after the first release are not in these
// statements: opening adds them (to old and new files alike), so they come
// last in their tables.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS secrets (
  name TEXT NOT NULL,
  identity TEXT NOT NULL,
  provider TEXT,
  sensitive INTEGER NOT NULL DEFAULT 0,
  source_url TEXT,
  created TEXT NOT NULL,
  last_used TEXT,
  stale INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (name, identity)
);
CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  project TEXT NOT NULL,
  agent TEXT NOT NULL,
  name TEXT,
  identity TEXT NOT NULL DEFAULT 'default',
  title TEXT NOT NULL,
  why TEXT,
  url TEXT,
  steps TEXT NOT NULL DEFAULT '[]',
  expects TEXT NOT NULL DEFAULT 'secret',
  pattern TEXT,
  names TEXT NOT NULL DEFAULT '[]',
  status TEXT NOT NULL DEFAULT 'pending',
  created TEXT NOT NULL,
  deadline TEXT NOT NULL,
  answered_at TEXT,
  note TEXT
);
CREATE TABLE IF NOT EXISTS approvals (
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  created TEXT NOT NULL,
  PRIMARY KEY (project, name)
);
CREATE TABLE IF NOT EXISTS bindings (
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  identity TEXT NOT NULL,
  PRIMARY KEY (project, name)
);
CREATE TABLE IF NOT EXISTS audit (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts TEXT NOT NULL,
  project TEXT,
  agent TEXT,
  action TEXT NOT NULL,
  name TEXT,
  identity TEXT,
  detail TEXT
);
-- A workspace is a directory the person paired keys into. Its identity is its
-- canonical root; its fingerprint (inode and birth time) tells a directory
-- re-created at the same path from the first one. The old per-path tables
-- above stay so that release 0.1 can still open this database.
CREATE TABLE IF NOT EXISTS workspaces (
  id TEXT PRIMARY KEY,
  root TEXT NOT NULL UNIQUE,
  ino INTEGER NOT NULL,
  btime TEXT,
  dev INTEGER NOT NULL,
  created TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS grants (
  workspace_id TEXT NOT NULL,
  name TEXT NOT NULL,
  identity TEXT NOT NULL,
  scope TEXT NOT NULL,
  source TEXT NOT NULL,
  created TEXT NOT NULL,
  PRIMARY KEY (workspace_id, name, identity)
);
CREATE TABLE IF NOT EXISTS workspace_bindings (
  workspace_id TEXT NOT NULL,
  name TEXT NOT NULL,
  identity TEXT NOT NULL,
  PRIMARY KEY (workspace_id, name)
);
)sql";

struct AddedColumn {
  const char* test;  // yields a row when the column exists; ?1 = column
  const char* column;
  const char* add;
};

constexpr AddedColumn kAddedColumns[] = {
    {"SELECT 1 FROM pragma_table_info('audit') WHERE name=?1", "grant_source",
     "ALTER TABLE audit ADD COLUMN grant_source TEXT"},
    {"SELECT 1 FROM pragma_table_info('secrets') WHERE name=?1", "last_verified",
     "ALTER TABLE secrets ADD COLUMN last_verified TEXT"},
    {"SELECT 1 FROM pragma_table_info('secrets') WHERE name=?1", "stale_reason",
     "ALTER TABLE secrets ADD COLUMN stale_reason TEXT"},
    {"SELECT 1 FROM pragma_table_info('secrets') WHERE name=?1", "stale_source",
     "ALTER TABLE secrets ADD COLUMN stale_source TEXT"},
    {"SELECT 1 FROM pragma_table_info('secrets') WHERE name=?1", "next_probe",
     "ALTER TABLE secrets ADD COLUMN next_probe TEXT"},
    {"SELECT 1 FROM pragma_table_info('secrets') WHERE name=?1", "verify_off",
     "ALTER TABLE secrets ADD COLUMN verify_off INTEGER NOT NULL DEFAULT 0"},
    {"SELECT 1 FROM pragma_table_info('tasks') WHERE name=?1", "notified",
     "ALTER TABLE tasks ADD COLUMN notified TEXT"},
    {"SELECT 1 FROM pragma_table_info('tasks') WHERE name=?1", "pasting",
     "ALTER TABLE tasks ADD COLUMN pasting TEXT"},
    {"SELECT 1 FROM pragma_table_info('tasks') WHERE name=?1", "env_held",
     "ALTER TABLE tasks ADD COLUMN env_held INTEGER NOT NULL DEFAULT 0"},
    {"SELECT 1 FROM pragma_table_info('tasks') WHERE name=?1", "pasted_digest",
     "ALTER TABLE tasks ADD COLUMN pasted_digest TEXT"},
};

// A fingerprint of the layout above, kept in the file's application id once
// a file is set up: every command opens the index, and a file already laid
// out by this build needs none of the schema statements again. Any change to
// the texts above changes it, so the set-up runs again after an upgrade.
constexpr std::uint32_t fnv1a(std::uint32_t h, const char* s) {
  for (; *s; ++s)
    h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
  return h;
}
constexpr std::int32_t layout_mark() {
  std::uint32_t h = fnv1a(2166136261u, kSchema);
  for (const AddedColumn& c : kAddedColumns)
    h = fnv1a(fnv1a(fnv1a(h, c.test), c.column), c.add);
  // Never 0, the id of a file nobody has marked.
  return static_cast<std::int32_t>(h | 1u);
}
constexpr std::int32_t kLayoutMark = layout_mark();

// The reason a rotation writes; older stale rows carrying it were rotations.
constexpr std::string_view kRotateReason = "you asked to rotate it";

// What is at `p` when it is there and is not a file SQLite can open without
// waiting (a FIFO would hold the open until someone wrote to it).
std::optional<std::string> not_a_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  return "not a regular file";
}

// Why a journal file the index has left (the write-ahead log, its shared
// index) cannot be written to, naming it: one run as another user (under
// sudo, say) leaves them that user's. SQLite would read through them and
// fail at the command's first write; none when nothing says so.
std::optional<Error> why_journal_not_writable(const fs::path& path) {
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string companion = path.native() + suffix;
    if (::access(companion.c_str(), W_OK) != 0 && errno != ENOENT)
      return sys_error(errno, text::lossy_utf8(companion));
  }
  return std::nullopt;
}

// Why the index, the directory its journal files go in, or those files
// cannot be written to; none when nothing says so.
std::optional<Error> why_not_writable(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  for (const fs::path& p : {path, dir})
    if (::access(p.c_str(), W_OK) != 0 && errno != ENOENT) return sys_error(errno);
  return why_journal_not_writable(path);
}

// Whether the file opens for writing now; errno says why not.
bool opens_for_writing(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// SQLite tells a failure of the file system in words of its own ("unable to
// open database file", "disk I/O error", "attempt to write a readonly
// database") that hide what went wrong; the system's reason says it. SQLite
// keeps it for a file it could not open or use; a file it opened for
// reading only, because opening it for writing was refused, is asked again.
Error sqlite_error(sqlite3* conn, int rc, const fs::path& path) {
  if (!conn) return Error(sqlite3_errstr(rc));
  int kind = rc & 0xff;
  int sys = sqlite3_system_errno(conn);
  // A file missing after the open for writing failed: the reason is the
  // refusal (a read-only home, say), not the absence seen by SQLite's
  // retry for reading.
  if (kind == SQLITE_CANTOPEN && sys == ENOENT)
    if (std::optional<Error> why = why_not_writable(path)) return *why;
  if (sys != 0 && (kind == SQLITE_CANTOPEN || kind == SQLITE_IOERR || kind == SQLITE_FULL))
    return sys_error(sys);
  if (kind == SQLITE_READONLY) {
    if (sys == EMFILE || sys == ENFILE) return sys_error(sys);
    if (std::optional<Error> why = why_not_writable(path)) return *why;
  }
  if (kind == SQLITE_BUSY) return busy_error("it");
  if (kind == SQLITE_FULL) return Error("the disk it is on is full");
  return Error(sqlite3_errmsg(conn));
}

}  // namespace

bool is_busy(const std::exception& e) {
  const auto* error = dynamic_cast<const Error*>(&e);
  return error && error->kind() == Error::Kind::busy;
}

// ---------------------------------------------------------------------------
// Opening

Db::Db(sqlite3* conn) : conn_(conn), statements_(std::make_shared<StatementCache>(conn)) {}

Db::Db(Db&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), statements_(std::move(other.statements_)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    close();
    conn_ = std::exchange(other.conn_, nullptr);
    statements_ = std::move(other.statements_);
  }
  return *this;
}

Db::~Db() {
  close();
}

void Db::close() noexcept {
  // Statements still in use are finalized by their holders; the connection
  // closes once the last of them is.
  if (statements_) statements_->close();
  statements_.reset();
  sqlite3_close_v2(std::exchange(conn_, nullptr));
}

Db Db::open_default() {
  return open(config::db_path());
}

// The first process to open the index after the last one left reads the
// whole write-ahead log back (its shared index does not outlive the last
// connection), so the log is kept short: a checkpoint every few commands.
constexpr int kCheckpointPages = 32;

// Once the log holds that many pages, it is copied into the database and cut
// back to nothing. A plain checkpoint is not enough here: the log starts over
// only at a later write of the same process, once the checkpoint is known to
// be complete, and a process that has read the log back after the last one
// left counts none of it as copied. As every command is a process of its own
// that writes once, the log would grow by every command's pages for good, and
// each command would read all of it back and copy it again. The cut waits for
// no reader: one that holds the log (the inbox's, say) leaves it for the next
// command.
namespace {
int cut_back_log(void*, sqlite3* conn, const char* schema, int pages) {
  if (pages < kCheckpointPages) return SQLITE_OK;
  sqlite3_busy_timeout(conn, 0);
  (void)sqlite3_wal_checkpoint_v2(conn, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(conn, kBusyTimeoutMs);
  return SQLITE_OK;
}
}  // namespace

Db Db::open(const fs::path& path) {
  return with_context(fmt::format("opening the index {}", text::lossy_utf8(path)),
                      [&] { return open_here(path); });
}

Db Db::open_here(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw sys_error(ec.value(), fmt::format("creating {}", text::lossy_utf8(parent)));
    // A home that is already private needs no change, and one on a
    // read-only disk cannot take one.
    struct stat st {};
    if ((::stat(parent.c_str(), &st) != 0 || (st.st_mode & 07777) != 0700) &&
        ::chmod(parent.c_str(), 0700) != 0)
      throw sys_error(errno, fmt::format("making {} private", text::lossy_utf8(parent)));
  }
  if (std::optional<std::string> kind = not_a_file(path))
    throw Error::format("it is {}, not a regular file", *kind);
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path companion = path.native() + suffix;
    if (std::optional<std::string> kind = not_a_file(companion))
      throw Error::format("{} is {}, not a regular file", text::lossy_utf8(companion), *kind);
  }

  // This SQLite build reads a name beginning with "file:" as a URI whose
  // query can turn locking off or keep the database in memory; a relative
  // path is given a "./" so no home directory name can be read that way.
  std::string file = path.native();
  if (!path.is_absolute()) file = "./" + file;
  auto connect = [&] {
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(file.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) throw sqlite_error(raw, rc, path);
    return db;
  };
  Db db = connect();
  // SQLite falls back to reading alone where it may not write, and the
  // first write of the command would then fail far from here, in its words.
  // It keeps no reason for the fallback: the system is asked again, and a
  // refusal that has passed since (a moment without a free descriptor) is
  // one more open away from a writable index.
  for (int retries = 1; sqlite3_db_readonly(db.conn_, "main") == 1; --retries) {
    if (std::optional<Error> why = why_not_writable(path)) throw *why;
    if (!opens_for_writing(path)) throw sys_error(errno);
    if (retries == 0) throw Error("it can be opened for reading only");
    db = connect();
  }
  if (std::optional<Error> why = why_journal_not_writable(path)) throw *why;
  try {
    db.set_up(path);
  } catch (const Error& e) {
    // A statement's error is SQLite's message alone; when SQLite failed on
    // the file system, the system's reason takes its place.
    int code = sqlite3_extended_errcode(db.conn_);
    if (code != SQLITE_OK && (e.full() == sqlite3_errmsg(db.conn_) || is_file_failure(code)))
      throw sqlite_error(db.conn_, code, path);
    throw;
  }
  return db;
}

void Db::set_up(const fs::path& path) {
  Db& db = *this;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) != 0600 &&
      ::chmod(path.c_str(), 0600) != 0)
    throw sys_error(errno, fmt::format("making {} private", text::lossy_utf8(path)));

  int rc = sqlite3_busy_timeout(db.conn_, kBusyTimeoutMs);
  if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db.conn_));
  db.enter_wal_mode();
  // Every command is a short process, and most (an agent's `need` above all)
  // write an audit row. With the write-ahead log, NORMAL syncs at checkpoints
  // only and still never corrupts the file (an operating-system crash may
  // lose the last commits, not the database); and a process leaving does not
  // checkpoint, which is done once the log has grown.
  db.exec("PRAGMA synchronous=NORMAL");
  sqlite3_db_config(db.conn_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_wal_hook(db.conn_, cut_back_log, nullptr);

  // SQLite creates the journal files with the database file's mode; this is
  // a backstop for files left by an earlier, laxer run.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string companion = path.native() + suffix;
    if (::stat(companion.c_str(), &st) == 0) (void)::chmod(companion.c_str(), 0600);
  }

  if (db.user_version() == kSchemaVersion && db.layout_mark() == kLayoutMark) {
    db.backfill_stale_source();
    return;
  }
  db.exec(kSchema);
  db.add_missing_columns();
  db.backfill_stale_source();
  db.migrate_v2();
  db.exec(fmt::format("PRAGMA application_id = {}", kLayoutMark));
}

void Db::enter_wal_mode() {
  // Switching a new file to the write-ahead log needs a lock that SQLite
  // does not wait for with the busy handler, so processes opening a new file
  // at once would fail here. Wait for it within the same bound instead.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    int rc = sqlite3_exec(conn_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return;
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= give_up)
      throw failure(conn_, rc);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Db::add_missing_columns() {
  for (const AddedColumn& c : kAddedColumns) {
    Statement test = prepare(c.test);
    test.bind(1, c.column);
    if (test.step()) continue;
    try {
      exec(c.add);
    } catch (const Error& e) {
      // Another process added it between the test and the ALTER.
      if (e.message().find("duplicate column") == std::string::npos) throw;
    }
  }
}

std::int32_t Db::layout_mark() {
  Statement st = prepare("PRAGMA application_id");
  if (!st.step()) throw Error("PRAGMA application_id returned no row");
  return st.int32(0);
}

void Db::backfill_stale_source() {
  // Looked for first: the updates would take the write lock at every open.
  {
    Statement st = prepare("SELECT 1 FROM secrets WHERE stale=1 AND stale_source IS NULL LIMIT 1");
    if (!st.step()) return;
  }
  run("UPDATE secrets SET stale_source=?1 WHERE stale=1 AND stale_source IS NULL AND "
      "stale_reason LIKE ?2",
      "rotate", std::string(kRotateReason) + "%");
  run("UPDATE secrets SET stale_source=?1 WHERE stale=1 AND stale_source IS NULL", "report");
}

std::int64_t Db::user_version() {
  Statement st = prepare("PRAGMA user_version");
  if (!st.step()) throw Error("PRAGMA user_version returned no row");
  return st.int64(0);
}

// ---------------------------------------------------------------------------
// Connection

void Db::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(conn_);
    sqlite3_free(err);
    if (is_file_failure(rc)) throw failure(conn_, rc);
    throw Error(std::move(msg));
  }
}

Statement Db::prepare(std::string_view sql) {
  if (!statements_) throw Error("the index database is closed");
  return Statement(statements_, sql);
}

bool Db::in_transaction() const {
  return sqlite3_get_autocommit(conn_) == 0;
}

void Db::exec_quietly(const char* sql) noexcept {
  sqlite3_exec(conn_, sql, nullptr, nullptr, nullptr);
}

}  // namespace bramblekey::db
