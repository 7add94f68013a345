/*
 * Runs the dispatcher over the command table and exits with its result.
 */
#include <iostream>

#include "cli/commands.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  int code =
      bramblekey::cli::dispatch(bramblekey::cli::command_table(), argc, argv, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
