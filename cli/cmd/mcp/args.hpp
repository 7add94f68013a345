// The members of a tool's arguments, read as the tool describes them: a
// member that is absent (or null) is not given, and one of another type is
// refused by its name and what it must be, never taken for something else.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/mcp/frame.hpp"

namespace bramblekey::cli::cmd::mcp {

// The member `key` of `args`, or none when it is absent or null.
const json* supplied(const json& args, std::string_view key);

// A text member; throws "{name} must be a string" for any other value.
std::optional<std::string> text_arg(const json& args, std::string_view key,
                                    std::string_view name = {});
// A true/false member; throws "{name} must be true or false".
std::optional<bool> flag_arg(const json& args, std::string_view key);
// A list of texts; throws "{name} must be a list of strings".
std::vector<std::string> texts_arg(const json& args, std::string_view key,
                                   std::string_view name = {});
// A whole number from 0 up (a number written with a zero fraction counts);
// throws "{name} must be {what}" for anything else.
std::optional<std::uint64_t> count_arg(const json& args, std::string_view key,
                                       std::string_view what);

}  // namespace bramblekey::cli::cmd::mcp
