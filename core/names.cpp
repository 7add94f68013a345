/*
 * Tests names, identities and whole stash keys byte by byte against fixed ASCII sets and lengths.
 * The valid_ functions only answer yes or no; the check_ functions call them and throw an Error
 * that quotes the refused text.
 */
#include "names.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/text.hpp"

namespace bramblekey::names {
namespace {

constexpr size_t kMaxNameBytes = 128;
constexpr size_t kMaxIdentityBytes = 64;

}  // namespace

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  // The empty test above must come first, because name[0] is read here.
  if (!text::is_ascii_alpha(name[0]) && name[0] != '_') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return text::is_ascii_alpha(c) || text::is_ascii_digit(c) || c == '_';
  });
}

bool valid_identity(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdentityBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return text::is_ascii_alpha(c) || text::is_ascii_digit(c) || c == '-' || c == '_';
  });
}

bool valid_key(std::string_view key) {
  // Names hold no "@": what follows the first one is the identity.
  size_t at = key.find('@');
  // A second "@" ends up in the identity part, which refuses it: "A@b@c" splits into "A" and "b@c"
  // and fails. An empty part on either side fails as well.
  return at != std::string_view::npos && valid_name(key.substr(0, at)) &&
         valid_identity(key.substr(at + 1));
}

void check_name(std::string_view name) {
  if (!valid_name(name))
    throw Error::format(
        "{} is not an environment variable name (letters, digits and underscores, not starting "
        "with a digit)",
        text::quoted(name));
}

void check_identity(std::string_view identity) {
  if (!valid_identity(identity))
    throw Error::format(
        "identity {} is not valid: use 1 to 64 ASCII letters, digits, \"-\" or \"_\"",
        text::quoted(identity));
}

}  // namespace bramblekey::names
