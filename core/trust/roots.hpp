// The directories that are never served as a project at all: the filesystem
// root, shared temporary directories, the home, tool and credential
// directories, the program's own home, those holding it and those inside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace bramblekey::trust {

// The reason `dir` is never served as a project ("your home directory", ...),
// or none when it may be. Never throws.
std::optional<std::string> refused_root(const std::filesystem::path& dir);

}  // namespace bramblekey::trust
