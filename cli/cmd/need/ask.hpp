// `ask`: the agent asks the person for a step only a person can do (a DNS
// record, a dashboard toggle), and hears back the card's state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace bramblekey::cli::cmd::need {

// The options of `ask`, in the order of its help.
struct AskArgs {
  std::string title;
  std::optional<std::string> why;
  std::optional<std::string> url;
  std::vector<std::string> steps;
  std::string expects = "confirm";
  bool blocking = false;
  std::uint64_t timeout = 600;
  std::optional<std::string> agent;
  bool json = false;
};
void declare_options(CLI::App& sub, AskArgs& args);
// Files (or finds) a human card for the project, announces it once,
// optionally waits for the answer, and prints the card's state. Returns 10
// pending, 0 answered, 20 denied, 30 expired.
int ask(AskArgs args);

}  // namespace bramblekey::cli::cmd::need
