#include "fsutil.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "crypto.hpp"
#include "error.hpp"
#include "text.hpp"

namespace bramblekey::fsutil {
namespace {

// The temporary file's name less the process id and ".tmp".
std::string temp_prefix(const fs::path& target) {
  std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") name = "file";
  return fmt::format(".{}.bramblekey-", text::lossy_utf8(name));
}

// Every writer holds an exclusive lock on its temporary file from before the
// file has a name until after the rename, so a temporary of the same target
// that nobody holds belongs to a writer that died at the rename (or, under
// another process id, was left by an older build): it is removed, so a copy
// of a secret outlives no later write of its file. A temporary that is
// another user's, or not a regular file, is left alone.
void remove_leftovers(const fs::path& dir, std::string_view prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int at = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (!text::starts_with(n, prefix) || !n.ends_with(".tmp")) continue;
    std::string_view pid = n.substr(prefix.size(), n.size() - prefix.size() - 4);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    UniqueFd fd(::openat(at, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat held {
    }, now{};
    if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
        held.st_uid != ::geteuid())
      continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer is alive
    // Renamed into place meanwhile, the name is gone or another file's.
    if (::fstatat(at, e->d_name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != held.st_ino ||
        now.st_dev != held.st_dev)
      continue;
    ::unlinkat(at, e->d_name, 0);
  }
  ::closedir(d);
}

// The common replacement: the new content is written and synced to disk in
// an unnamed file of the target's directory, which gets a temporary name only
// once complete, just before the rename. A writer killed while writing leaves
// nothing behind; one killed between the naming and the rename leaves a
// temporary file that the next writer of the target removes. Where the file
// system has no unnamed files, the temporary file is named from the start.
// `exact_mode`, when given, is set on the open temporary file before any byte
// is written, so the final file never has another mode, whatever the umask.
void replace(const fs::path& target, std::string_view bytes, mode_t create_mode,
             std::optional<mode_t> exact_mode, void (*at_step)(WriteStep)) {
  RemoveOnDrop guard(temp_path_for(target));
  auto creating = [&](int err) {
    // The temporary file is ours, not the person's: a directory that is not
    // there is told as such.
    if (err == ENOENT || err == ENOTDIR) require_parent_dir(target);
    return sys_error(err, fmt::format("creating {}", text::lossy_utf8(guard.path())));
  };
  fs::path dir = guard.path().parent_path();
  remove_leftovers(dir, temp_prefix(target));
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, create_mode));
  const bool unnamed = static_cast<bool>(fd);
  if (unnamed) {
    ::flock(fd.get(), LOCK_EX);
  } else {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw creating(errno);
    // Named from the start, the file may be taken for a leftover before it
    // is locked: then it is made again.
    for (int tries = 0;; ++tries) {
      fd.reset(::open(guard.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      create_mode));
      if (!fd) throw creating(errno);
      struct stat mine {
      }, named{};
      if (::flock(fd.get(), LOCK_EX) == 0 && ::fstat(fd.get(), &mine) == 0 &&
          ::lstat(guard.path().c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
          mine.st_dev == named.st_dev)
        break;
      if (tries == 2) throw creating(ENOENT);
    }
  }
  // Past its creation, a failure is told as one of writing the file it
  // replaces: the temporary file is ours, and no name the person knows.
  auto writing = [&](int err) {
    return sys_error(err, fmt::format("writing {}", text::lossy_utf8(target)));
  };
  if (exact_mode && ::fchmod(fd.get(), *exact_mode) != 0) throw writing(errno);
  if (!try_write_all(fd.get(), bytes)) throw writing(errno);
  if (::fsync(fd.get()) != 0) throw writing(errno);
  if (at_step) at_step(WriteStep::written);
  if (unnamed) {
    std::string self = fmt::format("/proc/self/fd/{}", fd.get());
    // A leftover with our process id that could not be removed fails the
    // link; the guard then removes it for the next attempt.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, guard.path().c_str(), AT_SYMLINK_FOLLOW) != 0)
      throw creating(errno);
  }
  // The lock lives on in a second descriptor until the file has taken the
  // target's place; the first is closed now, so a failure to close stops
  // the rename.
  UniqueFd locked(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!locked) throw writing(errno);
  with_context(fmt::format("writing {}", text::lossy_utf8(target)), [&] { fd.close(); });
  if (at_step) at_step(WriteStep::named);
  if (::rename(guard.path().c_str(), target.c_str()) != 0)
    throw sys_error(errno, fmt::format("replacing {}", text::lossy_utf8(target)));
}

}  // namespace

bool try_write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      // Nothing taken and no reason given: trying again would spin.
      errno = EIO;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return false;
  }
  return true;
}

