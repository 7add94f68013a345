// The pure text side of the inbox's HTTP: the request-head parser, reason
// phrases, forms and same-origin paths. Functions over bytes alone, so that
// they can be tested and fuzzed apart from the sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace bramblekey::cli::cmd::inbox {

inline constexpr size_t kMaxHead = 16384;
inline constexpr size_t kMaxHeaders = 100;

// Header name/value pairs in arrival order; names as sent, values trimmed.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header named `lower_name` (ASCII case-insensitive), if any.
std::optional<std::string_view> header(const Headers& headers, std::string_view lower_name);

struct Head {
  std::string method;
  std::string target;
  Headers headers;
  std::uint64_t content_length = 0;
  bool expect = false;
};

// The offset of the first CR LF CR LF in `buf`, or npos.
size_t find_head_end(std::string_view buf);

// Parses the bytes before CR LF CR LF. Gives the head, or the status the
// request must be refused with (400, 411, 417 or 431).
std::variant<Head, std::uint16_t> parse_head(std::string_view head);

// The reason phrase of a status; empty for statuses the inbox never sends.
std::string_view reason_phrase(std::uint16_t status);

// ---- Forms and paths ------------------------------------------------------

// "+" to space, then "%XX" escapes; a "%" without two hex digits stays.
// Empty text when the decoded bytes are not valid UTF-8.
std::string form_decode(std::string_view s);
// URL-encoded pairs; pieces without "=" are ignored; the last repeat wins.
std::map<std::string, std::string> parse_form(std::string_view s);
// Begins with "/", not with "//", and holds no backslash.
bool same_origin_path(std::string_view s);

}  // namespace bramblekey::cli::cmd::inbox
