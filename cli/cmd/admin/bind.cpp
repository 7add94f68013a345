/*
 * Sets which identity of a key a paired directory uses, then prints a confirmation. The caller,
 * the name and the identity are checked before the app is opened, and the directory must already
 * have a workspace. The binding is written last, once those steps have passed.
 */
#include "bind.hpp"

#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include <iostream>

#include "cli/util.hpp"
#include "core/db/db.hpp"
#include "core/error.hpp"
#include "core/names.hpp"
#include "core/project/project.hpp"

namespace bramblekey::cli::cmd::admin {
namespace {

namespace fs = std::filesystem;

}  // namespace

int bind(const BindArgs& args) {
  util::require_human("bind", "it decides which identity a project's keys come from");
  // A binding no request could use would only fail later, far from here.
  names::check_name(args.name);
  names::check_identity(args.identity);
  util::App app = util::App::open();
  fs::path project = args.project ? project::canonical(*args.project) : project::current();
  // The binding is stored under the workspace's id, so a directory without a workspace ends in an
  // error and nothing is written.
  std::optional<db::Workspace> ws = app.db.find_workspace(project);
  if (!ws)
    throw Error::format(
        "{} is not a paired directory yet; run `bramblekey need {}` there first (the card pairs "
        "it), then bind",
        project::short_path(project), args.name);
  app.db.set_binding(ws->id, args.name, args.identity);
  std::cout << fmt::format("\u2713 {} \u2192 {}@{} for {}\n", args.name, args.name, args.identity,
                           project::short_path(project));
  return 0;
}

void declare_options(CLI::App& sub, BindArgs& args) {
  sub.add_option("NAME", args.name)->required()->type_name("NAME");
  sub.add_option("--identity", args.identity)->required()->type_name("IDENTITY");
  // Left optional: when it is absent, bind uses the current project.
  sub.add_option("--project", args.project)->type_name("PROJECT");
}

}  // namespace bramblekey::cli::cmd::admin
