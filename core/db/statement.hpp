// One prepared statement of the index database.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace bramblekey {
class Error;
}

namespace bramblekey::db {

// The error of a call on the connection `conn` that returned `rc`: SQLite's
// message, except where the file itself failed (busy past the wait, full, a
// failing disk), which is told naming the file and what the person can do.
Error failure(sqlite3* conn, int rc);
// Whether `rc` is a failure of the file rather than of the statement.
bool is_file_failure(int rc);
// How long a connection waits for another process's write lock.
inline constexpr int kBusyTimeoutMs = 5000;
// "{subject} is busy: ...", of Kind::busy.
Error busy_error(std::string_view subject);

// The statements a connection has finished with, kept prepared for the next
// use of the same SQL text: a request runs the same few queries for every key
// it decides, and preparing one costs more than running it.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { close(); }

  sqlite3* db() const { return db_; }
  // A finished statement for `sql`, or none.
  sqlite3_stmt* take(std::string_view sql);
  // Keeps `stmt` (prepared from `sql`) for its next use, reset and without
  // bindings; finalizes it once the connection is closed or enough are kept.
  void give(std::string_view sql, sqlite3_stmt* stmt) noexcept;
  // Finalizes what is kept; what is given from now on is finalized at once.
  void close() noexcept;

 private:
  sqlite3* db_;
  std::map<std::string, std::vector<sqlite3_stmt*>, std::less<>> idle_;
};

// One prepared statement with numbered parameters (?1, ?2, ...) and typed,
// checked column reads: a column holding another type than the read asks for
// (NULL included, for the non-optional reads) is an error, never a silent
// conversion.
class Statement {
 public:
  // One `cache` kept for `sql`, else a new one; given back when it goes.
  Statement(const std::shared_ptr<StatementCache>& cache, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds one value at 1-based `index`: text (anything that converts to a
  // string_view), integers, bool (as 0 or 1), std::nullopt and std::optional
  // of those (NULL when empty).
  template <typename T>
  Statement& bind(int index, const T& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, std::nullopt_t>) {
      bind_null(index);
    } else if constexpr (is_optional<V>::value) {
      if (value)
        bind(index, *value);
      else
        bind_null(index);
    } else if constexpr (std::is_same_v<V, bool>) {
      bind_int(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<V>) {
      static_assert(sizeof(V) < sizeof(std::int64_t) || std::is_signed_v<V>,
                    "bind unsigned 64-bit values explicitly, after a range check");
      bind_int(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
      bind_text(index, std::string_view(value));
    } else {
      static_assert(sizeof(V) == 0, "no SQL form for this type");
    }
    return *this;
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <typename... A>
  Statement& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Runs to the next row: true when one is ready to read, false when done.
  bool step();
  // Runs to completion; returns the number of rows the statement changed.
  std::int64_t run();

  int column_count() const;
  bool is_null(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::int64_t int64(int col) const;
  std::optional<std::int64_t> opt_int64(int col) const;
  std::int32_t int32(int col) const;
  // A 32-bit integer, true when not 0.
  bool boolean(int col) const;

 private:
  template <typename T>
  struct is_optional : std::false_type {};
  template <typename T>
  struct is_optional<std::optional<T>> : std::true_type {};

  void bind_null(int index);
  void bind_int(int index, std::int64_t v);
  void bind_text(int index, std::string_view v);
  void check(int rc) const;
  // Fails unless column `col` holds `type` (an SQLite fundamental type).
  void expect_type(int col, int type) const;

  // Gives the statement back to its cache.
  void release() noexcept;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
  std::string sql_;  // the cache's key
};

}  // namespace bramblekey::db
