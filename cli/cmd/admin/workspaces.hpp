// The person's care of paired directories: `workspaces` lists them with
// what each may receive and drops one's grants or the whole pairing, and
// `bind` chooses which identity a paired directory's key comes from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/runner.hpp"

namespace CLI {
class App;
}

namespace bramblekey::cmd::admin {

struct WorkspacesCmd {
  struct List {};
  struct Revoke {
    std::string path;  // as typed
  };
  struct Forget {
    std::string path;  // as typed
  };
  std::variant<List, Revoke, Forget> action;
};

struct WorkspacesArgs {
  std::optional<WorkspacesCmd> cmd;  // none: list
};

struct BindArgs {
  std::string name;
  std::string identity;
  std::optional<std::filesystem::path> project;  // none: the current directory
};

int workspaces(const WorkspacesArgs& args);
int bind(const BindArgs& args);

// Bind the options of each command and return its runner.
cli::Runner declare_workspaces(CLI::App& sub);
cli::Runner declare_bind(CLI::App& sub);

}  // namespace bramblekey::cmd::admin
