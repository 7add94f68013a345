// The index database: one SQLite file in the home that knows everything except
// secret values (key metadata, cards, paired directories, grants, identity
// bindings and the audit log).
//
// `db::Db` owns one connection. Every query is one of its methods and binds
// every value as a parameter. Card operations elsewhere bracket their own
// transactions on the same connection through `exec`, `commit`,
// `in_transaction` and `run`.
//
// Times are time texts (see clock.hpp) and are compared as text in SQL.
// Several processes share the file; the write-ahead log and a 5 s busy
// timeout let them, and every state change that must have one winner is a
// single UPDATE whose result is decided by the number of rows it changed.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace bramblekey::db {

namespace fs = std::filesystem;

// An optional text argument; std::nullopt binds as SQL NULL.
using OptText = std::optional<std::string_view>;

inline constexpr std::int64_t kSchemaVersion = 2;

// ---------------------------------------------------------------------------
// Statements

// One prepared statement with numbered parameters (?1, ?2, ...) and typed,
// checked column reads: a column holding another type than the read asks for
// (NULL included, for the non-optional reads) is an error, never a silent
// conversion.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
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

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// ---------------------------------------------------------------------------
// Records

// A directory's fingerprint: what tells it from one re-created at its path.
struct Fingerprint {
  std::int64_t ino = 0;              // the inode number's 64-bit pattern
  std::optional<std::string> btime;  // "secs.nnnnnnnnn", none when unknown
  std::int64_t dev = 0;              // the device number's 64-bit pattern
  bool operator==(const Fingerprint&) const = default;
};

// A paired directory.
struct Workspace {
  std::string id;    // 32 lower-case hexadecimal digits
  std::string root;  // canonical path, invalid UTF-8 replaced
  std::int64_t ino = 0;
  std::optional<std::string> btime;
  std::int64_t dev = 0;
  std::string created;
  // No birth time was recorded: the identity rests on inode and device.
  bool inode_only = false;
  // The directory now at `root` is the one that was paired (only where the
  // producing operation computes it; false otherwise).
  bool same_dir = false;
};

struct GrantRow {
  std::string name;  // a key name, or "*" for a broad grant
  std::string identity;
  std::string scope;  // "key" or "broad"
  std::string source;
};

struct BindingRow {
  std::string root;
  std::string name;
  std::string identity;
};

// What the index knows of a stored key, never its value.
struct SecretMeta {
  std::string name;
  std::string identity = "default";
  std::optional<std::string> provider;
  bool sensitive = false;
  std::optional<std::string> source_url;
  std::string created;
  std::optional<std::string> last_used;
  bool stale = false;
  std::optional<std::string> last_verified;
  std::optional<std::string> stale_reason;
  std::optional<std::string> stale_source;  // "probe", "rotate" or "report"
  std::optional<std::string> next_probe;
  bool verify_off = false;
  bool operator==(const SecretMeta&) const = default;
};
// The 13 keys in field order, absent values as null.
void to_json(nlohmann::ordered_json& j, const SecretMeta& s);

// The kind of a card. Usable as an enumeration (`switch`, `==`) with a text
// form and a parser that never fails.
class TaskKind {
 public:
  enum Value : std::uint8_t { Secret, Approval, Human };
  constexpr TaskKind(Value v = Secret) : v_(v) {}
  constexpr operator Value() const { return v_; }
  // Exactly "approval" or "human"; every other text is Secret.
  static TaskKind parse(std::string_view text);
  std::string_view text() const;

 private:
  Value v_;
};

class TaskStatus {
 public:
  enum Value : std::uint8_t { Pending, Answered, Denied, Expired };
  constexpr TaskStatus(Value v = Pending) : v_(v) {}
  constexpr operator Value() const { return v_; }
  // Exactly "answered", "denied" or "expired"; every other text is Pending.
  static TaskStatus parse(std::string_view text);
  std::string_view text() const;

 private:
  Value v_;
};

