// The project's env file: reading its NAME=value lines, keeping the path it
// names inside the project, and writing one variable under a per-file lock
// after git has confirmed that the file is untracked and ignored.
//
// Nothing else in the program writes an env file, and no secret reaches a
// project inside a git checkout before git has said the file is ignored.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/platform/process.hpp"
#include "core/secret.hpp"

namespace bramblekey::envfile {

namespace fs = std::filesystem;

// One variable line: its key and its value.
struct Entry {
  std::string key;
  Secret value;
};

// Reads one line (without its line break). Blank lines, comments, lines
// without "=" and unterminated quotes are no variable line.
std::optional<Entry> parse_line(std::string_view line);
// The form in which `value` is written after NAME=: bare when it is made only
// of safe characters, else double-quoted with \\, \", \n and \r escapes.
// parse_line reads it back exactly.
Secret quote(std::string_view value);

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
// The value of the first line for `name`, only from a regular file owned by
// us and not tracked by git. Never throws.
std::optional<Secret> read_value(const fs::path& project, std::string_view env_file,
                                 std::string_view name);

// Writes NAME=value into the env file under its lock and returns the path.
fs::path write(const fs::path& project, std::string_view env_file, std::string_view name,
               const Secret& value);
// The locked step of `write`; nothing else calls it.
fs::path upsert(const fs::path& project, std::string_view rel, std::string_view name,
                const Secret& value, const fs::path& target);

// The whole content of a regular file that is not a symbolic link, read
// through one descriptor; none for anything else, an unreadable file or text
// that is not UTF-8. Never throws.
std::optional<Secret> read_regular_file(const fs::path& path);

// --- Git safeguards ---

// `git -C dir`, found through the search path, with this process's
// environment less every GIT_ variable (so GIT_DIR and its kin cannot point
// the questions at another repository). Not started.
process::Command git_cmd(const fs::path& dir);
// `start` or its nearest ancestor holding a ".git" entry.
std::optional<fs::path> git_root(const fs::path& start);
// The git root reached by walking up only through directories we own that
// nobody else may write to and that are not sticky, unless it is a directory
// that is never served. Throws when a checkout on the way is another user's.
std::optional<fs::path> owned_git_root(const fs::path& start);
// Whether git tracks `file` in the checkout around `start` (false outside
// any checkout). Throws when git cannot answer.
bool git_trackedness(const fs::path& start, const fs::path& file);
// git_trackedness with every failure counted as tracked.
bool is_git_tracked(const fs::path& start, const fs::path& file);

enum class Ignore { Ignored, NotIgnored, CannotTell };
// git's own answer from its ignore rules alone (the index is not asked).
Ignore git_check_ignore(const fs::path& root, const fs::path& target);

// Whether .gitignore `content` surely ignores `rel`, by a small, cautious
// subset of the rules: the last matching rule wins.
bool gitignore_covers(std::string_view content, std::string_view rel);
// Adds the rule for `rel` unless the file already covers it; returns whether
// it was added.
bool add_rule_if_uncovered(const fs::path& gitignore, std::string_view rel);
// Adds the rule for `rel` without looking at what the file holds.
void append_rule(const fs::path& gitignore, std::string_view rel);
// Makes git ignore project/rel, adding rules where needed; returns whether a
// .gitignore changed. Throws when git cannot confirm it.
bool ensure_gitignore(const fs::path& project, std::string_view rel);
// The error for a target whose ignore rule git could not confirm.
Error unverified(const fs::path& target);

// The comment line written above every rule.
inline constexpr std::string_view kRuleComment =
    "# added by bramblekey \u2014 never commit injected secrets";

}  // namespace bramblekey::envfile
