#include "redact.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstring>

#include "core/secret.hpp"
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

constexpr unsigned kHashBits = 15;

std::uint32_t load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint32_t hash4(std::uint32_t v) {
  return (v * 0x9E3779B1u) >> (32 - kHashBits);
}

template <typename T>
void zero(std::vector<T>& v) {
  if (!v.empty()) wipe(reinterpret_cast<char*>(v.data()), v.size() * sizeof(T));
}

}  // namespace

Redactor::~Redactor() {
  forget_index();
}

void Redactor::forget_index() {
  // The pieces are bytes of the values themselves.
  zero(grams_);
  zero(bits_);
  grams_.clear();
  bits_.clear();
  starts_.clear();
  short_.clear();
  short_first_.fill(false);
  stride_ = 0;
}

void Redactor::add(std::string_view value) {
  add_all(std::span<const std::string_view>(&value, 1));
}

void Redactor::add_all(std::span<const std::string_view> values) {
  bool added = false;
  for (std::string_view value : values) {
    if (value.empty()) continue;
    size_t chars = text::loose_char_count(value);
    // Before the first shorter value: longest first, equal lengths in order.
    auto at = std::find_if(values_.begin(), values_.end(),
                           [&](const Kept& k) { return k.chars < chars; });
    values_.insert(at, Kept{Secret(value), chars});
    longest_ = std::max(longest_, value.size());
    added = true;
  }
  if (added) index();
}

void Redactor::index() {
  forget_index();
  size_t shortest = 0;
  for (const Kept& k : values_) {
    size_t n = k.value.size();
    if (n >= 4 && (shortest == 0 || n < shortest)) shortest = n;
  }
  for (std::uint32_t i = 0; i < values_.size(); ++i) {
    std::string_view v = values_[i].value.view();
    if (v.size() < 4) {
      short_.push_back(i);
      short_first_[static_cast<unsigned char>(v[0])] = true;
    }
  }
  if (shortest == 0) return;
  stride_ = shortest - 3;
  std::vector<Gram> grams;
  for (std::uint32_t i = 0; i < values_.size(); ++i) {
    std::string_view v = values_[i].value.view();
    if (v.size() < 4) continue;
    for (std::uint32_t o = 0; o < stride_; ++o)
      grams.push_back({load4(v.data() + o), i, o});
  }
  std::sort(grams.begin(), grams.end(),
            [](const Gram& a, const Gram& b) { return hash4(a.bytes) < hash4(b.bytes); });
  bits_.assign((size_t{1} << kHashBits) / 64, 0);
  starts_.assign((size_t{1} << kHashBits) + 1, 0);
  for (const Gram& g : grams) {
    std::uint32_t h = hash4(g.bytes);
    bits_[h >> 6] |= std::uint64_t{1} << (h & 63);
    ++starts_[h + 1];
  }
  for (size_t h = 1; h < starts_.size(); ++h)
    starts_[h] += starts_[h - 1];
  grams_ = std::move(grams);
  zero(grams);
}

bool Redactor::holds_any(std::string_view text) const {
  const char* t = text.data();
  const size_t n = text.size();
  if (stride_ && n >= 4) {
    const std::uint64_t* bits = bits_.data();
    for (size_t p = 0; p + 4 <= n; p += stride_) {
      std::uint32_t piece = load4(t + p);
      std::uint32_t h = hash4(piece);
      if (!(bits[h >> 6] >> (h & 63) & 1)) continue;
      for (std::uint32_t g = starts_[h]; g < starts_[h + 1]; ++g) {
        const Gram& gram = grams_[g];
        if (gram.bytes != piece || gram.offset > p) continue;
        std::string_view v = values_[gram.value].value.view();
        size_t q = p - gram.offset;
        if (q + v.size() <= n && std::memcmp(t + q, v.data(), v.size()) == 0) return true;
      }
    }
  }
  if (!short_.empty()) {
    for (size_t p = 0; p < n; ++p) {
      if (!short_first_[static_cast<unsigned char>(t[p])]) continue;
      for (std::uint32_t i : short_) {
        std::string_view v = values_[i].value.view();
        if (p + v.size() <= n && std::memcmp(t + p, v.data(), v.size()) == 0) return true;
      }
    }
  }
  return false;
}

size_t Redactor::cut_before(std::string_view text, size_t at) const {
  size_t cut = std::min(at, text.size());
  for (bool moved = true; moved && cut > 0;) {
    moved = false;
    for (const Kept& k : values_) {
      std::string_view v = k.value.view();
      // An occurrence starting in (cut - |v|, cut) straddles the cut.
      size_t from = cut >= v.size() ? cut - v.size() + 1 : 0;
      for (size_t q = text.find(v, from); q != std::string_view::npos && q < cut;
           q = text.find(v, q + 1)) {
        if (q + v.size() > cut) {
          cut = q;
          moved = true;
          break;
        }
      }
    }
  }
  return cut;
}

std::string Redactor::redact(std::string_view text) const {
  // Each step below only changes text that holds its value, so text that
  // holds none of them comes through every step as it was.
  if (!holds_any(text)) return std::string(text);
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
