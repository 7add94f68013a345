#include "terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

#include "core/error.hpp"
#include "core/fsutil.hpp"

namespace bramblekey::terminal {
namespace {

// The terminal being read, its settings before echo was turned off and the
// quiet ones, and the prompt, for the signal handlers: Ctrl-C restores the
// terminal, and Ctrl-Z shows it as it was while the program is stopped.
std::atomic<int> g_tty{-1};
termios g_saved{};
termios g_quiet{};
std::string_view g_prompt;

void restore_and_reraise(int sig) {
  int fd = g_tty.load();
  if (fd >= 0) {
    tcsetattr(fd, TCSAFLUSH, &g_saved);
    (void)!write(fd, "\n", 1);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// Stops with the terminal as it was, then asks again. What was typed of the
// line is discarded on the way out, or the shell would read it; the handler
// is back in place and echo off again once the program continues.
void stop_and_resume(int sig) {
  int saved_errno = errno;
  int fd = g_tty.load();
  if (fd >= 0) {
    tcsetattr(fd, TCSAFLUSH, &g_saved);
    (void)!write(fd, "\n", 1);
  }
  struct sigaction dfl {
  }, mine{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, &mine);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);  // stopped here until continued
  sigprocmask(SIG_BLOCK, &only, nullptr);
  sigaction(sig, &mine, nullptr);
  if (fd >= 0) {
    tcsetattr(fd, TCSAFLUSH, &g_quiet);
    (void)!write(fd, g_prompt.data(), g_prompt.size());
  }
  errno = saved_errno;
}

const int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
const int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

class HiddenTty {
 public:
  explicit HiddenTty(std::string_view prompt) {
    fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw sys_error(errno);
    if (tcgetattr(fd_, &saved_) != 0) {
      int err = errno;
      ::close(fd_);
      throw sys_error(err);
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    quiet.c_lflag |= ICANON;
    g_saved = saved_;
    g_quiet = quiet;
    g_prompt = prompt;
    g_tty = fd_;
    struct sigaction end {
    }, stop{};
    end.sa_handler = restore_and_reraise;
    sigemptyset(&end.sa_mask);
    stop.sa_handler = stop_and_resume;
    sigemptyset(&stop.sa_mask);
    for (size_t i = 0; i < std::size(kEndSignals); ++i)
      sigaction(kEndSignals[i], &end, &old_end_[i]);
    for (size_t i = 0; i < std::size(kStopSignals); ++i)
      sigaction(kStopSignals[i], &stop, &old_stop_[i]);
    // A terminal that keeps echoing would show the key as it is typed:
    // nothing is read then. The call succeeds when any one change took, so
    // what the terminal ended up with is asked back.
    int rc;
    do {
      rc = tcsetattr(fd_, TCSAFLUSH, &quiet);
    } while (rc != 0 && errno == EINTR);
    termios now{};
    int err = rc != 0 ? errno : 0;
    if (err == 0 && tcgetattr(fd_, &now) != 0) err = errno;
    if (err != 0 || (now.c_lflag & ECHO) != 0) {
      Error why = err != 0 ? sys_error(err) : Error("the terminal kept echo on");
      tcsetattr(fd_, TCSAFLUSH, &saved_);
      release();
      throw why.context("cannot turn off echo on the terminal");
    }
  }
  HiddenTty(const HiddenTty&) = delete;
  HiddenTty& operator=(const HiddenTty&) = delete;
  ~HiddenTty() {
    tcsetattr(fd_, TCSAFLUSH, &saved_);
    release();
  }
  int fd() const { return fd_; }

 private:
  // Puts the signal handlers back and closes the terminal.
  void release() {
    g_tty = -1;
    for (size_t i = 0; i < std::size(kEndSignals); ++i)
      sigaction(kEndSignals[i], &old_end_[i], nullptr);
    for (size_t i = 0; i < std::size(kStopSignals); ++i)
      sigaction(kStopSignals[i], &old_stop_[i], nullptr);
    ::close(fd_);
  }

  int fd_ = -1;
  termios saved_{};
  struct sigaction old_end_[std::size(kEndSignals)]{};
  struct sigaction old_stop_[std::size(kStopSignals)]{};
};

// The line read at the prompt, and whether input ended before its end.
Secret read_line(std::string_view prompt, bool& ended) {
  HiddenTty tty(prompt);
  fsutil::write_all(tty.fd(), prompt);
  Secret line;
  ended = false;
  for (;;) {
    char c;
    ssize_t n = ::read(tty.fd(), &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw sys_error(errno);
    }
    if (n == 0) {
      ended = true;
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
    c = 0;
  }
  if (!line.empty() && line.view().back() == '\r') line.pop_back();
  // Echo was off, so the person's Enter did not move the cursor.
  fsutil::write_all(tty.fd(), "\n");
  return line;
}

}  // namespace

Secret read_hidden(std::string_view prompt) {
  bool ended = false;
  return read_line(prompt, ended);
}

std::optional<Secret> read_hidden_line(std::string_view prompt) {
  bool ended = false;
  Secret line = read_line(prompt, ended);
  if (ended) return std::nullopt;
  return line;
}

bool is_tty(int fd) {
  return ::isatty(fd) == 1;
}

}  // namespace bramblekey::terminal
