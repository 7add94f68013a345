// The decisions that stand between a request for a stored key and its
// delivery without asking the person. For now: the directories that are never
// served as a project at all.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace bramblekey::trust {

// The reason `dir` is never served as a project ("your home directory", ...),
// or none when it may be. Never throws.
std::optional<std::string> refused_root(const std::filesystem::path& dir);

}  // namespace bramblekey::trust
