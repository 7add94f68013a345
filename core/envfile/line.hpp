// One line of an env file: reading NAME=value back, and the form in which a
// value is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// of safe characters, else the first of double quotes (line breaks escaped),
// single quotes or bare that the apps' own dotenv readers also read back
// exactly; failing all three, double quotes with \\, \", \n and \r
// escapes. parse_line reads every form back exactly.
Secret quote(std::string_view value);

// Calls `fn` with every line of `content` and the line break that ends it:
// split at line feeds, a carriage return before the feed counted as part of
// the break ("\r\n"), a last line without a feed included (its break empty).
template <typename F>
void for_each_line_and_break(std::string_view content, F&& fn) {
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    std::string_view brk;
    if (nl != std::string_view::npos) {
      size_t cut = !line.empty() && line.back() == '\r' ? nl - 1 : nl;
      brk = content.substr(cut, nl + 1 - cut);
      line = content.substr(0, cut);
    }
    fn(line, brk);
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
}

// The same, for a caller that needs only the lines.
template <typename F>
void for_each_line(std::string_view content, F&& fn) {
  for_each_line_and_break(content, [&](std::string_view line, std::string_view) { fn(line); });
}

// What a whole env file holds: its variable lines in file order, and the
// quoted values that run over several lines up to their closing quote (the
// lines joined by line feeds, as written). Such a value is no variable line,
// but the dotenv readers of apps take it (a PEM key), so whoever must hide
// the file's values needs it too. A quote that never closes spans nothing:
// the lines after it are read on their own, as those readers do.
struct Content {
  std::vector<Entry> entries;
  std::vector<Secret> spanning;
};
Content parse_content(std::string_view content);

}  // namespace bramblekey::envfile
