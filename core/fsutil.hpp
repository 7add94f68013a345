// Whole-file replacement through a temporary file and a rename, so a reader
// never sees a half-written file and a writer killed half-way leaves no
// copy of the content behind, and exclusive advisory locks that the
// program's processes take around a read-modify-write of a shared file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace bramblekey::fsutil {

namespace fs = std::filesystem;

// Owns one file descriptor and closes it when released.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now and reports a failure (a delayed write error on some filesystems).
  void close();

 private:
  int fd_;
};

// Writes all of `bytes` to `fd`, through short writes, interruptions and a
// descriptor left non-blocking by whoever opened it (it waits until the
// descriptor takes more). False at the first other failure, with errno
// telling why; how much went out before is not said.
bool try_write_all(int fd, std::string_view bytes) noexcept;
// The same, throwing the system's reason.
void write_all(int fd, std::string_view bytes);

// Removes its path when released, ignoring every error. It cannot be
// disarmed: after a successful rename the removal simply finds nothing.
class RemoveOnDrop {
 public:
  explicit RemoveOnDrop(fs::path p) : path_(std::move(p)) {}
  RemoveOnDrop(const RemoveOnDrop&) = delete;
  RemoveOnDrop& operator=(const RemoveOnDrop&) = delete;
  ~RemoveOnDrop();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Throws when the directory a file at `target` would be in is not there, or
// is no directory ("the directory /p/config does not exist"). Other failures
// to look are left to the write itself.
void require_parent_dir(const fs::path& target);

// ".{name}.bramblekey-{pid}.tmp" beside `target`.
fs::path temp_path_for(const fs::path& target);
// Removes the temporary files of `target` that writers which died before
// their rename left beside it (those no live writer holds), as the next
// write of `target` would.
void remove_dead_temporaries(const fs::path& target);
// A .gitignore pattern that every temporary file's name matches.
inline constexpr std::string_view kTempNamePattern = ".*.bramblekey-*.tmp";

// The points of a replacement at which a test may stop the writer.
enum class WriteStep {
  written,  // the new content is written and synced; the file has no name yet
  named,    // the file has its temporary name, just before the rename
};

// What a replacement does about the file it replaces.
struct Replacement {
  enum class Mode {
    umask,  // 0666 less the umask
    keep,   // an existing regular file's own; a new file's 0666 less the umask
    exact,  // `mode`, whatever the umask, set before any byte is written
  };
  Mode mode_rule = Mode::umask;
  mode_t mode = 0600;  // for Mode::exact
  // A symbolic link at the path is kept, by writing beside the file it
  // resolves to (another program's settings kept in a dotfiles folder);
  // otherwise it is refused.
  bool through_links = false;
  // The content is a secret: anything but a regular file at the path is
  // refused, and the refusal of a link says so.
  bool secret = false;
  // For tests: runs at each step above (none: nothing runs).
  void (*at_step)(WriteStep) = nullptr;
};

// A file of ours that holds a secret or a credential: exactly 0600.
inline constexpr Replacement kPrivateFile{
    .mode_rule = Replacement::Mode::exact, .mode = 0600, .secret = true};
// A settings-like file, ours or another program's: its mode and links kept.
inline constexpr Replacement kSettingsFile{.mode_rule = Replacement::Mode::keep,
                                           .through_links = true};
// Another program's file, or a copy of it, given exactly `mode`; links kept.
constexpr Replacement with_mode(mode_t mode) {
  return {.mode_rule = Replacement::Mode::exact, .mode = mode, .through_links = true};
}

// Replaces the file at `path` with `bytes` as `how` says; by default a plain
// file of 0666 less the umask, refusing only a symbolic link. Temporary
// files of earlier writers of the same file that died before their rename
// are removed first.
void write_atomic(const fs::path& path, std::string_view bytes, const Replacement& how = {});

// The whole file, or none when nothing is at `path`; any other failure
// (a directory, no permission) throws the system's reason.
std::optional<std::string> read_if_exists(const fs::path& path);

// The sibling lock file: the extension replaced by "lock".
fs::path lock_path(const fs::path& path);
// The lock file in `locks_dir` (SHA-256 of the path's bytes, exactly as
// given).
fs::path lock_path_elsewhere(const fs::path& locks_dir, const fs::path& path);

// Holds an exclusive flock on a lock file for its lifetime.
class FileLock {
 public:
  explicit FileLock(const fs::path& lock_file);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  int fd_ = -1;
};

// Creates `locks_dir` (mode 0700) and returns it.
fs::path ensure_locks_dir(const fs::path& locks_dir);

// Runs `work` while holding the lock of `path`'s sibling lock file and
// returns what it returns; an error from `work` passes through unchanged.
template <typename F>
auto with_lock(const fs::path& path, F&& work) -> std::invoke_result_t<F> {
  FileLock lock(lock_path(path));
  return std::forward<F>(work)();
}

// The same, with the lock file in `locks_dir` (the home's, config::locks_dir).
template <typename F>
auto with_lock_elsewhere(const fs::path& locks_dir, const fs::path& path, F&& work)
    -> std::invoke_result_t<F> {
  ensure_locks_dir(locks_dir);
  FileLock lock(lock_path_elsewhere(locks_dir, path));
  return std::forward<F>(work)();
}

// `p` made absolute and resolved through the file system (symbolic links
// followed, "." and ".." removed), or `p` unchanged when that fails.
fs::path resolve_or_keep(const fs::path& p);
// Whether `p` is `dir` or lies below it, comparing whole components ("/a/bc"
// is not inside "/a/b"); empty components (repeated or trailing slashes) are
// ignored. Purely textual.
bool is_within(const fs::path& p, const fs::path& dir);
// `p` relative to `dir` (lexically) when it lies within it; else none.
std::optional<fs::path> relative_within(const fs::path& p, const fs::path& dir);
// Whether `a` and `b` name the same path by the rules of is_within.
bool same_path(const fs::path& a, const fs::path& b);
// Whether `p` is a directory (links followed); false when it cannot be told.
bool is_dir(const fs::path& p);

}  // namespace bramblekey::fsutil
