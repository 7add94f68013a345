/*
 * Finds and decodes JSON strings and walks the values around them, over text it does not own.
 * plain_end tells where ordinary bytes stop; plain_string uses it to return a view without
 * copying, and read_string uses it together with unicode_escape for strings that need decoding.
 * Reader's methods share one position, pos_, and a failure throws an Error whose line and column
 * are worked out from where pos_ then stands.
 */
#include "json_text.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <cstring>

#include "core/error.hpp"

namespace bramblekey::json_text {

size_t plain_end(std::string_view s, size_t from) {
  size_t k = from;
  // Eight bytes at a time while none is a quote, a backslash or a control
  // character (the classic test for a zero byte, on the word xor'ed with
  // each stop byte; a borrow can only follow a real hit).
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  auto has_zero = [&](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // The subtraction is unsigned, so `from` must not exceed s.size().
  for (std::uint64_t w; s.size() - k >= sizeof w; k += sizeof w) {
    std::memcpy(&w, s.data() + k, sizeof w);
    if (has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) |
        ((w - kOnes * 0x20) & ~w & kHigh))
      break;
  }
  // Handles a tail shorter than eight bytes and finds the exact byte in the word that stopped the
  // loop. Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and
  // pass for control characters.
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
    // The caller has checked that four bytes remain; on a bad digit `pos` stays on it.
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
  // Outside the surrogate range, the four digits are the whole code point.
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

void Reader::fail(std::string_view what) const {
  throw Error(located(what));
}

std::string Reader::located(std::string_view what) const {
  size_t line = 1, column = 1;
  // Counted from the start of the document on each call, so reading itself keeps no line count.
  // UTF-8 continuation bytes do not advance the column.
  for (size_t k = 0; k < pos_ && k < s_.size(); ++k) {
    if (s_[k] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(s_[k]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", what, line, column);
}

void Reader::expect(char c) {
  if (peek() == c) {
    ++pos_;
    return;
  }
  fail(at_end() ? fmt::format("expected `{}`, found the end", c) : fmt::format("expected `{}`", c));
}

Reader::Literal Reader::literal() {
  if (peek() != '"') fail("expected a string");
  Literal lit;
  lit.at = pos_;
  if (const char* fault = read_string(
          s_, pos_, [](std::string_view) {}, &lit.utf8))
    fail(fault);
  lit.end = pos_;
  return lit;
}

bool Reader::word(std::string_view w) {
  space();
  // substr shortens itself near the end, so a cut-off word simply fails to match.
  if (s_.substr(pos_, w.size()) != w) return false;
  pos_ += w.size();
  return true;
}

void Reader::number() {
  auto digits = [&] {
    if (pos_ >= s_.size() || !text::is_ascii_digit(s_[pos_])) fail("invalid number");
    while (pos_ < s_.size() && text::is_ascii_digit(s_[pos_]))
      ++pos_;
  };
  if (s_[pos_] == '-') ++pos_;
  // A leading zero stands alone: of "012" only "0" is taken, and "12" is left for the next read.
  if (pos_ < s_.size() && s_[pos_] == '0')
    ++pos_;
  else
    digits();
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    digits();
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    digits();
  }
}

void Reader::skip(int depth) {
  if (depth > kMaxDepth) fail("nested too deeply");
  char c = peek();
  if (c == '"') {
    if (const char* fault = read_string(s_, pos_, [](std::string_view) {})) fail(fault);
  } else if (c == '{') {
    object([&](std::string_view) { skip(depth + 1); });
  } else if (c == '[') {
    array([&](size_t) { skip(depth + 1); });
  } else if (c == '-' || text::is_ascii_digit(c)) {
    number();
  } else if (!null() && !boolean()) {
    fail(at_end() ? "expected a value, found the end" : "expected a value");
  }
}

void Reader::end(std::string_view what) {
  if (!at_end()) fail(fmt::format("trailing characters after {}", what));
}

std::string Reader::expected_key(std::string_view in) {
  return fmt::format("expected a key in {}", in);
}

}  // namespace bramblekey::json_text
