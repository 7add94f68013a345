// `workspaces`: the person's care of paired directories, listed with what
// each may receive; one's grants or its whole pairing can be dropped.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace CLI {
class App;
}

namespace bramblekey::cli::cmd::admin {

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

// Declares the actions as subcommands of `sub`; `args` holds the one named
// once the line is parsed.
void declare_options(CLI::App& sub, WorkspacesArgs& args);
int workspaces(const WorkspacesArgs& args);

}  // namespace bramblekey::cli::cmd::admin
