/*
 * Wraps SQLite's C calls in statements that are borrowed from a cache by SQL text and handed back
 * when they go. A Statement takes an idle handle or prepares one, binds values, steps through rows
 * and reads columns with type checks. Failing return codes become Error values, which name the
 * index file when the file itself is at fault. The cache is held by shared pointer, so a Statement
 * that outlives close() can still hand its handle back to be finalized.
 */
#include "core/db/statement.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <limits>
#include <utility>

#include "core/error.hpp"
#include "core/text.hpp"

namespace bramblekey::db {
namespace {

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

}  // namespace

bool is_file_failure(int rc) {
  // The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, and 266 & 0xff
  // gives 10, which is SQLITE_IOERR.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
      return true;
    default:
      return false;
  }
}

Error busy_error(std::string_view subject) {
  Error e = Error::format(
      "{} is busy: another bramblekey command has held it for {} seconds (a long import, say); "
      "run this command again once that one is done",
      subject, kBusyTimeoutMs / 1000);
  e.set_kind(Error::Kind::busy);
  return e;
}

Error failure(sqlite3* conn, int rc) {
  if (!conn) return Error(sqlite3_errstr(rc));
  // The connection's extended code is used only when its primary code matches rc; otherwise it
  // belongs to a different result.
  if (int extended = sqlite3_extended_errcode(conn); (extended & 0xff) == (rc & 0xff)) rc = extended;
  std::string message = sqlite3_errmsg(conn);
  const char* file = sqlite3_db_filename(conn, "main");
  if (!is_file_failure(rc) || !file || !*file) return Error(std::move(message));
  const std::string index = fmt::format("the index {}", text::lossy_utf8(file));
  const int sys = sqlite3_system_errno(conn);
  // Prefers the operating system's reason when SQLite recorded one, and the given text otherwise.
  auto doing = [&](std::string_view what, std::string_view otherwise) {
    std::string context = fmt::format("{} {}", what, index);
    if (sys != 0) return sys_error(sys, std::move(context));
    return Error(std::move(context), std::string(otherwise));
  };
  switch (rc & 0xff) {
    case SQLITE_BUSY:
      return busy_error(index);
    case SQLITE_FULL:
      // SQLite keeps no system reason for a write cut short by a full disk.
      return doing("writing", "the disk it is on is full");
    case SQLITE_IOERR:
      if (rc == SQLITE_IOERR_READ || rc == SQLITE_IOERR_SHORT_READ)
        return doing("reading", message);
      return doing("writing", message);
    default:
      return doing("writing", message);
  }
}

namespace {

// How many finished statements one SQL text keeps; more are only in use at
// once while a query runs inside another's loop.
constexpr size_t kKeptPerText = 4;

sqlite3_stmt* prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) throw failure(db, rc);
  // Text holding just spaces or a comment prepares without an error but yields no statement.
  if (!stmt) throw Error("empty SQL statement");
  return stmt;
}

}  // namespace

// The handle leaves the idle list while in use, so two Statements of the same text, as in nested
// loops, do not share one cursor.
sqlite3_stmt* StatementCache::take(std::string_view sql) {
  auto it = idle_.find(sql);
  if (it == idle_.end() || it->second.empty()) return nullptr;
  sqlite3_stmt* stmt = it->second.back();
  it->second.pop_back();
  return stmt;
}

void StatementCache::give(std::string_view sql, sqlite3_stmt* stmt) noexcept {
  if (!stmt) return;
  if (!db_) {
    sqlite3_finalize(stmt);
    return;
  }
  // Resetting ends a run that may still be open, for instance after a loop left early; clearing
  // the bindings keeps old values out of the next use.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // The map and the vector may throw on allocation, which a noexcept method must not let out.
  try {
    auto it = idle_.find(sql);
    if (it == idle_.end()) it = idle_.emplace(std::string(sql), std::vector<sqlite3_stmt*>{}).first;
    if (it->second.size() < kKeptPerText) {
      it->second.push_back(stmt);
      return;
    }
  } catch (...) {
    // Keeping it for reuse is only a saving: finalized, it is simply prepared again.
  }
  sqlite3_finalize(stmt);
}

void StatementCache::close() noexcept {
  for (auto& [sql, stmts] : idle_)
    for (sqlite3_stmt* stmt : stmts)
      sqlite3_finalize(stmt);
  idle_.clear();
  db_ = nullptr;
}

Statement::Statement(const std::shared_ptr<StatementCache>& cache, std::string_view sql)
    : db_(cache->db()), cache_(cache), sql_(sql) {
  stmt_ = cache_->take(sql);
  if (!stmt_) stmt_ = prepare(db_, sql);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)),
      sql_(std::move(other.sql_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Hands back the current handle while sql_ still holds its text; after the assignments below
    // it would be filed under the wrong query.
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
    sql_ = std::move(other.sql_);
  }
  return *this;
}

Statement::~Statement() {
  release();
}

void Statement::release() noexcept {
  // A moved-from Statement has no cache, so its destructor gives nothing back.
  if (cache_) cache_->give(sql_, std::exchange(stmt_, nullptr));
  cache_.reset();
}

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) throw failure(db_, rc);
}

void Statement::bind_null(int index) {
  check(sqlite3_bind_null(stmt_, index));
}

void Statement::bind_int(int index, std::int64_t v) {
  check(sqlite3_bind_int64(stmt_, index, v));
}

void Statement::bind_text(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's view need not outlive the call.
  check(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is built before the reset, since its message and codes are read from the connection,
  // which later calls may change.
  Error e = failure(db_, sqlite3_extended_errcode(db_));
  sqlite3_reset(stmt_);
  throw e;
}

std::int64_t Statement::run() {
  while (step()) {
  }
  // SQLite counts only INSERT, UPDATE and DELETE here; after another kind of statement the number
  // is that of an earlier one.
  return sqlite3_changes64(db_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

void Statement::expect_type(int col, int type) const {
  if (col < 0 || col >= column_count())
    throw Error::format("column {} is out of range ({} columns)", col, column_count());
  // Asked before the value is fetched, because SQLite defines the answer only as long as no
  // conversion has taken place.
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
  // Counted after the text is fetched, the order SQLite recommends. Using the length keeps
  // embedded zero bytes in the string.
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> Statement::opt_text(int col) const {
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

std::int32_t Statement::int32(int col) const {
  std::int64_t v = int64(col);
  // Rejects rather than truncates: 4294967296 would otherwise become 0, and boolean() would read
  // it as false.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    throw Error::format("column {} ({}) holds {}, out of range for a 32-bit integer", col,
                        sqlite3_column_name(stmt_, col), v);
  return static_cast<std::int32_t>(v);
}

bool Statement::boolean(int col) const {
  return int32(col) != 0;
}

}  // namespace bramblekey::db
