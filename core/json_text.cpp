#include "json_text.hpp"

#include <cstdint>
#include <cstring>

namespace bramblekey::json_text {

size_t plain_end(std::string_view s, size_t from) {
  size_t k = from;
  // Eight bytes at a time while none is a quote, a backslash or a control
  // character (the classic test for a zero byte, on the word xor'ed with
  // each stop byte; a borrow can only follow a real hit).
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  auto has_zero = [&](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  for (std::uint64_t w; s.size() - k >= sizeof w; k += sizeof w) {
    std::memcpy(&w, s.data() + k, sizeof w);
    if (has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) |
        ((w - kOnes * 0x20) & ~w & kHigh))
      break;
  }
  while (k < s.size() && s[k] != '"' && s[k] != '\\' && static_cast<unsigned char>(s[k]) >= 0x20)
    ++k;
  return k;
}

std::optional<std::string_view> plain_string(std::string_view s, size_t& pos) {
  size_t from = pos + 1, end = plain_end(s, from);
  if (end >= s.size() || s[end] != '"') return std::nullopt;
  std::string_view bytes = s.substr(from, end - from);
  if (!text::valid_utf8(bytes)) return std::nullopt;
  pos = end + 1;
  return bytes;
}

namespace {

bool hex4(std::string_view s, size_t& pos, char32_t& v) {
  v = 0;
  for (int k = 0; k < 4; ++k, ++pos) {
    int d = text::hex_value(s[pos]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<char32_t>(d);
  }
  return true;
}

}  // namespace

const char* unicode_escape(std::string_view s, size_t& pos, char32_t& cp) {
  if (s.size() - pos < 4) return "unterminated string";
  if (!hex4(s, pos, cp)) return "invalid \\u escape in a string";
  if (cp >= 0xDC00 && cp <= 0xDFFF) return "unpaired surrogate in a string";
  if (cp < 0xD800 || cp > 0xDBFF) return nullptr;
  if (s.substr(pos, 2) != "\\u") return "unpaired surrogate in a string";
  pos += 2;
  char32_t low = 0;
  if (s.size() - pos < 4) return "unterminated string";
  if (!hex4(s, pos, low)) return "invalid \\u escape in a string";
  if (low < 0xDC00 || low > 0xDFFF) return "unpaired surrogate in a string";
  cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  return nullptr;
}

}  // namespace bramblekey::json_text
