/*
 * Ties a directory path to its row in workspaces, and keeps the grants and identity bindings that
 * hang on that row's id. A path is made canonical and fingerprinted, the row is found by its root
 * text, and the stored fingerprint is compared with the current one to tell the paired directory
 * from another now at the same path. A lookup reports or hides a mismatch but leaves the row
 * alone; repair_workspace replaces it under a new id. Repairing, revoking and forgetting issue
 * several statements without opening a transaction here, so a caller that needs all or nothing
 * must bracket them.
 */
#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/db/audit.hpp"
#include "core/db/db.hpp"
#include "core/db/directory.hpp"
#include "core/db/transaction.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace bramblekey::db {
namespace {

constexpr std::string_view kReplacedDetail =
    "directory re-created; the human paired the new one, old grants revoked";

// row_to_workspace reads these columns by position, so the two must change together. It is a macro
// so that it can be joined to the string literals around it.
#define BK_WORKSPACE_COLUMNS "id, root, ino, btime, dev, created"

Workspace row_to_workspace(const Statement& st) {
  Workspace w;
  w.id = st.text(0);
  w.root = st.text(1);
  w.ino = st.int64(2);
  w.btime = st.opt_text(3);
  w.dev = st.int64(4);
  w.created = st.text(5);
  w.inode_only = !w.btime.has_value();
  // The row alone cannot tell what is on disk now; callers that take a fingerprint overwrite this.
  w.same_dir = false;
  return w;
}

// A new row for the directory now at `root`.
Workspace insert_workspace(Db& db, std::string root, const Fingerprint& fp) {
  Workspace w;
  w.id = new_workspace_id();
  w.root = std::move(root);
  w.ino = fp.ino;
  w.btime = fp.btime;
  w.dev = fp.dev;
  w.created = now();
  w.inode_only = !w.btime.has_value();
  // True by construction: the fingerprint being stored was taken from the directory now at root.
  w.same_dir = true;
  db.run("INSERT INTO workspaces (id, root, ino, btime, dev, created) VALUES (?1,?2,?3,?4,?5,?6)",
         w.id, w.root, w.ino, w.btime, w.dev, w.created);
  return w;
}

}  // namespace

// ---------------------------------------------------------------------------
// Paired directories

std::optional<Workspace> Db::workspace_for_locked(const fs::path& path) {
  auto canon = try_canonical(path);
  if (!canon) return std::nullopt;
  auto fp = fingerprint(*canon);
  if (!fp) return std::nullopt;
  std::string root = root_text(*canon);

  Statement st = prepare("SELECT " BK_WORKSPACE_COLUMNS " FROM workspaces WHERE root=?1");
  st.bind(1, root);
  if (st.step()) {
    Workspace w = row_to_workspace(st);
    // A row whose directory was re-created is still returned, unchanged and with same_dir false.
    // Its old grants remain stored under that id, so the caller must look at same_dir before
    // relying on them.
    w.same_dir = same_directory(w, *fp);
    return w;
  }

  // Reached only when no row has this root. The lookup and this insert are separate statements, so
  // the caller must hold the write lock to keep another connection from pairing the same root in
  // between.
  return insert_workspace(*this, std::move(root), *fp);
}

Workspace Db::workspace_for(const fs::path& path) {
  auto not_pairable = [&] {
    return Error::format("{} is not a directory that can be paired", text::lossy_utf8(path));
  };
  // When nothing is open this begins an immediate transaction, which takes the write lock before
  // the lookup. The throw below then rolls it back through the destructor, while a joined
  // transaction is left for its owner to end.
  Transaction tx = Transaction::join(*this);
  auto w = workspace_for_locked(path);
  if (!w) throw not_pairable();
  tx.commit();
  return *w;
}

// Never inserts. An unresolvable path, an unknown root, a failed fingerprint and a different
// directory at the same root all give nullopt, so a caller cannot tell these apart.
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

