// Regular expressions from the registry and from agents, matched in linear
// time whatever the pattern. Below both the registry (which marks values
// sensitive by pattern) and validate.
#pragma once

#include <re2/re2.h>

#include <string_view>

namespace bramblekey::pattern {

// UTF-8, and no log lines for patterns that do not compile.
RE2::Options options();

// Whether the regular expression matches anywhere in `value`. Throws the
// engine's message when the pattern does not compile.
bool matches(std::string_view pattern, std::string_view value);

}  // namespace bramblekey::pattern
