// Which stored key `rotate` and `report-bad` act on when the command line
// names a key without its identity.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/util.hpp"

namespace bramblekey::cli::cmd::admin {

// The help of their `--identity`.
extern const char* const kIdentityHelp;

// The identity a request for `name` from `project` would use: a generated
// value's per-project identity, else the explicit one, else the directory's
// binding, else "default".
std::string resolve_identity(util::App& app, const std::filesystem::path& project,
                             std::string_view name, const std::optional<std::string>& explicit_id);

}  // namespace bramblekey::cli::cmd::admin
