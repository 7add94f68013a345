// The retired `trust` command: pairing replaced trust roots, so it explains
// that, lists the roots an older config.toml still holds, and removes them.
// It needs only the settings.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace CLI {
class App;
}

namespace bramblekey::cli::cmd::admin {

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

// Declares the actions as subcommands of `sub`; `args` holds the one named
// once the line is parsed.
void declare_options(CLI::App& sub, TrustArgs& args);
int trust(const TrustArgs& args);

}  // namespace bramblekey::cli::cmd::admin
