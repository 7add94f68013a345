#include "terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string_view>

#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/paste.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::platform::terminal {
namespace {

// The terminal being read, its settings before echo was turned off and the
// quiet ones, and the prompt, for the signal handlers: Ctrl-C restores the
// terminal, and Ctrl-Z shows it as it was while the program is stopped.
std::atomic<int> g_tty{-1};
termios g_saved{};
termios g_quiet{};
std::string_view g_prompt;
// Whether the terminal was asked to mark pastes, which it must stop doing
// whenever the program stops reading: a shell after it may not expect it.
std::atomic<bool> g_marks{false};

// What turns the marking of pastes on and off, and what a marked paste
// starts and ends with. Both marks end in the byte that the prompt makes end
// a line too (VEOL), so each is read as soon as it comes.
constexpr std::string_view kMarkPastes = "\x1b[?2004h";
constexpr std::string_view kUnmarkPastes = "\x1b[?2004l";
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr char kMarkEnd = '~';

void unmark(int fd) {
  if (g_marks.load()) (void)!write(fd, kUnmarkPastes.data(), kUnmarkPastes.size());
}

void restore_and_reraise(int sig) {
  int fd = g_tty.load();
  if (fd >= 0) {
    unmark(fd);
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
    unmark(fd);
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
    if (g_marks.load()) (void)!write(fd, kMarkPastes.data(), kMarkPastes.size());
    (void)!write(fd, g_prompt.data(), g_prompt.size());
  }
  errno = saved_errno;
}

const int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
const int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

class HiddenTty {
 public:
  // With `mark_pastes`, the terminal is asked to mark pastes while it is
  // held, and a mark's last byte ends a line.
  explicit HiddenTty(std::string_view prompt, bool mark_pastes = false) {
    fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw sys_error(errno);
    if (tcgetattr(fd_, &saved_) != 0) {
      int err = errno;
      ::close(fd_);
      throw sys_error(err);
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    quiet.c_lflag |= ICANON | IEXTEN;
    // A carriage return comes through as itself and still ends a line
    // (VEOL2 needs IEXTEN). Mapped to a line feed, the "\r\n" of a pasted
    // CRLF text would be two line breaks, not one.
    quiet.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
    quiet.c_cc[VEOL2] = '\r';
    if (mark_pastes) quiet.c_cc[VEOL] = kMarkEnd;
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
    quiet_ = quiet;
    if (mark_pastes) {
      g_marks = true;
      (void)!write(fd_, kMarkPastes.data(), kMarkPastes.size());
    }
  }
  // Has the terminal stop marking pastes (once).
  void stop_marking() {
    unmark(fd_);
    g_marks = false;
  }
  HiddenTty(const HiddenTty&) = delete;
  HiddenTty& operator=(const HiddenTty&) = delete;
  ~HiddenTty() {
    stop_marking();
    // Whatever was typed or pasted and not read goes with the prompt.
    tcsetattr(fd_, TCSAFLUSH, &saved_);
    release();
  }
  int fd() const { return fd_; }
  const termios& quiet() const { return quiet_; }

 private:
  // Puts the signal handlers back and closes the terminal.
  void release() {
    g_tty = -1;
    g_marks = false;
    for (size_t i = 0; i < std::size(kEndSignals); ++i)
      sigaction(kEndSignals[i], &old_end_[i], nullptr);
    for (size_t i = 0; i < std::size(kStopSignals); ++i)
      sigaction(kStopSignals[i], &old_stop_[i], nullptr);
    ::close(fd_);
  }

  int fd_ = -1;
  termios saved_{};
  termios quiet_{};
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
    if (c == '\r' || c == '\n') break;
    line.push_back(c);
    c = 0;
  }
  // Echo was off, so the person's Enter did not move the cursor.
  fsutil::write_all(tty.fd(), "\n");
  return line;
}

// One byte from the terminal; false at the end of input.
bool read_byte(int fd, char& c) {
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw sys_error(errno);
    return n == 1;
  }
}

// The most time spent discarding input that keeps coming.
constexpr std::chrono::seconds kDrainLimit{3};

// Whether anything but white space comes until the terminal has been quiet
// for `settle`; what comes is read and dropped. The terminal hands bytes over
// as they come meanwhile: a line not yet ended (the last line of a paste
// without a final line break) would not be seen otherwise.
bool more_follows(const HiddenTty& tty, std::chrono::milliseconds settle) {
  termios bytewise = tty.quiet();
  bytewise.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  bytewise.c_cc[VMIN] = 0;
  bytewise.c_cc[VTIME] = 0;
  if (tcsetattr(tty.fd(), TCSANOW, &bytewise) != 0) throw sys_error(errno);
  bool more = false;
  char buf[512];
  WipeOnExit wiped(buf);
  const auto give_up = std::chrono::steady_clock::now() + kDrainLimit;
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd p{tty.fd(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(settle.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t got = ::read(tty.fd(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i)
      if (buf[i] != ' ' && buf[i] != '\t' && buf[i] != '\r' && buf[i] != '\n') more = true;
  }
  return more;
}

void drop_last(Secret& s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    s.pop_back();
}

}  // namespace

Paste read_paste(std::string_view prompt, std::chrono::milliseconds settle) {
  HiddenTty tty(prompt, true);
  fsutil::write_all(tty.fd(), prompt);
  Paste out;
  Secret& text = out.text;
  bool in_paste = false, marked = false, ended = false;
  size_t run = 0;  // bytes since the line discipline last ended a line
  char c = 0;
  for (;;) {
    if (!read_byte(tty.fd(), c)) {
      ended = true;
      break;
    }
    // Enter; within a paste, a line break of the text, kept as it came.
    if (!in_paste && (c == '\r' || c == '\n')) break;
    text.push_back(c);
    run = c == '\r' || c == '\n' || c == kMarkEnd ? 0 : run + 1;
    if (run >= kMaxLineBytes) {
      out.maybe_cut = true;
      if (in_paste) {
        // The terminal dropped the rest of this line, the paste's end mark
        // too maybe, so none would end the paste: what still comes of it is
        // read off, for no line of it to reach the shell, and none is kept.
        more_follows(tty, settle);
        text.clear();
        in_paste = false;
        break;
      }
    }
    if (c != kMarkEnd) continue;
    if (text.view().ends_with(kPasteStart)) {
      drop_last(text, kPasteStart.size());
      in_paste = marked = true;
    } else if (in_paste && text.view().ends_with(kPasteEnd)) {
      drop_last(text, kPasteEnd.size());
      in_paste = false;
      // A paste that ends with a line break brought its own Enter.
      if (!text.empty() && (text.view().back() == '\r' || text.view().back() == '\n')) break;
    }
  }
  c = 0;
  if (in_paste) throw Error("input ended inside a paste, which may have been cut short");
  if (!marked && !ended) {
    // Unmarked, a block's first line says more is coming even when the rest
    // is late; the rest is read off either way, and nothing of it is kept.
    bool opens_block = text::trim(text.view()).starts_with("-----BEGIN ");
    if (more_follows(tty, settle) || opens_block) {
      text.clear();
      out.several_lines = true;
    }
  }
  text = paste::with_lf_breaks(std::move(text));
  tty.stop_marking();
  fsutil::write_all(tty.fd(), "\n");
  return out;
}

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

}  // namespace bramblekey::cli::platform::terminal
