// Hides known secret values in text before it is shown: `run` passes every
// line a program prints through one redactor filled with the values it
// loaded, so a program that logs its own configuration shows no keys.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret.hpp"

namespace bramblekey::redact {

class Redactor {
 public:
  Redactor() = default;
  Redactor(const Redactor&) = delete;
  Redactor& operator=(const Redactor&) = delete;
  Redactor(Redactor&&) = default;
  Redactor& operator=(Redactor&&) = default;
  ~Redactor();

  // Keeps a copy of the value; an empty value is ignored. Values are only
  // added before the redactor is shared.
  void add(std::string_view value);
  void add(const Secret& value) { add(value.view()); }
  // The same for several values, the search built once for all of them.
  void add_all(std::span<const std::string_view> values);

  // The text with every kept value replaced by "[redacted]", longest value
  // first; a value shorter than 4 characters only where it stands apart
  // (no letter or digit right before or after it). Safe to call from
  // several threads at once.
  std::string redact(std::string_view text) const;

  // Whether any kept value occurs in `text` (apart or not). One pass over the
  // text whatever the number of values; text for which this is false comes
  // back from redact() unchanged.
  bool holds_any(std::string_view text) const;

  // The largest position at or before `at` that no occurrence of a kept
  // value in `text` straddles: where a long text can be cut into pieces that
  // each hold their occurrences whole.
  size_t cut_before(std::string_view text, size_t at) const;

  size_t size() const { return values_.size(); }
  // The byte length of the longest kept value (0 when none).
  size_t longest_bytes() const { return longest_; }

 private:
  struct Kept {
    Secret value;
    size_t chars;
  };
  // Four bytes of a value at a known offset into it.
  struct Gram {
    std::uint32_t bytes;
    std::uint32_t value;  // index into values_
    std::uint32_t offset;
  };
  void index();
  void forget_index();

  // Longest first; values of equal length in the order they were added.
  std::vector<Kept> values_;
  size_t longest_ = 0;

  // The search behind holds_any. Values of 4 bytes or more: a text is probed
  // every `stride_` bytes (the shortest such value's length less 3), so every
  // occurrence covers one probe; each value contributes its four-byte pieces
  // at the offsets a probe can land on. A probe asks a bit set first and only
  // on a hit the pieces themselves. Shorter values: looked for where their
  // first byte occurs.
  size_t stride_ = 0;
  std::vector<std::uint64_t> bits_;
  std::vector<std::uint32_t> starts_;  // pieces of one hash: [starts_[h], starts_[h + 1])
  std::vector<Gram> grams_;            // ordered by hash
  std::vector<std::uint32_t> short_;   // indexes of values shorter than 4 bytes
  std::array<bool, 256> short_first_{};
};

}  // namespace bramblekey::redact
