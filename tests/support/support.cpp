/*
 * Gives tests their surroundings and their child processes. TempDir, ScopedEnv and FakeEnv make a
 * change in the constructor and undo it in the destructor. run_process and Background build their
 * argument and environment arrays in an ExecImage before forking, so the child has little to do
 * before exec. run_process gathers output through pipes until they end, while Background leaves
 * the child running with a log file that can be read at any time. race and holds_in_time fork
 * without exec and run the test's own code in the child.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/sys.hpp"

extern char** environ;

namespace bramblekey::test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "bramblekey-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in place, so tmpl names the new directory
  // afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Resolving links in the temporary directory's own path makes path() agree with the working
  // directory a child reports.
  path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable first (tests create 0400 files and 0500 dirs).
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // is_directory follows links, so without the second test a link could change the permissions
    // of a directory outside this tree. The change comes before the iterator steps into the
    // directory, which lets it list one that was unreadable.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change below, which may invalidate the pointer. No value in old_ means the
  // variable was unset, which is different from being set to nothing.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

FakeEnv::FakeEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {
  // The lookup reads vars_ through this, so it must not outlive the object; the destructor takes
  // it out again.
  sys::testing::set({[this](const char* name) -> std::optional<std::string> {
                       auto it = vars_.find(name);
                       if (it == vars_.end()) return std::nullopt;
                       return it->second;
                     },
                     [] { return std::optional<std::string>(); }});
}

FakeEnv::~FakeEnv() {
  sys::testing::reset();
}

void clock_at(std::string_view time_text) {
  auto t = parse_time(time_text);
  if (!t) throw std::runtime_error("bad time text " + std::string(time_text));
  Seconds s = *t;
  bramblekey::testing::set_clock(
      [s] { return std::chrono::system_clock::time_point(std::chrono::seconds(s)); });
}

void reset_clock() {
  bramblekey::testing::reset_clock();
}

std::string error_of(const std::function<void()>& f) {
  try {
    // Only exceptions derived from std::exception become text; others pass on to the caller.
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

ExecImage::ExecImage(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  std::map<std::string, std::string> envmap;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Only the first equals sign separates: "A=b=c" gives the name "A" and the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) envmap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opts.env) {
    if (v)
      envmap[k] = *v;
    else
      envmap.erase(k);
  }
  for (const auto& [k, v] : envmap)
    env_.push_back(k + "=" + v);
  argv_ = argv;
  // The pointers lead into the strings of env_ and argv_, so they are taken only when those
  // vectors are complete: growth could move the strings. The image must also stay alive and
  // unchanged until exec.
  for (auto& s : env_)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv_)
    args.push_back(s.data());
  args.push_back(nullptr);
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  int in[2], out[2], err[2];
  // Close-on-exec drops the original pipe ends in the child, while the copies dup2 makes on 0, 1
  // and 2 stay open. Otherwise the child would hold the write end of its own input and never see
  // it end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  ExecImage image(argv, opts);
  auto& envp = image.envp;
  auto& args = image.args;

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (opts.cwd && chdir(opts.cwd->c_str()) != 0) _exit(127);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent must give up the child's ends: while it held a write end, reading that pipe would
  // never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  // A child that stops reading its input then shows up as a failed write. The setting covers the
  // whole test process and remains after the return.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (opts.input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  bool out_open = true, err_open = true;
  // Runs until both outputs end, not until the child exits: a descendant that still holds one of
  // the pipes keeps the loop going up to the deadline.
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out[0], POLLIN, 0});
    if (err_open) fds.push_back({err[0], POLLIN, 0});
    if (in[1] >= 0) fds.push_back({in[1], POLLOUT, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Output gathered before the timeout is kept, and the kill shows up as status 137 (128 + 9).
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (const pollfd& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in[1]) {
        ssize_t w = write(in[1], opts.input.data() + written, opts.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Closing tells the child that its input is over. A failed write ends the input too, as
        // when the child has closed its side.
        if (w < 0 || written == opts.input.size()) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(p.fd, buf, sizeof buf);
      if (got <= 0) {
        if (p.fd == out[0]) out_open = false;
        if (p.fd == err[0]) err_open = false;
      } else {
        (p.fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

fs::path program() {
  return BRAMBLEKEY_BIN;
}

ProcessResult run_program(const std::vector<std::string>& args, const ProcessOptions& opts) {
  std::vector<std::string> argv{program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, opts);
}

std::vector<int> race(int n, const std::function<int(int)>& body) {
  int gate[2];
  if (::pipe(gate) != 0) throw std::runtime_error("pipe failed");
  std::vector<pid_t> kids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // Each child has to close its own copy of the write end, or its read would wait on itself and
    // never see end of file.
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      // Returns 0 (end of file) once the parent closes its end.
      while (::read(gate[0], &c, 1) < 0) {
      }
      int rc = 2;
      try {
        rc = body(i);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "racer %d: %s\n", i, e.what());
      }
      // _exit runs no exit handlers and flushes nothing, so buffered output inherited from the
      // parent is not written a second time; messages need this flush.
      std::fflush(stderr);
      ::_exit(rc);
    }
    kids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<int> statuses;
  // Reaped in the order of forking, not of finishing, so entry i belongs to body(i).
  for (pid_t pid : kids) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    statuses.push_back(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
  }
  return statuses;
}

bool holds_in_time(const std::function<bool()>& check, int seconds) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    bool ok = false;
    try {
      ok = check();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "check: %s\n", e.what());
    }
    std::fflush(stderr);
    ::_exit(ok ? 0 : 1);
  }
  int st = 0;
  // The poll itself reaps the child, so after a true result st is filled in and no further waitpid
  // is needed.
  if (!eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, seconds)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    return false;
  }
  // A child ended by a signal counts as a failure, as does one whose check threw.
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

Background::Background(const std::vector<std::string>& argv, const ProcessOptions& opts,
                       int pass_fd) {
  ExecImage image(argv, opts);
  auto& envp = image.envp;
  auto& args = image.args;
  std::string out = (dir_ / "output").string();

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only the standard streams (and the descriptor passed) reach the program.
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (null < 0 || log < 0) _exit(127);
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    // dup2 clears close-on-exec on the copy, but does nothing when source and target are the same,
    // as when open returned 0 because standard input was closed. Clearing the flag here covers
    // both cases.
    for (int fd = 0; fd < 3; ++fd)
      fcntl(fd, F_SETFD, 0);
    // dup2 from 3 to 3 would leave close-on-exec set, so this case clears the flag directly.
    if (pass_fd == 3) {
      fcntl(3, F_SETFD, 0);
    } else if (pass_fd >= 0 && dup2(pass_fd, 3) != 3) {
      _exit(127);
    }
    if (opts.cwd && chdir(opts.cwd->c_str()) != 0) _exit(127);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
}

Background::~Background() {
  if (!status_) stop();
}

std::string Background::output() const {
  std::ifstream f(dir_ / "output", std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Background::wait_for_output(std::string_view text, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find(text) != std::string::npos) return true;
    // wait(0) only looks, and records the status if the process has ended. The output is read once
    // more then, because the text may have been written between the first look and the end.
    if (wait(0)) return output().find(text) != std::string::npos;
    usleep(20000);
  }
  return false;
}

std::optional<int> Background::wait(int seconds) {
  // A process can be reaped only once, so later calls must answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    usleep(20000);
  }
}

int Background::stop() {
  if (status_) return *status_;
  kill(pid_, SIGTERM);
  // The process gets ten seconds to act on SIGTERM. One that dies of it gives 143 (128 + 15), one
  // that needs SIGKILL gives 137.
  if (auto st = wait(10)) return *st;
  kill(pid_, SIGKILL);
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return *status_;
}

bool eventually(const std::function<bool()>& done, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // Asked before the clock is looked at, so done runs at least once even when seconds is 0.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(50000);
  }
}

void write_file(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  // A failed open leaves the stream in a failed state as well, so this test covers both opening
  // and writing.
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + p.string());
  // Keeps the set-user-ID, set-group-ID and sticky bits and drops the file type: 0100600 gives
  // 0600.
  return st.st_mode & 07777;
}

std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::end(it); ++it) {
    // Applies at any depth, and to a plain file of that name as well as a directory.
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    std::string rel = fs::relative(it->path(), dir).string();
    // Tested first because is_regular_file follows links and would record the target's content
    // instead of the link.
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[rel] = read_file(it->path());
    else
      out[rel] = "(directory)";
  }
  return out;
}

}  // namespace bramblekey::test
