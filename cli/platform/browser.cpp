#include "browser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "core/crypto.hpp"
#include "core/fsutil.hpp"
#include "core/platform/process.hpp"
#include "core/sys.hpp"

namespace bramblekey::cli::platform::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long the opener may take before the page is removed anyway, and how
// long a browser that was only handed the file (the opener has exited) gets
// to read it.
constexpr auto kOpenerWait = 5s;
constexpr auto kReadGrace = 1s;
constexpr auto kPollPause = 20ms;

// Writes `html` to a new file in `dir` that only we can read; nullopt when
// it cannot be made. A name already taken, or a link put in its place, is
// never written through.
std::optional<fs::path> write_page(const fs::path& dir, std::string_view html) {
  fs::path path = fs::absolute(dir) / ("bramblekey-open-" + crypto::random_hex(8) + ".html");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  bool ok = ::fchmod(fd, 0600) == 0 && fsutil::try_write_all(fd, html);
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return path;
}

// Waits (bounded) until the browser can be taken to have read the page; how
// the opener ended, or none when it is still running then.
std::optional<bramblekey::platform::process::Status> wait_for_opener(
    bramblekey::platform::process::Child& opener) {
  auto deadline = std::chrono::steady_clock::now() + kOpenerWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto st = opener.try_wait()) {
      // An opener that failed handed the page to no one.
      if (st->success()) std::this_thread::sleep_for(kReadGrace);
      return st;
    }
    std::this_thread::sleep_for(kPollPause);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> private_runtime_dir() {
  auto dir = sys::env("XDG_RUNTIME_DIR");
  if (!dir || dir->empty() || (*dir)[0] != '/') return std::nullopt;
  struct stat st {};
  if (::lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return std::nullopt;
  return fs::path(*dir);
}

std::optional<std::string> show_private_page(std::string_view html,
                                             const fs::path& fallback_dir) {
  std::optional<fs::path> page;
  if (auto runtime = private_runtime_dir()) page = write_page(*runtime, html);
  if (!page) page = write_page(fallback_dir, html);
  if (!page) return "the page for the browser could not be written";
  bramblekey::platform::process::Command c;
  c.program = "xdg-open";
  c.args = {page->string()};
  c.in = c.out = c.err = bramblekey::platform::process::Io::Null;
  // Out of our group: a Ctrl-C meant for the command must not reach the
  // browser it opened.
  c.new_group = true;
  std::optional<std::string> missed;
  try {
    bramblekey::platform::process::Child opener = bramblekey::platform::process::Child::spawn(c);
    // Without a desktop, xdg-open finds no browser to start and says so
    // only by its exit status.
    if (std::optional<bramblekey::platform::process::Status> st = wait_for_opener(opener);
        st && !st->success())
      missed = st->signaled ? fmt::format("xdg-open was ended by signal {}", st->code)
                            : fmt::format("xdg-open exited with status {}", st->code);
  } catch (const std::exception& e) {
    missed = std::string("xdg-open could not be started: ") + e.what();
  }
  ::unlink(page->c_str());
  return missed;
}

}  // namespace bramblekey::cli::platform::browser