void write_all(int fd, std::string_view bytes) {
  if (!try_write_all(fd, bytes)) throw sys_error(errno);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void UniqueFd::close() {
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw sys_error(errno);
}

RemoveOnDrop::~RemoveOnDrop() {
  std::error_code ec;
  fs::remove(path_, ec);
}

void require_parent_dir(const fs::path& target) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw Error::format("{} is not a directory", text::lossy_utf8(dir));
    return;
  }
  if (errno == ENOENT)
    throw Error::format("the directory {} does not exist", text::lossy_utf8(dir));
  if (errno == ENOTDIR)
    throw Error::format("the directory {} does not exist: a part of its path is a file",
                        text::lossy_utf8(dir));
}

fs::path temp_path_for(const fs::path& target) {
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  return parent / fmt::format("{}{}.tmp", temp_prefix(target), ::getpid());
}

void remove_dead_temporaries(const fs::path& target) {
  fs::path parent = target.parent_path();
  remove_leftovers(parent.empty() ? fs::path(".") : parent, temp_prefix(target));
}

namespace {
// Follows a symbolic link (and any chain of links) to the file it names, so
// that a replacement keeps the link itself.
fs::path link_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  fs::path target = fs::weakly_canonical(path, ec);
  if (ec) throw sys_error(ec.value(), fmt::format("resolving {}", text::lossy_utf8(path)));
  return target;
}
}  // namespace

void write_atomic(const fs::path& path, std::string_view bytes, const Replacement& how) {
  fs::path target = how.through_links ? link_target(path) : path;
  struct stat st {};
  bool exists = ::lstat(target.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode))
    throw Error::format("{} is a symlink; refusing to write {}through it", text::lossy_utf8(path),
                        how.secret ? "a secret " : "");
  if (exists && how.secret && !S_ISREG(st.st_mode))
    throw Error::format("{} exists and is not a regular file", text::lossy_utf8(path));
  std::optional<mode_t> exact;
  switch (how.mode_rule) {
    case Replacement::Mode::umask:
      break;
    case Replacement::Mode::keep:
      if (exists && S_ISREG(st.st_mode)) exact = st.st_mode & 07777;
      break;
    case Replacement::Mode::exact:
      exact = how.mode & 07777;
      break;
  }
  // A file created for an exact mode starts private, whatever that mode is.
  replace(target, bytes, how.mode_rule == Replacement::Mode::exact ? 0600 : 0666, exact,
          how.at_step);
}

std::optional<std::string> read_if_exists(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw sys_error(errno);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw sys_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

fs::path lock_path(const fs::path& path) {
  fs::path p = path;
  return p.replace_extension("lock");
}

fs::path lock_path_elsewhere(const fs::path& locks_dir, const fs::path& path) {
  return locks_dir / (crypto::sha256_hex(path.native()) + ".lock");
}

fs::path ensure_locks_dir(const fs::path& locks_dir) {
  std::error_code ec;
  fs::create_directories(locks_dir, ec);
  if (ec) throw sys_error(ec.value(), fmt::format("creating {}", text::lossy_utf8(locks_dir)));
  ::chmod(locks_dir.c_str(), 0700);
  return locks_dir;
}

FileLock::FileLock(const fs::path& lock_file) {
  fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw sys_error(errno, fmt::format("opening lock {}", text::lossy_utf8(lock_file)));
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw sys_error(err, fmt::format("locking {}", text::lossy_utf8(lock_file)));
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

fs::path resolve_or_keep(const fs::path& p) {
  if (p.empty()) return p;
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return p;
  fs::path out(r);
  std::free(r);
  return out;
}

bool is_within(const fs::path& p, const fs::path& dir) {
  auto skip = [](fs::path::const_iterator& it, fs::path::const_iterator end) {
    while (it != end && it->empty())
      ++it;
  };
  auto a = p.begin(), ae = p.end();
  auto b = dir.begin(), be = dir.end();
  for (;;) {
    skip(a, ae);
    skip(b, be);
    if (b == be) return true;
    if (a == ae || *a != *b) return false;
    ++a;
    ++b;
  }
}

std::optional<fs::path> relative_within(const fs::path& p, const fs::path& dir) {
  if (!is_within(p, dir)) return std::nullopt;
  return p.lexically_relative(dir);
}

bool same_path(const fs::path& a, const fs::path& b) {
  return is_within(a, b) && is_within(b, a);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace bramblekey::fsutil
