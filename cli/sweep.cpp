#include "sweep.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <thread>

#include "core/clock.hpp"
#include "core/registry.hpp"
#include "core/stash/stash.hpp"
#include "core/text.hpp"

namespace bramblekey::sweep {
namespace {

// How much of an unknown verdict's reason fits on the person's line.
constexpr size_t kReasonChars = 40;

std::string result_of(const validate::Liveness& verdict) {
  switch (verdict.kind) {
    case validate::Liveness::Kind::Live:
      return "ok";
    case validate::Liveness::Kind::Rejected:
      return fmt::format("REJECTED (HTTP {}) \u2192 stale", verdict.status);
    case validate::Liveness::Kind::Unknown:
      break;
  }
  return fmt::format("unknown ({})", text::prefix_chars(verdict.reason, kReasonChars));
}

// Records the verdict on one key in the index.
void record(db::Db& db, const db::SecretMeta& key, const validate::Liveness& verdict) {
  if (verdict.kind == validate::Liveness::Kind::Live) {
    db.set_verified(key.name, key.identity);
  } else if (verdict.kind == validate::Liveness::Kind::Rejected) {
    std::string reason = fmt::format("rejected by the provider (HTTP {}) on {} during a check",
                                     verdict.status, now());
    db.mark_stale(key.name, key.identity, true, reason, "probe");
    db.audit(std::nullopt, std::nullopt, "check.rejected", key.name, key.identity,
             fmt::format("HTTP {}", verdict.status));
  }
}

}  // namespace

std::vector<Row> where(util::App& app, const Filter& filter, bool print,
                       const tasks::Probe& probe) {
  std::vector<Row> rows;
  for (const db::SecretMeta& key : app.db.list_secrets()) {
    if (filter && !filter(key)) continue;
    const registry::Provider* entry = registry::lookup(key.name);
    if (!entry || !entry->check) {
      rows.push_back({key.name, key.identity, "no check", key.stale});
      continue;
    }
    std::optional<Secret> value;
    try {
      value = app.stash->get(stash::stash_key(key.name, key.identity));
    } catch (const stash::Unusable& bad) {
      rows.push_back({key.name, key.identity,
                      fmt::format("unusable value (`{}`)", stash::forget_command(bad.entry().key)),
                      key.stale});
      continue;
    }
    if (!value) {
      rows.push_back({key.name, key.identity, "not in stash", key.stale});
      continue;
    }
    validate::Liveness verdict =
        probe.run(*entry->check, *value, kProbeLimit)
            .value_or(validate::Liveness::unknown("provider check skipped"));
    value.reset();
    record(app.db, key, verdict);
    std::optional<db::SecretMeta> after = app.db.get_secret(key.name, key.identity);
    rows.push_back({key.name, key.identity, result_of(verdict), after && after->stale});
    std::this_thread::sleep_for(kPause);
  }
  if (print) std::cout << table(rows) << std::flush;
  return rows;
}

std::vector<Row> keys(util::App& app, const std::vector<std::string>& names, bool stale_only,
                      bool print, const tasks::Probe& probe) {
  // The listing is read once before any verdict is recorded, so a key this
  // sweep clears is still judged by the flag it had when the sweep began.
  return where(
      app,
      [&](const db::SecretMeta& key) {
        bool named =
            names.empty() || std::find(names.begin(), names.end(), key.name) != names.end();
        return named && (!stale_only || key.stale);
      },
      print, probe);
}

std::vector<Row> pairs(util::App& app,
                       const std::vector<std::pair<std::string, std::string>>& listed, bool print,
                       const tasks::Probe& probe) {
  return where(
      app,
      [&](const db::SecretMeta& key) {
        return std::find(listed.begin(), listed.end(), std::pair(key.name, key.identity)) !=
               listed.end();
      },
      print, probe);
}

std::string table(const std::vector<Row>& rows) {
  if (rows.empty()) return "nothing to check\n";
  std::string out =
      text::pad_right("NAME", 36) + ' ' + text::pad_right("IDENTITY", 10) + " RESULT\n";
  size_t stale = 0;
  for (const Row& r : rows) {
    out +=
        text::pad_right(r.name, 36) + ' ' + text::pad_right(r.identity, 10) + ' ' + r.result + '\n';
    if (r.stale) ++stale;
  }
  if (stale > 0)
    out += fmt::format(
        "\n{} stale \u2014 the next `bramblekey need` for each asks for a replacement (or run "
        "`bramblekey rotate NAME`)\n",
        stale);
  return out;
}

}  // namespace bramblekey::sweep
