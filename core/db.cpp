/*
 * Keeps the SQLite index: records about secrets, tasks, paired directories with their grants and
 * identity bindings, and an audit log. Db::open comes first; it sets file modes and locking, then
 * either finds the layout mark in place or creates tables, adds columns and migrates old rows.
 * After that a Db method prepares a Statement, binds its values, steps it and turns rows into
 * records by column position, so the column lists and the row readers must change together. Times
 * are fixed-width text that SQL compares directly. Where processes may race, the condition sits in
 * the UPDATE itself and the count of changed rows tells who won.
 */
#include "db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "clock.hpp"
#include "config.hpp"
#include "crypto.hpp"
#include "error.hpp"
#include "text.hpp"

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

// SQLite has no "ADD COLUMN IF NOT EXISTS", so each added column brings a query that tests for it
// and the statement that adds it.
struct AddedColumn {
  const char* test;  // yields a row when the column exists; ?1 = column
  const char* column;
  const char* add;
};

// A column added to a table that has rows needs a default if it is NOT NULL, as verify_off has. A
// new entry also changes kLayoutMark, which is what makes existing files run the set-up again.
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
};

// Bounds both SQLite's own wait for a lock and the retry loop in enter_wal_mode.
constexpr int kBusyTimeoutMs = 5000;

// A fingerprint of the layout above, kept in the file's application id once
// a file is set up: every command opens the index, and a file already laid
// out by this build needs none of the schema statements again. Any change to
// the texts above changes it, so the set-up runs again after an upgrade.
constexpr std::uint32_t fnv1a(std::uint32_t h, const char* s) {
  // The caller passes in the running hash, so several texts can be chained into one value. The
  // unsigned product wraps at 32 bits, as FNV-1a requires.
  for (; *s; ++s)
    h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
  return h;
}
// Chains the schema and the three texts of each added column. The result is signed because SQLite
// keeps the application id as a signed 32-bit number, which Db::layout_mark reads with int32.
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

constexpr std::string_view kReplacedDetail =
    "directory re-created; the human paired the new one, old grants revoked";

// The order is a contract: row_to_task reads these columns as 0 to 17 and insert_task binds them
// as ?1 to ?18. The `notified` column is left out, so a Task does not carry it.
#define BK_TASK_COLUMNS                                                                         \
  "id, kind, project, agent, name, identity, title, why, url, steps, expects, pattern, names, " \
  "status, created, deadline, answered_at, note"
// Read by row_to_secret as 0 to 12 and bound by upsert_secret as ?1 to ?13 in this order.
#define BK_SECRET_COLUMNS                                                                       \
  "name, identity, provider, sensitive, source_url, created, last_used, stale, last_verified, " \
  "stale_reason, stale_source, next_probe, verify_off"
// Read by row_to_workspace as 0 to 5. workspaces_granted spells the same order out with a table
// prefix and must follow any change.
#define BK_WORKSPACE_COLUMNS "id, root, ino, btime, dev, created"

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

// Guards g_fingerprinter. An empty function means the real file system is asked.
std::mutex g_fp_mu;
std::function<std::optional<Fingerprint>(const fs::path&)> g_fingerprinter;

// Identifies a directory by inode, device and, where the file system keeps one, birth time. Gives
// none for a path that cannot be read or is not a directory. A final symbolic link is followed.
std::optional<Fingerprint> real_fingerprint(const fs::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | STATX_BTIME,
              &stx) == 0) {
    // statx reports in stx_mask which fields it filled in, so a field is used just when its bit is
    // set.
    if (!(stx.stx_mask & STATX_TYPE) || !S_ISDIR(stx.stx_mode)) return std::nullopt;
    if (!(stx.stx_mask & STATX_INO)) return std::nullopt;
    Fingerprint fp;
    fp.ino = static_cast<std::int64_t>(stx.stx_ino);
    // The same number stat() reports as st_dev.
    fp.dev = static_cast<std::int64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
    const auto& b = stx.stx_btime;
    // A zero birth time is what some file systems report when they keep none.
    if ((stx.stx_mask & STATX_BTIME) && b.tv_sec >= 0 && (b.tv_sec != 0 || b.tv_nsec != 0))
      fp.btime = fmt::format("{}.{:09}", b.tv_sec, b.tv_nsec);
    return fp;
  }
  // ENOSYS means the kernel has no statx, and plain stat is tried instead. Any other error, such
  // as a missing path, is an answer in itself.
  if (errno != ENOSYS) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  // stat offers no birth time, so this fingerprint can be matched by inode and device alone.
  return Fingerprint{static_cast<std::int64_t>(st.st_ino), std::nullopt,
                     static_cast<std::int64_t>(st.st_dev)};
}

