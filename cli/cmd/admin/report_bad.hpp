// `report-bad`: an agent's report that a provider rejected a key it was
// given.
#pragma once

#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace bramblekey::cli::cmd::admin {

struct ReportBadArgs {
  std::string name;
  std::optional<std::string> identity;
  std::optional<int> status;
};
// Declares the options, `--message` included: it is parsed and dropped.
void declare_options(CLI::App& sub, ReportBadArgs& args);
// Hands the report to the delivery engine and gives the agent the same
// answer whatever it found.
int report_bad(ReportBadArgs args);

}  // namespace bramblekey::cli::cmd::admin
