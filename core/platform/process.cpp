#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>
#include <utility>

#include "core/error.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"

extern char** environ;

namespace bramblekey::process {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Status decode(int st) {
  if (WIFSIGNALED(st)) return {true, WTERMSIG(st)};
  return {false, WEXITSTATUS(st)};
}

// The spawn's file actions, released on every path out.
struct Actions {
  posix_spawn_file_actions_t a;
  Actions() { posix_spawn_file_actions_init(&a); }
  ~Actions() { posix_spawn_file_actions_destroy(&a); }
};

struct Attr {
  posix_spawnattr_t a;
  Attr() { posix_spawnattr_init(&a); }
  ~Attr() { posix_spawnattr_destroy(&a); }
};

// One descriptor, closed on every path out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close_fd(fd); }
};

// Both ends of a pipe, closed unless taken.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    close_fd(fd[0]);
    close_fd(fd[1]);
  }
};

// Writes to a child's pipe without letting a child that has already gone
// kill us with SIGPIPE: the signal is blocked in this thread for the write
// and a pending one is taken back afterwards, so no process-wide setting
// changes.
ssize_t write_no_sigpipe(int fd, const char* p, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, p, n);
  int err = errno;
  if (w < 0 && err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

// Everything posix_spawn needs, prepared up front: starting then allocates
// nothing, so a detached start may do it in a forked copy of a threaded
// process.
class Launch {
 public:
  explicit Launch(const Command& c);
  // The environment may hold secret values handed to the child.
  ~Launch() {
    for (std::string& e : envs_)
      wipe(e);
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  // The error number of the start (exec included), or 0.
  int start(pid_t& pid) {
    return search_ ? posix_spawnp(&pid, prog_.c_str(), &actions_.a, &attr_.a, argv_.data(), envv_)
                   : posix_spawn(&pid, prog_.c_str(), &actions_.a, &attr_.a, argv_.data(), envv_);
  }

  Pipe in, out, err;

 private:
  static constexpr int kPassedFd = 3;
  Pipe passed_;  // only its first slot: a renumbered copy of pass_fd
  Actions actions_;
  Attr attr_;
  std::string prog_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::vector<std::string> envs_;
  std::vector<char*> envp_;
  char** envv_ = environ;
  bool search_ = false;
};

Launch::Launch(const Command& c) {
  auto stream = [&](Io io, int target, Pipe& p, bool child_reads) {
    switch (io) {
      case Io::Inherit:
        return 0;
      case Io::Null:
        return posix_spawn_file_actions_addopen(&actions_.a, target, "/dev/null",
                                                child_reads ? O_RDONLY : O_WRONLY, 0);
      case Io::Pipe:
        if (::pipe2(p.fd, O_CLOEXEC) != 0) return errno;
        // dup2 clears close-on-exec on the child's copy; every original end
        // is close-on-exec and so never leaks into the child.
        return posix_spawn_file_actions_adddup2(&actions_.a, p.fd[child_reads ? 0 : 1], target);
    }
    return 0;
  };
  int rc = stream(c.in, 0, in, true);
  if (!rc) rc = stream(c.out, 1, out, false);
  if (!rc) rc = stream(c.err, 2, err, false);
  if (!rc && c.cwd) rc = posix_spawn_file_actions_addchdir_np(&actions_.a, c.cwd->c_str());
  // Nothing but the three streams reaches the child, whatever the caller left
  // without close-on-exec: an inherited copy of an agent's output pipe would
  // keep that agent waiting for end-of-file for as long as the child lives.
  int first_closed = 3;
  if (!rc && c.pass_fd >= 0) {
    // A descriptor already numbered 3 would keep its close-on-exec flag
    // through dup2, so it is first given another number.
    int from = c.pass_fd;
    if (from == kPassedFd) {
      passed_.fd[0] = ::fcntl(from, F_DUPFD_CLOEXEC, kPassedFd + 1);
      if (passed_.fd[0] < 0) rc = errno;
      from = passed_.fd[0];
    }
    if (!rc) rc = posix_spawn_file_actions_adddup2(&actions_.a, from, kPassedFd);
    first_closed = kPassedFd + 1;
  }
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions_.a, first_closed);

  // The child starts with default signal handling and nothing blocked,
  // whatever this process ignores or blocks for itself.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (c.new_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (!rc) rc = posix_spawnattr_setsigdefault(&attr_.a, &all);
  if (!rc) rc = posix_spawnattr_setsigmask(&attr_.a, &none);
  if (!rc && c.new_group) rc = posix_spawnattr_setpgroup(&attr_.a, 0);
  if (!rc) rc = posix_spawnattr_setflags(&attr_.a, flags);
  if (rc) throw sys_error(rc);

  prog_ = c.program;
  args_ = c.args;
  argv_.push_back(prog_.data());
  for (std::string& a : args_)
    argv_.push_back(a.data());
  argv_.push_back(nullptr);

  if (c.env) {
    envs_ = *c.env;
    for (std::string& e : envs_)
      envp_.push_back(e.data());
    envp_.push_back(nullptr);
    envv_ = envp_.data();
  }
  search_ = c.program.find('/') == std::string::npos;
}

}  // namespace

