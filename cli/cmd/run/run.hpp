// `run`: starts a program with the project's env file loaded and its output
// redacted; when it fails naming a registry variable it was not given, asks
// the person for it once, waits, and starts it again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace bramblekey::cli::cmd::run {

struct RunArgs {
  // The program and its arguments, passed on unchanged.
  std::vector<std::string> command;
  std::uint32_t retries = 3;
  std::uint64_t timeout = 900;
};

// Declares the options of `run` on its subcommand; `args.command` holds the
// program and its words once the line is parsed.
void declare_options(CLI::App& sub, RunArgs& args);

// Returns the program's own exit status (1 when a signal ended it).
int run(RunArgs args);

}  // namespace bramblekey::cli::cmd::run
