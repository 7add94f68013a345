// Running a program the way a person at a terminal does: on a fresh
// pseudo-terminal that is its controlling terminal and its standard input,
// output and error.
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

#include "support.hpp"

namespace bramblekey::test {

class PtyProcess {
 public:
  // Starts `argv` (no shell) with `opts.env` over this process's environment
  // and `opts.cwd`; `opts.input` is typed once the program runs. The
  // terminal does not turn line ends into "\r\n", so output reads as written.
  PtyProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;
  // Kills the program when it is still running.
  ~PtyProcess();

  // Reads until `text` has been shown; false when it was not within
  // `seconds` (or the program closed the terminal first).
  bool wait_for(std::string_view text, int seconds = 30);
  // Types `bytes` at the terminal.
  void type(std::string_view bytes);
  // End of input: Ctrl-D at the start of a line.
  void end_input();
  // Whether the terminal currently echoes what is typed.
  bool echo_on() const;
  // Waits for the program to end (killing it after `seconds`) and returns its
  // exit status (128 + signal number when a signal ended it).
  int wait(int seconds = 60);
  // Everything the terminal showed so far.
  const std::string& output() const { return seen_; }

 private:
  // Reads what is there within `ms`; false once the terminal is closed.
  bool pump(int ms);

  pid_t pid_ = -1;
  int master_ = -1;
  bool closed_ = false;
  int status_ = -1;
  std::string seen_;
};

// Runs `args` of the built program on a pseudo-terminal, typing `opts.input`,
// and returns its status with everything shown in `out` (`err` stays empty:
// a terminal has one screen).
ProcessResult run_program_on_pty(const std::vector<std::string>& args,
                                 const ProcessOptions& opts = {});

}  // namespace bramblekey::test
