#include "lines.hpp"

#include <algorithm>
#include <array>

#include "core/envcrawl/placeholder.hpp"
#include "core/names.hpp"
#include "core/pattern.hpp"
#include "core/registry.hpp"
#include "core/text.hpp"
#include "core/validate/validate.hpp"
#include "core/value.hpp"

namespace bramblekey::envcrawl {
namespace {

constexpr std::array<std::string_view, 10> kSecretWords = {
    "KEY", "TOKEN",      "SECRET",      "PASSWORD", "PASSWD",
    "DSN", "CREDENTIAL", "CREDENTIALS", "AUTH",     "PRIVATE"};

// Settings that are never credentials, however their values look.
constexpr std::array<std::string_view, 14> kSettingNames = {
    "PORT", "HOST", "HOSTNAME", "NODE_ENV", "LOG_LEVEL", "DEBUG", "SHELL",
    "TZ",   "CI",   "LANG",     "PATH",     "HOME",      "USER",  "EDITOR"};

// Bundlers copy these into code shipped to browsers: whatever they hold is
// public by design.
constexpr std::array<std::string_view, 6> kPublicPrefixes = {
    "NEXT_PUBLIC_", "NUXT_PUBLIC_", "EXPO_PUBLIC_", "VITE_", "REACT_APP_", "PUBLIC_"};

// A registry pattern that does not compile cannot tell a real key from a
// filler, so it does not hold the value back.
bool right_shape(const registry::Provider& entry, std::string_view value) {
  if (!entry.pattern) return validate::looks_like_secret(value);
  try {
    return pattern::matches(*entry.pattern, value);
  } catch (const std::exception&) {
    // A pattern that cannot be applied holds no value back.
    return true;
  }
}

}  // namespace

bool secret_ish_name(std::string_view name) {
  return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                     [&](std::string_view w) { return name.find(w) != std::string_view::npos; });
}

bool kept_name(std::string_view name) {
  if (!names::valid_name(name)) return false;
  if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return false;
  if (std::find(kSettingNames.begin(), kSettingNames.end(), name) != kSettingNames.end())
    return false;
  return std::none_of(kPublicPrefixes.begin(), kPublicPrefixes.end(),
                      [&](std::string_view p) { return text::starts_with(name, p); });
}

bool kept_value(std::string_view value) {
  // A value the stash would refuse is not offered: ticking it could only
  // end the import. Nor is one holding the controls the rule lets through: a
  // key on one line of an env file holds no tab or line break.
  return !value::fault(value) && value.find_first_of("\t\n\r") == std::string_view::npos;
}

bool shell_line(std::string_view t) {
  return t.find("$(") != std::string_view::npos || t.find('`') != std::string_view::npos ||
         t.find("${") != std::string_view::npos || text::starts_with(t, "source ") ||
         text::starts_with(t, ". ") || text::starts_with(t, "eval ");
}

std::optional<Classified> classify(std::string_view name, std::string_view value) {
  if (const registry::Provider* entry = registry::lookup(name)) {
    Classified c;
    c.cls = right_shape(*entry, value) && !is_placeholder(value) ? Class::Plausible
                                                                 : Class::Placeholder;
    c.provider = entry->provider;
    try {
      c.sensitive = registry::is_sensitive(entry, value);
    } catch (const std::exception&) {
      // A sensitivity rule that cannot be applied must not make a key look
      // harmless.
      c.sensitive = true;
    }
    return c;
  }
  if (!secret_ish_name(name) || is_placeholder(value) ||
      value.find("://") != std::string_view::npos || text::starts_with(value, "/") ||
      !validate::looks_like_secret(value))
    return std::nullopt;
  return Classified{};
}

}  // namespace bramblekey::envcrawl
