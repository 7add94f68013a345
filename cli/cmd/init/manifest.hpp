// The undo record of `init`: every file of another program it changed (with
// the copy it took before the first change), every directory it created, and
// whether it owns the Claude Code registration. Kept, with the copies, in the
// default home whatever BRAMBLEKEY_HOME says, so an undo always finds it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bramblekey::cli::cmd::init {

namespace fs = std::filesystem;

// The record file in the default home.
fs::path manifest_path();
// The directory of the copies taken before the first change of each file.
fs::path backups_dir();

struct FileEntry {
  FileEntry() = default;
  FileEntry(fs::path p, std::optional<fs::path> b) : path(std::move(p)), backup(std::move(b)) {}

  fs::path path;
  // None when the file did not exist before init first wrote it.
  std::optional<fs::path> backup;
  // The fingerprint of the file as init last left it, so that an undo can
  // tell whether anyone changed it since. None when that is not known: the
  // record was written by a version that kept no such note, or `changed`.
  std::optional<std::string> left;
  // A later init found the file changed by someone else after an earlier
  // one wrote it.
  bool changed = false;
  // The permission bits the file had before init first changed it, which an
  // undo puts back: its copy is private. None in a record whose copies carry
  // the file's own bits (an older version's).
  std::optional<mode_t> mode;
  bool operator==(const FileEntry&) const = default;
};

struct Manifest {
  std::vector<FileEntry> files;
  std::vector<fs::path> dirs;
  bool claude_mcp_registered = false;
  // The folders made to hold the record and its copies, outermost first,
  // which an undo removes with the record when nothing else came into them.
  // Noted by `save`, which makes them.
  mutable std::vector<fs::path> record_dirs;

  // The record, or an empty one when there is none. A record left by an
  // older version in the configured home is moved to the default home first
  // (and the move announced on standard output).
  static Manifest load();
  // Parses the record file's text; throws the reader's message.
  static Manifest parse(std::string_view json);
  // The record file's text.
  std::string render() const;
  void save() const;

  bool empty() const { return files.empty() && dirs.empty() && !claude_mcp_registered; }

  // Notes a directory init has just created (saved at once; nothing happens
  // for one already noted).
  void record_dir(const fs::path& dir);
  // Backs the file up (first change only), records and saves it, then runs
  // `change`. When `change` fails, or leaves the file as it was, the entry is
  // withdrawn again and the copy removed, so the record never names a file it
  // did not change. The record notes what the change left in the file, or
  // that someone changed it since an earlier run.
  void mutate(const fs::path& path, const std::function<void()>& change);

  bool operator==(const Manifest&) const = default;
};

// The file name of the copy of `path`: its text with every "/" and "\" as
// "_".
std::string backup_name(const fs::path& path);

}  // namespace bramblekey::cli::cmd::init
