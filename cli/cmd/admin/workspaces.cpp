/*
 * Shows the paired directories with their grants, and lets a person drop a directory's grants or
 * the directory itself. Parsing records the chosen action; the command then tests for a person,
 * opens the app and dispatches, falling back to the list. Both removals first look the directory
 * up, then change the database, and only then write the audit row and the message.
 */
#include "workspaces.hpp"

#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <string_view>

#include "cli/util.hpp"
#include "core/db/audit.hpp"
#include "core/db/db.hpp"
#include "core/error.hpp"
#include "core/project/project.hpp"

namespace bramblekey::cli::cmd::admin {
namespace {

namespace fs = std::filesystem;

// A broad grant ignores its name. For a named one the identity is shown only when it is not
// "default": SOME_KEY under "default" reads SOME_KEY, under "work" SOME_KEY@work.
std::string grant_text(const db::GrantRow& g) {
  if (g.scope == "broad") return "any non-sensitive registry key @" + g.identity;
  if (g.identity == "default") return g.name;
  return g.name + "@" + g.identity;
}

void list(db::Db& db) {
  std::vector<db::Workspace> all = db.list_workspaces();
  if (all.empty()) {
    std::cout << "no paired directories yet \u2014 the first stored key a directory asks for "
                 "pairs it (one card)\n";
    return;
  }
  for (const db::Workspace& ws : all) {
    // The mismatch is tested first, so the inode-only note appears only for a directory that still
    // matches. The grants are printed below in either case, even when the note says they no longer
    // apply.
    std::string_view note;
    if (!ws.same_dir)
      note = "  (directory gone or re-created: grants no longer apply until it pairs again)";
    else if (ws.inode_only)
      note = "  (inode-only identity: this filesystem reports no birth time)";
    std::cout << project::short_path(ws.root) << note << "\n";
    for (const db::GrantRow& g : db.grants_for(ws.id))
      std::cout << fmt::format("    {:<48} via {}\n", grant_text(g), g.source);
  }
}

// Only the directory that was paired, found at the path as given: a
// subdirectory or a directory re-created there is a stranger.
db::Workspace paired_at(db::Db& db, const std::string& path) {
  // The path is passed on as typed. A miss throws, so neither caller changes or audits anything
  // for an unknown directory.
  std::optional<db::Workspace> ws = db.find_workspace(fs::path(path));
  if (!ws) throw Error::format("{} is not a paired directory", path);
  return *ws;
}

void revoke(db::Db& db, const std::string& path) {
  db::Workspace ws = paired_at(db, path);
  // The count returned here feeds both the audit detail and the message. A directory without
  // grants is no error: it is audited as "0 grants".
  std::int64_t n = db.revoke_workspace(ws.id);
  db.audit(ws.root, std::nullopt, db::action::kWorkspaceRevoke, std::nullopt, std::nullopt,
           fmt::format("{} grants", n));
  std::cout << fmt::format(
      "\u2713 revoked {} grant(s) for {} \u2014 values already in its env file stay there; its "
      "next request asks again\n",
      n, project::short_path(ws.root));
}

void forget(db::Db& db, const std::string& path) {
  db::Workspace ws = paired_at(db, path);
  // `ws` is a copy taken before the removal, so its root is still at hand for the audit row and
  // the message.
  db.forget_workspace(ws.id);
  db.audit(ws.root, std::nullopt, db::action::kWorkspaceForget, std::nullopt, std::nullopt,
           std::nullopt);
  std::cout << fmt::format("\u2713 forgot {}\n", project::short_path(ws.root));
}

}  // namespace

int workspaces(const WorkspacesArgs& args) {
  util::require_human("workspaces", "it lists and revokes every directory you have paired");
  util::App app = util::App::open();
  // `action`, `r` and `f` below point into this local copy, so it has to live until the dispatch
  // is over.
  const WorkspacesCmd cmd = args.cmd.value_or(WorkspacesCmd{WorkspacesCmd::List{}});
  const auto& action = cmd.action;
  if (const auto* r = std::get_if<WorkspacesCmd::Revoke>(&action))
    revoke(app.db, r->path);
  else if (const auto* f = std::get_if<WorkspacesCmd::Forget>(&action))
    forget(app.db, f->path);
  else
    list(app.db);
  return 0;
}

void declare_options(CLI::App& sub, WorkspacesArgs& args) {
  // These strings are filled while the line is parsed, after this function has returned. The
  // callback shares ownership of them, while `args` is held by reference and must outlive the
  // parse.
  auto revoke_path = std::make_shared<std::string>();
  auto forget_path = std::make_shared<std::string>();
  // Zero is allowed so that a bare `workspaces` parses; no branch of the callback then matches,
  // and the empty command becomes a list.
  sub.require_subcommand(0, 1);
  CLI::App* list_cmd =
      sub.add_subcommand("list", "List paired directories and what each may receive");
  CLI::App* revoke_cmd = sub.add_subcommand(
      "revoke", "Drop every grant of a directory (values already written stay written)");
  revoke_cmd->add_option("PATH", *revoke_path)->required()->type_name("PATH");
  CLI::App* forget_cmd =
      sub.add_subcommand("forget", "Forget a directory entirely: its next request pairs again");
  forget_cmd->add_option("PATH", *forget_path)->required()->type_name("PATH");
  // Which action was named is known once the whole line is parsed.
  sub.callback([&args, list_cmd, revoke_cmd, forget_cmd, revoke_path, forget_path] {
    if (list_cmd->parsed())
      args.cmd = WorkspacesCmd{WorkspacesCmd::List{}};
    else if (revoke_cmd->parsed())
      args.cmd = WorkspacesCmd{WorkspacesCmd::Revoke{*revoke_path}};
    else if (forget_cmd->parsed())
      args.cmd = WorkspacesCmd{WorkspacesCmd::Forget{*forget_path}};
  });
}

}  // namespace bramblekey::cli::cmd::admin