// fs::canonical needs the path to exist, so a directory that is gone gives none here and cannot be
// looked up or paired.
std::optional<fs::path> try_canonical(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// The one conversion from path to stored root. Inserts and lookups must both use it, since roots
// are matched as text.
std::string root_text(const fs::path& canonical_path) {
  return text::lossy_utf8(canonical_path.native());
}

Workspace row_to_workspace(const Statement& st) {
  Workspace w;
  w.id = st.text(0);
  w.root = st.text(1);
  w.ino = st.int64(2);
  w.btime = st.opt_text(3);
  w.dev = st.int64(4);
  w.created = st.text(5);
  w.inode_only = !w.btime.has_value();
  // A row alone cannot tell whether the directory is still the same one. This stays false until a
  // caller compares a live fingerprint, which workspaces_granted, for one, does not do.
  w.same_dir = false;
  return w;
}

SecretMeta row_to_secret(const Statement& st) {
  // text() throws on NULL, so it is used for the NOT NULL columns and opt_text() for those that
  // may be empty.
  SecretMeta s;
  s.name = st.text(0);
  s.identity = st.text(1);
  s.provider = st.opt_text(2);
  s.sensitive = st.boolean(3);
  s.source_url = st.opt_text(4);
  s.created = st.text(5);
  s.last_used = st.opt_text(6);
  s.stale = st.boolean(7);
  s.last_verified = st.opt_text(8);
  s.stale_reason = st.opt_text(9);
  s.stale_source = st.opt_text(10);
  s.next_probe = st.opt_text(11);
  s.verify_off = st.boolean(12);
  return s;
}

// A list column: a JSON array of strings, or (damaged text) an empty list.
std::vector<std::string> parse_list(const std::string& s) {
  // The last argument turns exceptions off; bad JSON comes back as a discarded value, which is
  // tested next.
  nlohmann::json j = nlohmann::json::parse(s, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return {};
  std::vector<std::string> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    // One element that is not a string empties the whole list, so a damaged column is not read in
    // part.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string compact_list(const std::vector<std::string>& v) {
  // Gives JSON on one line, such as ["A","B"]. Invalid UTF-8 is replaced where the library would
  // otherwise throw.
  return nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An absent value becomes an explicit null, so the key is still present in the output.
template <typename J, typename T>
J opt_json(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

// One body for both JSON types: the ordered type keeps the keys in the order written here, while
// the plain one sorts them by name.
template <typename J>
void fill_task(J& j, const Task& t) {
  j = J::object();
  j["id"] = t.id;
  j["kind"] = std::string(t.kind.text());
  j["project"] = t.project;
  j["agent"] = t.agent;
  j["name"] = opt_json<J>(t.name);
  j["identity"] = t.identity;
  j["title"] = t.title;
  j["why"] = opt_json<J>(t.why);
  j["url"] = opt_json<J>(t.url);
  j["steps"] = J(t.steps);
  j["expects"] = t.expects;
  j["pattern"] = opt_json<J>(t.pattern);
  j["names"] = J(t.names);
  j["status"] = std::string(t.status.text());
  j["created"] = t.created;
  j["deadline"] = t.deadline;
  j["answered_at"] = opt_json<J>(t.answered_at);
  j["note"] = opt_json<J>(t.note);
}

// Empty text passes, so callers test for that themselves.
bool valid_id_chars(std::string_view s) {
  for (unsigned char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The id starts with the input, or does after its kind letter and "_".
bool prefix_match(std::string_view id, std::string_view input) {
  if (id.starts_with(input)) return true;
  // The first two characters are skipped whatever they are. For an id "s_4f2a" both "s_4" and "4f"
  // match, while "f2" does not.
  return id.size() >= 2 && id.substr(2).starts_with(input);
}

Error newer_schema(std::int64_t found) {
  return Error::format(
      "this bramblekey database was written by a newer version (schema {}, this build "
      "understands {}). Upgrade bramblekey.",
      found, kSchemaVersion);
}

}  // namespace

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  // The length is passed along, so the SQL text needs no terminating zero. SQLite compiles the
  // first statement in the text and the rest is not looked at.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db));
  // Text holding just blanks or comments compiles without an error to no statement at all.
  if (!stmt_) throw Error("empty SQL statement");
}

// The source is left with null handles, and finalizing a null statement does nothing, so the
// statement is released once.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test a self-assignment would finalize the very statement it is about to keep.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db_));
}

void Statement::bind_null(int index) {
  check(sqlite3_bind_null(stmt_, index));
}

void Statement::bind_int(int index, std::int64_t v) {
  check(sqlite3_bind_int64(stmt_, index, v));
}

void Statement::bind_text(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may end before the
  // statement runs. Temporaries such as the result of now() depend on this.
  check(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

// True while there is a row to read, false at the end.
bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is copied before the reset, because later calls on the connection may replace it.
  std::string msg = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  throw Error(std::move(msg));
}

// Runs the statement to its end, passing over any rows, and returns how many rows the last INSERT,
// UPDATE or DELETE changed. Callers compare this with 1 or 0 to learn whether their condition
// held.
std::int64_t Statement::run() {
  while (step()) {
  }
  return sqlite3_changes64(db_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

// SQLite converts silently when a value is read as another type, and text that is no number
// becomes 0. Testing the stored type first turns damaged data into an error. The test must come
// before the read, which may itself convert the value.
void Statement::expect_type(int col, int type) const {
  if (col < 0 || col >= column_count())
    throw Error::format("column {} is out of range ({} columns)", col, column_count());
  int actual = sqlite3_column_type(stmt_, col);
  if (actual != type)
    throw Error::format("column {} ({}) holds {}, expected {}", col,
                        sqlite3_column_name(stmt_, col), type_name(actual), type_name(type));
}

bool Statement::is_null(int col) const {
  if (col < 0 || col >= column_count())
    throw Error::format("column {} is out of range ({} columns)", col, column_count());
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

std::string Statement::text(int col) const {
  expect_type(col, SQLITE_TEXT);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // Asked for after sqlite3_column_text, so the size is that of the UTF-8 text. Using it keeps
  // zero bytes inside the value.
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> Statement::opt_text(int col) const {
  // NULL is tested first, as text() would throw for it. A value of another type still throws.
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::int64_t Statement::int64(int col) const {
  expect_type(col, SQLITE_INTEGER);
  return sqlite3_column_int64(stmt_, col);
}

std::optional<std::int64_t> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

// Throws for a number that does not fit, where a plain cast would cut it down to another value.
std::int32_t Statement::int32(int col) const {
  std::int64_t v = int64(col);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    throw Error::format("column {} ({}) holds {}, out of range for a 32-bit integer", col,
                        sqlite3_column_name(stmt_, col), v);
  return static_cast<std::int32_t>(v);
}

// Any number other than 0 is true. NULL and text throw, as does a number beyond 32 bits.
bool Statement::boolean(int col) const {
  return int32(col) != 0;
}

// ---------------------------------------------------------------------------
// Records

void to_json(nlohmann::ordered_json& j, const SecretMeta& s) {
  using J = nlohmann::ordered_json;
  // Keys come out in the order they are set here, since ordered_json keeps insertion order.
  j = J::object();
  j["name"] = s.name;
  j["identity"] = s.identity;
  j["provider"] = opt_json<J>(s.provider);
  j["sensitive"] = s.sensitive;
  j["source_url"] = opt_json<J>(s.source_url);
  j["created"] = s.created;
  j["last_used"] = opt_json<J>(s.last_used);
  j["stale"] = s.stale;
  j["last_verified"] = opt_json<J>(s.last_verified);
  j["stale_reason"] = opt_json<J>(s.stale_reason);
  j["stale_source"] = opt_json<J>(s.stale_source);
  j["next_probe"] = opt_json<J>(s.next_probe);
  j["verify_off"] = s.verify_off;
}

// Does not fail: any text but "approval" and "human" reads as a secret task.
TaskKind TaskKind::parse(std::string_view text) {
  if (text == "approval") return Approval;
  if (text == "human") return Human;
  return Secret;
}

std::string_view TaskKind::text() const {
  switch (v_) {
    case Approval:
      return "approval";
    case Human:
      return "human";
    case Secret:
      break;
  }
  return "secret";
}

// Text that is not one of the three closed states reads as pending. The queries further down
// filter on the stored text and do not pass through here.
TaskStatus TaskStatus::parse(std::string_view text) {
  if (text == "answered") return Answered;
  if (text == "denied") return Denied;
  if (text == "expired") return Expired;
  return Pending;
}

std::string_view TaskStatus::text() const {
  switch (v_) {
    case Answered:
      return "answered";
    case Denied:
      return "denied";
    case Expired:
      return "expired";
    case Pending:
      break;
  }
  return "pending";
}

std::ostream& operator<<(std::ostream& os, TaskKind k) {
  return os << k.text();
}

std::ostream& operator<<(std::ostream& os, TaskStatus s) {
  return os << s.text();
}

void to_json(nlohmann::ordered_json& j, const Task& t) {
  fill_task(j, t);
}

void to_json(nlohmann::json& j, const Task& t) {
  fill_task(j, t);
}

// ---------------------------------------------------------------------------
// Paired-directory helpers

std::optional<Fingerprint> fingerprint(const fs::path& path) {
  {
    // The replacement runs with the lock held, so it must not set or reset the fingerprinter. The
    // lock is given up before the real file system is asked.
    std::lock_guard lk(g_fp_mu);
    if (g_fingerprinter) return g_fingerprinter(path);
  }
  return real_fingerprint(path);
}

std::string new_workspace_id() {
  // Sixteen random bytes, so an id has 32 hexadecimal digits and tells nothing about the path.
  return crypto::random_hex(16);
}

// Inode numbers are reused after a directory is deleted, so an equal inode is needed but does not
// settle it. With birth times on both sides they decide, and the device number, which can change
// between mounts, is not looked at. With none on either side the device decides. If just one side
// has a birth time, sameness cannot be shown and the answer is false.
bool same_directory(const Workspace& stored, const Fingerprint& now) {
  if (stored.ino != now.ino) return false;
  if (stored.btime && now.btime) return *stored.btime == *now.btime;
  if (!stored.btime && !now.btime) return stored.dev == now.dev;
  return false;
}

namespace testing {
// Takes the lock that fingerprint() holds during a call, so a replacement is not swapped out while
// it runs.
void set_fingerprinter(std::function<std::optional<Fingerprint>(const fs::path&)> f) {
  std::lock_guard lk(g_fp_mu);
  g_fingerprinter = std::move(f);
}
void reset_fingerprinter() {
  std::lock_guard lk(g_fp_mu);
  g_fingerprinter = nullptr;
}
}  // namespace testing

// ---------------------------------------------------------------------------
// Opening

Db::Db(Db&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    // Closing a null connection does nothing, so a moved-from Db can be assigned to.
    sqlite3_close_v2(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

Db::~Db() {
  // sqlite3_close_v2 puts off the real close while statements are still open, so a Statement that
  // outlives its Db can still be finalized.
  sqlite3_close_v2(conn_);
}

Db Db::open_default() {
  return open(config::db_path());
}

// The first process to open the index after the last one left reads the
// whole write-ahead log back (its shared index does not outlive the last
// connection), so the log is kept short: a checkpoint every few commands.
constexpr int kCheckpointPages = 32;

// The order of steps matters: the directory and file are made private before records are written,
// the lock wait is set before anything needs a lock, and the layout is brought up to date last.
// Any failure throws, and the connection is closed on the way out.
Db Db::open(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare file name has no parent part, and then no directory is created or changed. Otherwise
  // the directory is set to 0700 on each open, not just when it is new.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw sys_error(ec.value());
    if (::chmod(parent.c_str(), 0700) != 0) throw sys_error(errno);
  }

  // This SQLite build reads a name beginning with "file:" as a URI whose
  // query can turn locking off or keep the database in memory; a relative
  // path is given a "./" so no home directory name can be read that way.
  std::string file = path.native();
  if (!path.is_absolute()) file = "./" + file;
  sqlite3* raw = nullptr;
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking of the connection, so one Db must not be
  // used by two threads at once.
  int rc =
      sqlite3_open_v2(file.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Takes the handle over before the result is looked at, because SQLite usually hands one back
  // even on failure and it has to be closed.
  Db db(raw);
  if (rc != SQLITE_OK) throw Error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));

  struct stat st {};
  // A file SQLite has just created has the mode the process's umask allowed, so it is narrowed
  // here, before the schema is written.
  if (::stat(path.c_str(), &st) == 0 && ::chmod(path.c_str(), 0600) != 0) throw sys_error(errno);

  rc = sqlite3_busy_timeout(db.conn_, kBusyTimeoutMs);
  if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db.conn_));
  db.enter_wal_mode();
  // Every command is a short process, and most (an agent's `need` above all)
  // write an audit row. With the write-ahead log, NORMAL syncs at checkpoints
  // only and still never corrupts the file (an operating-system crash may
  // lose the last commits, not the database); and a process leaving does not
  // checkpoint, which SQLite does by itself once the log has grown.
  db.exec("PRAGMA synchronous=NORMAL");
  sqlite3_db_config(db.conn_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_wal_autocheckpoint(db.conn_, kCheckpointPages);

  // SQLite creates the journal files with the database file's mode; this is
  // a backstop for files left by an earlier, laxer run.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string companion = path.native() + suffix;
    if (::stat(companion.c_str(), &st) == 0) (void)::chmod(companion.c_str(), 0600);
  }

  // Both numbers must match for the short way. The backfill still runs, because it depends on what
  // the rows hold and not on the layout.
  if (db.user_version() == kSchemaVersion && db.layout_mark() == kLayoutMark) {
    db.backfill_stale_source();
    return db;
  }
  // Each statement says IF NOT EXISTS, so running them over a file that has some of the tables
  // adds the others.
  db.exec(kSchema);
  // Comes before the backfill, which reads stale_source, one of the added columns.
  db.add_missing_columns();
  db.backfill_stale_source();
  db.migrate_v2();
  // Written last: if a step above throws, the mark stays as it was and the next open repeats the
  // set-up.
  db.exec(fmt::format("PRAGMA application_id = {}", kLayoutMark));
  return db;
}

void Db::enter_wal_mode() {
  // Switching a new file to the write-ahead log needs a lock that SQLite
  // does not wait for with the busy handler, so processes opening a new file
  // at once would fail here. Wait for it within the same bound instead.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    int rc = sqlite3_exec(conn_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return;
    // The low byte is the primary code, so the extended forms of "busy" are retried as well:
    // SQLITE_BUSY_RECOVERY is 261, and 261 & 255 = 5. Any other error is thrown at once.
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= give_up)
      throw Error(sqlite3_errmsg(conn_));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Db::add_missing_columns() {
  for (const AddedColumn& c : kAddedColumns) {
    Statement test = prepare(c.test);
    test.bind(1, c.column);
    // step() gives a row just when the column is already there, and its content is not needed.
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
  // The order matters. Rows whose reason begins with the rotation text become "rotate" first; the
  // second update then calls the ones still without a source "report".
  run("UPDATE secrets SET stale_source=?1 WHERE stale=1 AND stale_source IS NULL AND "
      "stale_reason LIKE ?2",
      "rotate", std::string(kRotateReason) + "%");
  run("UPDATE secrets SET stale_source=?1 WHERE stale=1 AND stale_source IS NULL", "report");
}

// A new database file reports 0 here, which migrate_v2 treats like version 1.
std::int64_t Db::user_version() {
  Statement st = prepare("PRAGMA user_version");
  if (!st.step()) throw Error("PRAGMA user_version returned no row");
  return st.int64(0);
}

// ---------------------------------------------------------------------------
// Connection

void Db::exec(const std::string& sql) {
  // SQLite allocates this message, so it is copied into a string and freed before the throw.
  char* err = nullptr;
  int rc = sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(conn_);
    sqlite3_free(err);
    throw Error(std::move(msg));
  }
}

Statement Db::prepare(std::string_view sql) {
  return Statement(conn_, sql);
}

// SQLite turns autocommit off between BEGIN and the end of the transaction, so 0 means one is
// open.
bool Db::in_transaction() const {
  return sqlite3_get_autocommit(conn_) == 0;
}

void Db::commit() {
  try {
    exec("COMMIT");
  } catch (const Error&) {
    // A COMMIT that fails, on a lock for instance, can leave the transaction open, and the next
    // BEGIN would then fail. Some errors make SQLite roll back by itself, so the state is asked
    // first.
    if (in_transaction()) rollback_quietly();
    throw;
  }
}

// Used while another error is being handled. Its own result is ignored so that the first error is
// the one reported.
void Db::rollback_quietly() noexcept {
  sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Legacy layout

void Db::clear_legacy_approvals(std::string_view workspace_id) {
  // The old approvals table is keyed by path, not by workspace id, so the root is looked up first.
  // The workspace row must still exist when this is called; for an unknown id nothing happens.
  Statement st = prepare("SELECT root FROM workspaces WHERE id=?1");
  st.bind(1, workspace_id);
  if (!st.step()) return;
  std::string root = st.text(0);
  run("DELETE FROM approvals WHERE project=?1", root);
}

// Brings a file of version 0 or 1 to version 2 by turning per-path approvals and bindings into
// workspace grants and bindings. The old rows stay in place. It works in one transaction, so a
// failure leaves the old version number and no half-made grants.
void Db::migrate_v2() {
  std::int64_t version = user_version();
  if (version > kSchemaVersion) throw newer_schema(version);
  if (version == kSchemaVersion) return;

  // IMMEDIATE takes the write lock at the start, so of two processes opening an old file one waits
  // for the other.
  exec("BEGIN IMMEDIATE");
  try {
    // Read again under the lock: if the other process has finished the migration, the version is 2
    // by now and there is nothing left to do but commit.
    version = user_version();
    // A newer release may have written the file while this one waited.
    if (version > kSchemaVersion) throw newer_schema(version);
    if (version <= 1) {
      struct Approval {
        std::string project, name, created;
      };
      // The rows are collected first and the query is closed, so no read is in progress while the
      // loop below writes.
      std::vector<Approval> approvals;
      {
        Statement st = prepare("SELECT project, name, created FROM approvals");
        while (st.step())
          approvals.push_back({st.text(0), st.text(1), st.text(2)});
      }
      for (const Approval& a : approvals) {
        std::error_code ec;
        // An approval for a directory that no longer exists is not carried over.
        if (!fs::is_directory(a.project, ec)) continue;
        // The approval was for the directory at that real path. If the path
        // now leads elsewhere (a symbolic link put in its place), the target
        // is a directory the person never approved.
        auto canon = try_canonical(a.project);
        if (!canon || root_text(*canon) != a.project) continue;
        auto fp = fingerprint(a.project);
        auto created = parse_time(a.created);
        if (fp && fp->btime && created) {
          char* end = nullptr;
          double born = std::strtod(fp->btime->c_str(), &end);
          // When no number can be read, the birth time counts as 0, which is not later than an
          // approval made after 1970, and the approval is kept.
          if (end == fp->btime->c_str()) born = 0;
          // Born after the approval: a new directory at the old path.
          if (born > static_cast<double>(*created)) continue;
        }
        // The inner form is used because the transaction is already open.
        auto ws = workspace_for_locked(a.project);
        if (!ws) continue;
        // Release 0.1 kept the chosen identity in a table of its own; without a row there the
        // grant is for "default".
        std::string identity = "default";
        {
          Statement st = prepare("SELECT identity FROM bindings WHERE project=?1 AND name=?2");
          st.bind_all(a.project, a.name);
          if (st.step()) identity = st.text(0);
        }
        // The name "*" stands for every key, and it needs the scope "broad" as well, since
        // has_broad_grant tests both.
        if (a.name == "*")
          grant(ws->id, "*", identity, "broad", "backfill");
        else
          grant(ws->id, a.name, identity, "key", "backfill");
      }

      struct Binding {
        std::string project, name, identity;
      };
      std::vector<Binding> bindings;
      {
        Statement st = prepare("SELECT project, name, identity FROM bindings");
        while (st.step())
          bindings.push_back({st.text(0), st.text(1), st.text(2)});
      }
      for (const Binding& b : bindings) {
        std::error_code ec;
        if (!fs::is_directory(b.project, ec)) continue;
        // Makes the workspace if no approval has done so. This adds a binding but no grant.
        if (auto ws = workspace_for_locked(b.project)) set_binding(ws->id, b.name, b.identity);
      }
      // Part of the same transaction, so the new version number and the new rows become visible
      // together.
      exec("PRAGMA user_version = 2");
    }
  } catch (...) {
    rollback_quietly();
    throw;
  }
  commit();
}

// ---------------------------------------------------------------------------
// Paired directories

std::optional<Workspace> Db::workspace_for_locked(const fs::path& path) {
  // Finds the workspace row for a directory or inserts one. The caller must have a transaction
  // open; otherwise another process could insert the same root between the lookup and the insert.
  auto canon = try_canonical(path);
  if (!canon) return std::nullopt;
  auto fp = fingerprint(*canon);
  if (!fp) return std::nullopt;
  std::string root = root_text(*canon);

  Statement st = prepare("SELECT " BK_WORKSPACE_COLUMNS " FROM workspaces WHERE root=?1");
  st.bind(1, root);
  if (st.step()) {
    Workspace w = row_to_workspace(st);
    // A known root is returned even when the directory there is a different one now. The stored
    // row is left alone, and same_dir tells the caller.
    w.same_dir = same_directory(w, *fp);
    return w;
  }

  Workspace w;
  w.id = new_workspace_id();
  w.root = std::move(root);
  w.ino = fp->ino;
  w.btime = fp->btime;
  w.dev = fp->dev;
  w.created = now();
  w.inode_only = !w.btime.has_value();
  w.same_dir = true;
  run("INSERT INTO workspaces (id, root, ino, btime, dev, created) VALUES (?1,?2,?3,?4,?5,?6)",
      w.id, w.root, w.ino, w.btime, w.dev, w.created);
  return w;
}

Workspace Db::workspace_for(const fs::path& path) {
  auto not_pairable = [&] {
    return Error::format("{} is not a directory that can be paired", text::display(path));
  };
  // Inside a caller's transaction the work joins it and the caller commits. SQLite does not nest
  // BEGIN, so starting another would fail.
  if (in_transaction()) {
    auto w = workspace_for_locked(path);
    if (!w) throw not_pairable();
    return *w;
  }
  exec("BEGIN IMMEDIATE");
  std::optional<Workspace> w;
  try {
    w = workspace_for_locked(path);
  } catch (...) {
    rollback_quietly();
    throw;
  }
  if (!w) {
    // Ends the transaction opened above before the error leaves, or the connection would keep the
    // write lock.
    rollback_quietly();
    throw not_pairable();
  }
  commit();
  return *w;
}

// Looks a directory up without creating anything. It gives none both for an unknown root and for a
// directory that was re-created at a known root, so old grants do not carry over to the new one.
std::optional<Workspace> Db::find_workspace(const fs::path& path) {
  auto canon = try_canonical(path);
  if (!canon) return std::nullopt;
  Statement st = prepare("SELECT " BK_WORKSPACE_COLUMNS " FROM workspaces WHERE root=?1");
  st.bind(1, root_text(*canon));
  if (!st.step()) return std::nullopt;
  Workspace w = row_to_workspace(st);
  auto fp = fingerprint(*canon);
  if (!fp || !same_directory(w, *fp)) return std::nullopt;
  w.same_dir = true;
  return w;
}

// Pairs the directory now at this path afresh. A new id is what cuts it off from the old grants
// and bindings, which are deleted too. It opens no transaction, so the deletes, the audit row and
// the insert land together just when the caller has one open.
Workspace Db::repair_workspace(const fs::path& path) {
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) throw sys_error(ec.value());
  auto fp = fingerprint(canon);
  if (!fp) throw Error::format("{} is not a directory", text::display(canon));
  std::string root = root_text(canon);

  std::optional<std::string> old_id;
  {
    Statement st = prepare("SELECT id FROM workspaces WHERE root=?1");
    st.bind(1, root);
    if (st.step()) old_id = st.text(0);
  }
  if (old_id) {
    run("DELETE FROM grants WHERE workspace_id=?1", *old_id);
    run("DELETE FROM workspace_bindings WHERE workspace_id=?1", *old_id);
    // The old row has to go before the insert below, because root is UNIQUE.
    run("DELETE FROM workspaces WHERE id=?1", *old_id);
    // Needs root here, before it is moved into the new record.
    audit(root, std::nullopt, action::kWorkspaceReplaced, std::nullopt, std::nullopt,
          kReplacedDetail);
  }

  Workspace w;
  w.id = new_workspace_id();
  w.root = std::move(root);
  w.ino = fp->ino;
  w.btime = fp->btime;
  w.dev = fp->dev;
  w.created = now();
  w.inode_only = !w.btime.has_value();
  w.same_dir = true;
  run("INSERT INTO workspaces (id, root, ino, btime, dev, created) VALUES (?1,?2,?3,?4,?5,?6)",
      w.id, w.root, w.ino, w.btime, w.dev, w.created);
  return w;
}

std::vector<Workspace> Db::list_workspaces() {
  std::vector<Workspace> out;
  Statement st = prepare("SELECT " BK_WORKSPACE_COLUMNS " FROM workspaces ORDER BY root");
  while (st.step())
    out.push_back(row_to_workspace(st));
  for (Workspace& w : out) {
    auto fp = fingerprint(fs::path(w.root));
    // A directory that is gone or cannot be read has no fingerprint and is listed with same_dir
    // false.
    w.same_dir = fp && same_directory(w, *fp);
  }
  return out;
}

// Returns the number of grants removed. The workspace row and its bindings stay, so the directory
// is still paired but has no keys granted. The old approvals go too, as release 0.1 reads those.
std::int64_t Db::revoke_workspace(std::string_view id) {
  clear_legacy_approvals(id);
  return run("DELETE FROM grants WHERE workspace_id=?1", id);
}

void Db::forget_workspace(std::string_view id) {
  // Must come first, as it finds the root through the workspace row that the last statement
  // deletes.
  clear_legacy_approvals(id);
  run("DELETE FROM grants WHERE workspace_id=?1", id);
  run("DELETE FROM workspace_bindings WHERE workspace_id=?1", id);
  run("DELETE FROM workspaces WHERE id=?1", id);
}

// ---------------------------------------------------------------------------
// Grants and identity bindings

void Db::grant(std::string_view workspace_id, std::string_view name, std::string_view identity,
               std::string_view scope, std::string_view source) {
  // An existing grant for the same workspace, name and identity wins: its scope, source and time
  // are kept and the new ones are dropped without an error.
  run("INSERT OR IGNORE INTO grants (workspace_id, name, identity, scope, source, created) "
      "VALUES (?1,?2,?3,?4,?5,?6)",
      workspace_id, name, identity, scope, source, now());
}

std::vector<GrantRow> Db::grants_for(std::string_view workspace_id) {
  std::vector<GrantRow> out;
  Statement st = prepare(
      "SELECT name, identity, scope, source FROM grants WHERE workspace_id=?1 "
      "ORDER BY name, identity");
  st.bind(1, workspace_id);
  while (st.step())
    out.push_back({st.text(0), st.text(1), st.text(2), st.text(3)});
  return out;
}

// None means that no grant has exactly this name. A broad grant is stored under "*" and is not
// considered unless "*" is asked for.
std::optional<std::string> Db::grant_source(std::string_view workspace_id, std::string_view name,
                                            std::string_view identity) {
  Statement st =
      prepare("SELECT source FROM grants WHERE workspace_id=?1 AND name=?2 AND identity=?3");
  st.bind_all(workspace_id, name, identity);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

bool Db::has_broad_grant(std::string_view workspace_id, std::string_view identity) {
  Statement st = prepare(
      "SELECT COUNT(*) FROM grants WHERE workspace_id=?1 AND name='*' AND identity=?2 AND "
      "scope=?3");
  st.bind_all(workspace_id, identity, "broad");
  // COUNT yields one row even when nothing matches, so the result of step() needs no test.
  st.step();
  return st.int64(0) > 0;
}

std::vector<Workspace> Db::workspaces_granted(std::string_view name, std::string_view identity,
                                              bool include_broad) {
  std::vector<Workspace> out;
  // A directory can hold both a grant for the key and a broad one, and DISTINCT lists it once.
  // With ?4 false the second half of the OR drops out and just grants under the exact name count.
  Statement st = prepare(
      "SELECT DISTINCT w.id, w.root, w.ino, w.btime, w.dev, w.created FROM workspaces w "
      "JOIN grants g ON g.workspace_id = w.id "
      "WHERE g.identity=?2 AND (g.name=?1 OR (?4 AND g.name='*' AND g.scope=?3)) "
      "ORDER BY w.root");
  st.bind_all(name, identity, "broad", include_broad);
  while (st.step())
    out.push_back(row_to_workspace(st));
  return out;
}

std::optional<std::string> Db::binding(std::string_view workspace_id, std::string_view name) {
  Statement st =
      prepare("SELECT identity FROM workspace_bindings WHERE workspace_id=?1 AND name=?2");
  st.bind_all(workspace_id, name);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void Db::set_binding(std::string_view workspace_id, std::string_view name,
                     std::string_view identity) {
  // One identity is kept per workspace and name, so binding a name again replaces the earlier
  // choice.
  run("INSERT INTO workspace_bindings (workspace_id, name, identity) VALUES (?1,?2,?3) "
      "ON CONFLICT(workspace_id, name) DO UPDATE SET identity=excluded.identity",
      workspace_id, name, identity);
}

std::vector<BindingRow> Db::list_bindings() {
  std::vector<BindingRow> out;
  // The inner join leaves out bindings whose workspace row no longer exists.
  Statement st = prepare(
      "SELECT w.root, b.name, b.identity FROM workspace_bindings b "
      "JOIN workspaces w ON w.id=b.workspace_id ORDER BY w.root, b.name");
  while (st.step())
    out.push_back({st.text(0), st.text(1), st.text(2)});
  return out;
}

// ---------------------------------------------------------------------------
// Secret records

std::optional<SecretMeta> Db::get_secret(std::string_view name, std::string_view identity) {
  Statement st = prepare("SELECT " BK_SECRET_COLUMNS " FROM secrets WHERE name=?1 AND identity=?2");
  st.bind_all(name, identity);
  if (!st.step()) return std::nullopt;
  return row_to_secret(st);
}

std::vector<SecretMeta> Db::list_secrets() {
  std::vector<SecretMeta> out;
  Statement st = prepare("SELECT " BK_SECRET_COLUMNS " FROM secrets ORDER BY name, identity");
  while (st.step())
    out.push_back(row_to_secret(st));
  return out;
}

void Db::upsert_secret(const SecretMeta& s) {
  // Writes the whole record over an existing one, so a field the caller leaves empty is cleared.
  // The exception is last_used, which keeps its old value when the new record has none.
  run("INSERT INTO secrets (" BK_SECRET_COLUMNS
      ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13) "
      "ON CONFLICT(name, identity) DO UPDATE SET "
      "provider=excluded.provider, sensitive=excluded.sensitive, "
      "source_url=excluded.source_url, created=excluded.created, "
      "last_used=COALESCE(excluded.last_used, secrets.last_used), stale=excluded.stale, "
      "last_verified=excluded.last_verified, stale_reason=excluded.stale_reason, "
      "stale_source=excluded.stale_source, next_probe=excluded.next_probe, "
      "verify_off=excluded.verify_off",
      s.name, s.identity, s.provider, s.sensitive, s.source_url, s.created, s.last_used, s.stale,
      s.last_verified, s.stale_reason, s.stale_source, s.next_probe, s.verify_off);
}

// A secret without a record is passed over: no row matches, and none is created.
void Db::touch_secret(std::string_view name, std::string_view identity) {
  run("UPDATE secrets SET last_used=?3 WHERE name=?1 AND identity=?2", name, identity, now());
}

bool Db::delete_secret(std::string_view name, std::string_view identity) {
  return run("DELETE FROM secrets WHERE name=?1 AND identity=?2", name, identity) > 0;
}

void Db::mark_stale(std::string_view name, std::string_view identity, bool stale, OptText reason,
                    OptText source) {
  // A secret that is not stale must not keep a reason or source, or later rules that look at
  // stale_source would act on old facts.
  if (!stale) reason = source = std::nullopt;
  run("UPDATE secrets SET stale=?3, stale_reason=?4, stale_source=?5 WHERE name=?1 AND "
      "identity=?2",
      name, identity, stale, reason, source);
}

void Db::set_verified(std::string_view name, std::string_view identity) {
  // A successful check clears the stale state unless it came from a rotation: the old key still
  // working does not mean it was replaced. A NULL source does not equal "rotate" and takes the
  // ELSE branch. SQLite evaluates the right-hand sides on the old row, so the order of the
  // assignments does not matter.
  run("UPDATE secrets SET last_verified=?3, next_probe=NULL, verify_off=0, "
      "stale=CASE WHEN stale_source=?4 THEN stale ELSE 0 END, "
      "stale_reason=CASE WHEN stale_source=?4 THEN stale_reason ELSE NULL END, "
      "stale_source=CASE WHEN stale_source=?4 THEN stale_source ELSE NULL END "
      "WHERE name=?1 AND identity=?2",
      name, identity, now(), "rotate");
}

bool Db::claim_probe(std::string_view name, std::string_view identity, std::string_view next) {
  // Test and update are one statement, so of several processes that find a probe due, one gets
  // true, provided `next` lies in the future. The others then see the new time and get false.
  return run("UPDATE secrets SET next_probe=?3 WHERE name=?1 AND identity=?2 AND "
             "(next_probe IS NULL OR next_probe <= ?4)",
             name, identity, next, now()) == 1;
}

void Db::set_next_probe(std::string_view name, std::string_view identity, std::string_view next) {
  // Sets the time without the test in claim_probe, so it can also move a probe that was already
  // claimed.
  run("UPDATE secrets SET next_probe=?3 WHERE name=?1 AND identity=?2", name, identity, next);
}

// ---------------------------------------------------------------------------
// Task records

Task Db::row_to_task(const Statement& row) {
  // The positions follow BK_TASK_COLUMNS. A damaged list column reads as empty, while a wrong type
  // in any column throws.
  Task t;
  t.id = row.text(0);
  t.kind = TaskKind::parse(row.text(1));
  t.project = row.text(2);
  t.agent = row.text(3);
  t.name = row.opt_text(4);
  t.identity = row.text(5);
  t.title = row.text(6);
  t.why = row.opt_text(7);
  t.url = row.opt_text(8);
  t.steps = parse_list(row.text(9));
  t.expects = row.text(10);
  t.pattern = row.opt_text(11);
  t.names = parse_list(row.text(12));
  t.status = TaskStatus::parse(row.text(13));
  t.created = row.text(14);
  t.deadline = row.text(15);
  t.answered_at = row.opt_text(16);
  t.note = row.opt_text(17);
  return t;
}

// Takes the first row and leaves the others unread, so the ORDER BY of the statement decides which
// task is meant.
std::optional<Task> Db::first_task(Statement& st) {
  if (!st.step()) return std::nullopt;
  return row_to_task(st);
}

std::vector<Task> Db::all_tasks(Statement& st) {
  std::vector<Task> out;
  while (st.step())
    out.push_back(row_to_task(st));
  return out;
}

void Db::insert_task(const Task& t) {
  // A plain INSERT, so an id that is already in the table is an error and does not replace the
  // task.
  run("INSERT INTO tasks (" BK_TASK_COLUMNS
      ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18)",
      t.id, t.kind.text(), t.project, t.agent, t.name, t.identity, t.title, t.why, t.url,
      compact_list(t.steps), t.expects, t.pattern, compact_list(t.names), t.status.text(),
      t.created, t.deadline, t.answered_at, t.note);
}

std::optional<Task> Db::get_task(std::string_view id) {
  Statement st = prepare("SELECT " BK_TASK_COLUMNS " FROM tasks WHERE id=?1");
  st.bind(1, id);
  return first_task(st);
}

std::optional<Task> Db::find_task(std::string_view input) {
  std::string id(text::trim(input));
  if (id.empty()) throw Error("task id is empty");
  if (!valid_id_chars(id)) throw Error::format("task id '{}' contains invalid characters", id);
  // The full id is tried first, so an id that is also the beginning of a longer one can still be
  // named.
  if (auto exact = get_task(id)) return exact;

  // Newest first; rowid orders cards filed within the same second.
  Statement st = prepare("SELECT " BK_TASK_COLUMNS " FROM tasks ORDER BY created DESC, rowid DESC");
  std::vector<Task> matches;
  // Matching here keeps "_" an ordinary character; in an SQL LIKE pattern it stands for any one
  // character.
  for (Task& t : all_tasks(st))
    if (prefix_match(t.id, id)) matches.push_back(std::move(t));
  if (matches.empty()) return std::nullopt;
  if (matches.size() == 1) return std::move(matches.front());
  std::string shown;
  // At most five ids are shown, the newest first, while the message gives the full count.
  for (size_t i = 0; i < matches.size() && i < 5; ++i) {
    if (i) shown += ", ";
    shown += matches[i].id;
  }
  throw Error::format("task id '{}' is ambiguous ({} matches: {}). Use a longer prefix.", id,
                      matches.size(), shown);
}

// The quiet form of find_task, limited to one project if one is given. Empty, malformed, unknown
// and ambiguous input all give none, so the caller cannot tell them apart.
std::optional<Task> Db::find_task_in(OptText project, std::string_view input) {
  std::string_view id = text::trim(input);
  if (id.empty() || !valid_id_chars(id)) return std::nullopt;
  std::vector<Task> tasks = list_tasks(project, false);
  for (Task& t : tasks)
    if (t.id == id) return std::move(t);
  std::optional<Task> found;
  for (Task& t : tasks) {
    if (!prefix_match(t.id, id)) continue;
    // A second match makes the prefix ambiguous, and no choice is made between the two.
    if (found) return std::nullopt;
    found = std::move(t);
  }
  return found;
}

std::vector<Task> Db::list_tasks(OptText project, bool pending_only) {
  // "WHERE 1=1" lets each filter add its own AND, whichever of them are in use.
  std::string sql = "SELECT " BK_TASK_COLUMNS " FROM tasks WHERE 1=1";
  if (pending_only) sql += " AND status='pending'";
  if (project) sql += " AND project=?1";
  sql += " ORDER BY created ASC, rowid ASC";
  Statement st = prepare(sql);
  // ?1 exists in the text just when a project was given, so it is bound under the same condition.
  if (project) st.bind(1, *project);
  return all_tasks(st);
}

bool Db::close_task_if_open(std::string_view id, TaskStatus status, OptText note) {
  // The status test inside the UPDATE lets one caller close a task: whoever comes second changes
  // no row and gets false. A missing note leaves the stored one as it was.
  return run("UPDATE tasks SET status=?2, answered_at=?3, note=COALESCE(?4, note) "
             "WHERE id=?1 AND status='pending'",
             id, status.text(), now(), note) == 1;
}

void Db::reopen_task(std::string_view id) {
  // Brings back an answered task alone; denied and expired ones stay closed. The note is kept.
  run("UPDATE tasks SET status='pending', answered_at=NULL WHERE id=?1 AND status='answered'", id);
}

bool Db::update_task_names(std::string_view id, const std::vector<std::string>& names) {
  // False means the task is unknown or already closed, and its names were left as they were.
  return run("UPDATE tasks SET names=?2 WHERE id=?1 AND status='pending'", id,
             compact_list(names)) == 1;
}

bool Db::mark_notified(std::string_view id) {
  // The first caller sets the time and gets true; later ones find it set and get false, so a task
  // is claimed for notification once.
  return run("UPDATE tasks SET notified=?2 WHERE id=?1 AND notified IS NULL", id, now()) == 1;
}

std::int64_t Db::expire_overdue() {
  // The texts compare in time order because their width is fixed. A deadline equal to the present
  // second has not passed yet, and answered_at is not set, as nobody answered.
  return run("UPDATE tasks SET status='expired' WHERE status='pending' AND deadline < ?1", now());
}

std::vector<Task> Db::open_human_tasks(std::string_view project, std::string_view title,
                                       std::string_view expects) {
  // Several open tasks can share these three values, so all of them are returned, the newest
  // first.
  Statement st = prepare("SELECT " BK_TASK_COLUMNS
                         " FROM tasks WHERE kind='human' AND status='pending' AND project=?1 "
                         "AND title=?2 AND expects=?3 ORDER BY created DESC, rowid DESC");
  st.bind_all(project, title, expects);
  return all_tasks(st);
}

std::optional<Task> Db::open_secret_task(std::string_view project, std::string_view name,
                                         std::string_view identity) {
  // Tasks with no name do not match, since NULL equals nothing in SQL. When several are open, the
  // newest is returned.
  Statement st = prepare("SELECT " BK_TASK_COLUMNS
                         " FROM tasks WHERE kind='secret' AND status='pending' AND project=?1 "
                         "AND name=?2 AND identity=?3 ORDER BY created DESC, rowid DESC");
  st.bind_all(project, name, identity);
  return first_task(st);
}

std::optional<Task> Db::open_approval_task_kind(std::string_view project,
                                                std::string_view expects) {
  // The approval kind is told apart by the `expects` text, and name and identity play no part. The
  // newest match is returned.
  Statement st = prepare("SELECT " BK_TASK_COLUMNS
                         " FROM tasks WHERE kind='approval' AND status='pending' AND project=?1 "
                         "AND expects=?2 ORDER BY created DESC, rowid DESC");
  st.bind_all(project, expects);
  return first_task(st);
}

std::optional<Task> Db::recent_denial(std::string_view project, std::string_view name,
                                      std::string_view identity, std::string_view since) {
  // The time limit applies to when the task was denied, not to when it was filed, and a denial at
  // exactly `since` is too old.
  Statement st = prepare("SELECT " BK_TASK_COLUMNS
                         " FROM tasks WHERE kind='secret' AND status='denied' AND project=?1 "
                         "AND name=?2 AND identity=?3 AND answered_at > ?4 "
                         "ORDER BY answered_at DESC, rowid DESC");
  st.bind_all(project, name, identity, since);
  return first_task(st);
}

std::vector<Task> Db::recent_denied_approvals(std::string_view project, std::string_view since) {
  // The same strict limit as in recent_denial, but for approvals and without a name, so the caller
  // gets each one that matches.
  Statement st = prepare("SELECT " BK_TASK_COLUMNS
                         " FROM tasks WHERE kind='approval' AND status='denied' AND project=?1 "
                         "AND answered_at > ?2 ORDER BY answered_at DESC, rowid DESC");
  st.bind_all(project, since);
  return all_tasks(st);
}

// ---------------------------------------------------------------------------
// Audit log

void Db::audit(OptText project, OptText agent, std::string_view action, OptText name,
               OptText identity, OptText detail) {
  // The time is taken here, not from the caller. grant_source stays NULL in rows written this way.
  run("INSERT INTO audit (ts, project, agent, action, name, identity, detail) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7)",
      now(), project, agent, action, name, identity, detail);
}

void Db::audit_grant(OptText project, OptText agent, std::string_view action, OptText name,
                     OptText identity, OptText detail, std::string_view grant_source) {
  // The same row with the source of the grant that allowed the action, so the log still shows it
  // after the grant is gone.
  run("INSERT INTO audit (ts, project, agent, action, name, identity, detail, grant_source) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
      now(), project, agent, action, name, identity, detail, grant_source);
}

std::vector<AuditRow> Db::recent_audit(std::uint64_t limit) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::vector<AuditRow> out;
  // Ordered by id, which AUTOINCREMENT makes grow with each insert, so rows written in the same
  // second keep their order.
  Statement st = prepare(
      "SELECT ts, project, agent, action, name, identity, detail, grant_source FROM audit "
      "ORDER BY id DESC LIMIT ?1");
  // Capped because SQLite takes a negative LIMIT as no limit, and a larger unsigned number would
  // turn negative in the cast.
  st.bind(1, static_cast<std::int64_t>(limit > kMax ? kMax : limit));
  while (st.step())
    out.push_back({st.text(0), st.opt_text(1), st.opt_text(2), st.text(3), st.opt_text(4),
                   st.opt_text(5), st.opt_text(6), st.opt_text(7)});
  return out;
}

bool Db::has_delivered(std::string_view project, std::string_view name, std::string_view identity) {
  // Both "inject" and "store" rows count as deliveries, however old. The log is the record of
  // this, so deleting audit rows would change the answer.
  Statement st = prepare(
      "SELECT COUNT(*) FROM audit WHERE project=?1 AND name=?2 AND identity=?3 AND "
      "action IN ('inject','store')");
  st.bind_all(project, name, identity);
  st.step();
  return st.int64(0) > 0;
}

std::optional<std::string> Db::recent_report(std::string_view project, std::string_view name,
                                             std::string_view identity, std::string_view since) {
  // The latest of the three report actions decides, so a later "false_report" takes the place of
  // an earlier "report". A row at exactly `since` still counts.
  Statement st = prepare(
      "SELECT action FROM audit WHERE project=?1 AND name=?2 AND identity=?3 AND "
      "action IN ('report','false_report','report.unverified') AND ts >= ?4 "
      "ORDER BY id DESC LIMIT 1");
  st.bind_all(project, name, identity, since);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

std::vector<std::pair<std::string, std::string>> Db::delivered_names(std::string_view project,
                                                                     std::string_view since) {
  std::vector<std::pair<std::string, std::string>> out;
  Statement st = prepare(
      "SELECT DISTINCT name, identity FROM audit WHERE project=?1 AND "
      "action IN ('inject','store') AND name IS NOT NULL AND ts > ?2");
  st.bind_all(project, since);
  while (st.step())
    out.emplace_back(st.text(0), st.opt_text(1).value_or("default"));
  return out;
}

std::vector<std::string> Db::delivered_projects(std::string_view name, std::string_view identity) {
  std::vector<std::string> out;
  // Grouping gives each project once, and MIN(id) sorts them by their first delivery of this
  // secret.
  Statement st = prepare(
      "SELECT project FROM audit WHERE name=?1 AND identity=?2 AND "
      "action IN ('inject','store') AND project IS NOT NULL GROUP BY project ORDER BY MIN(id)");
  st.bind_all(name, identity);
  while (st.step())
    out.push_back(st.text(0));
  return out;
}

bool Db::recent_on_disk_miss(std::string_view project, std::string_view name,
                             std::string_view identity, std::string_view since) {
  // One miss in this project is enough, or three in all projects together: with none here, three
  // elsewhere give true and two give false. The second count includes the rows of this project.
  Statement here = prepare(
      "SELECT COUNT(*) FROM audit WHERE project=?1 AND name=?2 AND identity=?3 AND "
      "action='on_disk.miss' AND ts >= ?4");
  here.bind_all(project, name, identity, since);
  here.step();
  std::int64_t here_count = here.int64(0);
  Statement everywhere = prepare(
      "SELECT COUNT(*) FROM audit WHERE name=?1 AND identity=?2 AND action='on_disk.miss' AND "
      "ts >= ?3");
  everywhere.bind_all(name, identity, since);
  everywhere.step();
  std::int64_t all_count = everywhere.int64(0);
  return here_count > 0 || all_count >= 3;
}

bool Db::injected_after_approval_since(std::string_view project, std::string_view name,
                                       std::string_view identity, std::string_view since) {
  // Looks for an "inject" row whose detail is exactly "after-approval". The detail text is part of
  // the test, so code that writes these rows has to use the same words.
  Statement st = prepare(
      "SELECT COUNT(*) FROM audit WHERE project=?1 AND name=?2 AND identity=?3 AND "
      "action='inject' AND detail='after-approval' AND ts >= ?4");
  st.bind_all(project, name, identity, since);
  st.step();
  return st.int64(0) > 0;
}

}  // namespace bramblekey::db
