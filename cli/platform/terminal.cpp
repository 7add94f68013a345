#include "terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/error.hpp"

namespace bramblekey::terminal {
namespace {

// The terminal being read and its settings before echo was turned off, for
// the signal handler that restores them when the person presses Ctrl-C.
std::atomic<int> g_tty{-1};
termios g_saved{};

void restore_and_reraise(int sig) {
  int fd = g_tty.load();
  if (fd >= 0) {
    tcsetattr(fd, TCSAFLUSH, &g_saved);
    (void)!write(fd, "\n", 1);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

class HiddenTty {
 public:
  HiddenTty() {
    fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw sys_error(errno);
    if (tcgetattr(fd_, &saved_) != 0) {
      int err = errno;
      ::close(fd_);
      throw sys_error(err);
    }
    g_saved = saved_;
    g_tty = fd_;
    struct sigaction sa {};
    sa.sa_handler = restore_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i)
      sigaction(kSignals[i], &sa, &old_[i]);
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    quiet.c_lflag |= ICANON;
    tcsetattr(fd_, TCSAFLUSH, &quiet);
  }
  HiddenTty(const HiddenTty&) = delete;
  HiddenTty& operator=(const HiddenTty&) = delete;
  ~HiddenTty() {
    tcsetattr(fd_, TCSAFLUSH, &saved_);
    g_tty = -1;
    for (size_t i = 0; i < std::size(kSignals); ++i)
      sigaction(kSignals[i], &old_[i], nullptr);
    ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  termios saved_{};
  struct sigaction old_[std::size(kSignals)]{};
};

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw sys_error(errno);
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Secret read_hidden(std::string_view prompt) {
  HiddenTty tty;
  write_all(tty.fd(), prompt);
  Secret line;
  for (;;) {
    char c;
    ssize_t n = ::read(tty.fd(), &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw sys_error(errno);
    }
    if (n == 0 || c == '\n') break;
    line.push_back(c);
    c = 0;
  }
  if (!line.empty() && line.view().back() == '\r') line.pop_back();
  // Echo was off, so the person's Enter did not move the cursor.
  write_all(tty.fd(), "\n");
  return line;
}

bool is_tty(int fd) {
  return ::isatty(fd) == 1;
}

}  // namespace bramblekey::terminal
