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

Secret quote(std::string_view value) {
  auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '/' || c == ':' || c == '@' || c == '+' || c == '=' || c == '-';
  };
  bool bare = !value.empty();
  for (char c : value)
    bare = bare && safe(c);
  if (bare) return Secret(value);
  Secret out;
  out.push_back('"');
  for (char c : value) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace bramblekey::envfile
