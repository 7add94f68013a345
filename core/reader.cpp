#include "core/reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/text.hpp"

namespace bramblekey::reader {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// Reads the rest of `fd` into a wiping holder, stopping once more than
// `limit` bytes have come; the errno on failure.
int read_all(int fd, Secret& out, size_t limit) {
  char buf[16384];
  WipeOnExit wiped(buf);
  int err = 0;
  for (;;) {
    // One byte past the limit is enough to tell that the file exceeds it.
    size_t want = limit - std::min(limit, out.size());
    want = want >= sizeof buf ? sizeof buf : want + 1;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    out.append(std::string_view(buf, static_cast<size_t>(n)));
    if (out.size() > limit) break;
  }
  return err;
}

}  // namespace

Read read_trusted(const fs::path& path, const ReadRules& rules) {
  Read r;
  // O_NONBLOCK keeps a FIFO from blocking the open; O_NOFOLLOW refuses a
  // final symbolic link, so a link swapped in after an earlier check is never
  // read.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (rules.follow_link ? 0 : O_NOFOLLOW);
  int raw = ::open(path.c_str(), flags);
  if (raw < 0) {
    int e = errno;
    if (e == ENOENT)
      r.found = Found::Missing;
    else if (e == ELOOP && !rules.follow_link)
      r.found = Found::Symlink;
    else if (e == ENXIO)
      r.found = Found::NotRegular;  // a socket, or a FIFO nobody writes
    else
      r.err = e;
    return r;
  }
  fsutil::UniqueFd fd(raw);
  if (::fstat(fd.get(), &r.st) != 0) {
    r.err = errno;
    return r;
  }
  if (!S_ISREG(r.st.st_mode)) {
    r.found = Found::NotRegular;
    return r;
  }
  if (rules.ours && r.st.st_uid != ::geteuid()) {
    r.found = Found::NotOurs;
    return r;
  }
  const mode_t had = r.st.st_mode & 07777;
  const mode_t wanted = rules.set_mode ? *rules.set_mode : had & ~rules.clear_mode;
  if (had != wanted && ::fchmod(fd.get(), wanted) != 0) {
    r.err = errno;
    return r;
  }
  size_t limit = rules.max_bytes.value_or(static_cast<size_t>(-1) - 1);
  Secret content;
  // Room for the whole file at once: growing by doubling would copy (and
  // wipe) a large file several times over.
  if (r.st.st_size > 0) content.reserve(std::min(static_cast<size_t>(r.st.st_size), limit) + 1);
  if (int e = read_all(fd.get(), content, limit)) {
    r.err = e;
    return r;
  }
  if (content.size() > limit) {
    r.found = Found::TooLarge;
    return r;
  }
  if (rules.text && !text::valid_utf8(content.view())) {
    r.found = Found::NotUtf8;
    return r;
  }
  r.found = Found::Ok;
  r.content = std::move(content);
  return r;
}

Error unreadable(const Read& r) {
  switch (r.found) {
    case Found::Symlink:
      return Error("it is a symlink; refusing to follow it");
    case Found::NotRegular:
      // A socket is refused by open() before there is any status to tell.
      if (S_ISDIR(r.st.st_mode)) return Error("it is a directory, not a regular file");
      if (S_ISFIFO(r.st.st_mode)) return Error("it is a FIFO, not a regular file");
      if (S_ISCHR(r.st.st_mode) || S_ISBLK(r.st.st_mode))
        return Error("it is a device, not a regular file");
      return Error("it is not a regular file");
    case Found::TooLarge:
      return Error("it is larger than 1 MiB");
    case Found::NotUtf8:
      return Error(kNotUtf8);
    case Found::NotOurs:
      return Error("it belongs to another user");
    case Found::Ok:
    case Found::Missing:
    case Found::Failed:
      break;
  }
  return sys_error(r.err ? r.err : EIO);
}

std::optional<Secret> read_regular_file(const fs::path& path) {
  Read r = read_trusted(path, kAnyBytes);
  if (r.found != Found::Ok) return std::nullopt;
  return std::move(r.content);
}

std::optional<Secret> read_or_refuse(const fs::path& path, const std::string& symlink_message,
                                     const std::string& not_regular_message, struct stat* opened) {
  Read r = read_trusted(path, kAnyBytes);
  switch (r.found) {
    case Found::Ok:
      break;
    case Found::Missing:
      return std::nullopt;
    case Found::Symlink:
      throw Error(symlink_message);
    case Found::NotRegular:
      throw Error(not_regular_message);
    case Found::NotUtf8:   // not asked for here
    case Found::NotOurs:   // not asked for here
    case Found::TooLarge:  // no bound asked for here
    case Found::Failed:
      throw unreadable(r).context(fmt::format("reading {}", text::lossy_utf8(path)));
  }
  if (opened) *opened = r.st;
  return std::move(r.content);
}

std::optional<Secret> read_own_file(const fs::path& path, const ReadRules& rules,
                                    struct stat* opened) {
  Read r = read_trusted(path, rules);
  if (r.found == Found::Ok) {
    if (opened) *opened = r.st;
    return std::move(r.content);
  }
  if (r.found == Found::Missing || (r.found == Found::Failed && r.err == ENOTDIR))
    return std::nullopt;
  throw unreadable(r);
}

std::optional<Secret> read_small_file(const fs::path& path, ReadRules rules) {
  rules.max_bytes = size_t{1} << 20;
  return read_own_file(path, rules);
}

}  // namespace bramblekey::reader
