// The index database: one SQLite file in the home that knows everything except
// secret values (key metadata, cards, paired directories, grants, identity
// bindings and the audit log).
//
// `db::Db` owns one connection. Every query is one of its methods and binds
// every value as a parameter; the methods are defined by subject in the
// files beside this one. Writers that need several of them to land together
// bracket them with a db::Transaction (transaction.hpp) on the same
// connection.
//
// Times are time texts (see clock.hpp) and are compared as text in SQL.
// Several processes share the file; the write-ahead log and a 5 s busy
// timeout let them, and every state change that must have one winner is a
// single UPDATE whose result is decided by the number of rows it changed.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/statement.hpp"
#include "core/db/types.hpp"

struct sqlite3;

namespace bramblekey::db {

namespace fs = std::filesystem;

inline constexpr std::int64_t kSchemaVersion = 2;

// Whether `e` failed only because another process held the index past the
// wait (Error::Kind::busy): the command can be run again as it was.
bool is_busy(const std::exception& e);

class Db {
 public:
  // Opens (creating it and its directory if needed) the database at `path`
  // and brings it to the current schema. Its errors say so and name the
  // file: "opening the index /h/bramblekey.db: ...".
  static Db open(const fs::path& path);
  // `open` on the home's "bramblekey.db".
  static Db open_default();

  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // --- The connection (writers bracket their work with db::Transaction)

  // Runs SQL text without parameters (a batch, a pragma).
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
  // The same, but false (and nothing written) when a card already has the
  // id; any other failure is still an error.
  bool insert_task_if_new(const Task& t);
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
  // The same, with the title and reason that name the new list, in one
  // statement: a card never lists keys its texts do not name.
  bool update_task_names(std::string_view id, const std::vector<std::string>& names,
                         std::string_view title, OptText why);
  // Sets what a pending card asks for; true when the card was still pending.
  bool set_task_expects(std::string_view id, Expects expects);
  // True only for the first notice of a card.
  bool mark_notified(std::string_view id);
  // Records on a pending secret card that its project's env file held a
  // value for the name when it was asked for; true when it was not yet.
  bool mark_env_held(std::string_view id);
  // Marks the secret card a paste is going through, and no other card for
  // its key: committed before the value reaches the stash, the mark ties a
  // value a paste cut short left there to the card it came through.
  // `channel` says how the value was pasted.
  // `digest` tells a replacement's value from the one it replaces, which
  // the index cannot tell apart by a record alone.
  void mark_paste(std::string_view id, std::string_view name, std::string_view identity,
                  std::string_view channel, OptText digest = std::nullopt);
  void clear_paste(std::string_view id);
  // The digest the card's marked paste was given, if any.
  std::optional<std::string> paste_digest(std::string_view id);
  // The secret card for the key a paste was last marked on (in any state),
  // with the channel of that paste.
  std::optional<std::pair<Task, std::string>> marked_paste(std::string_view name,
                                                           std::string_view identity);
  // Pending cards whose deadline has passed become expired; returns how many.
  std::int64_t expire_overdue();
  std::vector<Task> open_human_tasks(std::string_view project, std::string_view title,
                                     Expects expects);
  std::optional<Task> open_secret_task(std::string_view project, std::string_view name,
                                       std::string_view identity);
  // Every open secret card for the key, in every project or in `project`
  // only, oldest first.
  std::vector<Task> open_secret_tasks(std::string_view name, std::string_view identity,
                                      OptText project = std::nullopt);
  std::optional<Task> open_approval_task_kind(std::string_view project, Expects expects);
  // The latest secret card for the key denied strictly after `since`.
  std::optional<Task> recent_denial(std::string_view project, std::string_view name,
                                    std::string_view identity, std::string_view since);
  std::vector<Task> recent_denied_approvals(std::string_view project, std::string_view since);
  // Maps a row of the 19 task columns in field order.
  static Task row_to_task(const Statement& row);

  // --- Audit log

  void audit(OptText project, OptText agent, std::string_view action, OptText name,
             OptText identity, OptText detail);
  // The same with the grant label of a delivery ("inject" rows).
  void audit_grant(OptText project, OptText agent, std::string_view action, OptText name,
                   OptText identity, OptText detail, std::string_view grant_source);
  // The newest `limit` rows, newest first.
  std::vector<AuditRow> recent_audit(std::uint64_t limit);
  // For each key, the newest row of what last put a value in place or took
  // it away ("store", "import", "adopt", "forget"), ordered by name and
  // identity.
  std::vector<AuditRow> value_origins();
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
  friend class Transaction;

  explicit Db(sqlite3* conn);
  void close() noexcept;
  // Runs SQL text, ignoring its failure.
  void exec_quietly(const char* sql) noexcept;
  static Db open_here(const fs::path& path);
  // Everything opening does once the connection is there.
  void set_up(const fs::path& path);
  void enter_wal_mode();
  void add_missing_columns();
  void backfill_stale_source();
  std::int64_t user_version();
  // The layout fingerprint kept in the file's application id (0: none).
  std::int32_t layout_mark();
  std::optional<Task> first_task(Statement& st);
  std::vector<Task> all_tasks(Statement& st);

  sqlite3* conn_ = nullptr;
  std::shared_ptr<StatementCache> statements_;
};

}  // namespace bramblekey::db
