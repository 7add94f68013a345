// Which lines of an env file the crawl keeps, and what it makes of each kept
// (name, value) pair.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bramblekey::envcrawl {

// How sure the crawl is that a value is a real key.
enum class Class : std::uint8_t {
  // A registered name with a value of the right shape that is no filler.
  Plausible = 0,
  // A registered name whose value has the wrong shape or is a filler.
  Placeholder = 1,
  // An unregistered name, but name and value both look like a credential.
  Unregistered = 2,
};

// What classify found for a kept pair.
struct Classified {
  Class cls = Class::Unregistered;
  // The registry's provider display name, for a registered name.
  std::optional<std::string> provider;
  bool sensitive = false;
};

// Whether the name says it holds a credential (KEY, TOKEN, SECRET, ...,
// case-sensitive, anywhere in it).
bool secret_ish_name(std::string_view name);

// Whether a variable name may name a key at all: a valid name without
// lower-case letters that is neither a well-known setting (PORT, PATH, ...)
// nor meant for the browser (NEXT_PUBLIC_, VITE_, ...).
bool kept_name(std::string_view name);
// Whether a value is one the stash would take (the value rule) and holds no
// control character at all, tab included. `value` is valid UTF-8.
bool kept_value(std::string_view value);
// Whether a trimmed line of an .envrc file computes its value in the shell
// (a command substitution, an expansion, source or eval) rather than
// assigning text.
bool shell_line(std::string_view trimmed);

// The class of a kept pair, or none when an unregistered name's value does
// not look like a credential (or is a filler, a URL or a path).
std::optional<Classified> classify(std::string_view name, std::string_view value);

}  // namespace bramblekey::envcrawl
