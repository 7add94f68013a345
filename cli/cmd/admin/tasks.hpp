// Cards and replacements at the terminal: the cards filed for this project
// (`tasks`), the person's decision to replace a key (`rotate`), and an
// agent's report that a key it was given was rejected (`report-bad`).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/util.hpp"
#include "core/db/types.hpp"

namespace CLI {
class App;
}

namespace bramblekey::cmd::admin {

struct TasksArgs {
  bool all = false;
  bool history = false;
  bool json = false;
};
void declare_tasks(CLI::App& sub, TasksArgs& args);
int tasks(TasksArgs args);
// One line per card, as shown to the person.
std::string task_lines(const std::vector<db::Task>& cards);

struct RotateArgs {
  std::string name;
  std::optional<std::string> identity;
  std::optional<std::string> project;
};
void declare_rotate(CLI::App& sub, RotateArgs& args);
// Marks the key stale, files (or reuses) its replacement card and tells the
// person where to paste the new value. Returns 10: the card is pending.
int rotate(RotateArgs args);

struct ReportBadArgs {
  std::string name;
  std::optional<std::string> identity;
  std::optional<int> status;
};
// Declares the options, `--message` included: it is parsed and dropped.
void declare_report_bad(CLI::App& sub, ReportBadArgs& args);
// Hands the report to the delivery engine and gives the agent the same
// answer whatever it found.
int report_bad(ReportBadArgs args);

// The identity a request for `name` from `project` would use: a generated
// value's per-project identity, else the explicit one, else the directory's
// binding, else "default".
std::string resolve_identity(util::App& app, const std::filesystem::path& project,
                             std::string_view name, const std::optional<std::string>& explicit_id);

}  // namespace bramblekey::cmd::admin
