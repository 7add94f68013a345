/*
 * Decides whether a value is only filler by testing a trimmed, lower-cased copy against a word
 * list and a set of filler characters.
 */
#include "placeholder.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/secret.hpp"
#include "core/text.hpp"

namespace bramblekey::envcrawl {
namespace {

constexpr std::array<std::string_view, 21> kPlaceholderWords = {
    "development", "placeholder", "change-me", "change_me",  "changeme",      "secret",
    "password",    "example",     "todo",      "replace-me", "replaceme",     "test",
    "testing",     "xxx",         "dummy",     "sample",     "your-key-here", "your_key_here",
    "insert-here", "none",        "null"};

}  // namespace

bool is_placeholder(std::string_view value) {
  std::string v = text::to_lower_ascii(text::trim(value));
  // A word must match whole: "Test" is a filler, "test123" is not. The last test takes runs such
  // as "xx-xx" or "***".
  bool filler =
      v.empty() ||
      std::find(kPlaceholderWords.begin(), kPlaceholderWords.end(), v) != kPlaceholderWords.end() ||
      v.find_first_not_of("*-._x") == std::string::npos;
  // The copy may hold a real key.
  wipe(v);
  return filler;
}

}  // namespace bramblekey::envcrawl
