#include "redact.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "core/text.hpp"

namespace bramblekey::redact {
namespace {

constexpr std::string_view kMark = "[redacted]";

// A Unicode letter or digit. The test uses a locale object of its own, so the
// process's global locale (usually "C", which knows only ASCII) does not
// matter.
bool is_alnum(char32_t cp) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (cp < 0x80) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  }
  if (!utf8) return false;
  return iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// Whether the character ending just before byte `at` is a letter or digit.
bool alnum_before(std::string_view s, size_t at) {
  if (at == 0) return false;
  size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && at - start < 4)
    --start;
  char32_t cp;
  size_t n = text::decode_at(s, start, cp);
  return n && start + n == at && is_alnum(cp);
}

// Whether the character starting at byte `at` is a letter or digit.
bool alnum_at(std::string_view s, size_t at) {
  char32_t cp;
  return text::decode_at(s, at, cp) && is_alnum(cp);
}

}  // namespace

void Redactor::add(std::string_view value) {
  if (value.empty()) return;
  size_t chars = text::char_count(value);
  // Before the first shorter value: longest first, equal lengths in order.
  auto at =
      std::find_if(values_.begin(), values_.end(), [&](const Kept& k) { return k.chars < chars; });
  values_.insert(at, Kept{Secret(value), chars});
}

std::string Redactor::redact(std::string_view text) const {
  std::string out(text);
  for (const Kept& k : values_) {
    std::string_view v = k.value.view();
    size_t pos = out.find(v);
    if (pos == std::string::npos) continue;
    std::string next;
    next.reserve(out.size());
    size_t copied = 0;
    for (; pos != std::string::npos; pos = out.find(v, pos)) {
      size_t end = pos + v.size();
      bool apart = k.chars >= 4 || (!alnum_before(out, pos) && !alnum_at(out, end));
      if (apart) {
        next.append(out, copied, pos - copied);
        next.append(kMark);
        copied = end;
      }
      pos = end;
    }
    next.append(out, copied, std::string::npos);
    // The text before this step still held the value.
    wipe(out);
    out = std::move(next);
  }
  return out;
}

}  // namespace bramblekey::redact
