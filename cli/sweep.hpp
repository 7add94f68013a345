// The liveness sweep: stored keys re-tested with their providers one after
// the other, each verdict recorded in the index, so that a dead key is
// replaced at its next request instead of being delivered. `check` runs it
// over the person's keys; an import and the env-file onboarding run it over
// the keys they have just stored.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cli/util.hpp"
#include "core/db/types.hpp"
#include "core/tasks/types.hpp"

namespace bramblekey::cli::sweep {

// One key the sweep looked at.
struct Row {
  std::string name;
  std::string identity;
  // "no check", "not in stash", "unusable value (`bramblekey forget …`)",
  // "ok", "REJECTED (HTTP n) → stale" or "unknown (reason)".
  std::string result;
  // The key's stale flag as the index holds it after this key's step.
  bool stale = false;
  bool operator==(const Row&) const = default;
};

// Which indexed keys a sweep looks at.
using Filter = std::function<bool(const db::SecretMeta&)>;

// How long one provider may take to answer, and the pause after each probe
// that keeps a sweep from flooding providers.
inline constexpr std::chrono::milliseconds kProbeLimit = std::chrono::seconds(8);
inline constexpr std::chrono::milliseconds kPause = std::chrono::milliseconds(200);

// Probes every indexed key that passes `filter`, in index order (name, then
// identity), and records each verdict. With `print` the table is written to
// standard output once every key is done. An index or stash error ends the
// sweep and is thrown; nothing is printed then, and the verdicts already
// recorded stay. `probe` is the provider check (tests reach a loopback
// server through it); `pause` follows each probe.
std::vector<Row> where(util::App& app, const Filter& filter, bool print,
                       const tasks::Probe& probe = tasks::Probe::Live{},
                       std::chrono::milliseconds pause = kPause);

// Keys whose name is listed (every key when `names` is empty) and, with
// `stale_only`, that were stale before the sweep started.
std::vector<Row> keys(util::App& app, const std::vector<std::string>& names, bool stale_only,
                      bool print, const tasks::Probe& probe = tasks::Probe::Live{},
                      std::chrono::milliseconds pause = kPause);

// Exactly the listed (name, identity) keys.
std::vector<Row> pairs(util::App& app,
                       const std::vector<std::pair<std::string, std::string>>& listed, bool print,
                       const tasks::Probe& probe = tasks::Probe::Live{},
                       std::chrono::milliseconds pause = kPause);

// The table `print` writes: "nothing to check" for no rows, else a header,
// one line per row and, when any row is stale, the count of stale keys.
std::string table(const std::vector<Row>& rows);

}  // namespace bramblekey::cli::sweep
