/*
 * Forms the stash keys, service names and messages used around a stash, and checks values against
 * the value rule before storing. stash_key joins name and identity with "@", and forget_command
 * splits at the first "@", so the two must change together. service compares and hashes home paths
 * only in the form same_dir_key gives them, so that two spellings of one directory reach the same
 * items.
 */
#include "core/stash/stash.hpp"

#include <fmt/core.h>

#include <cstdlib>

#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

namespace bramblekey::stash {

std::string unusable_text(const BadEntry& bad) {
  return fmt::format(
      "the value stored for {} cannot be used: {}; `{}` removes it, and the key can then be "
      "stored again",
      text::lossy_utf8(bad.key), value::refusal(bad.fault), forget_command(bad.key));
}

Unusable::Unusable(BadEntry bad) : Withheld(unusable_text(bad)), bad_(std::move(bad)) {}

std::string doubled_text(std::string_view key, size_t values, std::string_view removal) {
  return fmt::format(
      "{}: the stash holds {} different values under this key, so nothing reads it and nothing "
      "writes the stash until one is left; for each value but the one meant, {}",
      text::lossy_utf8(key), values, removal);
}

std::string forget_command(std::string_view key) {
  // Names hold no "@"; what follows the first one is the identity.
  size_t at = key.find('@');
  std::string_view name = key.substr(0, at);
  // Without an "@", `at` is npos: the name is the whole key and the identity is taken as
  // "default".
  std::string_view identity = at == std::string_view::npos ? "default" : key.substr(at + 1);
  if (identity == "default") return fmt::format("bramblekey forget {}", text::lossy_utf8(name));
  return fmt::format("bramblekey forget {} --identity {}", text::lossy_utf8(name),
                     text::lossy_utf8(identity));
}

// Only Unusable becomes an answer; Doubled and backend failures pass through to the caller.
Holds holds(Stash& stash, std::string_view key, const Secret& value) {
  std::optional<Secret> held;
  try {
    held = stash.get(key);
  } catch (const Unusable&) {
    return Holds::Other;
  }
  if (!held) return Holds::Nothing;
  return *held == value ? Holds::Same : Holds::Other;
}

void refuse_bad(const Secret& value) {
  if (std::optional<value::Fault> f = value::fault(value.view()))
    throw Error("not stored: " + value::refusal(*f));
}

std::string stash_key(std::string_view name, std::string_view identity) {
  std::string out;
  out.reserve(name.size() + 1 + identity.size());
  out.append(name);
  out.push_back('@');
  out.append(identity);
  return out;
}

fs::path same_dir_key(const fs::path& path) {
  // realpath fails when a component does not exist, so a home not yet created takes the textual
  // route below. Its result is malloc'ed and must be freed here.
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    fs::path out(resolved);
    std::free(resolved);
    return out;
  }
  fs::path out;
  for (const fs::path& part : path) {
    if (part == "/") {
      out = "/";
    } else if (part.empty() || part == ".") {
      continue;
    } else if (part == "..") {
      // At the root ".." changes nothing; elsewhere it drops the last part, so "/a/./b/../c"
      // becomes "/a/c".
      if (out.has_relative_path()) out = out.parent_path();
    } else {
      out /= part;
    }
  }
  return out;
}

std::string service() {
  fs::path home = same_dir_key(config::config_dir());
  fs::path fallback = same_dir_key(config::default_config_dir());
  if (home == fallback) return "bramblekey";
  // Hashing another form of the path would change the service name, and items stored under the
  // former name would no longer be found.
  std::string digest = crypto::sha256(text::lossy_utf8(home.native()));
  return "bramblekey-" + text::hex(std::string_view(digest).substr(0, 4));
}

}  // namespace bramblekey::stash
