#include "core/envfile/line.hpp"

#include "core/text.hpp"

namespace bramblekey::envfile {
namespace {

// Whether `s` ends with one Unicode white-space character.
bool ends_with_space(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (text::valid_utf8(tail) && text::char_count(tail) == 1) return text::trim(tail).empty();
  }
  return false;
}

}  // namespace

std::optional<Entry> parse_line(std::string_view line) {
  std::string_view t = text::trim(line);
  if (t.size() > 6 && t.substr(0, 7) == "export ") t.remove_prefix(7);
  if (t.empty() || t.front() == '#') return std::nullopt;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;

  Entry e;
  e.key = std::string(text::trim(t.substr(0, eq)));
  std::string_view v = text::trim(t.substr(eq + 1));
  if (v.empty()) return e;

  if (v.front() == '"') {
    for (size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') return e;
      if (c == '\\') {
        if (i + 1 >= v.size()) return std::nullopt;
        char n = v[++i];
        e.value.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : n);
      } else {
        e.value.push_back(c);
      }
    }
    return std::nullopt;
  }
  if (v.front() == '\'') {
    size_t close = v.find('\'', 1);
    if (close == std::string_view::npos) return std::nullopt;
    e.value.append(v.substr(1, close - 1));
    return e;
  }
  // Bare: a "#" starts a comment only at the start or after white space, so
  // values such as abc#def survive.
  size_t cut = v.size();
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '#' && (i == 0 || ends_with_space(v.substr(0, i)))) {
      cut = i;
      break;
    }
  }
  e.value.append(text::trim(v.substr(0, cut)));
  return e;
}

namespace {

// The forms below are the ones that this reader, python-dotenv and node's
// dotenv read back byte for byte. Each of those readers has its own quirks:
// python-dotenv turns \\ and \' into one character inside single quotes and
// reads a backslash before a closing quote as an escaped quote; node's
// dotenv keeps every backslash escape inside double quotes but \n and \r,
// takes a backtick as a quote, and ends a bare value at any "#". A line break
// can only be written escaped, in double quotes.

bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '/' || c == ':' || c == '@' || c == '+' || c == '=' || c == '-';
}

bool has(std::string_view v, std::string_view any) {
  return v.find_first_of(any) != std::string_view::npos;
}

bool control(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

// Space at either end is trimmed by every reader; so is a byte order mark
// by node's dotenv.
bool padded(std::string_view v) {
  return text::trim(v).size() != v.size() || text::starts_with(v, "\xEF\xBB\xBF") ||
         v.ends_with("\xEF\xBB\xBF");
}

// In double quotes with line breaks escaped: nothing else may need an escape.
bool fits_double(std::string_view v) {
  for (char c : v)
    if (c == '\\' || c == '"' || (control(c) && c != '\t' && c != '\n' && c != '\r')) return false;
  return true;
}

// In single quotes, taken literally; python-dotenv reads a file with
// universal newlines, so a lone carriage return cannot stand there either.
bool fits_single(std::string_view v) {
  for (char c : v)
    if (c == '\'' || (control(c) && c != '\t')) return false;
  return v.find("\\\\") == std::string_view::npos && !v.ends_with('\\');
}

// Bare beyond the plain characters: nothing a reader cuts, trims or takes
// for a quote.
bool fits_bare(std::string_view v) {
  if (v.empty() || padded(v) || has(v.substr(0, 1), "\"'`")) return false;
  for (char c : v)
    if (c == '#' || (control(c) && c != '\t')) return false;
  return true;
}

Secret quoted(char mark, std::string_view value, bool escape_all) {
  Secret out;
  out.push_back(mark);
  for (char c : value) {
    if (escape_all && (c == '\\' || c == '"')) {
      out.push_back('\\');
      out.push_back(c);
    } else if (mark == '"' && c == '\n') {
      out.append("\\n");
    } else if (mark == '"' && c == '\r') {
      out.append("\\r");
    } else {
      out.push_back(c);
    }
  }
  out.push_back(mark);
  return out;
}

}  // namespace

Secret quote(std::string_view value) {
  bool bare = !value.empty();
  for (char c : value)
    bare = bare && plain(c);
  if (bare) return Secret(value);
  if (fits_double(value)) return quoted('"', value, false);
  if (fits_single(value)) return quoted('\'', value, false);
  if (fits_bare(value)) return Secret(value);
  // No form reads back in all three: this one reads back here and in
  // python-dotenv (unless the value ends in a backslash).
  return quoted('"', value, true);
}

namespace {

// The quote that opens the value of a line parse_line does not take because
// the value does not close on it; none for any other line.
std::optional<char> opening_quote(std::string_view line) {
  std::string_view t = text::trim(line);
  if (t.size() > 6 && t.starts_with("export ")) t.remove_prefix(7);
  if (t.empty() || t.front() == '#') return std::nullopt;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view v = text::trim(t.substr(eq + 1));
  if (v.empty() || (v.front() != '"' && v.front() != '\'')) return std::nullopt;
  return v.front();
}

// Where `quote` closes a value in `s`, or npos; a backslash escapes the next
// character inside double quotes.
size_t closing_at(std::string_view s, char quote) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (quote == '"' && s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == quote) return i;
  }
  return std::string_view::npos;
}

}  // namespace

Content parse_content(std::string_view content) {
  std::vector<std::string_view> lines;
  for_each_line(content, [&](std::string_view line) { lines.push_back(line); });
  Content out;
  // Past a line whose quote found no closing line, no later line of that
  // quote finds one either: each line is looked at a bounded number of times.
  size_t unclosed_from[2] = {lines.size(), lines.size()};
  for (size_t i = 0; i < lines.size(); ++i) {
    if (std::optional<Entry> entry = parse_line(lines[i])) {
      out.entries.push_back(std::move(*entry));
      continue;
    }
    std::optional<char> quote = opening_quote(lines[i]);
    if (!quote) continue;
    size_t& unclosed = unclosed_from[*quote == '"' ? 0 : 1];
    if (i >= unclosed) continue;
    size_t last = i + 1;
    while (last < lines.size() && closing_at(lines[last], *quote) == std::string_view::npos)
      ++last;
    if (last == lines.size()) {
      unclosed = i;
      continue;
    }
    Secret value(lines[i].substr(lines[i].find(*quote, lines[i].find('=')) + 1));
    for (size_t k = i + 1; k <= last; ++k) {
      value.push_back('\n');
      value.append(k < last ? lines[k] : lines[k].substr(0, closing_at(lines[k], *quote)));
    }
    out.spanning.push_back(std::move(value));
    i = last;
  }
  return out;
}

}  // namespace bramblekey::envfile
