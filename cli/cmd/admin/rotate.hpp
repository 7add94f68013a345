// `rotate`: the person replaces a key. It is marked stale and its
// replacement card is filed, for the person to paste the new value.
#pragma once

#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace bramblekey::cli::cmd::admin {

struct RotateArgs {
  std::string name;
  std::optional<std::string> identity;
  std::optional<std::string> project;
};
void declare_options(CLI::App& sub, RotateArgs& args);
// Marks the key stale, files (or reuses) its replacement card and tells the
// person where to paste the new value. Returns 10: the card is pending.
int rotate(RotateArgs args);

}  // namespace bramblekey::cli::cmd::admin
