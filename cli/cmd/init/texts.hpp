// The two texts that teach an agent to use the program, compiled in: the
// Claude Code skill and the block appended to AGENTS.md files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace bramblekey::cli::cmd::init {

// The whole SKILL.md.
std::string_view skill_text();
// The AGENTS.md block, from its begin marker line to its end marker line.
std::string_view snippet();
// The line that says a file already has the block.
inline constexpr std::string_view kSnippetBegin = "<!-- bramblekey -->";

// Replaces the file's contents with the skill text.
void write_skill(const std::filesystem::path& path);
// The block with every line ended by `brk`.
std::string snippet_with_breaks(std::string_view brk);
// What appending the block adds to a file holding `old`: a break ending its
// last line when it has none, an empty line, then the block, every line
// ended as the file's own lines are.
std::string snippet_after(std::string_view old);
// Appends the block to an AGENTS.md file (created when missing; its
// directory must exist), after an empty line; a file that already holds the
// begin marker anywhere is left as it is.
void append_snippet(const std::filesystem::path& path);

}  // namespace bramblekey::cli::cmd::init
