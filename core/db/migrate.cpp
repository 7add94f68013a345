/*
 * Carries approvals and bindings keyed by project path over to grants and bindings keyed by
 * workspace id. The schema version decides whether there is work to do. One transaction spans the
 * second version check, the reads, the writes and the new version number, with the commit as the
 * last step.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/db/db.hpp"
#include "core/db/directory.hpp"
#include "core/db/transaction.hpp"
#include "core/error.hpp"

namespace bramblekey::db {
namespace {

Error newer_schema(std::int64_t found) {
  return Error::format(
      "this bramblekey database was written by a newer version (schema {}, this build "
      "understands {}). Upgrade bramblekey.",
      found, kSchemaVersion);
}

}  // namespace

// ---------------------------------------------------------------------------
// Legacy layout

void Db::clear_legacy_approvals(std::string_view workspace_id) {
  // Old approvals are keyed by path, so the id is first turned into its root; an unknown id
  // deletes nothing.
  Statement st = prepare("SELECT root FROM workspaces WHERE id=?1");
  st.bind(1, workspace_id);
  if (!st.step()) return;
  std::string root = st.text(0);
  run("DELETE FROM approvals WHERE project=?1", root);
}

void Db::migrate_v2() {
  std::int64_t version = user_version();
  if (version > kSchemaVersion) throw newer_schema(version);
  if (version == kSchemaVersion) return;

  Transaction tx(*this);
  // Read again inside the transaction, because another process may have migrated since the first
  // read. If it is now 2, the block below is skipped and only the commit runs.
  version = user_version();
  // A newer release may have written the file while this one waited.
  if (version > kSchemaVersion) throw newer_schema(version);
  if (version <= 1) {
    struct Approval {
      std::string project, name, created;
    };
    // Rows are copied out and the query is finished before the loop that writes to the database.
    std::vector<Approval> approvals;
    {
      Statement st = prepare("SELECT project, name, created FROM approvals");
      while (st.step())
        approvals.push_back({st.text(0), st.text(1), st.text(2)});
    }
    for (const Approval& a : approvals) {
      std::error_code ec;
      if (!fs::is_directory(a.project, ec)) continue;
      // The approval was for the directory at that real path. If the path
      // now leads elsewhere (a symbolic link put in its place), the target
      // is a directory the person never approved.
      auto canon = try_canonical(a.project);
      if (!canon || root_text(*canon) != a.project) continue;
      auto fp = fingerprint(a.project);
      auto created = parse_time(a.created);
      // Without a birth time or a readable approval time this test does not apply. With both, a
      // directory born at 300.5 is passed over for an approval made at 200.
      if (fp && fp->btime && created) {
        char* end = nullptr;
        double born = std::strtod(fp->btime->c_str(), &end);
        if (end == fp->btime->c_str()) born = 0;
        // Born after the approval: a new directory at the old path.
        if (born > static_cast<double>(*created)) continue;
      }
      auto ws = workspace_for_locked(a.project);
      if (!ws) continue;
      // An approval with no binding row under its own name grants the "default" identity.
      std::string identity = "default";
      {
        Statement st = prepare("SELECT identity FROM bindings WHERE project=?1 AND name=?2");
        st.bind_all(a.project, a.name);
        if (st.step()) identity = st.text(0);
      }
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
      if (auto ws = workspace_for_locked(b.project)) set_binding(ws->id, b.name, b.identity);
    }
    // Set inside the transaction, so the version changes together with the rows it describes.
    exec("PRAGMA user_version = 2");
  }
  tx.commit();
}

}  // namespace bramblekey::db
