// JSON string literals written straight into the caller's buffer and read
// straight out of the document into the caller's holder, so that a value on
// its way into or out of a file never passes through a copy the caller cannot
// wipe. The documents around the strings (the plaintext stash, a bundle's
// payload) have readers of their own; the strings have this one.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/secret.hpp"
#include "core/text.hpp"

namespace bramblekey::json_text {

// Appends `s` as a quoted JSON string to `out` (anything with push_back(char)
// and append(std::string_view)): the two-character escapes where JSON has
// them, \u00XX for the other control characters, every other byte as it is.
template <typename Sink>
void append_string(Sink& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', text::kLowerHex[c >> 4], text::kLowerHex[c & 15]};
        out.append(std::string_view(esc, 6));
      }
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

// The first quote, backslash or control character in `s` at or after `from`
// (s.size() when there is none): where a string's bytes stop standing for
// themselves.
size_t plain_end(std::string_view s, size_t from);

// The string whose opening quote is at s[pos] when it holds no escape: its
// bytes as written, a view into `s`, with `pos` moved past its closing quote.
// None, `pos` unchanged, for any other string; read_string reads it, or says
// what is wrong with it.
std::optional<std::string_view> plain_string(std::string_view s, size_t& pos);

// The \uXXXX escape whose "u" is at s[pos - 1], with the low half that must
// follow a high surrogate: its code point, `pos` moved past it. On a fault,
// its text, `pos` where it was found.
const char* unicode_escape(std::string_view s, size_t& pos, char32_t& cp);

// Reads the string whose opening quote is at s[pos], handing its decoded
// bytes to `sink(std::string_view)` piece by piece, and moves `pos` past its
// closing quote. Returns nullptr, or on a fault its text ("unterminated
// string", "control character in a string", "invalid escape in a string",
// "invalid \u escape in a string", "unpaired surrogate in a string",
// "invalid UTF-8 in a string"), with `pos` where it was found; a fault never
// quotes the document, which may hold a secret.
template <typename Sink>
const char* read_string(std::string_view s, size_t& pos, Sink&& sink) {
  ++pos;
  for (;;) {
    size_t run = pos;
    pos = plain_end(s, pos);
    if (pos > run) {
      std::string_view piece = s.substr(run, pos - run);
      if (!text::valid_utf8(piece)) {
        char32_t cp = 0;
        for (pos = run; size_t n = text::decode_at(s, pos, cp);)
          pos += n;
        return "invalid UTF-8 in a string";
      }
      sink(piece);
    }
    if (pos >= s.size()) return "unterminated string";
    if (s[pos] == '"') {
      ++pos;
      return nullptr;
    }
    if (s[pos] != '\\') return "control character in a string";
    if (++pos >= s.size()) return "unterminated string";
    char e = s[pos++];
    switch (e) {
      case '"':
        sink("\"");
        break;
      case '\\':
        sink("\\");
        break;
      case '/':
        sink("/");
        break;
      case 'b':
        sink("\b");
        break;
      case 'f':
        sink("\f");
        break;
      case 'n':
        sink("\n");
        break;
      case 'r':
        sink("\r");
        break;
      case 't':
        sink("\t");
        break;
      case 'u': {
        char32_t cp = 0;
        if (const char* fault = unicode_escape(s, pos, cp)) return fault;
        char buf[4];
        size_t n = text::encode_utf8(cp, buf);
        sink(std::string_view(buf, n));
        // The escape's decoded bytes may be part of a secret.
        wipe(buf, sizeof buf);
        break;
      }
      default:
        return "invalid escape in a string";
    }
  }
}

}  // namespace bramblekey::json_text
