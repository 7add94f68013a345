// `need`: the agent asks for keys by name and gets each delivered into the
// project's env file or a card filed for the person.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace bramblekey::cli::cmd::need {

// The options of `need`, in the order of its help.
struct NeedArgs {
  std::vector<std::string> names;
  std::optional<std::string> why;
  std::optional<std::string> url;
  std::vector<std::string> steps;
  std::optional<std::string> pattern;
  std::optional<std::string> identity;
  bool blocking = false;
  std::uint64_t timeout = 600;
  std::optional<std::string> agent;
  bool force = false;
  bool json = false;
};
// Declares the options of `need` on its subcommand, bound to `args`.
void declare_options(CLI::App& sub, NeedArgs& args);
// Requests the names for the working directory's project: injects what may
// be delivered, files cards for the rest, announces them, optionally waits,
// prints one line per name (or one JSON document). Returns 10 when a name is
// pending, else 20 when one was denied, else 30 when a card expired, else 0.
int need(NeedArgs args);

}  // namespace bramblekey::cli::cmd::need
