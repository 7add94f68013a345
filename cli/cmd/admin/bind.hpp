// `bind`: the person chooses which identity a paired directory's key comes
// from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/runner.hpp"

namespace CLI {
class App;
}

namespace bramblekey::cmd::admin {

struct BindArgs {
  std::string name;
  std::string identity;
  std::optional<std::filesystem::path> project;  // none: the current directory
};

int bind(const BindArgs& args);

// Binds the options of `bind` and returns its runner.
cli::Runner declare_bind(CLI::App& sub);

}  // namespace bramblekey::cmd::admin
