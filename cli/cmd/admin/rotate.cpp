/*
 * Files a replacement card for one key and tells the person where to paste the new value. Project
 * and identity are settled first, because the card is filed for that pair; the inbox and the
 * desktop notice come after it, since both texts need the card's id. The inbox state is read once
 * and passed to the later calls, so the notice and the printed link rest on the same answer.
 */
#include "rotate.hpp"

#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "cli/cmd/admin/identity.hpp"
#include "cli/notify.hpp"
#include "cli/platform/terminal.hpp"
#include "cli/util.hpp"
#include "core/need/request.hpp"
#include "core/project/project.hpp"
#include "core/tasks/card.hpp"
#include "core/tasks/rotate.hpp"

namespace bramblekey::cli::cmd::admin {

void declare_options(CLI::App& sub, RotateArgs& args) {
  sub.add_option("NAME", args.name)->required()->type_name("NAME");
  sub.add_option("--identity", args.identity, kIdentityHelp)->type_name("IDENTITY");
  sub.add_option("--project", args.project)->type_name("PROJECT");
}

int rotate(RotateArgs args) {
  util::require_human("rotate", "it asserts your intent on the card (\"you asked to rotate it\")");
  util::App app = util::App::open();
  std::filesystem::path project =
      args.project ? project::canonical(*args.project) : project::current();
  // The replacement card writes this directory's env file once answered.
  if (args.project) bramblekey::need::refuse_unserved(project);
  // For example, in a directory that binds this name to "work", a plain `rotate NAME` acts on
  // NAME@work.
  std::string identity = resolve_identity(app, project, args.name, args.identity);
  tasks::Ctx ctx{tasks::Probe::Live{}, app.config, app.db, *app.stash};
  db::Task card = tasks::rotate(ctx, project, "human", args.name, identity);

  notify::InboxState state = notify::ensure_inbox(app.config);
  notify::desktop(app.config, fmt::format("Replace {}", tasks::key_label(card)),
                  "you asked to rotate it", util::inbox_notice(app.config, card.id, state));
  // An inbox that is not running gives a notice in place of a link; otherwise the person's link is
  // printed only when standard output is a terminal.
  std::string link;
  if (state != notify::InboxState::Running)
    link = util::inbox_notice(app.config, card.id, state);
  else if (platform::terminal::is_tty(1))
    link = util::inbox_url_human(app.config, card.id, state);
  else
    link = util::inbox_url_agent(app.config, &app.db, card.id, state);
  std::cout << fmt::format(
      "\u23f3 {}@{} marked for rotation \u2014 task {} \u2192 {}\n"
      "  paste the NEW key first; revoke the old one in the dashboard after it says stored\n",
      args.name, identity, card.id, link);
  return 10;
}

}  // namespace bramblekey::cli::cmd::admin