std::string Command::display() const {
  std::string s = program;
  for (const std::string& a : args) {
    s += ' ';
    s += text::lossy_utf8(a);
  }
  return s;
}

Child Child::spawn(const Command& c) {
  Launch launch(c);
  pid_t pid = -1;
  if (int rc = launch.start(pid)) throw sys_error(rc);

  Child child;
  child.pid_ = pid;
  child.group_ = c.new_group;
  child.in_ = std::exchange(launch.in.fd[1], -1);
  child.out_ = std::exchange(launch.out.fd[0], -1);
  child.err_ = std::exchange(launch.err.fd[0], -1);
  return child;
}

void spawn_detached(const Command& c) {
  if (c.in == Io::Pipe || c.out == Io::Pipe || c.err == Io::Pipe)
    throw Error("a detached program cannot have pipes to its caller");
  Launch launch(c);
  Pipe report;
  if (::pipe2(report.fd, O_CLOEXEC) != 0) throw sys_error(errno);

  // The program is started from an intermediate process that ends at once,
  // so it is adopted by init and no caller collects a defunct process.
  pid_t middle = ::fork();
  if (middle < 0) throw sys_error(errno);
  if (middle == 0) {
    pid_t pid = -1;
    int rc = launch.start(pid);
    if (rc) {
      ssize_t ignored = ::write(report.fd[1], &rc, sizeof rc);
      (void)ignored;
    }
    ::_exit(0);
  }
  close_fd(report.fd[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }

  // Nothing arrives when the program started; else the error number.
  int err = 0;
  size_t got = 0;
  while (got < sizeof err) {
    ssize_t n = ::read(report.fd[0], reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == sizeof err) throw sys_error(err);
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      group_(o.group_),
      reaped_(o.reaped_),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    close_all();
    pid_ = std::exchange(o.pid_, -1);
    group_ = o.group_;
    reaped_ = o.reaped_;
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
  }
  return *this;
}

Child::~Child() {
  close_all();
}

void Child::close_all() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Child::close_in() {
  close_fd(in_);
}

void Child::close_out() {
  close_fd(out_);
}

void Child::close_err() {
  close_fd(err_);
}

Status Child::wait() {
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) throw sys_error(errno, fmt::format("waiting for process {}", pid_));
  }
  reaped_ = true;
  return decode(st);
}

void Child::wait_ended() {
  if (reaped_) return;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) throw sys_error(errno, fmt::format("waiting for process {}", pid_));
  }
}

std::optional<Status> Child::try_wait() {
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, WNOHANG)) < 0) {
    if (errno != EINTR) throw sys_error(errno, fmt::format("waiting for process {}", pid_));
  }
  if (r == 0) return std::nullopt;
  reaped_ = true;
  return decode(st);
}

