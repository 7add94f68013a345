// `init`: settles the stash backend, writes config.toml, makes sure the
// index database exists and, for a person at a terminal, registers the
// program with every agent tool found; `--undo` reverses what earlier runs
// recorded.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace CLI {
class App;
}

namespace bramblekey::cli::cmd::init {

struct InitArgs {
  bool project = false;
  bool print_snippet = false;
  bool no_agents = false;
  std::vector<std::filesystem::path> trust;
  bool undo = false;
};

void declare_options(CLI::App& sub, InitArgs& args);

// The exit code: 0, or 1 for an undo that left entries in the record.
int init(InitArgs args);

// The build directory the program at `exe` runs from (a CMakeCache.txt
// beside it, or in a directory above it up to the top of a checkout), none
// for an installed copy. Agents registered from there run whatever the
// checkout holds next.
std::optional<std::filesystem::path> build_tree_of(const std::filesystem::path& exe);

}  // namespace bramblekey::cli::cmd::init