std::ostream& operator<<(std::ostream& os, TaskKind k);
std::ostream& operator<<(std::ostream& os, TaskStatus s);

// A card.
struct Task {
  std::string id;
  TaskKind kind;
  std::string project;
  std::string agent;
  std::optional<std::string> name;
  std::string identity = "default";
  std::string title;
  std::optional<std::string> why;
  std::optional<std::string> url;
  std::vector<std::string> steps;
  std::string expects = "secret";
  std::optional<std::string> pattern;
  std::vector<std::string> names;  // approval cards: "NAME@identity"
  TaskStatus status;
  std::string created;
  std::string deadline;
  std::optional<std::string> answered_at;
  std::optional<std::string> note;
  bool operator==(const Task&) const = default;
};
// The record form: the 18 keys in field order (pretty-print it with dump(2)).
void to_json(nlohmann::ordered_json& j, const Task& t);
// The generic value: the same keys, which a json object keeps sorted.
void to_json(nlohmann::json& j, const Task& t);

struct AuditRow {
  std::string ts;
  std::optional<std::string> project;
  std::optional<std::string> agent;
  std::string action;
  std::optional<std::string> name;
  std::optional<std::string> identity;
  std::optional<std::string> detail;
  std::optional<std::string> grant_source;
};

// The fixed texts of the audit log that several modules write.
namespace action {
inline constexpr std::string_view kTaskSecret = "task.secret";
inline constexpr std::string_view kTaskApproval = "task.approval";
inline constexpr std::string_view kTaskHuman = "task.human";
inline constexpr std::string_view kStore = "store";
inline constexpr std::string_view kGrantSkipped = "grant.skipped";
inline constexpr std::string_view kInject = "inject";
inline constexpr std::string_view kAdopt = "adopt";
inline constexpr std::string_view kAdoptGenerated = "adopt.generated";
inline constexpr std::string_view kOnDiskMiss = "on_disk.miss";
inline constexpr std::string_view kDenyHonored = "deny.honored";
inline constexpr std::string_view kProbeRejected = "probe.rejected";
inline constexpr std::string_view kApprove = "approve";
inline constexpr std::string_view kDeny = "deny";
inline constexpr std::string_view kHumanDone = "human.done";
inline constexpr std::string_view kRotate = "rotate";
inline constexpr std::string_view kRotateSkip = "rotate.skip";
inline constexpr std::string_view kReport = "report";
inline constexpr std::string_view kFalseReport = "false_report";
inline constexpr std::string_view kReportUnverified = "report.unverified";
inline constexpr std::string_view kWorkspaceReplaced = "workspace.replaced";
inline constexpr std::string_view kWorkspaceRevoke = "workspace.revoke";
inline constexpr std::string_view kWorkspaceForget = "workspace.forget";
inline constexpr std::string_view kForget = "forget";
inline constexpr std::string_view kCheckRejected = "check.rejected";
inline constexpr std::string_view kImport = "import";
inline constexpr std::string_view kExport = "export";
}  // namespace action

// ---------------------------------------------------------------------------
// Paired-directory helpers

// The fingerprint of the directory at `path` (symbolic links followed); none
// when the path cannot be read or is not a directory.
std::optional<Fingerprint> fingerprint(const fs::path& path);
// 16 secure random bytes as 32 lower-case hexadecimal digits.
std::string new_workspace_id();
// Whether a stored row and a current fingerprint denote one directory: equal
// inodes, and equal birth times, or (both without one) equal devices.
bool same_directory(const Workspace& stored, const Fingerprint& now);

namespace testing {
// Replaces `fingerprint` (for file systems the tests cannot produce, such as
// one without birth times). Only tests call this.
void set_fingerprinter(std::function<std::optional<Fingerprint>(const fs::path&)> f);
void reset_fingerprinter();
}  // namespace testing

// ---------------------------------------------------------------------------
// The database

class Db {
 public:
  // Opens (creating it and its directory if needed) the database at `path`
  // and brings it to the current schema.
  static Db open(const fs::path& path);
  // `open` on the home's "bramblekey.db".
  static Db open_default();

  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // --- The connection, for operations that bracket their own transactions.