void Child::kill(int sig) {
  // Never signal a reaped pid: the number may belong to someone else now.
  if (reaped_ || pid_ <= 0) return;
  ::kill(group_ ? -pid_ : pid_, sig);
}

Running::Running(const Command& c)
    : child_(Child::spawn(c)), program_(c.program), limit_(c.time_limit) {
  if (limit_) deadline_ = std::chrono::steady_clock::now() + *limit_;
}

Running::~Running() {
  if (finished_ || child_.pid() <= 0) return;
  child_.kill(SIGKILL);
  try {
    child_.wait();
  } catch (const Error&) {
    // Nothing more can be done for a child that cannot be waited for.
  }
}

Output Running::finish(std::string_view input) {
  using Clock = std::chrono::steady_clock;
  Child& child = child_;
  finished_ = true;
  // Milliseconds left before the deadline, rounded up; -1 without one.
  auto left_ms = [&]() -> int {
    if (!deadline_) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
  };
  auto give_up = [&] {
    child.kill(SIGKILL);
    child.close_in();
    child.close_out();
    child.close_err();
    child.wait();
    std::chrono::milliseconds limit = *limit_;
    std::string took = limit.count() % 1000 == 0 ? fmt::format("{} s", limit.count() / 1000)
                                                 : fmt::format("{} ms", limit.count());
    throw TimedOut(fmt::format("{} did not answer within {}", text::lossy_utf8(program_), took));
  };
  Output o;
  size_t written = 0;
  if (child.in_fd() >= 0 && input.empty()) child.close_in();
  // A blocking write of more than the pipe holds would wait for a child that
  // is itself waiting for us to read its output.
  if (child.in_fd() >= 0)
    ::fcntl(child.in_fd(), F_SETFL, ::fcntl(child.in_fd(), F_GETFL) | O_NONBLOCK);
  while (child.out_fd() >= 0 || child.err_fd() >= 0 || child.in_fd() >= 0) {
    std::vector<pollfd> fds;
    if (child.out_fd() >= 0) fds.push_back({child.out_fd(), POLLIN, 0});
    if (child.err_fd() >= 0) fds.push_back({child.err_fd(), POLLIN, 0});
    if (child.in_fd() >= 0) fds.push_back({child.in_fd(), POLLOUT, 0});
    int n = ::poll(fds.data(), fds.size(), left_ms());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw sys_error(errno);
    }
    if (deadline_ && Clock::now() >= *deadline_) give_up();
    for (const pollfd& p : fds) {
      if (!p.revents) continue;
      if (p.fd == child.in_fd()) {
        ssize_t w = write_no_sigpipe(p.fd, input.data() + written, input.size() - written);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == input.size()) child.close_in();
        continue;
      }
      char buf[65536];
      ssize_t got = ::read(p.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      bool is_out = p.fd == child.out_fd();
      if (got <= 0) {
        if (is_out)
          child.close_out();
        else
          child.close_err();
        continue;
      }
      (is_out ? o.out : o.err).append(buf, static_cast<size_t>(got));
    }
  }
  if (deadline_) {
    // The streams are done; the child may still be running. Its process
    // descriptor becomes readable the moment it ends; where the system has
    // none to give, short naps keep the wait within a few milliseconds.
    Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    for (;;) {
      if (auto st = child.try_wait()) {
        o.status = *st;
        return o;
      }
      if (Clock::now() >= *deadline_) give_up();
      if (ended.fd >= 0) {
        pollfd p{ended.fd, POLLIN, 0};
        if (::poll(&p, 1, left_ms()) < 0 && errno != EINTR) throw sys_error(errno);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left_ms(), 5)));
      }
    }
  }
  o.status = child.wait();
  return o;
}

Output run(const Command& c, std::string_view input) {
  return Running(c).finish(input);
}

std::optional<fs::path> self_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e)
    out.emplace_back(*e);
  return out;
}

}  // namespace bramblekey::process
