// The `forget` command: one stored key leaves the stash and the index. The
// grants directories hold for its name stay, so a value stored later under
// the same name reaches them again.
#pragma once

#include <string>

#include "cli/runner.hpp"

namespace CLI {
class App;
}

namespace bramblekey::cmd::admin {

struct ForgetArgs {
  std::string name;
  std::string identity = "default";
};

int forget(const ForgetArgs& args);
cli::Runner declare_forget(CLI::App& sub);

}  // namespace bramblekey::cmd::admin
