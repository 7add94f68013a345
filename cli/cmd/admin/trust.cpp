/*
 * Explains what replaced trust roots, shows the entries still in the config and removes one on
 * request. The parse callback records the chosen action in the arguments, and the command later
 * branches on it. Only a removal changes the config and saves it; the other actions just print.
 */
#include "trust.hpp"

#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>

#include "cli/util.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/project/project.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::cmd::admin {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRetired =
    "trust roots are retired: the first time a directory asks for stored keys you approve exactly "
    "which ones (one card), and they are silent there afterwards. See `bramblekey workspaces`.";

void list(const config::Config& cfg) {
  std::cout << kRetired << "\n";
  if (cfg.trust_roots.empty()) return;
  std::cout << "still listed in config (no effect; `bramblekey trust rm <dir>` to tidy):\n";
  for (const fs::path& root : cfg.trust_roots)
    std::cout << "    " << project::short_path(root) << "\n";
}

void remove(config::Config& cfg, const std::string& typed) {
  std::error_code ec;
  // Resolving links and relative parts fails when the path does not exist. The typed text is then
  // compared as it stands, so the entry of a deleted directory can still be removed if it is typed
  // the way it is stored.
  fs::path path = fs::canonical(typed, ec);
  if (ec) path = typed;
  // The stored entries are compared as written; a trailing slash on either
  // side does not make a different directory.
  auto gone = std::remove_if(cfg.trust_roots.begin(), cfg.trust_roots.end(),
                             [&](const fs::path& root) { return fsutil::same_path(root, path); });
  // With no match remove_if returns the end, and the throw leaves the saved config untouched.
  // Duplicates go together: from a, b, a, removing a moves b to the front and the erase below cuts
  // the other two slots.
  if (gone == cfg.trust_roots.end())
    throw Error::format("{} is not in the (retired) trust roots", text::lossy_utf8(path));
  cfg.trust_roots.erase(gone, cfg.trust_roots.end());
  cfg.save();
  std::cout << fmt::format("\u2713 removed {} from the retired list\n", project::short_path(path));
}

}  // namespace

int trust(const TrustArgs& args) {
  config::Config cfg = util::load_config();
  // No subcommand counts as list. With Add handled next, the last branch is reached only when the
  // variant holds Rm, so std::get there cannot throw.
  if (!args.cmd || std::holds_alternative<TrustCmd::List>(args.cmd->action))
    list(cfg);
  else if (std::holds_alternative<TrustCmd::Add>(args.cmd->action))
    std::cout << "nothing to add \u2014 " << kRetired << "\n";
  else
    remove(cfg, std::get<TrustCmd::Rm>(args.cmd->action).path);
  return 0;
}

void declare_options(CLI::App& sub, TrustArgs& args) {
  // The options write into these strings during parsing, after this function has returned; the
  // callback's copies of the pointers keep them alive. `args` is captured by reference and must
  // outlive the parse as well.
  auto add_path = std::make_shared<std::string>();
  auto rm_path = std::make_shared<std::string>();
  sub.require_subcommand(0, 1);
  // The command itself is left out of the program's list, and its
  // subcommands would inherit that: its own help must still list them.
  const std::string listed = "Subcommands";
  CLI::App* add_cmd =
      sub.add_subcommand("add", "Retired (0.2): prints how pairing replaced trust roots");
  add_cmd->group(listed);
  add_cmd->add_option("PATH", *add_path)->required()->type_name("PATH");
  CLI::App* rm_cmd = sub.add_subcommand("rm", "Remove a retired trust root from config.toml");
  rm_cmd->group(listed);
  rm_cmd->add_option("PATH", *rm_path)->required()->type_name("PATH");
  CLI::App* list_cmd =
      sub.add_subcommand("list", "Retired (0.2): prints how pairing replaced trust roots");
  list_cmd->group(listed);
  // Which action was named is known once the whole line is parsed.
  sub.callback([&args, add_cmd, rm_cmd, list_cmd, add_path, rm_path] {
    if (add_cmd->parsed())
      args.cmd = TrustCmd{TrustCmd::Add{*add_path}};
    else if (rm_cmd->parsed())
      args.cmd = TrustCmd{TrustCmd::Rm{*rm_path}};
    else if (list_cmd->parsed())
      args.cmd = TrustCmd{TrustCmd::List{}};
  });
}

}  // namespace bramblekey::cli::cmd::admin
