/*
 * Appends rows to the audit table and answers questions about keys from those rows alone, so what
 * counts as delivered, stored or reported depends on the exact action texts written earlier. The
 * two writers stamp each row with the current time. The readers filter on action and often on a
 * `since` bound, which is compared as text and so must have the same form as the stored times.
 * Where the newest or first row matters, order comes from the row id, which still decides between
 * rows with equal times.
 */
#include <limits>

#include "core/clock.hpp"
#include "core/db/audit.hpp"
#include "core/db/db.hpp"

namespace bramblekey::db {

// ---------------------------------------------------------------------------
// Audit log

void Db::audit(OptText project, OptText agent, std::string_view action, OptText name,
               OptText identity, OptText detail) {
  run("INSERT INTO audit (ts, project, agent, action, name, identity, detail) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7)",
      now(), project, agent, action, name, identity, detail);
}

void Db::audit_grant(OptText project, OptText agent, std::string_view action, OptText name,
                     OptText identity, OptText detail, std::string_view grant_source) {
  // Same row as `audit` plus the grant label, which is a plain string_view here, so this path
  // cannot write NULL into grant_source.
  run("INSERT INTO audit (ts, project, agent, action, name, identity, detail, grant_source) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
      now(), project, agent, action, name, identity, detail, grant_source);
}

std::vector<AuditRow> Db::recent_audit(std::uint64_t limit) {
  // SQLite takes a negative LIMIT as no limit, and a count above the signed maximum would turn
  // negative in the cast: 2^63 would become -2^63. Clamping keeps it positive; a limit of 0 gives
  // an empty list.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::vector<AuditRow> out;
  Statement st = prepare(
      "SELECT ts, project, agent, action, name, identity, detail, grant_source FROM audit "
      "ORDER BY id DESC LIMIT ?1");
  st.bind(1, static_cast<std::int64_t>(limit > kMax ? kMax : limit));
  // The braces fill AuditRow by position, so the SELECT list must keep the field order.
  while (st.step())
    out.push_back({st.text(0), st.opt_text(1), st.opt_text(2), st.text(3), st.opt_text(4),
                   st.opt_text(5), st.opt_text(6), st.opt_text(7)});
  return out;
}

// The row that last decided each key's value: the highest id per name and identity among store,
// import, adopt and forget. With a store at id 4 and a forget at id 9, only the forget row comes
// back, so callers must check the action. A NULL identity is grouped with "default" but is
// returned as empty.
std::vector<AuditRow> Db::value_origins() {
  std::vector<AuditRow> out;
  Statement st = prepare(
      "SELECT ts, project, agent, action, name, identity, detail, grant_source FROM audit "
      "WHERE id IN (SELECT MAX(id) FROM audit WHERE action IN (?1,?2,?3,?4) AND name IS NOT NULL "
      "GROUP BY name, COALESCE(identity, 'default')) ORDER BY name, identity");
  st.bind_all(action::kStore, action::kImport, action::kAdopt, action::kForget);
  while (st.step())
    out.push_back({st.text(0), st.opt_text(1), st.opt_text(2), st.text(3), st.opt_text(4),
                   st.opt_text(5), st.opt_text(6), st.opt_text(7)});
  return out;
}

bool Db::has_delivered(std::string_view project, std::string_view name, std::string_view identity) {
  Statement st = prepare(
      "SELECT COUNT(*) FROM audit WHERE project=?1 AND name=?2 AND identity=?3 AND "
      "action IN (?4,?5)");
  st.bind_all(project, name, identity, action::kInject, action::kStore);
  // COUNT without GROUP BY yields one row even when nothing matches, so the result of step is not
  // needed.
  st.step();
  return st.int64(0) > 0;
}

std::optional<std::string> Db::recent_report(std::string_view project, std::string_view name,
                                             std::string_view identity, std::string_view since) {
  Statement st = prepare(
      "SELECT action FROM audit WHERE project=?1 AND name=?2 AND identity=?3 AND "
      "action IN (?5,?6,?7) AND ts >= ?4 ORDER BY id DESC LIMIT 1");
  st.bind_all(project, name, identity, since, action::kReport, action::kFalseReport,
              action::kReportUnverified);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

std::vector<std::pair<std::string, std::string>> Db::delivered_names(std::string_view project,
                                                                     std::string_view since) {
  std::vector<std::pair<std::string, std::string>> out;
  // A row stamped exactly `since` is left out here, while `recent_report` includes it.
  Statement st = prepare(
      "SELECT DISTINCT name, identity FROM audit WHERE project=?1 AND "
      "action IN (?3,?4) AND name IS NOT NULL AND ts > ?2");
  st.bind_all(project, since, action::kInject, action::kStore);
  while (st.step())
    out.emplace_back(st.text(0), st.opt_text(1).value_or("default"));
  return out;
}

std::vector<std::string> Db::delivered_projects(std::string_view name, std::string_view identity) {
  std::vector<std::string> out;
  // Grouping gives each project once, placed by its lowest id: rows 3 for A, 5 for B and 8 for A
  // give A, B.
  Statement st = prepare(
      "SELECT project FROM audit WHERE name=?1 AND identity=?2 AND "
      "action IN (?3,?4) AND project IS NOT NULL GROUP BY project ORDER BY MIN(id)");
  st.bind_all(name, identity, action::kInject, action::kStore);
  while (st.step())
    out.push_back(st.text(0));
  return out;
}

bool Db::recent_on_disk_miss(std::string_view project, std::string_view name,
                             std::string_view identity, std::string_view since) {
  Statement here = prepare(
      "SELECT COUNT(*) FROM audit WHERE project=?1 AND name=?2 AND identity=?3 AND "
      "action=?5 AND ts >= ?4");
  here.bind_all(project, name, identity, since, action::kOnDiskMiss);
  here.step();
  std::int64_t here_count = here.int64(0);
  Statement everywhere = prepare(
      "SELECT COUNT(*) FROM audit WHERE name=?1 AND identity=?2 AND action=?4 AND ts >= ?3");
  everywhere.bind_all(name, identity, since, action::kOnDiskMiss);
  everywhere.step();
  std::int64_t all_count = everywhere.int64(0);
  // One miss in this project is enough. Without one, two matching rows from elsewhere give false
  // and a third gives true.
  return here_count > 0 || all_count >= 3;
}

bool Db::injected_after_approval_since(std::string_view project, std::string_view name,
                                       std::string_view identity, std::string_view since) {
  // Only a detail of exactly 'after-approval' counts; a NULL detail never matches.
  Statement st = prepare(
      "SELECT COUNT(*) FROM audit WHERE project=?1 AND name=?2 AND identity=?3 AND "
      "action=?5 AND detail='after-approval' AND ts >= ?4");
  st.bind_all(project, name, identity, since, action::kInject);
  st.step();
  return st.int64(0) > 0;
}

}  // namespace bramblekey::db
