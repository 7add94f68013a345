#include "commands.hpp"

#include <CLI/CLI.hpp>

#include <cstring>
#include <map>
#include <ostream>

#include "cli/cmd/admin/audit.hpp"
#include "cli/cmd/admin/bind.hpp"
#include "cli/cmd/admin/check.hpp"
#include "cli/cmd/admin/forget.hpp"
#include "cli/cmd/admin/list.hpp"
#include "cli/cmd/admin/report_bad.hpp"
#include "cli/cmd/admin/rotate.hpp"
#include "cli/cmd/admin/tasks.hpp"
#include "cli/cmd/admin/trust.hpp"
#include "cli/cmd/admin/workspaces.hpp"
#include "cli/cmd/answer.hpp"
#include "cli/cmd/bundle/export.hpp"
#include "cli/cmd/bundle/import.hpp"
#include "cli/cmd/doctor.hpp"
#include "cli/cmd/inbox/serve.hpp"
#include "cli/cmd/init/init.hpp"
#include "cli/cmd/mcp/serve.hpp"
#include "cli/cmd/need/ask.hpp"
#include "cli/cmd/need/need.hpp"
#include "cli/cmd/open.hpp"
#include "cli/cmd/registry.hpp"
#include "cli/cmd/run/run.hpp"
#include "cli/util.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::program {
namespace {

constexpr const char* kAbout =
    "Paste a key once. Approve each directory. Keep secrets out of status output.";
constexpr const char* kLongAbout =
    "Agents run `bramblekey need NAME`. If the key is in your stash and this directory is approved "
    "for it, it is written to the project's env file.\n"
    "If not, a task is filed for you: you acquire the key yourself (own account, own signup), "
    "paste it once, and the agent resumes.\n"
    "A normal delivery writes the value to the env file and returns status (exit code, key name, "
    "file) without echoing the value.\n"
    "Notes you type on a card are returned to the agent as text; they are not a place to paste a "
    "credential.";

bool wants_long_help(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--help") == 0) return true;
  }
  return false;
}

// Whether `word` is one of the arguments (before a "--").
bool names(int argc, const char* const* argv, const char* word) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], word) == 0) return true;
  }
  return false;
}

// The parser checks that a command was named before it looks at words it
// did not take, so `bramblekey foo` would only hear that a command is
// required: name the word instead.
std::string usage_error(const CLI::App& app, const CLI::ParseError& e) {
  std::vector<std::string> left = app.remaining();
  if (!app.get_subcommands().empty() || left.empty()) return e.what();
  // The parser's message lists its words last first.
  if (left.front().rfind('-', 0) == 0) return CLI::ExtrasError({left.rbegin(), left.rend()}).what();
  return "unrecognized subcommand '" + left.front() + "'";
}

}  // namespace

std::string error_line(const std::exception& e) {
  return "bramblekey: error: " + util::error_text(e);
}

namespace {

// The command a short line names, when it can be parsed with that command
// alone: the first word is a command and no later word (before "--") is
// another command or "help". Declaring every command costs more than some
// commands' whole work (an agent's `need` above all).
const Command* sole_command(const std::vector<Command>& table, int argc, const char* const* argv) {
  if (argc < 2 || wants_long_help(argc, argv) || names(argc, argv, "help")) return nullptr;
  const Command* first = nullptr;
  for (const Command& c : table) {
    if (std::strcmp(argv[1], c.word()) == 0) first = &c;
  }
  if (!first) return nullptr;
  for (const Command& c : table) {
    if (&c != first && names(argc, argv, c.word())) return nullptr;
  }
  return first;
}

void add_program_flags(CLI::App& app) {
  app.set_version_flag("-V,--version", "bramblekey " BRAMBLEKEY_VERSION);
  app.require_subcommand(1);
}

// Runs the handler of the parsed command line; a handler's error becomes
// the error line.
int run_chosen(const Runner& runner, std::ostream& out, std::ostream& err) {
  try {
    int code = runner();
    // A report that never reached its reader (a closed pipe, a full disk) is
    // a failure, not the command's outcome.
    out.flush();
    if (!out) throw Error("writing standard output failed");
    return code;
  } catch (const std::exception& e) {
    err << error_line(e) << "\n";
    return 1;
  }
}

}  // namespace

