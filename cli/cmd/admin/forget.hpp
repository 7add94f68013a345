// The `forget` command: one stored key leaves the stash and the index. The
// grants directories hold for its name stay, so a value stored later under
// the same name reaches them again.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace bramblekey::cli::cmd::admin {

struct ForgetArgs {
  std::string name;
  std::string identity = "default";
};

void declare_options(CLI::App& sub, ForgetArgs& args);
int forget(const ForgetArgs& args);

}  // namespace bramblekey::cli::cmd::admin
