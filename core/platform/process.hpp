// Starting other programs: no shell, an argument list, a chosen environment
// and working directory, and each standard stream inherited, tied to the null
// device or piped back to us; no other descriptor, default signal handling,
// nothing blocked and the core file limit this process was started with.
// Started and waited for, or detached. Everything above this layer starts
// processes through it and never calls fork, exec or waitpid itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/secret.hpp"

namespace bramblekey::platform::process {

namespace fs = std::filesystem;

enum class Io { Inherit, Null, Pipe };

// A child's environment: "NAME=value" entries, which may carry the values
// handed to it. Each entry has a wiping holder of its own, so neither growing
// the list nor releasing it leaves a copy of a value behind.
class Environment {
 public:
  Environment() = default;
  Environment(std::initializer_list<std::string_view> entries);

  // This process's own entries whose name `keep` takes (every one without
  // it), with room for `extra` more added after.
  static Environment inherited(size_t extra = 0,
                               const std::function<bool(std::string_view name)>& keep = {});

  void add(std::string_view entry);
  void add(std::string_view name, std::string_view value);
  size_t size() const { return held_.size(); }
  std::vector<std::string_view> entries() const;
  // The entries as exec takes them, ending in a null pointer: they point into
  // this environment's own bytes and hold while it lives unchanged.
  std::vector<char*> block() const;

 private:
  // Each entry ends in its terminator, ready for exec.
  std::vector<Secret> held_;
};

// A program to start, prepared but not yet started.
struct Command {
  // A name without "/" is looked up in this process's PATH (not in `env`).
  std::string program;
  // The arguments after the program's name.
  std::vector<std::string> args;
  // None starts the child with this process's own environment.
  std::optional<Environment> env;
  std::optional<fs::path> cwd;
  Io in = Io::Inherit;
  Io out = Io::Inherit;
  Io err = Io::Inherit;
  // Start the child in a process group of its own (signals sent to ours, such
  // as a terminal's Ctrl-C, then do not reach it).
  bool new_group = false;
  // A descriptor of ours the child gets as its descriptor 3 (say the write
  // end of a pipe it reports on); -1: none, nothing but the three streams.
  int pass_fd = -1;
  // How long run() lets the child take. Past it the child (its whole group
  // when it has one) is killed and run() throws TimedOut. None: no limit.
  std::optional<std::chrono::milliseconds> time_limit;

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  // The program and its arguments, for messages.
  std::string display() const;
};

// How a child ended.
struct Status {
  bool signaled = false;
  // The exit status, or the number of the signal that ended it.
  int code = 0;
  bool success() const { return !signaled && code == 0; }
};

// A started child. Its pipes close with it; it is not waited for or killed
// on release, so a child meant to outlive us can simply be let go.
class Child {
 public:
  // Throws Error with the operating system's reason when it cannot start
  // (for instance ENOENT: no such program on the search path).
  static Child spawn(const Command& c);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Our ends of the pipes; -1 for a stream that is not piped (or closed).
  int in_fd() const { return in_; }
  int out_fd() const { return out_; }
  int err_fd() const { return err_; }
  void close_in();
  void close_out();
  void close_err();

  // Waits for the child to end.
  Status wait();
  // Waits for the child to end but leaves it unreaped, so its pid stays its
  // own (and kill() stays safe) until wait() collects the status.
  void wait_ended();
  // The status when the child has ended, without waiting.
  std::optional<Status> try_wait();
  // Sends `sig` to the child (to its whole group when it has its own).
  void kill(int sig);

 private:
  Child() = default;
  void close_all();
  pid_t pid_ = -1;
  bool group_ = false;
  bool reaped_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
};

// run() gave up on a child that outlived its time limit (and killed it).
class TimedOut : public Error {
 public:
  using Error::Error;
};

struct Output {
  Status status;
  std::string out;
  std::string err;
};

// A command started now and finished later as run() finishes it, so that
// several children can run at once, each against its own time limit (counted
// from its start). One let go unfinished is killed and collected: nobody is
// left to hear its answer.
class Running {
 public:
  // Throws as Child::spawn does.
  explicit Running(const Command& c);
  Running(Running&&) noexcept = default;
  Running& operator=(Running&&) = delete;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running();

  // As run(): `input` to a piped standard input, the piped output collected,
  // the end waited for; throws TimedOut past the limit. Once only.
  Output finish(std::string_view input = {});

 private:
  Child child_;
  std::string program_;
  std::optional<std::chrono::milliseconds> limit_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool finished_ = false;
};

// Starts `c`, writes `input` to its standard input when that is piped (then
// closes it), collects the piped output streams and waits for the end, or
// until the command's time limit.
Output run(const Command& c, std::string_view input = {});

// Starts `c` to outlive its caller, not waited for: the caller keeps no
// child (an intermediate process is reaped before this returns, so
// long-lived callers collect no defunct processes). For a program meant to
// run on by itself give it Io::Null streams and a group of its own. Throws
// Error with the system's reason when it could not be started (exec
// included); pipes are refused.
void spawn_detached(const Command& c);

// Every process of the program may hold a secret: this one becomes one that
// no other process of its user can attach to or read (not dumpable), and
// that writes no core file when it crashes (a core limit of 0). The limit it
// had is kept and given back to every program started through this layer,
// which exec makes dumpable again. Called first thing, before any thread;
// throws Error with the system's reason.
void protect_self();

// The paths a start of `program` tries, in order: the name itself when it
// holds a "/", else the name in each directory of our PATH (/bin:/usr/bin
// when PATH is unset; an empty entry is the current directory).
std::vector<std::string> search_path(const std::string& program);
// Whether one of those is a file this process may run: a start that fails
// then failed for a reason of its own, not for want of the program.
bool runnable(const std::string& program);

// The path of the running executable, when the system can tell.
std::optional<fs::path> self_executable();

// This process's environment, as "NAME=value" entries.
std::vector<std::string> environment();

}  // namespace bramblekey::platform::process
