/*
 * Spreads a replaced key to directories that received the old one, and marks a key stale when the
 * person asks for a new one or an agent reports it rejected. Rotation itself only marks the key
 * and opens a card; the new value is an argument to rewrite_replaced_value, whose report
 * rotation_text turns into words. The functions keep no state of their own: deliveries, grants and
 * stale marks live in the index behind ctx.db, and a report is tested with the value the stash
 * holds.
 */
#include "rotate.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "core/clock.hpp"
#include "core/db/audit.hpp"
#include "core/envfile/file.hpp"
#include "core/envfile/line.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/project/project.hpp"
#include "core/reader.hpp"
#include "core/registry.hpp"
#include "core/stash/stash.hpp"
#include "core/tasks/card.hpp"
#include "core/tasks/deliver.hpp"
#include "core/text.hpp"

namespace bramblekey::tasks {
namespace {

constexpr std::string_view kNoStandingGrant =
    "no standing grant for this key here; it will ask on its next `need`";

// Whether some line of the env file names `name` but does not parse.
bool unreadable_line_for(std::string_view line, std::string_view name) {
  // For the name FOO, "  export FOO=a" matches, while "FOO_BAR=a" and "FOO =a" do not, because the
  // equals sign must follow the name at once.
  std::string_view s = text::trim(line);
  if (s.starts_with("export ")) s = text::trim(s.substr(7));
  return s.starts_with(name) && s.substr(name.size()).starts_with('=');
}

}  // namespace

// A directory that fails goes into still_old and the loop moves on, so one bad directory does not
// stop the others. Some appear in no list: card_project, a directory that is gone, one with no env
// file, and one with no line to replace.
RotationReport rewrite_replaced_value(const Ctx& ctx, std::string_view name,
                                      std::string_view identity, const Secret& value,
                                      std::string_view card_project) {
  db::Db& db = ctx.db;
  std::optional<db::SecretMeta> rec = db.get_secret(name, identity);
  const registry::Provider* entry = registry::lookup(name);
  // A name the registry does not know is not broad; a missing index record does not prevent it.
  bool broad = entry && !entry->sensitive && !(rec && rec->sensitive);
  std::vector<db::Workspace> granted = db.workspaces_granted(name, identity, broad);
  std::vector<std::string> delivered = db.delivered_projects(name, identity);

  // Audit rows here only record what happened; failing to write one must
  // not hide the outcome from the person.
  auto note = [&](const std::string& p, std::string_view action, std::string_view detail) {
    try {
      db.audit(p, std::nullopt, action, name, identity, detail);
    } catch (const std::exception&) {
      // The report below tells the person what happened either way.
    }
  };

  RotationReport report;
  for (const std::string& p : delivered) {
    fs::path dir(p);
    if (p == card_project || !fsutil::is_dir(dir)) continue;

    std::optional<db::Workspace> ws;
    try {
      ws = db.find_workspace(dir);
    } catch (const std::exception& e) {
      report.still_old.emplace_back(
          p, fmt::format("could not read its workspace record ({})", e.what()));
      continue;
    }
    // The path alone is not enough: the grant must also carry the id of the workspace found there
    // now, so a grant under another id at the same path does not count.
    bool standing = ws && std::any_of(granted.begin(), granted.end(), [&](const db::Workspace& g) {
                      return g.root == p && g.id == ws->id;
                    });
    if (!standing) {
      note(p, db::action::kRotateSkip, kNoStandingGrant);
      report.still_old.emplace_back(p, std::string(kNoStandingGrant));
      continue;
    }

    fs::path path;
    try {
      path = envfile::resolve(dir, ctx.config.env_file);
    } catch (const std::exception& e) {
      report.still_old.emplace_back(p, fmt::format("cannot locate its env file ({})", e.what()));
      continue;
    }
    std::error_code ec;
    // The link itself is tested, not its target, so a dangling link goes on to the read below
    // instead of passing for a missing file.
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    std::optional<Secret> content = reader::read_regular_file(path);
    if (!content) {
      report.still_old.emplace_back(
          p, fmt::format("cannot read {} (unreadable, or not a regular file)",
                         text::lossy_utf8(path)));
      continue;
    }

    // Both tests trim the line first, so a carriage return the splitter
    // leaves on a last line without a feed changes neither.
    bool write = false, unreadable = false;
    // One differing line is enough, even after a line that already holds the new value: FOO=new
    // followed by FOO=old still sets write. A differing line also outranks an unreadable one,
    // since write is tested first below.
    envfile::for_each_line(content->view(), [&](std::string_view line) {
      if (write) return;
      std::optional<envfile::Entry> e = envfile::parse_line(line);
      if (e && e->key == name && !e->value.equals(value.view()))
        write = true;
      else if (!e && unreadable_line_for(line, name))
        unreadable = true;
    });

    if (write) {
      Delivered done;
      try {
        done = write_delivery(ctx, dir, std::nullopt, name, identity, value, "after-rotation",
                              "rotation");
      } catch (const std::exception& e) {
        std::string why = e.what();
        // The note must come before the move, which may leave the string empty.
        note(p, db::action::kRotateSkip, why);
        report.still_old.emplace_back(p, std::move(why));
        continue;
      }
      report.updated.push_back(p);
      // A delivery can succeed and still carry a failure; the directory then stays in updated as
      // well, and rotation_text does not print this text.
      if (done.failure) report.unrecorded.push_back(std::move(*done.failure));
    } else if (unreadable) {
      report.still_old.emplace_back(
          p, fmt::format("its {} holds a {}= line this version cannot read; replace it by hand",
                         text::lossy_utf8(path), name));
    }
  }
  return report;
}

// --- Rotation and reports ---

std::string rotation_text(const RotationReport& report) {
  // Each clause brings its own leading separator, so the result can be appended to a sentence as
  // it is. The closing warning appears once, however many directories are still old.
  std::string out;
  for (const std::string& dir : report.updated)
    out += fmt::format("; also updated {}", project::short_path(dir));
  for (const auto& [dir, why] : report.still_old)
    out += fmt::format("; {} still holds the OLD value ({})", project::short_path(dir), why);
  if (!report.still_old.empty()) out += "; fix those before revoking the old key";
  return out;
}

db::Task rotate(const Ctx& ctx, const fs::path& project, std::string_view agent,
                std::string_view name, std::string_view identity) {
  db::Db& db = ctx.db;
  // Checked first, so that an unknown key throws before anything is marked, audited or asked for.
  if (!db.get_secret(name, identity))
    throw Error::format("{}@{} is not in the stash; use `bramblekey need {}` to add it", name,
                        identity, name);
  constexpr std::string_view kReason = "you asked to rotate it";
  db.mark_stale(name, identity, true, kReason, "rotate");
  std::string ptext = text::lossy_utf8(project);
  db.audit(ptext, agent, db::action::kRotate, name, identity, std::nullopt);
  SecretRequest req;
  req.why = replace_why(name, kReason, std::nullopt);
  // Replace matters beyond the card's wording: replacement_left recognises a replacement paste
  // that was cut short only on a card that expects it.
  return create_secret_task_kind(ctx.config, db, project, agent, name, identity, req,
                                 db::Expects::Replace);
}

int report_bad(const Ctx& ctx, const fs::path& project, std::string_view agent,
               std::string_view name, std::string_view identity,
               std::optional<std::uint16_t> status) {
  // A generated value has no provider to confirm a report, and may be what a
  // project's data depends on: an agent's word alone never retires it.
  const registry::Provider* entry = registry::lookup(name);
  if (entry && entry->generate) return kReportNothing;

  db::Db& db = ctx.db;
  std::string ptext = text::lossy_utf8(project);
  if (!db.has_delivered(ptext, name, identity)) return kReportNothing;
  std::optional<db::SecretMeta> rec = db.get_secret(name, identity);
  // A key already stale keeps its first reason and source, such as those rotate set.
  if (!rec || rec->stale) return kReportNothing;
  // The later of the two times wins, compared as text, so both must sort in time order. With a
  // window opening at 10:00 and a value created at 12:00, the bound is 12:00, and a report from
  // 11:00 about the earlier value does not silence one about this value.
  std::string bound = std::max(ctx.config.ttl_since(), rec->created);
  if (db.recent_report(ptext, name, identity, bound)) return kReportNothing;

  std::string detail = status ? fmt::format("HTTP {}", *status) : std::string("HTTP ?");
  std::optional<Secret> value = ctx.stash.get(stash::stash_key(name, identity));
  std::string shown = project::short_path(project);

  // With no check to run, the report alone marks the key stale, and the reason says it is
  // unverified.
  if (!entry || !entry->check) {
    db.mark_stale(name, identity, true,
                  fmt::format("reported rejected ({}) on {} by {} in {} — unverified (no liveness "
                              "check for this provider)",
                              detail, now(), agent, shown),
                  "report");
    db.audit(ptext, agent, db::action::kReport, name, identity, detail);
    return kReportStale;
  }
  if (!value) return kReportNothing;
  std::optional<validate::Liveness> verdict =
      ctx.probe.run(*entry->check, *value, kAnswerProbeTimeout);
  // No verdict changes nothing and leaves no audit row, unlike Unknown below, which is audited.
  if (!verdict) return kReportNothing;
  switch (verdict->kind) {
    case validate::Liveness::Kind::Live:
      db.set_verified(name, identity);
      db.audit(ptext, agent, db::action::kFalseReport, name, identity, detail);
      return kReportFalse;
    case validate::Liveness::Kind::Rejected:
      // The reason quotes the status the probe got, the audit row the one the agent gave: for a
      // reported 403 and a probed 401, the reason says 401 and the row 403.
      db.mark_stale(name, identity, true,
                    fmt::format("rejected by {} (HTTP {}) on {}, reported by {} in {}",
                                entry->provider, verdict->status, now(), agent, shown),
                    "report");
      db.audit(ptext, agent, db::action::kReport, name, identity, detail);
      return kReportStale;
    case validate::Liveness::Kind::Unknown:
      db.audit(ptext, agent, db::action::kReportUnverified, name, identity, detail);
      return kReportNothing;
  }
  return kReportNothing;
}

}  // namespace bramblekey::tasks