int dispatch(const std::vector<Command>& table, int argc, const char* const* argv,
             std::ostream& out, std::ostream& err) {
  if (const Command* only = sole_command(table, argc, argv)) {
    CLI::App app(kAbout, "bramblekey");
    add_program_flags(app);
    CLI::App* sub = app.add_subcommand(only->word(), only->help());
    Runner runner = only->declare(*sub);
    bool parsed = true;
    try {
      app.parse(argc, argv);
    } catch (const CLI::Error&) {
      // Help, the version and every usage message come from the whole
      // table below, word for word as without this shortcut.
      parsed = false;
    }
    if (parsed) return run_chosen(runner, out, err);
  }

  CLI::App app(wants_long_help(argc, argv) ? std::string(kAbout) + "\n\n" + kLongAbout : kAbout,
               "bramblekey");
  add_program_flags(app);

  // Only the commands named on the line get their options declared (all of
  // them when none is, so every message about the line stays the same).
  bool any_named = false;
  for (const Command& c : table)
    any_named = any_named || names(argc, argv, c.word());
  std::map<const CLI::App*, Runner> declared;
  for (const Command& c : table) {
    CLI::App* sub = app.add_subcommand(c.word(), c.help());
    if (c.hidden()) sub->group("");
    if (!any_named || names(argc, argv, c.word())) declared[sub] = c.declare(*sub);
  }
  // The parser's own `help` command: `help need` shows the help of `need`.
  std::vector<std::string> help_topic;
  CLI::App* help =
      app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("command", help_topic, "The subcommand whose help to print");

  if (argc <= 1) {
    err << app.help();
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    CLI::App* target = &app;
    for (CLI::App* s = &app; !s->get_subcommands().empty();) {
      s = s->get_subcommands().front();
      target = s;
    }
    out << target->help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    // The parser quotes the words it refused, which are anyone's.
    err << "error: " << text::for_terminal(usage_error(app, e)) << "\n\n" << app.help();
    return 2;
  }

  CLI::App* chosen = app.get_subcommands().front();
  if (chosen == help) {
    CLI::App* target = &app;
    for (const std::string& word : help_topic) {
      try {
        target = target->get_subcommand(word);
      } catch (const CLI::OptionNotFound&) {
        err << "error: unrecognized subcommand '" << text::for_terminal(word) << "'\n";
        return 2;
      }
    }
    // App::help() would describe the selected `help` command itself.
    out << target->get_formatter()->make_help(target, target->get_name(),
                                              CLI::AppFormatMode::Normal);
    return 0;
  }

  return run_chosen(declared.at(chosen), out, err);
}

const std::vector<Command>& command_table() {
  // In the documented order, which is the order of the help's list.
  static const std::vector<Command> table = {
      command("need",
              "Request one or more secrets for this project (hit \u2192 inject, miss \u2192 file a "
              "task). Exit 0 injected / 10 pending / 20 denied / 30 expired",
              cmd::need::need),
      command("ask",
              "File a non-secret task for the human (DNS record, dashboard toggle, OAuth consent "
              "screen\u2026)",
              cmd::need::ask),
      command("answer", "Answer a task from the terminal (paste a secret, approve, or mark done)",
              cmd::answer::answer),
      command("tasks", "List open tasks for this project (--all for every project)",
              cmd::admin::tasks),
      command("list", "List stashed secret names and identities. Never values", cmd::admin::list),
      command("forget", "Delete a secret from the stash", cmd::admin::forget),
      command("rotate", "Replace a key: marks it stale and asks you for the new value now",
              cmd::admin::rotate),
      command(
          "report-bad",
          "Agent-facing: a provider rejected a key bramblekey injected (401/403). Never ask the "
          "user in chat; call this, then `need` again",
          cmd::admin::report_bad),
      command("check",
              "Test every stored key against its provider and mark dead ones stale. For a person "
              "at a terminal",
              cmd::admin::check),
      command("export",
              "Write every secret to one passphrase-encrypted file, to move to another machine. "
              "For a person at a terminal (an agent with a shell can still run it under a pty; "
              "keep that in mind)",
              cmd::bundle::export_bundle),
      command("import",
              "Merge a bundle from `export` into this machine's stash. For a person at a terminal",
              cmd::bundle::import_bundle),
      command("bind", "Bind a secret name to an identity for this project (work vs personal)",
              cmd::admin::bind),
      command("trust",
              "Deprecated since 0.2 (directories pair once instead); kept so `trust rm` can tidy "
              "old config",
              cmd::admin::trust, Listing::Hidden),
      command("workspaces",
              "Paired directories and what each may receive; revoke or forget one. For a person "
              "at a terminal",
              cmd::admin::workspaces),
      command("audit", "Show recent audit events (never values)", cmd::admin::audit),
      command("init", "Detect agents, write MCP config + skill file, choose a stash backend",
              cmd::init::init),
      command("doctor", "Check that everything works", cmd::doctor::doctor),
      command("run",
              "Run a command with the project's env file loaded; if it dies on a missing key, file "
              "the task, wait, inject, restart",
              cmd::run::run),
      command("mcp", "Serve the MCP server over stdio (used by agents; configured by `init`)",
              cmd::mcp::serve),
      command("inbox", "Serve the localhost inbox (started automatically when a task is filed)",
              cmd::inbox::serve),
      command("open", "Open the inbox in your browser", cmd::open::open_inbox),
      command("registry", "Print the provider registry (names and signup URLs)",
              cmd::registry::registry),
  };
  return table;
}

}  // namespace bramblekey::cli::program
