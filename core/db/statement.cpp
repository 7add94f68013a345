#include "core/db/statement.hpp"

#include <sqlite3.h>

#include <limits>
#include <utility>

#include "core/error.hpp"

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

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db));
  if (!stmt_) throw Error("empty SQL statement");
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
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
  check(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string msg = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  throw Error(std::move(msg));
}

std::int64_t Statement::run() {
  while (step()) {
  }
  return sqlite3_changes64(db_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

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
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    throw Error::format("column {} ({}) holds {}, out of range for a 32-bit integer", col,
                        sqlite3_column_name(stmt_, col), v);
  return static_cast<std::int32_t>(v);
}

bool Statement::boolean(int col) const {
  return int32(col) != 0;
}

}  // namespace bramblekey::db
