#include "tasks.hpp"

#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/notify.hpp"
#include "cli/platform/terminal.hpp"
#include "core/need/request.hpp"
#include "core/project.hpp"
#include "core/registry.hpp"
#include "core/tasks/card.hpp"
#include "core/tasks/rotate.hpp"
#include "core/text.hpp"

namespace bramblekey::cmd::admin {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIdentityHelp =
    "Which identity (defaults to this project's binding, else `default`)";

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

void declare_tasks(CLI::App& sub, TasksArgs& args) {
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
  if (args.all) util::require_human("tasks --all", "it lists every directory's cards");
  util::App app = util::App::open();
  app.db.expire_overdue();
  std::optional<std::string> here;
  if (!args.all) here = text::lossy_utf8(project::current());
  std::vector<db::Task> cards = app.db.list_tasks(here, !args.history);

  if (args.json) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const db::Task& t : cards)
      j.push_back(t);
    std::cout << j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    return 0;
  }
  if (cards.empty()) {
    std::cout << fmt::format("no {}tasks{}\n", args.history ? "" : "open ",
                             args.all ? "" : " in this project");
    return 0;
  }
  std::string out = task_lines(cards);

  notify::InboxState state = notify::inbox_state(app.config);
  // The full session can approve cards: only a person is handed it, never
  // an agent that happens to run under a terminal.
  std::string link;
  if (state != notify::InboxState::Running)
    link = util::inbox_notice(app.config, std::nullopt, state);
  else if (util::looks_human())
    link = util::inbox_url_human(app.config, std::nullopt, state);
  else
    link = util::inbox_url_agent(app.config, &app.db, std::nullopt, state);
  out += fmt::format("\ninbox: {}\n", link);
  if (std::optional<std::string> why = util::inbox_unavailable(app.config, state))
    out += fmt::format("       {}\n", *why);
  std::cout << out;
  return 0;
}

std::string resolve_identity(util::App& app, const fs::path& project, std::string_view name,
                             const std::optional<std::string>& explicit_id) {
  // An identity the person named is the one acted on, as given.
  if (explicit_id) return *explicit_id;
  // A generated value is kept per project: without a named identity, the
  // key acted on must be the one the request delivered.
  const registry::Provider* entry = registry::lookup(name);
  if (entry && entry->generate) return bramblekey::need::project_identity(project);
  if (std::optional<db::Workspace> ws = app.db.find_workspace(project))
    if (std::optional<std::string> bound = app.db.binding(ws->id, name)) return *bound;
  return "default";
}

void declare_rotate(CLI::App& sub, RotateArgs& args) {
  sub.add_option("NAME", args.name)->required()->type_name("NAME");
  sub.add_option("--identity", args.identity, kIdentityHelp)->type_name("IDENTITY");
  sub.add_option("--project", args.project)->type_name("PROJECT");
}

int rotate(RotateArgs args) {
  util::require_human("rotate", "it asserts your intent on the card (\"you asked to rotate it\")");
  util::App app = util::App::open();
  fs::path project = args.project ? project::canonical(*args.project) : project::current();
  // The replacement card writes this directory's env file once answered.
  if (args.project) bramblekey::need::refuse_unserved(project);
  std::string identity = resolve_identity(app, project, args.name, args.identity);
  tasks::Ctx ctx{tasks::Probe::Live{}, app.config, app.db, *app.stash};
  db::Task card = tasks::rotate(ctx, project, "human", args.name, identity);

  notify::InboxState state = notify::ensure_inbox(app.config);
  notify::desktop(app.config, fmt::format("Replace {}", tasks::key_label(card)),
                  "you asked to rotate it", util::inbox_notice(app.config, card.id, state));
  std::string link;
  if (state != notify::InboxState::Running)
    link = util::inbox_notice(app.config, card.id, state);
  else if (terminal::is_tty(1))
    link = util::inbox_url_human(app.config, card.id, state);
  else
    link = util::inbox_url_agent(app.config, &app.db, card.id, state);
  std::cout << fmt::format(
      "\u23f3 {}@{} marked for rotation \u2014 task {} \u2192 {}\n"
      "  paste the NEW key first; revoke the old one in the dashboard after it says stored\n",
      args.name, identity, card.id, link);
  return 10;
}

void declare_report_bad(CLI::App& sub, ReportBadArgs& args) {
  sub.add_option("NAME", args.name)->required()->type_name("NAME");
  sub.add_option("--identity", args.identity, kIdentityHelp)->type_name("IDENTITY");
  sub.add_option("--status", args.status, "HTTP status the provider returned (401, 403, ...)")
      ->type_name("STATUS")
      ->check(CLI::Range(0, 65535));
  // Provider error text is the agent's to give and may echo the key: it is
  // taken so the command line parses, and then goes nowhere.
  sub.add_option_function<std::string>(
         "--message", [](const std::string&) {},
         "Accepted for convenience and discarded: provider error text is agent-controlled and may "
         "echo a key, so nothing from it is stored or shown")
      ->type_name("MESSAGE");
}

int report_bad(ReportBadArgs args) {
  util::App app = util::App::open();
  fs::path project = project::current();
  std::string agent = bramblekey::need::clean_agent(project::detect_agent());
  std::string identity = resolve_identity(app, project, args.name, args.identity);
  tasks::Ctx ctx{tasks::Probe::Live{}, app.config, app.db, *app.stash};
  std::optional<std::uint16_t> status;
  if (args.status) status = static_cast<std::uint16_t>(*args.status);
  // Whatever the engine made of it, the agent hears the same: the answer
  // must not tell it whether the key is alive.
  tasks::report_bad(ctx, project, agent, args.name, identity, status);
  std::cout << fmt::format(
      "ok \u2014 run `bramblekey need {}` again; if the key is dead the user will be asked for a "
      "replacement\n",
      args.name);
  return 0;
}

}  // namespace bramblekey::cmd::admin
