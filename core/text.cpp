/*
 * Handles text as bytes that may not be valid UTF-8: checks, repairs, trims, splits, counts and
 * escapes it. Functions that must know where a character ends step through the text with one
 * strict decoder, whose 0 means an invalid sequence; each then picks its own answer, such as
 * refusing, replacing or keeping the byte. Byte-wise functions can look for ASCII directly, since
 * all bytes of a multi-byte character are 0x80 or above. No state is kept between calls, and a
 * returned view points into the caller's text, which must outlive it.
 */
#include "text.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <cstring>

namespace bramblekey::text {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  // Unsigned, because where char is signed a byte from 0x80 up would be negative and pass the
  // ASCII test below. The caller ensures that `i` is inside the text.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    // The lead byte's low bits start the code point, and `min` is the smallest value that needs
    // this length. For C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; without this test the loop would read
  // past the view.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms (C0 80 gives 0, below its min of 0x80), values past the Unicode range
  // and surrogates. `cp` is already written by then, so callers test the length before using it.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII, the bulk of every file read, eight bytes at a time.
    std::uint64_t word;
    if (s.size() - i >= sizeof word) {
      // memcpy reads the word at any alignment. The mask tests the top bit of each byte, so byte
      // order does not matter; one non-ASCII byte among the eight sends this position to the
      // decoder.
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080u) == 0) {
        i += sizeof word;
        continue;
      }
    }
    char32_t cp;
    size_t n = decode(s, i, cp);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode(s, i, cp);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // U+FFFD stands for one invalid byte, and decoding resumes at the next, so a cut-off E2 82
      // gives two marks.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string lossy_utf8(const std::filesystem::path& p) {
  return lossy_utf8(p.native());
}

bool drives_the_terminal(char32_t cp) {
  // Newline and tab count too, so what for_terminal returns has no line breaks.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  // Arabic letter mark, left-to-right and right-to-left marks, the embeddings
  // and overrides, and the isolates.
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

std::string for_terminal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = decode(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Only the character itself is dropped: ESC followed by "[31m" leaves "[31m" as plain text.
    if (!drives_the_terminal(cp)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string for_terminal(const std::filesystem::path& p) {
  return for_terminal(std::string_view(p.native()));
}

std::string_view trim(std::string_view s) {
  // Leading.
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = decode(s, i, cp);
    if (!n || !is_unicode_space(cp)) break;
    i += n;
  }
  s.remove_prefix(i);
  // Trailing: walk forward, remembering where the last non-space ended.
  size_t end = 0;
  // The decoder only runs forward, hence no search from the back. For "a b  ", `end` goes to 1,
  // stays there over the inner space, goes to 3 after the b and stays: "a b". An invalid byte
  // counts as text and is kept.
  for (size_t k = 0; k < s.size();) {
    char32_t cp;
    size_t n = decode(s, k, cp);
    if (!n) {
      end = k + 1;
      k += 1;
      continue;
    }
    k += n;
    if (!is_unicode_space(cp)) end = k;
  }
  return s.substr(0, end);
}

std::string_view trim_ascii(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && sp(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && sp(s.back()))
    s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode(s, i, cp);
    bool space = n && is_unicode_space(cp);
    // An invalid byte is part of a word, never a separator.
    if (!n) n = 1;
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // A word that runs to the end of the text has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

size_t decode_at(std::string_view s, size_t i, char32_t& cp) {
  if (i >= s.size()) return 0;
  return decode(s, i, cp);
}

// Counts the bytes that are not continuation bytes, which equals the characters only in valid
// UTF-8; a stray continuation byte adds nothing.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Counts each invalid byte as one character, as lossy_utf8 would write it: a cut-off E2 82 counts
// 2 here but 1 in char_count.
size_t loose_char_count(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    char32_t cp = 0;
    size_t n = decode_at(s, i, cp);
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string pad_right(std::string_view s, size_t width) {
  std::string out(s);
  // Pads by characters, not bytes or display columns; text already at or over `width` is returned
  // whole.
  for (size_t n = char_count(s); n < width; ++n)
    out += ' ';
  return out;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

std::string_view without_full_stop(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kLowerHex[c >> 4];
    out += kLowerHex[c & 15];
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s, PercentDecoding how) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Tested on the raw input only, so an escaped plus, "%2B", still decodes to a plus and not to
    // a space.
    if (c == '+' && how.plus_is_space) {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Both digits must lie inside the text; otherwise -1 marks the escape as malformed. "%41"
    // gives 4 * 16 + 1 = 65, an "A".
    int hi = i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
    if (hi >= 0 && lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (how.strict) {
      return std::nullopt;
    } else {
      // Only the percent sign is copied; the characters after it are read in their turn, so "%4G"
      // comes out unchanged.
      out.push_back(c);
    }
  }
  return out;
}

std::string percent_encode(std::string_view bytes) {
  std::string out;
  append_percent_encoded(out, bytes);
  return out;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = decode_at(s, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          out += s.substr(i, n);
    }
    i += n;
  }
  out += "\"";
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string escape_markup(std::string_view s, bool quotes) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the ampersand of an entity just written is not escaped again.
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (quotes && c == '"')
      out += "&quot;";
    else if (quotes && c == '\'')
      out += "&#39;";
    else
      out.push_back(c);
  }
  return out;
}

// Writes only as many bytes of `out` as it returns, with no terminator. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
size_t encode_utf8(char32_t cp, char (&out)[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

std::string_view line_break_of(std::string_view content) {
  size_t nl = content.find('\n');
  // The first newline decides for the whole text, and text without one gets "\n". The `nl > 0`
  // test keeps a newline at the very start from reading before the view.
  return nl != std::string_view::npos && nl > 0 && content[nl - 1] == '\r' ? "\r\n" : "\n";
}

}  // namespace bramblekey::text