  // Runs SQL text without parameters (BEGIN IMMEDIATE, COMMIT, a batch).
  void exec(const std::string& sql);
  Statement prepare(std::string_view sql);
  // Prepares `sql`, binds `args` to ?1, ?2, ... and runs it; returns the
  // number of rows changed.
  template <typename... A>
  std::int64_t run(std::string_view sql, const A&... args) {
    Statement st = prepare(sql);
    st.bind_all(args...);
    return st.run();
  }
  // True while a transaction is open on the connection (not autocommit).
  bool in_transaction() const;
  // COMMIT. When it fails and the transaction is still open, it is rolled
  // back before the error is thrown, so the connection never stays inside a
  // transaction that nobody will finish.
  void commit();
  // ROLLBACK, ignoring its failure.
  void rollback_quietly() noexcept;

  // --- Legacy layout

  // Deletes the first-layout approvals recorded for the workspace's root;
  // nothing when there is no such workspace.
  void clear_legacy_approvals(std::string_view workspace_id);
  // Carries the first layout's approvals and bindings over to workspaces and
  // records the schema version. Run by `open`.
  void migrate_v2();

  // --- Paired directories

  // Inside the caller's write transaction: the workspace of the directory at
  // `path`, created on first sight; none when the path cannot be
  // canonicalized or is not a directory. An existing row is returned with
  // `same_dir` computed, also when the directory was re-created.
  std::optional<Workspace> workspace_for_locked(const fs::path& path);
  // `workspace_for_locked` in a transaction of its own when none is open;
  // fails with "{} is not a directory that can be paired".
  Workspace workspace_for(const fs::path& path);
  // The workspace of `path` only while the directory there is still the
  // paired one; never creates a row.
  std::optional<Workspace> find_workspace(const fs::path& path);
  // Replaces the row of a directory re-created at a known root (its grants
  // and bindings go with it) by one for the directory now there.
  Workspace repair_workspace(const fs::path& path);
  // Every workspace by root, with `same_dir` computed.
  std::vector<Workspace> list_workspaces();
  // Deletes the workspace's grants (and legacy approvals); returns how many
  // grants were deleted.
  std::int64_t revoke_workspace(std::string_view id);
  // Deletes the workspace with its grants, bindings and legacy approvals.
  void forget_workspace(std::string_view id);

  // --- Grants and identity bindings

  // Records a grant; an existing one for the same key stays as it is.
  void grant(std::string_view workspace_id, std::string_view name, std::string_view identity,
             std::string_view scope, std::string_view source);
  std::vector<GrantRow> grants_for(std::string_view workspace_id);
  // The source of the grant for exactly this name (a broad grant is not
  // consulted, except when asking for "*").
  std::optional<std::string> grant_source(std::string_view workspace_id, std::string_view name,
                                          std::string_view identity);
  bool has_broad_grant(std::string_view workspace_id, std::string_view identity);
  // The workspaces holding a grant for the key (or, with `include_broad`, a
  // broad grant of that identity), by root; `same_dir` is not computed.
  std::vector<Workspace> workspaces_granted(std::string_view name, std::string_view identity,
                                            bool include_broad);
  std::optional<std::string> binding(std::string_view workspace_id, std::string_view name);
  void set_binding(std::string_view workspace_id, std::string_view name, std::string_view identity);
  std::vector<BindingRow> list_bindings();

  // --- Secret records

