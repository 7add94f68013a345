// The request decision: what happens when an agent asks for keys by name.
#pragma once

#include <string>
#include <string_view>

namespace bramblekey::need {

// An agent label fit for cards and audit rows: only ASCII letters, digits,
// space, "-", "." and "_", at most 48 of them, trimmed; "agent" when nothing
// is left.
std::string clean_agent(std::string_view label);

}  // namespace bramblekey::need
