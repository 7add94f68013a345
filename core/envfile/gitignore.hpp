// The .gitignore rules that keep an env file out of every commit: whether a
// file already covers it, and adding our rule where git needs it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/envfile/git.hpp"
#include "core/error.hpp"

namespace bramblekey::envfile {

namespace fs = std::filesystem;

// Whether .gitignore `content` surely ignores `rel`, by a small, cautious
// subset of the rules: the last matching rule wins.
bool gitignore_covers(std::string_view content, std::string_view rel);
// The rule that matches `rel` and nothing else: every character a pattern
// treats specially ("*", "?", "[", "\", a leading "#" or "!", trailing
// spaces) quoted with a backslash.
std::string gitignore_rule(std::string_view rel);
// Adds the rule for `rel` without looking at what the file holds. Added
// lines end as the file's own lines do.
void append_rule(const fs::path& gitignore, std::string_view rel);
// What git must ignore for project/rel to be written: the file itself and
// the temporary file a write of it goes through (fsutil::temp_path_for).
std::vector<fs::path> must_ignore(const fs::path& project, std::string_view rel);
// Makes git ignore everything must_ignore names, adding rules where needed
// (rel, and fsutil::kTempNamePattern), the first in `base`'s .gitignore (the
// top of the checkout when it is ours, else the project); returns whether a
// .gitignore changed. Throws when git cannot confirm it. `asked`: git's
// answers about must_ignore's paths under the rules as they were when it was
// asked, taken as the first answers when the rules turn out to be in place
// already (no file changed since).
bool ensure_gitignore(const fs::path& project, std::string_view rel, const fs::path& base,
                      std::optional<std::vector<Ignore>> asked = std::nullopt);
// Throws what ensure_gitignore would for project/rel, and changes no file:
// a .gitignore it would have to change that is never modified, git unable
// to answer, or a rule nested below the project that re-includes the file
// whatever rule is added. `asked` as for ensure_gitignore.
void refuse_unignorable(const fs::path& project, std::string_view rel, const fs::path& base,
                        const std::optional<std::vector<Ignore>>& asked = std::nullopt);
// Whether the .gitignore file `gitignore` already holds the rules that
// ensure_gitignore would add for project/rel, so that adding them would
// change nothing; false when it cannot tell.
bool rule_in_place(const fs::path& gitignore, const fs::path& project, std::string_view rel);
// The error for a target whose ignore rule git could not confirm.
Error unverified(const fs::path& target);

// The comment line written above every rule.
inline constexpr std::string_view kRuleComment =
    "# added by bramblekey \u2014 never commit injected secrets";

}  // namespace bramblekey::envfile
