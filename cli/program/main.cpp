#include <iostream>

#include "cli/program/commands.hpp"
#include "core/platform/process.hpp"

int main(int argc, char** argv) {
  // Before anything else: a secret read from here on never lands in a core
  // file, and no process of the person's (an agent that started us, say) can
  // read it out of our memory.
  try {
    bramblekey::platform::process::protect_self();
  } catch (const std::exception& e) {
    std::cerr << bramblekey::cli::program::error_line(e) << "\n";
    return 1;
  }
  std::ios::sync_with_stdio(true);
  int code = bramblekey::cli::program::dispatch(bramblekey::cli::program::command_table(), argc, argv,
                                            std::cout, std::cerr);
  std::cout.flush();
  return code;
}
