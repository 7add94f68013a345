#include "forget.hpp"

#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include <iostream>

#include "cli/util.hpp"
#include "core/db/audit.hpp"
#include "core/names.hpp"
#include "core/stash/stash.hpp"

namespace bramblekey::cmd::admin {

int forget(const ForgetArgs& args) {
  util::require_human("forget",
                      "the next value stored under this name reaches every directory granted it");
  names::check_name(args.name);
  names::check_identity(args.identity);
  util::App app = util::App::open();
  // The value goes first: a failure after it leaves an index row that
  // points at nothing, never a value the index no longer knows of.
  bool had_value = app.stash->remove(stash::stash_key(args.name, args.identity));
  bool had_row = app.db.delete_secret(args.name, args.identity);
  app.db.audit(std::nullopt, std::nullopt, db::action::kForget, args.name, args.identity,
               std::nullopt);
  if (had_value || had_row)
    std::cout << fmt::format("\u2713 forgot {}@{}\n", args.name, args.identity);
  else
    std::cout << fmt::format("nothing stored for {}@{}\n", args.name, args.identity);
  return 0;
}

void declare_options(CLI::App& sub, ForgetArgs& args) {
  sub.add_option("NAME", args.name)->required()->type_name("NAME");
  sub.add_option("--identity", args.identity)->type_name("IDENTITY")->capture_default_str();
}

}  // namespace bramblekey::cmd::admin
