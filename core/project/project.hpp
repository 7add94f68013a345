// Which directory is the project, and who is calling.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bramblekey::project {

// An agent label fit for cards and audit rows: only ASCII letters, digits,
// space, "-", "." and "_", at most 48 of them, trimmed; "agent" when nothing
// is left.
std::string clean_agent(std::string_view label);

// The agent tool whose environment we run in: BRAMBLEKEY_AGENT (cleaned)
// when set, else the first agent tool's marker variable present, else
// "unknown". Reads only the environment.
std::string detect_agent();
// The variable by which detect_agent knew the agent; none when it knew none.
std::optional<std::string> agent_variable();

// The project root of `path`: made absolute and resolved, then lifted to the
// top of the enclosing git checkout that the user owns, if any. Never throws;
// every failure keeps the path as far as it got.
std::filesystem::path canonical(const std::filesystem::path& path);
// The project root of the working directory; empty when that is unreadable.
std::filesystem::path current();
// `path` for display: "~/" and the rest when it lies under the user's home,
// printable at a terminal (text::for_terminal). Unlike other display texts it
// is made safe here: it is written into card texts that the index keeps and
// that later go out as JSON and in the inbox's pages as well as to a
// terminal, and no single output could clean them all.
std::string short_path(const std::filesystem::path& path);
// The identity under which a value a generation rule makes is kept for the
// project at `project` alone: a slug of the directory's name, "-" and six
// hexadecimal digits of the SHA-256 of the path's bytes.
std::string own_identity(const std::filesystem::path& project);

}  // namespace bramblekey::project
