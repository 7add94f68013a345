// `bind`: the person chooses which identity a paired directory's key comes
// from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace bramblekey::cli::cmd::admin {

struct BindArgs {
  std::string name;
  std::string identity;
  std::optional<std::filesystem::path> project;  // none: the current directory
};

void declare_options(CLI::App& sub, BindArgs& args);
int bind(const BindArgs& args);

}  // namespace bramblekey::cli::cmd::admin
