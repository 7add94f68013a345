// Hides known secret values in text before it is shown: `run` passes every
// line a program prints through one redactor filled with the values it
// loaded, so a program that logs its own configuration shows no keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/secret.hpp"

namespace bramblekey::redact {

class Redactor {
 public:
  // Keeps a copy of the value; an empty value is ignored. Values are only
  // added before the redactor is shared.
  void add(std::string_view value);
  void add(const Secret& value) { add(value.view()); }

  // The text with every kept value replaced by "[redacted]", longest value
  // first; a value shorter than 4 characters only where it stands apart
  // (no letter or digit right before or after it). Safe to call from
  // several threads at once.
  std::string redact(std::string_view text) const;

  size_t size() const { return values_.size(); }

 private:
  struct Kept {
    Secret value;
    size_t chars;
  };
  // Longest first; values of equal length in the order they were added.
  std::vector<Kept> values_;
};

}  // namespace bramblekey::redact
