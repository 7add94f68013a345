// `tasks`: the cards filed for this project (or every project, for a
// person), with the inbox link the caller may be given.
#pragma once

#include <string>
#include <vector>

#include "core/db/types.hpp"

namespace CLI {
class App;
}

namespace bramblekey::cli::cmd::admin {

struct TasksArgs {
  bool all = false;
  bool history = false;
  bool json = false;
};
void declare_options(CLI::App& sub, TasksArgs& args);
int tasks(TasksArgs args);
// One line per card, as shown to the person.
std::string task_lines(const std::vector<db::Task>& cards);

}  // namespace bramblekey::cli::cmd::admin
