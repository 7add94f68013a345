// The decision that stands between a request for a stored key and its
// delivery without asking the person: whether a paired directory's grants
// already cover a key (whether the project's env file already holds the
// stored value is envfile's to say). The directories never served at all are
// in trust/roots.
#pragma once

#include <string>
#include <string_view>

#include "core/db/db.hpp"

namespace bramblekey::trust {

// The grant decision for one key in one paired directory.
struct Gate {
  enum class Kind { Granted, Ask };
  Kind kind = Kind::Ask;
  // Granted: the key grant's stored source, or "broad" when only the
  // directory's broad grant covers the key.
  std::string source;
  // Ask: the key is tagged sensitive or unknown to the registry, so only the
  // person's own yes may let it through.
  bool sensitive = false;

  static Gate granted(std::string source) { return {Kind::Granted, std::move(source), false}; }
  static Gate ask(bool sensitive) { return {Kind::Ask, {}, sensitive}; }
  bool operator==(const Gate&) const = default;
};

// Whether the grants of `workspace` cover NAME@identity. `sensitive` and
// `known` come from the registry. Grants never carry over to a directory
// re-created at the paired path. Database errors are thrown unchanged.
Gate gate(db::Db& db, const db::Workspace& workspace, std::string_view name,
          std::string_view identity, bool sensitive, bool known);

}  // namespace bramblekey::trust
