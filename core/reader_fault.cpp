#include "reader_fault.hpp"

#include <fmt/core.h>

#include "core/text.hpp"

namespace bramblekey::reader_fault {
namespace {

// The JSON library's names for what it expected next: its own words, never
// the document's.
constexpr std::string_view kJsonTokens[] = {"<uninitialized>",
                                            "true literal",
                                            "false literal",
                                            "null literal",
                                            "string literal",
                                            "number literal",
                                            "'['",
                                            "'{'",
                                            "']'",
                                            "'}'",
                                            "':'",
                                            "','",
                                            "<parse error>",
                                            "end of input",
                                            "'[', '{', or a literal",
                                            "unknown token"};

// What the TOML library quotes of its own grammar ("expected '='"); any
// other quote in its message is text from the file.
constexpr std::string_view kTomlTokens[] = {"true", "false", "inf", "nan", "\\n", "\\r", "\\e",
                                            "\\x",  "=",     "]",   "}",   ".",   ":",   "-",
                                            "0",    "x",     "X",   "T",   "t"};

}  // namespace

std::string json(std::string_view what) {
  if (text::starts_with(what, "[json.exception.")) {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  // The number it could not hold is the file's.
  if (text::starts_with(what, "number overflow parsing ")) return "number overflow";
  // "...; last read: '<text>'" and then, maybe, "; expected <token>".
  size_t quote = what.find("; last read: '");
  if (quote != std::string_view::npos) {
    std::string out(what.substr(0, quote));
    for (std::string_view token : kJsonTokens) {
      std::string expected = fmt::format("; expected {}", token);
      if (text::ends_with(what, expected)) {
        out += expected;
        break;
      }
    }
    return out;
  }
  // The writer's "invalid UTF-8 byte at index 5: 0xFF".
  size_t byte = what.find(": 0x");
  if (byte != std::string_view::npos && what.find("invalid UTF-8") != std::string_view::npos)
    return std::string(what.substr(0, byte));
  return std::string(what);
}

std::string toml(std::string_view description, std::size_t line, std::size_t column) {
  std::string out;
  for (size_t i = 0; i < description.size();) {
    if (description[i] != '\'') {
      out += description[i++];
      continue;
    }
    bool grammar = false;
    for (std::string_view token : kTomlTokens) {
      size_t close = i + 1 + token.size();
      if (description.substr(i + 1, token.size()) == token && close < description.size() &&
          description[close] == '\'') {
        out.append(description.substr(i, token.size() + 2));
        i = close + 1;
        grammar = true;
        break;
      }
    }
    if (grammar) continue;
    // Text from the file. Each message quotes it once, and nothing of the
    // message after it is in quotes, so it ends at the last quote (whatever
    // quotes the text itself holds).
    size_t last = description.rfind('\'');
    out += last > i ? "'\u2026'" : "";
    i = last + 1;
  }
  // What it saw instead is the file's too ("saw 'x'", "saw 13").
  size_t saw = out.find(", saw ");
  if (saw != std::string::npos) out.erase(saw);
  return fmt::format("{} (line {}, column {})", out, line, column);
}

}  // namespace bramblekey::reader_fault
