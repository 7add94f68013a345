// Telling a paired directory from one re-created at its path, and the text
// a directory's root is kept as.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/db/types.hpp"

namespace bramblekey::db {

namespace fs = std::filesystem;

// The fingerprint of the directory at `path` (symbolic links followed); none
// when the path cannot be read or is not a directory.
std::optional<Fingerprint> fingerprint(const fs::path& path);
// 16 secure random bytes as 32 lower-case hexadecimal digits.
std::string new_workspace_id();
// Whether a stored row and a current fingerprint denote one directory: equal
// inodes, and equal birth times, or (both without one) equal devices.
bool same_directory(const Workspace& stored, const Fingerprint& now);

namespace testing {
// Replaces `fingerprint` (for file systems the tests cannot produce, such as
// one without birth times). Only tests call this.
void set_fingerprinter(std::function<std::optional<Fingerprint>(const fs::path&)> f);
void reset_fingerprinter();
}  // namespace testing

// The canonical form of `path` (symbolic links followed); none when it
// cannot be resolved.
std::optional<fs::path> try_canonical(const fs::path& path);
// The text a canonical path is kept as in the index (invalid UTF-8
// replaced).
std::string root_text(const fs::path& canonical_path);

}  // namespace bramblekey::db
