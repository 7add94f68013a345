/*
 * Turns the bytes of a request head into a Head or a refusal status, decodes forms and checks
 * paths. find_head_end marks where the head stops, parse_head takes the bytes before that mark,
 * and header() then looks fields up in the result. Nothing here keeps state between calls; the
 * views that header() and split give point into the caller's text and last no longer than it does.
 */
#include "http_head.hpp"

#include "core/secret.hpp"

#include <algorithm>
#include <cstdint>

#include "core/text.hpp"

namespace bramblekey::cli::cmd::inbox {

namespace {

// Folds ASCII letters alone, whatever the locale: 'H' is 72 and becomes 104, which is 'h'. Other
// bytes must match exactly.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Splits `s` at every occurrence of `sep`.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  // There is at least one part: an empty `s` gives one empty part, and "a&&b" split at "&" gives
  // "a", "" and "b".
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      parts.push_back(s);
      return parts;
    }
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `v` cannot wrap: at v = 1844674407370955161 a digit 5 still
    // gives UINT64_MAX, and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// ---- Head parsing -----------------------------------------------------------

std::optional<std::string_view> header(const Headers& headers, std::string_view lower_name) {
  for (const auto& [name, value] : headers)
    if (ieq(name, lower_name)) return std::string_view(value);
  return std::nullopt;
}

// The terminator is not counted: "GET / HTTP/1.1" followed by it gives 14, so a body starts 4
// bytes after the offset returned.
size_t find_head_end(std::string_view buf) {
  return buf.find("\r\n\r\n");
}

std::variant<Head, std::uint16_t> parse_head(std::string_view head) {
  if (!text::valid_utf8(head)) return std::uint16_t{400};
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  for (unsigned char c : line)
    if (c < 0x20 || c == 0x7F) return std::uint16_t{400};

  auto parts = split(line, " ");
  // Two spaces in a row make an extra, empty part, so they are refused too.
  if (parts.size() != 3) return std::uint16_t{400};
  std::string_view method = parts[0], target = parts[1], version = parts[2];
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_alnum))
    return std::uint16_t{400};
  if (target.empty() || target[0] != '/' || text::starts_with(target, "//") ||
      target.find('\\') != std::string_view::npos)
    return std::uint16_t{400};
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::uint16_t{400};

  Head h;
  h.method = std::string(method);
  h.target = std::string(target);
  if (eol != std::string_view::npos) {
    for (std::string_view l : split(head.substr(eol + 2), "\r\n")) {
      if (h.headers.size() >= kMaxHeaders) return std::uint16_t{431};
      for (unsigned char c : l)
        if (c == 0x7F || (c < 0x20 && c != '\t')) return std::uint16_t{400};
      size_t colon = l.find(':');
      if (colon == std::string_view::npos || colon == 0) return std::uint16_t{400};
      std::string_view name = l.substr(0, colon);
      // A space is outside this range, so "Host : x" and a folded line that begins with white
      // space are refused.
      for (unsigned char c : name)
        if (c < 0x21 || c > 0x7E) return std::uint16_t{400};
      h.headers.emplace_back(std::string(name), std::string(text::trim(l.substr(colon + 1))));
    }
  }

  int hosts = 0, expects = 0;
  for (const auto& [name, value] : h.headers) {
    if (ieq(name, "host")) ++hosts;
    if (ieq(name, "expect")) ++expects;
  }
  // header() gives the first match, so a second Host would go unseen by the gate; refusing it
  // leaves one value to judge.
  if (hosts > 1 || expects > 1) return std::uint16_t{400};

  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : h.headers) {
    if (ieq(name, "content-length")) {
      auto n = parse_u64(value);
      if (!n) return std::uint16_t{400};
      // Repeats are harmless when they name the same number ("7" and "007").
      if (length && *length != *n) return std::uint16_t{400};
      length = n;
    } else if (ieq(name, "transfer-encoding")) {
      // The body's size is taken from Content-Length alone, so a chunked body would have no length
      // to read by.
      return std::uint16_t{411};
    }
  }
  h.content_length = length.value_or(0);

  if (auto e = header(h.headers, "expect")) {
    h.expect = true;
    if (!ieq(*e, "100-continue")) return std::uint16_t{417};
  }
  return h;
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

// ---- Forms and paths --------------------------------------------------------

std::string form_decode(std::string_view s) {
  // An escaped plus survives: "1%2B1+2" becomes "1+1 2".
  std::string out = *text::percent_decode(s, {.plus_is_space = true});
  if (!text::valid_utf8(out)) {
    // The decoded text may be a pasted value.
    wipe(out);
    return {};
  }
  return out;
}

std::map<std::string, std::string> parse_form(std::string_view s) {
  std::map<std::string, std::string> form;
  // Split before decoding, so an escaped "&" or "=" stays inside its value. Only the first "="
  // divides a piece: "t=a=b" gives `t` the value "a=b".
  for (std::string_view piece : split(s, "&")) {
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string& value = form[form_decode(piece.substr(0, eq))];
    // A repeated field replaces the earlier one, which may hold a value.
    wipe(value);
    value = form_decode(piece.substr(eq + 1));
  }
  return form;
}

// Browsers read "//host" as another site's address and take a backslash for a slash, so either
// could lead away from the inbox.
bool same_origin_path(std::string_view s) {
  return text::starts_with(s, "/") && !text::starts_with(s, "//") &&
         s.find('\\') == std::string_view::npos;
}

}  // namespace bramblekey::cli::cmd::inbox
