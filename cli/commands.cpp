/*
 * Turns a command line into an exit status. Each table row declares its options on a CLI11
 * subcommand and hands back a runner; the parser then fills the options, and only afterwards is
 * the chosen row's runner called. Help, version and usage errors are settled before that point, so
 * no handler starts on a line that did not parse. Status 0 is given for help and version, 2 for
 * usage errors, 1 for a handler that throws, and otherwise the handler's own value is returned.
 */
#include "commands.hpp"

#include <CLI/CLI.hpp>

#include <cstring>
#include <iostream>
#include <map>
#include <ostream>

#include "cli/cmd/inbox.hpp"
#include "cli/cmd/need.hpp"
#include "cli/cmd/open.hpp"
#include "core/error.hpp"

namespace bramblekey::cli {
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

// Looks at the raw words because the description is fixed when the parser is constructed, before
// anything is parsed. Only the exact word `--help` selects the long text, so `-h` keeps the short
// one. The scan ends at `--`: in `x -- prog --help` the flag belongs to `prog`.
bool wants_long_help(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--help") == 0) return true;
  }
  return false;
}

}  // namespace

std::string error_line(const std::exception& e) {
  return std::string("bramblekey: error: ") + e.what();
}

int dispatch(const std::vector<Command>& table, int argc, const char* const* argv,
             std::ostream& out, std::ostream& err) {
  CLI::App app(wants_long_help(argc, argv) ? std::string(kAbout) + "\n\n" + kLongAbout : kAbout,
               "bramblekey");
  app.set_version_flag("-V,--version", "bramblekey " BRAMBLEKEY_VERSION);
  app.require_subcommand(1);

  // Keyed by the parser's own subcommand pointers, which stay valid as long as `app` lives, that
  // is, to the end of this function.
  std::map<const CLI::App*, Runner> declared;
  for (const Command& c : table) {
    CLI::App* sub = app.add_subcommand(c.word, c.help);
    // An empty group name keeps the subcommand out of the help listing; it can still be called.
    if (c.hidden) sub->group("");
    declared[sub] = c.declare(*sub);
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
  // The help and version exceptions derive from ParseError, so their handlers must come first or
  // they would end as usage errors with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    CLI::App* target = &app;
    // Follows the selected subcommands down to the deepest one, so `ask --help` prints the help of
    // `ask` and a bare `--help` that of the program.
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
    err << "error: " << e.what() << "\n\n" << app.help();
    return 2;
  }

  CLI::App* chosen = app.get_subcommands().front();
  if (chosen == help) {
    CLI::App* target = &app;
    // Each word goes one level down from the last; no words leave the program itself as the
    // target.
    for (const std::string& word : help_topic) {
      try {
        target = target->get_subcommand(word);
      } catch (const CLI::OptionNotFound&) {
        err << "error: unrecognized subcommand '" << word << "'\n";
        return 2;
      }
    }
    // App::help() would describe the selected `help` command itself.
    out << target->get_formatter()->make_help(target, target->get_name(),
                                              CLI::AppFormatMode::Normal);
    return 0;
  }

  // Kept apart from the parsing above, so that a handler's exception gives status 1 and is not
  // reported as a usage error.
  try {
    return declared.at(chosen)();
  } catch (const std::exception& e) {
    err << error_line(e) << "\n";
    return 1;
  }
}

const std::vector<Command>& command_table() {
  // Rows are added here, in the documented order, as the commands are built.
  static const std::vector<Command> table = {
      {"ask",
       "File a non-secret task for the human (DNS record, dashboard toggle, OAuth consent "
       "screen\u2026)",
       false,
       [](CLI::App& sub) -> Runner {
         // Parsing fills this record after the lambda has returned, so the runner shares ownership
         // to keep it alive until the handler reads it.
         auto args = std::make_shared<cmd::need::AskArgs>();
         cmd::need::declare_ask(sub, *args);
         return [args] { return cmd::need::ask(*args); };
       }},
      {"inbox", "Serve the localhost inbox (started automatically when a task is filed)", false,
       cmd::inbox::declare},
      {"open", "Open the inbox in your browser", false,
       [](CLI::App&) -> Runner { return [] { return cmd::open::open_inbox(); }; }},
      {"registry", "Print the provider registry (names and signup URLs)", false,
       [](CLI::App&) -> Runner { return [] { return cmd::open::print_registry(std::cout); }; }},
  };
  return table;
}

}  // namespace bramblekey::cli
