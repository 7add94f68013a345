/*
 * Lists task cards for the current directory or for every one, as JSON or as text lines followed
 * by an inbox link. Overdue cards are expired before the query so that the listing reflects it.
 * The JSON and empty cases return early, so the inbox is consulted only when there are text lines
 * to print.
 */
#include "tasks.hpp"

#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/notify.hpp"
#include "cli/util.hpp"
#include "core/project/project.hpp"
#include "core/tasks/card.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::cmd::admin {
namespace {

// A Human card breaks out of the switch to reach the title, which is cleaned for the terminal
// there.
std::string what(const db::Task& t) {
  switch (t.kind) {
    case db::TaskKind::Secret:
      return tasks::key_label(t);
    case db::TaskKind::Approval:
      return "approve " + text::join(util::approval_names(t.names), ", ");
    case db::TaskKind::Human:
      break;
  }
  return text::for_terminal(t.title);
}

}  // namespace

void declare_options(CLI::App& sub, TasksArgs& args) {
  sub.add_flag("--all", args.all, "Every project, not just this one");
  sub.add_flag("--history", args.history, "Include answered/denied/expired");
  sub.add_flag("--json", args.json);
}

std::string task_lines(const std::vector<db::Task>& cards) {
  std::string out;
  for (const db::Task& t : cards)
    out += fmt::format("{} {} {} {} {}\n", util::status_mark(t.status), text::pad_right(t.id, 10),
                       text::pad_right(what(t), 40),
                       text::pad_right(project::short_path(t.project), 24),
                       text::for_terminal(t.agent));
  return out;
}

int tasks(TasksArgs args) {
  // Only the wider listing needs a person; without --all any caller gets the current directory's
  // cards.
  if (args.all) util::require_human("tasks --all", "it lists every directory's cards");
  util::App app = util::App::open();
  // This has to precede list_tasks, or a card past its deadline could still be listed as open.
  app.db.expire_overdue();
  std::optional<std::string> here;
  // Left empty, `here` lifts the project filter; the query's second argument then limits it to
  // open cards unless --history is given.
  if (!args.all) here = text::lossy_utf8(project::current());
  std::vector<db::Task> cards = app.db.list_tasks(here, !args.history);

  if (args.json) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const db::Task& t : cards)
      j.push_back(t);
    std::cout << j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    return 0;
  }
  // With neither flag this reads "no open tasks in this project"; with --all and --history both
  // set it reads "no tasks".
  if (cards.empty()) {
    std::cout << fmt::format("no {}tasks{}\n", args.history ? "" : "open ",
                             args.all ? "" : " in this project");
    return 0;
  }
  std::string out = task_lines(cards);

  notify::InboxState state = notify::inbox_state(app.config);
  // Without a link the line says why there is none, once and in the line's
  // own words rather than as a message of the program's. The full session
  // can approve cards: only a person is handed it, never an agent that
  // happens to run under a terminal.
  std::string link;
  if (std::optional<std::string> why = util::inbox_unavailable(app.config, state))
    link = *why;
  else if (util::looks_human())
    link = util::inbox_url_human(app.config, std::nullopt, state);
  else
    link = util::inbox_url_agent(app.config, &app.db, std::nullopt, state);
  out += fmt::format("\ninbox: {}\n", link);
  std::cout << out;
  return 0;
}

}  // namespace bramblekey::cli::cmd::admin
