// JSON string literals written straight into the caller's buffer, so that a
// value escaped on its way into a file never passes through a copy the caller
// cannot wipe.
#pragma once

#include <cstddef>
#include <string_view>

namespace bramblekey::json_text {

// Appends `s` as a quoted JSON string to `out` (anything with push_back(char)
// and append(std::string_view)): the two-character escapes where JSON has
// them, \u00XX for the other control characters, every other byte as it is.
template <typename Sink>
void append_string(Sink& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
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
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(std::string_view(esc, 6));
      }
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

}  // namespace bramblekey::json_text
