// `workspaces`: the person's care of paired directories, listed with what
// each may receive; one's grants or its whole pairing can be dropped.
#pragma once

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

int workspaces(const WorkspacesArgs& args);

// Binds the options of `workspaces` and returns its runner.
cli::Runner declare_workspaces(CLI::App& sub);

}  // namespace bramblekey::cmd::admin
