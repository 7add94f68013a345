// One line of an env file: reading NAME=value back, and the form in which a
// value is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/secret.hpp"

namespace bramblekey::envfile {

// One variable line: its key and its value.
struct Entry {
  std::string key;
  Secret value;
};

// Reads one line (without its line break). Blank lines, comments, lines
// without "=" and unterminated quotes are no variable line.
std::optional<Entry> parse_line(std::string_view line);
// The form in which `value` is written after NAME=: bare when it is made only
// of safe characters, else double-quoted with \\, \", \n and \r escapes.
// parse_line reads it back exactly.
Secret quote(std::string_view value);

// Calls `fn` with every line of `content`: split at line feeds, a carriage
// return before the feed dropped, a last line without a feed included.
template <typename F>
void for_each_line(std::string_view content, F&& fn) {
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
}

}  // namespace bramblekey::envfile
