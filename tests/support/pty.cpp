/*
 * Starts a child on a new pseudo-terminal and keeps a growing transcript of what it shows. Reading
 * happens only in pump, which wait_for and wait both call, so output is drained while a test waits
 * and not in the background. closed_ records that the terminal's other side is gone and status_
 * that wait has reaped the child; once set, both stay as they are.
 */
#include "pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>

extern char** environ;

namespace bramblekey::test {

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  ExecImage image(argv, opts);
  auto& envp = image.envp;
  auto& args = image.args;

  termios t{};
  cfmakeraw(&t);
  // Canonical input with echo, as a shell leaves the terminal; output as is.
  t.c_iflag = ICRNL;
  t.c_oflag = 0;
  t.c_cflag = CS8 | CREAD;
  t.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ISIG;
  t.c_cc[VEOF] = 4;
  t.c_cc[VINTR] = 3;
  t.c_cc[VERASE] = 0x7f;
  t.c_cc[VMIN] = 1;
  cfsetspeed(&t, B38400);
  winsize ws{24, 120, 0, 0};

  // forkpty applies t and ws before it forks, so the child starts with these modes and a window of
  // 24 by 120.
  pid_ = forkpty(&master_, nullptr, &t, &ws);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    signal(SIGPIPE, SIG_DFL);
    if (opts.cwd && chdir(opts.cwd->c_str()) != 0) _exit(127);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (!opts.input.empty()) type(opts.input);
}

PtyProcess::~PtyProcess() {
  // A status of 0 or more means wait has reaped the child; its pid may belong to another process
  // by then and must not be signalled.
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

// True means the terminal is still open, not that something was read: a timeout and an interrupted
// poll give true as well.
bool PtyProcess::pump(int ms) {
  if (closed_) return false;
  pollfd p{master_, POLLIN, 0};
  int n = poll(&p, 1, ms);
  if (n < 0) return errno == EINTR;
  if (n == 0) return true;
  char buf[4096];
  ssize_t got = read(master_, buf, sizeof buf);
  if (got <= 0) {
    // EIO: every descriptor of the terminal's other side is closed.
    closed_ = true;
    return false;
  }
  seen_.append(buf, static_cast<size_t>(got));
  return true;
}

bool PtyProcess::wait_for(std::string_view text, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The search covers the whole transcript, so text shown before the call counts at once.
  while (seen_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!pump(100)) return seen_.find(text) != std::string::npos;
  }
  return true;
}

void PtyProcess::type(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(master_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void PtyProcess::end_input() {
  // Byte 4 is the VEOF character set in the constructor. At the start of a line it makes the
  // child's read return 0; after typed text it would only hand over that text.
  type("\x04");
}

bool PtyProcess::echo_on() const {
  termios t{};
  tcgetattr(master_, &t);
  return (t.c_lflag & ECHO) != 0;
}

int PtyProcess::wait(int seconds) {
  if (status_ >= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      break;
    }
    // Pumping lets a child blocked on a full terminal go on and exit. Once the terminal is closed
    // pump returns at once, and the sleep keeps this loop from spinning.
    if (!pump(50)) usleep(20000);
  }
  // Whatever was written before the end is still in the terminal.
  for (;;) {
    pollfd p{master_, POLLIN, 0};
    // poll is asked first because pump also returns true when nothing is there, which would keep
    // this loop from ending.
    if (closed_ || poll(&p, 1, 0) <= 0 || !pump(0)) break;
  }
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

ProcessResult run_program_on_pty(const std::vector<std::string>& args, const ProcessOptions& opts) {
  std::vector<std::string> argv{program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  PtyProcess p(argv, opts);
  ProcessResult r;
  r.status = p.wait(opts.timeout_seconds);
  r.out = p.output();
  return r;
}

}  // namespace bramblekey::test