Workspace Db::repair_workspace(const fs::path& path) {
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) throw sys_error(ec.value());
  auto fp = fingerprint(canon);
  if (!fp) throw Error::format("{} is not a directory", text::lossy_utf8(canon));
  std::string root = root_text(canon);

  std::optional<std::string> old_id;
  {
    // The inner scope destroys this SELECT before the statements below change the same table.
    Statement st = prepare("SELECT id FROM workspaces WHERE root=?1");
    st.bind(1, root);
    if (st.step()) old_id = st.text(0);
  }
  if (old_id) {
    // Rows that refer to the old id go before the workspace itself, and the workspace goes before
    // the insert, so one root never has both an old and a new row. The new id starts with no
    // grants or bindings.
    run("DELETE FROM grants WHERE workspace_id=?1", *old_id);
    run("DELETE FROM workspace_bindings WHERE workspace_id=?1", *old_id);
    run("DELETE FROM workspaces WHERE id=?1", *old_id);
    audit(root, std::nullopt, action::kWorkspaceReplaced, std::nullopt, std::nullopt,
          kReplacedDetail);
  }

  // The root text is moved only here because the audit entry above still reads it.
  return insert_workspace(*this, std::move(root), *fp);
}

std::vector<Workspace> Db::list_workspaces() {
  std::vector<Workspace> out;
  Statement st = prepare("SELECT " BK_WORKSPACE_COLUMNS " FROM workspaces ORDER BY root");
  while (st.step())
    out.push_back(row_to_workspace(st));
  // The query has been stepped to its end before the file system is touched. A root that no longer
  // yields a fingerprint stays in the list with same_dir false.
  for (Workspace& w : out) {
    auto fp = fingerprint(fs::path(w.root));
    w.same_dir = fp && same_directory(w, *fp);
  }
  return out;
}

// The workspace row and its bindings stay, so the directory remains paired. The returned number
// comes from the grants delete alone and leaves out whatever the legacy approvals held.
std::int64_t Db::revoke_workspace(std::string_view id) {
  clear_legacy_approvals(id);
  return run("DELETE FROM grants WHERE workspace_id=?1", id);
}

void Db::forget_workspace(std::string_view id) {
  clear_legacy_approvals(id);
  run("DELETE FROM grants WHERE workspace_id=?1", id);
  run("DELETE FROM workspace_bindings WHERE workspace_id=?1", id);
  run("DELETE FROM workspaces WHERE id=?1", id);
}

// ---------------------------------------------------------------------------
// Grants and identity bindings

void Db::grant(std::string_view workspace_id, std::string_view name, std::string_view identity,
               std::string_view scope, std::string_view source) {
  // A grant that collides with a stored one under a uniqueness constraint is dropped without an
  // error, so the earlier scope, source and creation time stand.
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

std::optional<std::string> Db::grant_source(std::string_view workspace_id, std::string_view name,
                                            std::string_view identity) {
  Statement st =
      prepare("SELECT source FROM grants WHERE workspace_id=?1 AND name=?2 AND identity=?3");
  // The name is matched literally: a broad grant is stored as "*", so asking for "API_KEY" does
  // not find it. has_broad_grant covers that case.
  st.bind_all(workspace_id, name, identity);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

bool Db::has_broad_grant(std::string_view workspace_id, std::string_view identity) {
  Statement st = prepare(
      "SELECT COUNT(*) FROM grants WHERE workspace_id=?1 AND name='*' AND identity=?2 AND "
      "scope=?3");
  st.bind_all(workspace_id, identity, "broad");
  // COUNT(*) without GROUP BY yields exactly one row even when nothing matches, so the result of
  // step() needs no check.
  st.step();
  return st.int64(0) > 0;
}

std::vector<Workspace> Db::workspaces_granted(std::string_view name, std::string_view identity,
                                              bool include_broad) {
  std::vector<Workspace> out;
  // A workspace holding both a grant for the name and a broad one joins twice, and DISTINCT lists
  // it once. With include_broad false, ?4 switches off the "*" arm. The rows come back with
  // same_dir false, since no directory is examined.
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
  // One identity is kept per workspace and name, and the latest wins: binding a name to "default"
  // and then to "work" leaves a single row with "work".
  run("INSERT INTO workspace_bindings (workspace_id, name, identity) VALUES (?1,?2,?3) "
      "ON CONFLICT(workspace_id, name) DO UPDATE SET identity=excluded.identity",
      workspace_id, name, identity);
}

std::vector<BindingRow> Db::list_bindings() {
  std::vector<BindingRow> out;
  // The inner join leaves out a binding whose workspace row is gone, as there would be no root to
  // show for it.
  Statement st = prepare(
      "SELECT w.root, b.name, b.identity FROM workspace_bindings b "
      "JOIN workspaces w ON w.id=b.workspace_id ORDER BY w.root, b.name");
  while (st.step())
    out.push_back({st.text(0), st.text(1), st.text(2)});
  return out;
}

}  // namespace bramblekey::db
