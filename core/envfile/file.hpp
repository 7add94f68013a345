// The project's env file: keeping the path it names inside the project,
// reading its NAME=value lines, and writing one variable under a per-file
// lock after git has confirmed that the file is untracked and ignored.
//
// Nothing else in the program writes an env file, and no secret reaches a
// project inside a git checkout before git has said the file is ignored.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/secret.hpp"

namespace bramblekey::envfile {

namespace fs = std::filesystem;

// The `env_file` setting as a plain relative path ("./config//.env" gives
// "config/.env"); throws for an empty, absolute or ".." setting.
std::string normalize(std::string_view env_file);
// The env file's path: the project as given joined with the normalised
// setting, after checking that its nearest existing directory, resolved,
// lies inside the resolved project.
fs::path resolve(const fs::path& project, std::string_view env_file);

// Whether the env file is a regular file with a line for `name` (any value).
// Never throws.
bool has(const fs::path& project, std::string_view env_file, std::string_view name);
// The env file's content, only from a regular file owned by us and not
// tracked by git; none for anything else. Never throws an Error.
std::optional<Secret> read_untracked(const fs::path& project, std::string_view env_file);
// The value of the first line for `name` in what read_untracked reads.
// Never throws.
std::optional<Secret> read_value(const fs::path& project, std::string_view env_file,
                                 std::string_view name);
// Whether the project's env file, a regular file of ours that git does not
// track, already holds exactly `value` for `name` (its last line for the
// name decides). Never throws: every failure is false.
bool on_disk_equivalent(const fs::path& project, std::string_view env_file,
                        std::string_view name, const Secret& value);

// Throws what `write` would for an env file whose directory is not there,
// or is no directory, naming that directory: a caller about to store a
// value for the file refuses while nothing is stored yet.
void require_dir(const fs::path& project, std::string_view env_file);
// Throws what `write` would for this env file whatever value it were given
// (a link, a missing directory, a file git tracks or could not be made to
// ignore, ...), and changes nothing itself: a caller about to ask the person
// for a value refuses before anyone is asked for a delivery that cannot
// happen.
void refuse_unwritable(const fs::path& project, std::string_view env_file);

// Writes NAME=value into the env file under its lock and returns the path.
fs::path write(const fs::path& project, std::string_view env_file, std::string_view name,
               const Secret& value);
// The locked step of `write`; nothing else calls it.
fs::path upsert(const fs::path& project, std::string_view rel, std::string_view name,
                const Secret& value, const fs::path& target);

}  // namespace bramblekey::envfile
