// What almost every command shares: the command context (settings, index,
// stash), the test for a person at a terminal, and links into the inbox.
#pragma once

#include <exception>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/notify.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/db/db.hpp"
#include "core/stash/stash.hpp"
#include "core/validate/validate.hpp"

namespace bramblekey::cli::util {

// The per-command context, opened in this order: settings, index, stash.
struct App {
  config::Config config;
  db::Db db;
  std::unique_ptr<stash::Stash> stash;

  static App open();
};

// The stash the settings and environment choose, with its notices told on
// standard error. Every command opens its stash through here, so none keeps
// quiet that values are held in the clear.
std::unique_ptr<stash::Stash> open_stash(const config::Config& cfg);
// The settings, with their notices told on standard error the same way.
config::Config load_config();

// Which standard streams must be the person's terminal.
enum class Streams {
  // Input and output: the person types and reads there.
  InputAndOutput,
  // Input only: what the command prints is data that may go into a pipe.
  Input,
  // Input is the command's data by design (a value piped in), so the
  // terminal is the person's when standard output or standard error is one.
  OutputOrError,
};
// Why the caller is not taken for a person at a terminal, tested in this
// order.
enum class NotPerson { Agent, InputNotTerminal, OutputNotTerminal };
std::optional<NotPerson> not_a_person(Streams streams = Streams::InputAndOutput);
// True only when no agent is detected and `streams` are terminals.
bool looks_human(Streams streams = Streams::InputAndOutput);

// What works instead, told to a person whose standard input or output is
// not a terminal (each a sentence without its full stop).
struct Instead {
  std::string_view input = "Run it at your terminal, with no pipe or file on its standard input";
  std::string_view output = "Run it at your terminal, with no pipe or file on its standard output";
};
// The refusal for `cause`: for an agent "`bramblekey {command}` is for a
// person at a terminal, not an agent: {reason}. Run it yourself." (naming the
// variable that marked it when the streams alone would have passed); for a
// person, the stream that is not a terminal and what works instead.
Error refusal(NotPerson cause, std::string_view command, std::string_view reason,
              Streams streams = Streams::InputAndOutput, const Instead& instead = {});
// Throws the refusal unless the caller looks like a person.
void require_human(std::string_view command, std::string_view reason,
                   Streams streams = Streams::InputAndOutput, const Instead& instead = {});

// The person's link: the card's page (or the inbox) with the session token
// when the inbox is running and a session exists.
std::string inbox_url_human(const config::Config& cfg, std::optional<std::string_view> card_id,
                            notify::InboxState state);
// The agent's link: one card's capability link, never the session.
std::string inbox_url_agent(const config::Config& cfg, db::Db* db,
                            std::optional<std::string_view> card_id, notify::InboxState state);
// The person's link, or a notice when the inbox cannot be used.
std::string inbox_notice(const config::Config& cfg, std::optional<std::string_view> card_id,
                         notify::InboxState state);
// Why the inbox cannot be used, or none when it runs.
std::optional<std::string> inbox_unavailable(const config::Config& cfg, notify::InboxState state);
// The inbox as a value of a document an agent reads: the agent's link when
// a probe found this home's inbox running, else what the probe found, in
// words of its own (no terminal "bramblekey: " prefix); empty when no probe
// was made (`probed` none), as nothing was found out.
std::string inbox_member(const config::Config& cfg, db::Db* db,
                         std::optional<std::string_view> card_id,
                         std::optional<notify::InboxState> probed);

// An error as a terminal shows it: its message and every cause ("writing
// /p/.env.local: Permission denied"), through the terminal display, since
// errors quote paths, names and files from outside. Every error a command
// shows goes through here: the entry point's error line, and a failure told
// beside a result that stands.
std::string error_text(const std::exception& e);
// A failure kept as text (one of a request's, beside its outcomes), the same
// way.
std::string error_text(std::string_view failure);
// A failure told on a line of its own while the command goes on:
// "bramblekey: ", its error_text, then `after` (the program's own words).
void tell_failure(std::ostream& err, const std::exception& e, std::string_view after = {});
void tell_failure(std::ostream& err, std::string_view failure, std::string_view after = {});

// A card's state as one mark: ⏳ pending, ✓ answered, ✗ denied, ⌛ expired.
const char* status_mark(db::TaskStatus s);

// What a provider check made of a stored value, as the person reads it
// after a paste, at the terminal and in the inbox alike.
std::string liveness_text(const validate::Liveness& l);

// A JSON document as a command prints it: two-space indentation, invalid
// UTF-8 replaced, then a line break.
template <typename Json>
std::string json_document(const Json& doc) {
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Display names of an approval card's entries: "*" dropped, "@default" cut.
std::vector<std::string> approval_names(const std::vector<std::string>& names);

}  // namespace bramblekey::cli::util
