// The command table and the dispatch: the program's name, version and help
// texts, one row per command, and the step from a parsed command line to a
// handler's exit status.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "cli/runner.hpp"

namespace CLI {
class App;
}

namespace bramblekey::cli {

struct Command {
  const char* word;
  const char* help;
  bool hidden;
  // Declares the command's options on its subcommand and returns the runner
  // that calls the handler with the options record once parsing is done.
  std::function<Runner(CLI::App& sub)> declare;
};

// Every built command, in the table's order.
const std::vector<Command>& command_table();

// Parses `argv` against `table` and runs the chosen command. Usage errors and
// help go where the parser puts them; a handler's error becomes the error line
// on `err` and status 1.
int dispatch(const std::vector<Command>& table, int argc, const char* const* argv,
             std::ostream& out, std::ostream& err);

// "bramblekey: error: message: cause: cause"
std::string error_line(const std::exception& e);

}  // namespace bramblekey::cli
