// What onboarding from env files needs from the bundle entry writer and the
// liveness sweep, named as those are: onboarding checks and stores every
// chosen key through the same writer that `import` uses, and re-tests the
// stored keys with the sweep that `check` uses. The export command hands
// these over with the onboarding's options.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/secret.hpp"

namespace bramblekey::cli::util {
struct App;
}

namespace bramblekey::cli::cmd::bundle {

// A key about to be stored from an env file: the fields of a bundle entry
// that onboarding fills. The entry's other fields are always the same: no
// source page, never used, not stale (no reason, no source), re-checks on.
struct NewKey {
  std::string name;
  std::string identity;
  Secret value;
  std::optional<std::string> provider;
  bool sensitive = false;
  // When the key is first stored (now).
  std::string created;
};

struct FromEnvParts {
  // bundle::validate_entry on the entry made of the key: throws the first
  // rule it breaks.
  std::function<void(const NewKey& key)> validate_entry;
  // cmd::bundle::apply_entry (app, entry, source, no_verify): stores the
  // value, indexes the key and writes the "import" audit row with `source`
  // as its detail.
  std::function<void(util::App& app, const NewKey& key, std::string_view source, bool no_verify)>
      apply_entry;
  // sweep::pairs (app, pairs, print): re-tests exactly these
  // (name, identity) keys with their providers and, with print, shows the
  // result table.
  std::function<void(util::App& app, const std::vector<std::pair<std::string, std::string>>& pairs,
                     bool print)>
      sweep_pairs;
};

}  // namespace bramblekey::cli::cmd::bundle
