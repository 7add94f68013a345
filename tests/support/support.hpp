// Shared helpers for the tests: temporary directories, environment changes
// that undo themselves, and running real processes.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bramblekey::test {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed (with
// everything in it) when the object goes away.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// Sets (or, with nullopt, unsets) a process environment variable and puts the
// old value back when it goes away.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Replaces the whole process environment as the program reads it (through
// sys::env) for the object's lifetime, with no password-database home behind it.
class FakeEnv {
 public:
  explicit FakeEnv(std::map<std::string, std::string> vars);
  FakeEnv(const FakeEnv&) = delete;
  FakeEnv& operator=(const FakeEnv&) = delete;
  ~FakeEnv();

 private:
  std::map<std::string, std::string> vars_;
};

// The program's clock stands still at the given time text until reset.
void clock_at(std::string_view time_text);
void reset_clock();

// The text of the error `f` throws (the whole chain), or "(no error)".
std::string error_of(const std::function<void()>& f);

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables to set (a nullopt value unsets it) on top of this process's
  // environment.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<fs::path> cwd;
  std::string input;         // written to the child's standard input
  int timeout_seconds = 60;  // the child is killed after this long
};

// What a child is started with: `argv` and this process's environment
// changed by `opts.env`, ready for execvpe. Built before forking.
class ExecImage {
 public:
  ExecImage(const std::vector<std::string>& argv, const ProcessOptions& opts);
  ExecImage(const ExecImage&) = delete;
  ExecImage& operator=(const ExecImage&) = delete;
  std::vector<char*> envp, args;

 private:
  std::vector<std::string> env_, argv_;
};

// Runs `argv` (no shell) and collects its status and output.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// The built program.
fs::path program();
// Runs the built program with `args`.
ProcessResult run_program(const std::vector<std::string>& args, const ProcessOptions& opts = {});

// A program left running while the test talks to it; its standard output and
// error go to one file. Stopped (SIGTERM, then SIGKILL) and reaped when released.
class Background {
 public:
  // `pass_fd`, when given, is the program's descriptor 3.
  Background(const std::vector<std::string>& argv, const ProcessOptions& opts, int pass_fd = -1);
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background();

  // Waits until the output holds `text`; false when the process ended first
  // or `seconds` passed.
  bool wait_for_output(std::string_view text, int seconds = 30);
  std::string output() const;
  // Waits for the process to end by itself; none when it is still running
  // after `seconds`. Returns the status as ProcessResult::status does.
  std::optional<int> wait(int seconds);
  // Sends SIGTERM and reaps the process; returns its status.
  int stop();

 private:
  int pid_ = -1;
  std::optional<int> status_;
  TempDir dir_;
};

// Forks `n` processes that wait at one gate, then run `body(i)` together, and
// returns their exit statuses in order (128 + signal number for a killed
// one). An exception escaping `body` is printed and exits with status 2. The
// caller must hold no open database connection across the fork.
std::vector<int> race(int n, const std::function<int(int)>& body);

// Whether `check` returns true in a forked child that ends within `seconds`;
// a child still running then is killed. For code that must never block (on a
// FIFO it should not have opened, say).
bool holds_in_time(const std::function<bool()>& check, int seconds = 30);

// Writes a whole file (creating parent directories).
// Asks `done` every 50 ms until it holds or `seconds` pass, and says whether it
// held. The bound is generous: it only matters when the test is failing, and a
// sanitizer build on two busy processors can take seconds to start a child.
bool eventually(const std::function<bool()>& done, int seconds = 60);

// Whether this build runs under AddressSanitizer, whose processes start and
// run several times slower: tests that start many processes use fewer there.
// (g++ says so with __SANITIZE_ADDRESS__, clang through __has_feature.)
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRAMBLEKEY_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(BRAMBLEKEY_TEST_ASAN)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

void write_file(const fs::path& p, const std::string& content);
std::string read_file(const fs::path& p);
// The permission bits of a file (no symlink following).
unsigned mode_of(const fs::path& p);
// Every file under `dir` but git's own, by path below `dir`, with its
// content (a link as what it points to, a directory as such): what a step
// that must change nothing leaves as it found it.
std::map<std::string, std::string> files_under(const fs::path& dir);

}  // namespace bramblekey::test