  std::optional<SecretMeta> get_secret(std::string_view name, std::string_view identity);
  std::vector<SecretMeta> list_secrets();
  // Inserts or overwrites the record; a stored `last_used` survives a record
  // without one.
  void upsert_secret(const SecretMeta& s);
  void touch_secret(std::string_view name, std::string_view identity);
  bool delete_secret(std::string_view name, std::string_view identity);
  // With `stale` false the reason and source are cleared whatever is passed.
  void mark_stale(std::string_view name, std::string_view identity, bool stale, OptText reason,
                  OptText source);
  // Records a passing provider check; a staleness the person asked for
  // (source "rotate") survives it.
  void set_verified(std::string_view name, std::string_view identity);
  // The cross-process lease on probing the key: true for exactly one caller
  // until `next` has passed.
  bool claim_probe(std::string_view name, std::string_view identity, std::string_view next);
  void set_next_probe(std::string_view name, std::string_view identity, std::string_view next);

  // --- Task records

  void insert_task(const Task& t);
  std::optional<Task> get_task(std::string_view id);
  // The look-up for people: exact id first, else a unique prefix (also of the
  // id after its kind letter and "_"); errors for empty, invalid or
  // ambiguous input.
  std::optional<Task> find_task(std::string_view input);
  // The same among one project's cards (or all), silent: none for bad input.
  std::optional<Task> find_task_in(OptText project, std::string_view input);
  // Oldest first.
  std::vector<Task> list_tasks(OptText project, bool pending_only);
  // Closes a pending card; true only for the call that closed it. A missing
  // note keeps the stored one.
  bool close_task_if_open(std::string_view id, TaskStatus status, OptText note);
  void reopen_task(std::string_view id);
  bool update_task_names(std::string_view id, const std::vector<std::string>& names);
  // True only for the first notice of a card.
  bool mark_notified(std::string_view id);
  // Pending cards whose deadline has passed become expired; returns how many.
  std::int64_t expire_overdue();
  std::vector<Task> open_human_tasks(std::string_view project, std::string_view title,
                                     std::string_view expects);
  std::optional<Task> open_secret_task(std::string_view project, std::string_view name,
                                       std::string_view identity);
  std::optional<Task> open_approval_task_kind(std::string_view project, std::string_view expects);
  // The latest secret card for the key denied strictly after `since`.
  std::optional<Task> recent_denial(std::string_view project, std::string_view name,
                                    std::string_view identity, std::string_view since);
  std::vector<Task> recent_denied_approvals(std::string_view project, std::string_view since);
  // Maps a row of the 18 task columns in field order.
  static Task row_to_task(const Statement& row);

  // --- Audit log

  void audit(OptText project, OptText agent, std::string_view action, OptText name,
             OptText identity, OptText detail);
  // The same with the grant label of a delivery ("inject" rows).
  void audit_grant(OptText project, OptText agent, std::string_view action, OptText name,
                   OptText identity, OptText detail, std::string_view grant_source);
  // The newest `limit` rows, newest first.
  std::vector<AuditRow> recent_audit(std::uint64_t limit);
  bool has_delivered(std::string_view project, std::string_view name, std::string_view identity);
  // The newest report action for the key here at or after `since`.
  std::optional<std::string> recent_report(std::string_view project, std::string_view name,
                                           std::string_view identity, std::string_view since);
  // The keys delivered or stored here strictly after `since`.
  std::vector<std::pair<std::string, std::string>> delivered_names(std::string_view project,
                                                                   std::string_view since);
  // Every project that received or stored the key, in the order of its first
  // such row.
  std::vector<std::string> delivered_projects(std::string_view name, std::string_view identity);
  // An env-file comparison failed for the key here, or in three places, at
  // or after `since`.
  bool recent_on_disk_miss(std::string_view project, std::string_view name,
                           std::string_view identity, std::string_view since);
  bool injected_after_approval_since(std::string_view project, std::string_view name,
                                     std::string_view identity, std::string_view since);

 private:
  explicit Db(sqlite3* conn) : conn_(conn) {}
  void enter_wal_mode();
  void add_missing_columns();
  void backfill_stale_source();
  std::int64_t user_version();
  // The layout fingerprint kept in the file's application id (0: none).
  std::int32_t layout_mark();
  std::optional<Task> first_task(Statement& st);
  std::vector<Task> all_tasks(Statement& st);

  sqlite3* conn_ = nullptr;
};

}  // namespace bramblekey::db
