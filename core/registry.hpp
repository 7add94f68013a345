// The built-in provider registry: well-known environment-variable names with
// the service that issues each value, where to create it, what a valid value
// looks like, how sensitive it is, how to ask the provider whether a key is
// alive, and which values are generated locally. The document is compiled
// into the program and parsed once per process, on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bramblekey::registry {

// "GET": the method of a check that names none.
std::string default_get();

// A provider's liveness check.
struct Check {
  std::string method = default_get();
  std::string url;
  // "bearer", "basic-user", "header:<Name>", "prefix:<Scheme>" or
  // "query:<param>".
  std::string auth;
  std::map<std::string, std::string> headers;
  // HTTP statuses besides 401 that mean the key was rejected.
  std::vector<std::uint16_t> reject_status;
  // Whether the check may run unattended when a stored key is delivered.
  bool at_use = false;

  bool operator==(const Check&) const = default;
};

// One registry entry.
struct Provider {
  std::string name;
  std::string provider;
  std::string url;
  std::vector<std::string> steps;
  std::optional<std::string> pattern;
  bool sensitive = false;
  std::optional<std::string> sensitive_pattern;
  std::optional<Check> check;
  // "hex:<n>" or "base64:<n>": the value is n random bytes made locally.
  std::optional<std::string> generate;

  bool operator==(const Provider&) const = default;
};

struct RegistryFile {
  std::vector<Provider> providers;
};

// Parses a registry document strictly: required keys present, no key that an
// entry or a check does not define, no key twice in one object, the right
// types. Throws "registry/providers.json is invalid: {why}".
RegistryFile parse(std::string_view json);

// The entry named exactly `name` (case-sensitive), or null.
const Provider* lookup(std::string_view name);
// Every entry, ascending by name in byte order.
std::vector<const Provider*> all();
std::size_t count();

// Whether a value of this entry needs explicit approval per directory: the
// entry says so, or its sensitive_pattern matches the value. False without
// an entry. Throws when the sensitive_pattern does not compile.
bool is_sensitive(const Provider* entry, std::string_view value);

namespace detail {
// The text of registry/providers.json, embedded at build time.
std::string_view embedded_json();

// One entry of the document by name: its own JSON text and its place in the
// document's list.
struct IndexEntry {
  std::string_view name;
  std::string_view json;
  std::size_t position;
};
// Every name once (the last entry of a name), in byte order of the names.
std::span<const IndexEntry> embedded_index();
}  // namespace detail

}  // namespace bramblekey::registry
