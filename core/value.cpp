/*
 * Tests a value for size, encoding, length and control characters in turn; check throws the first
 * fault found, worded by refusal.
 */
#include "value.hpp"

#include <fmt/core.h>

#include "core/error.hpp"
#include "core/text.hpp"

namespace bramblekey::value {

std::optional<Fault> fault(std::string_view v) {
  if (v.size() > kMaxBytes) return Fault::TooLong;
  // Malformed bytes are turned away before the steps below count and decode characters.
  if (!text::valid_utf8(v)) return Fault::NotUtf8;
  // Counts characters, not bytes: five two-byte letters fill 10 bytes and are still too short.
  if (text::char_count(v) < kMinChars) return Fault::TooShort;
  for (size_t i = 0; i < v.size();) {
    char32_t cp = 0;
    size_t n = text::decode_at(v, i, cp);
    // The gap from 0x7F to 0x9F refuses DEL and the C1 controls, such as U+0085, which is valid
    // UTF-8.
    bool plain = cp == '\t' || cp == '\n' || cp == '\r' || (cp >= 0x20 && cp <= 0x7E) || cp >= 0xA0;
    if (!plain) return Fault::Control;
    i += n;
  }
  return std::nullopt;
}

std::string_view fault_text(Fault f) {
  switch (f) {
    case Fault::TooLong:
      return "value is longer than 16384 bytes";
    case Fault::NotUtf8:
      return "value is not valid UTF-8 text";
    case Fault::TooShort:
      return "value is shorter than 6 characters; that is not a credential";
    case Fault::Control:
      return "value holds a control character";
  }
  return "value is not allowed";
}

std::string refusal(Fault f) {
  return fmt::format("{} ({})", fault_text(f), kRule);
}

void check(std::string_view v) {
  if (std::optional<Fault> f = fault(v)) throw Error(refusal(*f));
}

}  // namespace bramblekey::value
