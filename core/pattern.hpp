// Regular expressions from the registry and from agents, matched in linear
// time whatever the pattern. Below both the registry (which marks values
// sensitive by pattern) and validate.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}  // namespace re2

namespace bramblekey::pattern {

// A pattern compiled once, for matching many values: UTF-8, and no log
// lines for a pattern that does not compile.
class Compiled {
 public:
  explicit Compiled(std::string_view pattern);
  Compiled(Compiled&&) noexcept;
  Compiled& operator=(Compiled&&) noexcept;
  ~Compiled();

  // Whether the pattern compiled; when not, `error` is the engine's message.
  bool ok() const;
  const std::string& error() const;
  // Whether the pattern matches anywhere in `value` (false when it did not
  // compile).
  bool found_in(std::string_view value) const;

 private:
  std::unique_ptr<re2::RE2> re_;
};

// Whether the regular expression matches anywhere in `value`. Throws the
// engine's message when the pattern does not compile.
bool matches(std::string_view pattern, std::string_view value);

}  // namespace bramblekey::pattern
