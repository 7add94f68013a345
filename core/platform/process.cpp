#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <thread>
#include <utility>

#include "core/error.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"

extern char** environ;

namespace bramblekey::platform::process {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Status decode(int st) {
  if (WIFSIGNALED(st)) return {true, WTERMSIG(st)};
  return {false, WEXITSTATUS(st)};
}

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

// The core limit this process was started with, while its own is 0: the
// programs it starts get it back.
std::optional<rlimit> g_person_core_limit;

// Everything a start needs, prepared up front: starting then allocates
// nothing and calls only what is safe between fork and exec, so a detached
// start may do it in a forked copy of a threaded process.
class Launch {
 public:
  explicit Launch(const Command& c);
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  // The error number of the start (exec included), or 0.
  int start(pid_t& pid);

  Pipe in, out, err;

 private:
  static constexpr int kPassedFd = 3;
  struct Stream {
    Io io = Io::Inherit;
    int pipe_end = -1;  // for Io::Pipe: the end the child uses
  };
  [[noreturn]] void child(int report) const;
  [[noreturn]] static void child_failed(int report, int err);
  int redirect(const Stream& s, int target, bool child_reads) const;

  Stream streams_[3];
  int pass_fd_ = -1;
  bool new_group_ = false;
  std::string cwd_;
  bool has_cwd_ = false;
  std::optional<rlimit> core_limit_;
  int max_fd_ = 0;
  std::string prog_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  // Points into the command's environment, which outlives every start.
  std::vector<char*> envp_;
  char** envv_ = environ;
  // A name without "/" is tried in each directory of our PATH, in order.
  std::vector<std::string> candidates_;
};

Launch::Launch(const Command& c) {
  auto stream = [&](Io io, Pipe& p, bool child_reads, Stream& s) {
    s.io = io;
    if (io != Io::Pipe) return;
    // Every end is close-on-exec; the child's copy on its stream is not.
    if (::pipe2(p.fd, O_CLOEXEC) != 0) throw sys_error(errno);
    s.pipe_end = p.fd[child_reads ? 0 : 1];
  };
  stream(c.in, in, true, streams_[0]);
  stream(c.out, out, false, streams_[1]);
  stream(c.err, err, false, streams_[2]);
  pass_fd_ = c.pass_fd;
  new_group_ = c.new_group;
  if (c.cwd) {
    cwd_ = c.cwd->native();
    has_cwd_ = true;
  }
  core_limit_ = g_person_core_limit;
  rlimit files{};
  max_fd_ = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                : 1 << 20;

  prog_ = c.program;
  args_ = c.args;
  argv_.push_back(prog_.data());
  for (std::string& a : args_)
    argv_.push_back(a.data());
  argv_.push_back(nullptr);

  if (c.env) {
    envp_ = c.env->block();
    envv_ = envp_.data();
  }
  candidates_ = search_path(prog_);
}

int Launch::redirect(const Stream& s, int target, bool child_reads) const {
  int from = -1;
  switch (s.io) {
    case Io::Inherit:
      return 0;
    case Io::Null:
      from = ::open("/dev/null", child_reads ? O_RDONLY : O_WRONLY);
      if (from < 0) return errno;
      if (from == target) return 0;
      if (::dup2(from, target) < 0) return errno;
      ::close(from);
      return 0;
    case Io::Pipe:
      from = s.pipe_end;
      // dup2 onto itself would keep the close-on-exec flag.
      if (from == target) return ::fcntl(target, F_SETFD, 0) < 0 ? errno : 0;
      return ::dup2(from, target) < 0 ? errno : 0;
  }
  return 0;
}

// In the forked child: only calls that are safe after fork in a threaded
// process, and nothing allocated. Any failure is reported on `report` as
// its error number.
void Launch::child_failed(int report, int err) {
  ssize_t ignored = ::write(report, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

void Launch::child(int report) const {
  auto fail = [report](int e) { child_failed(report, e); };
  // Default handling for every signal, whatever this process does with them.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  if (new_group_ && ::setpgid(0, 0) != 0) fail(errno);
  // The limit is inherited through exec: the program gets the person's own.
  if (core_limit_ && ::setrlimit(RLIMIT_CORE, &*core_limit_) != 0) fail(errno);
  for (int fd = 0; fd < 3; ++fd)
    if (int rc = redirect(streams_[fd], fd, fd == 0)) fail(rc);
  if (has_cwd_ && ::chdir(cwd_.c_str()) != 0) fail(errno);
  // Nothing but the three streams reaches the child, whatever the caller left
  // without close-on-exec: an inherited copy of an agent's output pipe would
  // keep that agent waiting for end-of-file for as long as the child lives.
  int first_closed = 3;
  if (pass_fd_ >= 0) {
    int rc = 0;
    if (pass_fd_ == kPassedFd)
      rc = ::fcntl(kPassedFd, F_SETFD, 0) < 0 ? errno : 0;
    else
      rc = ::dup2(pass_fd_, kPassedFd) < 0 ? errno : 0;
    if (rc) fail(rc);
    first_closed = kPassedFd + 1;
  }
  // The report pipe stays open until exec closes it.
  auto close_from_to = [this](int from, int to) {
    if (from > to) return;
    if (::close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0) return;
    for (int fd = from; fd <= to && fd < max_fd_; ++fd)
      ::close(fd);
  };
  if (report >= first_closed) {
    close_from_to(first_closed, report - 1);
    close_from_to(report + 1, std::numeric_limits<int>::max());
  } else {
    close_from_to(first_closed, std::numeric_limits<int>::max());
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // As the C library's search: a directory where the name is missing or not
  // permitted is passed over, any other failure ends the search.
  bool denied = false;
  int missing = ENOENT;
  for (const std::string& path : candidates_) {
    ::execve(path.c_str(), argv_.data(), envv_);
    int e = errno;
    if (e == EACCES) {
      denied = true;
    } else if (e == ENOENT || e == ENOTDIR || e == ESTALE || e == ENODEV || e == ETIMEDOUT) {
      missing = e;
    } else {
      fail(e);
    }
  }
  child_failed(report, denied ? EACCES : missing);
}

int Launch::start(pid_t& pid) {
  if (prog_.empty()) return ENOENT;
  Pipe report;
  if (::pipe2(report.fd, O_CLOEXEC) != 0) return errno;
  // The child's end must survive its renumbering of the descriptors below.
  if (report.fd[1] <= kPassedFd) {
    int high = ::fcntl(report.fd[1], F_DUPFD_CLOEXEC, kPassedFd + 1);
    if (high < 0) return errno;
    close_fd(report.fd[1]);
    report.fd[1] = high;
  }
  // No handler of ours may run in the child before it has set every signal
  // back to its default.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid = ::fork();
  if (pid == 0) child(report.fd[1]);
  int forked = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return forked;
  close_fd(report.fd[1]);

  // Nothing arrives when the exec succeeded; else the error number.
  int e = 0;
  size_t got = 0;
  while (got < sizeof e) {
    ssize_t n = ::read(report.fd[0], reinterpret_cast<char*>(&e) + got, sizeof e - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof e) return 0;
  // The child that failed to start is ours to collect.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  return e;
}

}  // namespace

std::vector<std::string> search_path(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return {program};
  std::vector<std::string> out;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  for (;;) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    out.push_back(dir.empty() ? program : fmt::format("{}/{}", dir, program));
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

bool runnable(const std::string& program) {
  for (const std::string& path : search_path(program))
    if (::access(path.c_str(), X_OK) == 0) return true;
  return false;
}

void protect_self() {
  // Not dumpable: the kernel then lets no other process of this user attach
  // to it or read its memory, and gives its /proc entries to root.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    throw sys_error(errno, "making this process undumpable");
  rlimit was{};
  if (::getrlimit(RLIMIT_CORE, &was) != 0) throw sys_error(errno, "reading the core file limit");
  // The soft limit alone stops core files; the hard one stays, so that a
  // child of ours can be given the person's limit back without privilege.
  rlimit none = was;
  none.rlim_cur = 0;
  if (::setrlimit(RLIMIT_CORE, &none) != 0) throw sys_error(errno, "turning off core files");
  g_person_core_limit = was;
}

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

Environment::Environment(std::initializer_list<std::string_view> entries) {
  held_.reserve(entries.size());
  for (std::string_view e : entries)
    add(e);
}

Environment Environment::inherited(size_t extra,
                                   const std::function<bool(std::string_view name)>& keep) {
  size_t count = 0;
  for (char** e = environ; e && *e; ++e)
    ++count;
  Environment env;
  env.held_.reserve(count + extra);
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!keep || keep(entry.substr(0, entry.find('=')))) env.add(entry);
  }
  return env;
}

void Environment::add(std::string_view entry) {
  Secret e;
  e.reserve(entry.size() + 1);
  e.append(entry);
  e.push_back('\0');
  held_.push_back(std::move(e));
}

void Environment::add(std::string_view name, std::string_view value) {
  Secret e;
  e.reserve(name.size() + value.size() + 2);
  e.append(name);
  e.push_back('=');
  e.append(value);
  e.push_back('\0');
  held_.push_back(std::move(e));
}

std::vector<std::string_view> Environment::entries() const {
  std::vector<std::string_view> out;
  out.reserve(held_.size());
  for (const Secret& e : held_)
    out.push_back(e.view().substr(0, e.size() - 1));
  return out;
}

std::vector<char*> Environment::block() const {
  std::vector<char*> out;
  out.reserve(held_.size() + 1);
  // exec takes the entries as writable but only reads them.
  for (const Secret& e : held_)
    out.push_back(const_cast<char*>(e.view().data()));
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e)
    out.emplace_back(*e);
  return out;
}

}  // namespace bramblekey::platform::process
