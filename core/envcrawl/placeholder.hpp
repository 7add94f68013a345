// The test for filler values ("changeme", "xxx") that the crawl of env
// files and delivery both apply.
#pragma once

#include <string_view>

namespace bramblekey::envcrawl {

// Whether an env-file value is a filler ("changeme", "xxx", "***", empty)
// rather than a real value.
bool is_placeholder(std::string_view value);

}  // namespace bramblekey::envcrawl
