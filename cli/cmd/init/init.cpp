/*
 * Sets the program up for a user, or prints the snippet or undoes an earlier setup when asked. run
 * settles the stash backend, saves the config and opens the database first; only then does it
 * register agent tools and, on request, extend AGENTS.md. That order means a failed person test
 * still leaves a usable stash and config. One Manifest is passed through both of the later steps,
 * and the paths they return or add are listed to the user at the end.
 */
#include "init.hpp"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <iostream>

#include "cli/util.hpp"
#include "core/config.hpp"
#include "core/db/db.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/platform/process.hpp"
#include "core/project/project.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"
#include "manifest.hpp"
#include "registrations.hpp"
#include "texts.hpp"
#include "undo.hpp"

namespace bramblekey::cli::cmd::init {

// Looks beside the program first, then climbs. For /src/app/build/cli/tool with the cache in
// /src/app/build and .git in /src/app, the climb remembers build, meets .git one level up and
// returns /src/app/build.
std::optional<fs::path> build_tree_of(const fs::path& exe) {
  // The error_code overloads make a directory that cannot be examined count as having no such
  // file, instead of throwing.
  std::error_code ec;
  fs::path dir = exe.parent_path();
  if (fs::exists(dir / "CMakeCache.txt", ec)) return dir;
  // Above the program, a cache counts only inside a checkout: anywhere else
  // it is somebody's stray build, not the one this program came from.
  std::optional<fs::path> cache;
  for (dir = dir.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    // Only the first cache met is kept, so the one nearest the program wins over any further up.
    if (!cache && fs::exists(dir / "CMakeCache.txt", ec)) cache = dir;
    // The climb ends at the first checkout, even with no cache found. A .git that is a file, as in
    // a linked worktree, counts too.
    if (fs::exists(dir / ".git", ec)) return cache;
    // The parent of the root is the root itself, so without this the loop would never end.
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

namespace {

// "every 2 hours", "once a day": how often a key is re-checked.
std::string how_often(std::uint64_t seconds) {
  struct Unit {
    std::uint64_t seconds;
    const char* one;
    const char* many;
  };
  // Largest unit first, so that 86400 gives "once a day" and not "every 24 hours". 7200 gives
  // "every 2 hours", 5400 is no whole number of hours and gives "every 90 minutes", and 90 falls
  // through to seconds.
  for (Unit u : {Unit{86400, "once a day", "days"}, Unit{3600, "every hour", "hours"},
                 Unit{60, "every minute", "minutes"}}) {
    if (seconds % u.seconds != 0) continue;
    std::uint64_t n = seconds / u.seconds;
    return n == 1 ? u.one : fmt::format("every {} {}", n, u.many);
  }
  return fmt::format("every {} seconds", seconds);
}

// What delivery does about revoked keys, as the settings have it.
std::string recheck_line(const config::VerifyEvery& every) {
  using Kind = config::VerifyEvery::Kind;
  if (every.kind == Kind::Never)
    return "Keys are not re-checked with their provider before an agent gets them "
           "(verify_every = \"never\" in config.toml), so a revoked key is delivered until an "
           "agent reports it (`bramblekey report-bad`) or `bramblekey check` finds it.";
  std::string when =
      every.kind == Kind::Always ? std::string("on every delivery") : how_often(every.seconds);
  return fmt::format(
      "Keys are re-checked with their provider before an agent gets them ({}, one free read-only "
      "request, verify_every in config.toml) so a revoked key becomes a Replace card instead of a "
      "401.",
      when);
}

// The agent step, after the person test passed.
std::vector<fs::path> agents(Manifest& record) {
  std::optional<fs::path> exe = bramblekey::platform::process::self_executable();
  if (!exe) throw Error("cannot tell the path of this program, so agents cannot be pointed at it");
  // This only warns: registration goes on with the path inside the build tree.
  if (std::optional<fs::path> build = build_tree_of(*exe))
    std::cerr << fmt::format(
        "bramblekey: running from the build tree {}: agent tools will point into the checkout; "
        "run scripts/install and init the installed copy instead\n",
        text::for_terminal(*build));
  AgentInputs in;
  in.program = text::lossy_utf8(exe->native());
  in.home_var = sys::env_text("BRAMBLEKEY_HOME");
  std::optional<fs::path> home = sys::user_home();
  if (!home || home->empty()) {
    // Looking for the tools' directories anywhere else would register into
    // whatever project the shell stands in.
    std::cout << "! no home directory for this user: agent tools were not looked for or "
                 "registered\n";
    return {};
  }
  in.home = *home;
  return register_agents(record, in);
}

int run(const InitArgs& args) {
  std::ostream& out = std::cout;
  config::Config cfg = util::load_config();
  // Asked before cfg.save() below writes the file; afterwards the answer would be yes even on a
  // first run, and the closing hint would never appear.
  const bool existed = config::Config::exists();
  Manifest record = Manifest::load();
  std::string label;
  {
    // Only the backend's name is needed, so the stash is released at the end of this block, before
    // the config is saved.
    std::unique_ptr<stash::Stash> stash = util::open_stash(cfg);
    label = stash->backend();
  }
  // Fills in a choice only where the config has none, and only for this backend. The config's word
  // for it differs from the label the stash reports.
  if (!cfg.stash_backend && label == "os-keychain") cfg.stash_backend = "keyring";
  out << fmt::format("\u2713 stash backend: {}\n", label);
  cfg.save();
  { db::Db db = db::Db::open_default(); }

  if (!args.trust.empty())
    out << "! --trust is retired: directories are not trusted by folder any more. The first "
           "stored key a directory asks for shows you one card; approve it and those keys are "
           "silent there.\n";
  if (!cfg.trust_roots.empty())
    out << "! trust_roots in config.toml no longer apply (retired in 0.2); `bramblekey trust rm "
           "<dir>` tidies them\n";
  out << "\u2713 trust: each directory pairs once (`bramblekey workspaces` lists them)\n";

  std::vector<fs::path> written;
  if (!args.no_agents) {
    bool person = true;
    // A failed person test is not a failed init: the Error becomes a notice, and the run carries
    // on to the project step and exit code 0.
    try {
      util::require_human("init", "it registers this binary as every agent's MCP server");
    } catch (const Error& e) {
      person = false;
      out << "! " << util::error_text(e) << "\n";
      out << "  Agents were not registered; the stash and config are ready. (--no-agents "
             "silences this.)\n";
    }
    // Kept outside the try block, so that an Error from registration ends init instead of being
    // reported as a failed person test.
    if (person) written = agents(record);
  }

  // Independent of the agent step: it runs with --no-agents and after a failed person test as
  // well.
  if (args.project) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) throw sys_error(ec.value(), "cannot tell the current directory");
    fs::path agents_md = cwd / "AGENTS.md";
    // The edit is handed to the record as a callback rather than made directly, so keep any
    // further change to this file inside it.
    record.mutate(agents_md, [&] { append_snippet(agents_md); });
    written.push_back(agents_md);
    out << fmt::format("\u2713 wrote bramblekey section to {}\n", text::for_terminal(agents_md));
  }

  if (!written.empty()) {
    out << fmt::format("\nFiles outside {} that init wrote (undo with `bramblekey init --undo`):\n",
                       text::for_terminal(config::config_dir()));
    for (const fs::path& p : written)
      out << "    " << text::for_terminal(p) << "\n";
    // "unknown" means that no surrounding agent session was recognised, so the advice is
    // conditional; otherwise the user is told outright that this session needs the restart.
    if (project::detect_agent() == "unknown")
      out << "\nIf an agent session is already open, restart it \u2014 MCP tools are loaded when "
             "a session starts.\n";
    else
      out << "\n\u26a0 You are running inside an agent session. Restart it: MCP tools are loaded "
             "when a session starts, so this one cannot see bramblekey yet.\n";
  }

  out << "\n" << recheck_line(cfg.verify_every) << "\n";
  if (!existed) out << "\nNext: from any project, run   bramblekey need OPENAI_API_KEY\n";
  return 0;
}

}  // namespace

// CLI11 binds each option to the field it is given and fills it while parsing, so `a` must outlive
// the parse.
void declare_options(CLI::App& sub, InitArgs& a) {
  sub.add_flag("--project", a.project, "Also write an AGENTS.md snippet into the current project");
  sub.add_flag("--print-snippet", a.print_snippet,
               "Print the AGENTS.md snippet and exit (no files touched)");
  sub.add_flag("--no-agents", a.no_agents, "Don't touch any agent config; just set up the stash");
  // Each --trust takes exactly one directory and may be repeated: `--trust a --trust b` collects
  // both, and a further bare word is not swallowed as another value.
  sub.add_option("--trust", a.trust,
                 "Retired (0.2): directories pair once instead; accepted and ignored with a notice")
      ->type_name("TRUST")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  sub.add_flag("--undo", a.undo,
               "Undo a previous `init`: restore every agent config file it changed (from the "
               "backups it took), remove the skill file and the MCP registrations. Leaves the "
               "stash alone");
}

// --print-snippet wins over --undo when both are given, and it returns before any config or
// manifest is loaded.
int init(InitArgs args) {
  if (args.print_snippet) {
    std::cout << snippet();
    return 0;
  }
  if (args.undo) return undo();
  return run(args);
}

}  // namespace bramblekey::cli::cmd::init
