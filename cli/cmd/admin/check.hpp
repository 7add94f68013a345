// `check`: the person re-tests stored keys with their providers.
#pragma once

#include <string>
#include <vector>

#include "cli/sweep.hpp"
#include "cli/util.hpp"
#include "core/tasks/types.hpp"

namespace CLI {
class App;
}

namespace bramblekey::cli::cmd::admin {

struct CheckArgs {
  std::vector<std::string> names;
  bool stale_only = false;
  bool json = false;
};
void declare_options(CLI::App& sub, CheckArgs& args);
// Refuses an agent, then sweeps the named keys (every key when none is
// named) and prints the table or the JSON rows. 0 whatever the verdicts.
int check(CheckArgs args);
// The sweep and its report, after the person test, with `probe` as the
// provider check.
int check_with(util::App& app, const CheckArgs& args, const tasks::Probe& probe);
// The rows as one JSON document.
std::string sweep_json(const std::vector<sweep::Row>& rows);

}  // namespace bramblekey::cli::cmd::admin
