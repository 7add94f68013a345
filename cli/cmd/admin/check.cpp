/*
 * Re-tests stored keys through the sweep and reports the resulting rows as JSON or as a table. The
 * person test comes before the app is opened, so a refused caller never reaches the stores. The
 * part after that test takes the provider check as a parameter, so the same sweep can run with a
 * probe other than the live one.
 */
#include "check.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace bramblekey::cli::cmd::admin {

void declare_options(CLI::App& sub, CheckArgs& args) {
  sub.add_option("NAMES", args.names,
                 "Only these names (default: every key with a registry liveness check)")
      ->type_name("NAMES");
  sub.add_flag("--stale-only", args.stale_only,
               "Only re-test keys currently marked stale (and un-mark them if the provider "
               "accepts)");
  sub.add_flag("--json", args.json);
}

std::string sweep_json(const std::vector<sweep::Row>& rows) {
  nlohmann::json j = nlohmann::json::array();
  for (const sweep::Row& r : rows)
    j.push_back(
        {{"name", r.name}, {"identity", r.identity}, {"result", r.result}, {"stale", r.stale}});
  // The replace handler turns invalid UTF-8 into U+FFFD; the default strict handler would throw
  // and lose the whole report.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int check_with(util::App& app, const CheckArgs& args, const tasks::Probe& probe) {
  std::vector<sweep::Row> rows = sweep::keys(app, args.names, args.stale_only, !args.json, probe);
  // Without --json nothing is printed here, so the table has to come from the sweep, whose fourth
  // argument is then true.
  if (args.json) std::cout << sweep_json(rows);
  return 0;
}

int check(CheckArgs args) {
  constexpr std::string_view kReason = "it sends every key to its provider and lists what you have";
  // The JSON may go into a pipe, but the one who asked must still be a
  // person at a terminal.
  if (args.json) {
    // Only standard input is tested, so piping the JSON onward is no ground for refusal.
    if (auto cause = util::not_a_person(util::Streams::Input))
      throw util::refusal(*cause, "check", *cause == util::NotPerson::Agent ? "" : kReason,
                          util::Streams::Input);
  } else {
    util::require_human(
        "check", kReason, util::Streams::InputAndOutput,
        {.output = "Run it at your terminal, with no pipe or file on its standard output, or "
                   "pipe `bramblekey check --json` instead"});
  }
  util::App app = util::App::open();
  return check_with(app, args, tasks::Probe::Live{});
}

}  // namespace bramblekey::cli::cmd::admin
