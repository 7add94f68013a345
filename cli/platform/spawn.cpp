#include "spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/error.hpp"
#include "core/fsutil.hpp"

extern char** environ;

namespace bramblekey::platform {
namespace {

// Only async-signal-safe calls from here on: the caller may have threads.
[[noreturn]] void report_and_exit(int fd, int err) {
  ssize_t ignored = ::write(fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Closes every descriptor from `low` up, except `keep`.
void close_from(int low, int keep) {
  auto close_span = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    // Kernels without close_range: close one by one up to the limit.
    struct rlimit rl {};
    unsigned top = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
      top = static_cast<unsigned>(rl.rlim_cur);
    for (unsigned fd = first; fd <= last && fd < top; ++fd)
      ::close(static_cast<int>(fd));
  };
  if (keep >= low) {
    close_span(static_cast<unsigned>(low), static_cast<unsigned>(keep - 1));
    close_span(static_cast<unsigned>(keep + 1), UINT_MAX);
  } else {
    close_span(static_cast<unsigned>(low), UINT_MAX);
  }
}

[[noreturn]] void exec_detached(const char* exe, char* const* argv, int null_fd, int err_fd) {
  if (::setpgid(0, 0) != 0) report_and_exit(err_fd, errno);
  // A signal mask is inherited across exec; the long-lived child must not
  // keep whatever the calling thread happened to block.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int fd = 0; fd < 3; ++fd)
    if (::dup2(null_fd, fd) < 0) report_and_exit(err_fd, errno);
  // Nothing else may leak in: an inherited copy of an agent's output pipe
  // would keep that agent waiting for end-of-file for the inbox's lifetime.
  close_from(3, err_fd);
  ::execve(exe, argv, environ);
  report_and_exit(err_fd, errno);
}

// Moves a fresh descriptor above the standard streams, so the child's dup2
// onto 0..2 cannot overwrite it (the caller may run with a stream closed).
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

}  // namespace

std::optional<std::filesystem::path> self_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

void spawn_detached(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  // Everything the children need is prepared before forking.
  std::string exe_text = exe.native();
  std::vector<std::string> argv_text{exe_text};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  fsutil::UniqueFd null_fd(above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (null_fd.get() < 0) throw sys_error(errno);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw sys_error(errno);
  fsutil::UniqueFd read_end(pipe_fds[0]), write_end(above_stdio(pipe_fds[1]));
  if (write_end.get() < 0) throw sys_error(errno);
  pipe_fds[1] = write_end.get();

  pid_t middle = ::fork();
  if (middle < 0) throw sys_error(errno);
  if (middle == 0) {
    ::close(pipe_fds[0]);
    pid_t child = ::fork();
    if (child < 0) report_and_exit(pipe_fds[1], errno);
    if (child == 0) exec_detached(exe_text.c_str(), argv.data(), null_fd.get(), pipe_fds[1]);
    ::_exit(0);
  }
  write_end.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }

  // The pipe closes without a byte when exec succeeds (close-on-exec), or
  // carries the errno of whichever step failed.
  int err = 0;
  size_t got = 0;
  while (got < sizeof err) {
    ssize_t n = ::read(read_end.get(), reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == sizeof err) throw sys_error(err);
}

}  // namespace bramblekey::platform
