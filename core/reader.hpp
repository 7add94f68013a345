// The one way the program reads an env file, and the .gitignore files beside
// it: a single descriptor, opened without following a final symbolic link
// and without waiting on a FIFO, judged by what that descriptor names (never
// by the path, which may change between a check and the read), and read to
// its end under an optional bound.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/secret.hpp"

namespace bramblekey::reader {

// What reading a file that must be regular found.
enum class Found { Ok, Missing, Symlink, NotRegular, NotOurs, TooLarge, NotUtf8, Failed };

struct ReadRules {
  // The opened file must belong to this process's effective user.
  bool ours = false;
  // A file holding more bytes than this is TooLarge; no more is read.
  std::optional<size_t> max_bytes;
  // A final symbolic link is followed (for a file the person may keep
  // elsewhere, such as a settings file in a dotfiles checkout) rather than
  // reported as Symlink.
  bool follow_link = false;
  // The content must be UTF-8 text, else NotUtf8. An env file or a
  // .gitignore is the person's and may hold any bytes: those are read as
  // they are.
  bool text = true;
  // The opened file's permission bits are set to these, through the
  // descriptor that is read, when they differ (the Read's status keeps the
  // bits it had).
  std::optional<mode_t> set_mode = std::nullopt;
  // Permission bits the opened file must not have: without `set_mode`,
  // cleared the same way when it has any of them.
  mode_t clear_mode = 0;
};
// A regular file that is no link, read whatever bytes it holds.
inline constexpr ReadRules kAnyBytes{
    .ours = false, .max_bytes = std::nullopt, .follow_link = false, .text = false};

struct Read {
  Found found = Found::Failed;
  int err = 0;  // errno for Failed
  // The opened file's status, once a descriptor was opened.
  struct stat st {};
  Secret content;  // Ok only
};

// Reads `path` by the rules above. Never throws.
Read read_trusted(const std::filesystem::path& path, const ReadRules& rules = {});

// Why a read found no content it could give: what was there instead (a
// directory, a FIFO, a device, too large a file, a link where none is
// followed, text that is not UTF-8) or the system's reason. The caller
// names the file. For any result but Ok and Missing.
Error unreadable(const Read& r);

// The whole content of a regular file that is not a symbolic link, read
// through one descriptor, whatever bytes it holds; none for anything else or
// an unreadable file. Never throws.
std::optional<Secret> read_regular_file(const std::filesystem::path& path);

// The bytes of a regular file (no symbolic link) for a caller that must tell
// the person why it could not be read: none when it is missing, else an
// error with the given message or the system's (naming the file). `opened`, when given, gets
// the status of the file that was read.
std::optional<Secret> read_or_refuse(const std::filesystem::path& path,
                                     const std::string& symlink_message,
                                     const std::string& not_regular_message,
                                     struct stat* opened = nullptr);

// The content of one of the program's own files, read by `rules`: none when
// it is missing (or a directory on its way is not one); else an error telling
// what was found instead (a directory, a FIFO, a device, too large a file, a
// link where none is followed, text that is not UTF-8, another user's file,
// or the system's reason). The caller names the file. `opened`, when given,
// gets the status of the file that was read.
std::optional<Secret> read_own_file(const std::filesystem::path& path, const ReadRules& rules,
                                    struct stat* opened = nullptr);
// read_own_file with a bound of 1 MiB, for the program's small files (its
// settings, the tool files it edits).
std::optional<Secret> read_small_file(const std::filesystem::path& path, ReadRules rules = {});

}  // namespace bramblekey::reader
