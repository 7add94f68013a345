/*
 * Deletes one stored key by name and identity, after a person test and a check of both strings.
 */
#include "forget.hpp"

#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include <iostream>

#include "cli/util.hpp"
#include "core/names.hpp"
#include "core/tasks/store.hpp"

namespace bramblekey::cli::cmd::admin {

int forget(const ForgetArgs& args) {
  util::require_human("forget",
                      "the next value stored under this name reaches every directory granted it");
  names::check_name(args.name);
  names::check_identity(args.identity);
  util::App app = util::App::open();
  tasks::Forgotten gone = tasks::forget_stored(app.db, *app.stash, args.name, args.identity);
  // Value and index row are reported separately: a leftover of either one counts as forgotten, and
  // only when both were absent is it "nothing stored", which still exits 0.
  if (gone.value || gone.row)
    std::cout << fmt::format("\u2713 forgot {}@{}\n", args.name, args.identity);
  else
    std::cout << fmt::format("nothing stored for {}@{}\n", args.name, args.identity);
  return 0;
}

void declare_options(CLI::App& sub, ForgetArgs& args) {
  sub.add_option("NAME", args.name)->required()->type_name("NAME");
  // Left out, this stays "default"; the directory's binding is not consulted.
  sub.add_option("--identity", args.identity)->type_name("IDENTITY")->capture_default_str();
}

}  // namespace bramblekey::cli::cmd::admin
