// The retired `trust` command: pairing replaced trust roots, so it explains
// that, lists the roots an older config.toml still holds, and removes them.
// It needs only the settings.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/runner.hpp"

namespace CLI {
class App;
}

namespace bramblekey::cmd::admin {

struct TrustCmd {
  struct Add {
    std::string path;  // ignored
  };
  struct Rm {
    std::string path;  // as typed
  };
  struct List {};
  std::variant<Add, Rm, List> action;
};

struct TrustArgs {
  std::optional<TrustCmd> cmd;  // none: list
};

int trust(const TrustArgs& args);
cli::Runner declare_trust(CLI::App& sub);

}  // namespace bramblekey::cmd::admin
