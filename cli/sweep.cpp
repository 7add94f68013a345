#include "sweep.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

#include "core/clock.hpp"
#include "core/registry.hpp"
#include "core/stash/stash.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::sweep {
namespace {

std::string result_of(const validate::Liveness& verdict) {
  switch (verdict.kind) {
    case validate::Liveness::Kind::Live:
      return "ok";
    case validate::Liveness::Kind::Rejected:
      return fmt::format("REJECTED (HTTP {}) \u2192 stale", verdict.status);
    case validate::Liveness::Kind::Unknown:
      break;
  }
  // Whole: the reason is one of a few fixed texts, and one cut short names
  // no cause ("Couldn't connect ").
  return fmt::format("unknown ({})", verdict.reason);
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
                       const tasks::Probe& probe, std::chrono::milliseconds pause) {
  std::vector<Row> rows;
  // The stash's bad entries, read once when a key without a check needs
  // them: a value no one is given is named whether or not a provider could
  // test it.
  std::optional<std::set<std::string>> bad;
  auto unusable = [&](const std::string& key) {
    if (!bad) {
      bad.emplace();
      for (stash::BadEntry& b : app.stash->bad_entries())
        bad->insert(std::move(b.key));
    }
    return bad->count(key) > 0;
  };
  auto unusable_row = [](const db::SecretMeta& key, const std::string& skey) {
    return Row{key.name, key.identity,
               fmt::format("unusable value (`{}`)", stash::forget_command(skey)), key.stale};
  };
  for (const db::SecretMeta& key : app.db.list_secrets()) {
    if (filter && !filter(key)) continue;
    const std::string skey = stash::stash_key(key.name, key.identity);
    const registry::Provider* entry = registry::lookup(key.name);
    if (!entry || !entry->check) {
      rows.push_back(unusable(skey) ? unusable_row(key, skey)
                                    : Row{key.name, key.identity, "no check", key.stale});
      continue;
    }
    std::optional<Secret> value;
    try {
      value = app.stash->get(skey);
    } catch (const stash::Unusable&) {
      rows.push_back(unusable_row(key, skey));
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
    std::this_thread::sleep_for(pause);
  }
  if (print) std::cout << table(rows) << std::flush;
  return rows;
}

std::vector<Row> keys(util::App& app, const std::vector<std::string>& names, bool stale_only,
                      bool print, const tasks::Probe& probe,
                      std::chrono::milliseconds pause) {
  // The listing is read once before any verdict is recorded, so a key this
  // sweep clears is still judged by the flag it had when the sweep began.
  return where(
      app,
      [&](const db::SecretMeta& key) {
        bool named =
            names.empty() || std::find(names.begin(), names.end(), key.name) != names.end();
        return named && (!stale_only || key.stale);
      },
      print, probe, pause);
}

std::vector<Row> pairs(util::App& app,
                       const std::vector<std::pair<std::string, std::string>>& listed, bool print,
                       const tasks::Probe& probe, std::chrono::milliseconds pause) {
  return where(
      app,
      [&](const db::SecretMeta& key) {
        return std::find(listed.begin(), listed.end(), std::pair(key.name, key.identity)) !=
               listed.end();
      },
      print, probe, pause);
}

std::string table(const std::vector<Row>& rows) {
  if (rows.empty()) return "nothing to check\n";
  // A generated key's identity (the project's name and a hash) is longer
  // than the usual labels: the column grows to the longest one shown, so
  // that every result starts in one column.
  size_t identity_width = 10;
  for (const Row& r : rows)
    identity_width = std::max(identity_width, text::char_count(r.identity));
  std::string out =
      text::pad_right("NAME", 36) + ' ' + text::pad_right("IDENTITY", identity_width) + " RESULT\n";
  size_t stale = 0;
  for (const Row& r : rows) {
    // A verdict's reason comes from the provider's side of the wire.
    out += text::pad_right(r.name, 36) + ' ' + text::pad_right(r.identity, identity_width) + ' ' +
           text::for_terminal(r.result) + '\n';
    if (r.stale) ++stale;
  }
  if (stale > 0)
    out += fmt::format(
        "\n{} stale \u2014 the next `bramblekey need` for each asks for a replacement (or run "
        "`bramblekey rotate NAME`)\n",
        stale);
  return out;
}

}  // namespace bramblekey::cli::sweep
