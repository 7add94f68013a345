// Tests applied to values: does a value match a pattern, does free text look
// like a credential; and the one network request that carries a key, the
// provider liveness check.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/pattern.hpp"
#include "core/registry.hpp"
#include "core/secret.hpp"

namespace bramblekey::validate {

// The verdict of one provider check.
struct Liveness {
  enum class Kind { Live, Rejected, Unknown };
  Kind kind = Kind::Unknown;
  // The HTTP status, for Rejected.
  std::uint16_t status = 0;
  // A short reason for the person, for Unknown; never holds the key or the
  // request URL.
  std::string reason;

  static Liveness live() { return {Kind::Live, 0, {}}; }
  static Liveness rejected(std::uint16_t status) { return {Kind::Rejected, status, {}}; }
  static Liveness unknown(std::string reason) { return {Kind::Unknown, 0, std::move(reason)}; }
  bool operator==(const Liveness&) const = default;
};

// Whether the regular expression matches anywhere in `value` (pattern::matches).
inline bool matches_pattern(std::string_view pattern, std::string_view value) {
  return pattern::matches(pattern, value);
}

// Whether free text about to be shown in plain view (a card answer, a note, a
// value found in an env file) looks like a credential. Never fails.
bool looks_like_secret(std::string_view text);

// Asks the provider, with one request described by `check`, whether `key` is
// accepted. Never fails: a refused URL, a transport failure and a status
// without a verdict all come back as Unknown. Blocks for at most `limit`.
Liveness liveness(const registry::Check& check, const Secret& key, std::chrono::milliseconds limit);

}  // namespace bramblekey::validate
