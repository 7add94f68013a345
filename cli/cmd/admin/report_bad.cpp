#include "report_bad.hpp"

#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <iostream>

#include "cli/cmd/admin/identity.hpp"
#include "cli/util.hpp"
#include "core/names.hpp"
#include "core/need/request.hpp"
#include "core/project/project.hpp"
#include "core/tasks/rotate.hpp"

namespace bramblekey::cli::cmd::admin {

void declare_options(CLI::App& sub, ReportBadArgs& args) {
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
  // A name no request takes has no key to be dead: refused by the rule every
  // other door holds to, before the agent is told to ask for it again.
  names::check_name(args.name);
  if (args.identity) names::check_identity(*args.identity);
  util::App app = util::App::open();
  std::filesystem::path project = project::current();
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

}  // namespace bramblekey::cli::cmd::admin
