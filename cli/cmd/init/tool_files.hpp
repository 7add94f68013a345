// Reading the files of other programs that init changes. They sit in the
// person's home, where anything can be: a FIFO that nobody writes, a device,
// a directory, a file grown huge. Each is opened without waiting and judged
// by what the opened descriptor names, never by an earlier look at the path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bramblekey::cli::cmd::init {

// The text of the file at `path`, none when nothing is there. Anything but
// a regular file of at most 1 MiB of UTF-8 text is an error naming the path
// and what was found. A final symbolic link is followed: the writers keep it
// and write the file it names (a dotfiles checkout).
std::optional<std::string> read_tool_file(const std::filesystem::path& path);

// What the record notes about a file as init left it.
std::string fingerprint(std::string_view bytes);
// The fingerprint of the file at `path` now; none when it is not there or
// cannot be read by the rule above.
std::optional<std::string> fingerprint_of(const std::filesystem::path& path);

}  // namespace bramblekey::cli::cmd::init
