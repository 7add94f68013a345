/*
 * Gives commands their shared groundwork: opening settings, index and stash, telling a person from
 * an agent, building inbox links and wording failures. Settings are loaded first, since the stash
 * is opened from them. The person check yields a cause, which the refusal turns into a message.
 * Link building starts from an inbox state the caller supplies: the session goes only into the
 * person's link, while an agent gets a link scoped to one card or the plain one. Text that may
 * come from elsewhere passes through the terminal display before it is shown.
 */
#include "util.hpp"

#include <fmt/core.h>

#include <iostream>

#include "cli/inbox_auth.hpp"
#include "cli/platform/terminal.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/project/project.hpp"
#include "core/stash/open.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::util {

App App::open() {
  config::Config cfg = load_config();
  // The old value only triggers this notice; the command carries on, and standard output stays
  // free for its own result.
  if (cfg.inbox_links == "full")
    std::cerr << "bramblekey: inbox_links = \"full\" is deprecated and ignored \u2014 links "
                 "printed to agents are scoped to one card; the full inbox is `bramblekey open`"
              << config::notification_way(cfg.notifications, " or the desktop notification")
              << "\n";
  db::Db db = db::Db::open_default();
  auto st = open_stash(cfg);
  // `cfg` is moved only here, after `open_stash` has read it. An exception from an earlier step
  // leaves no App, and whatever was already opened is released by its destructor.
  return App{std::move(cfg), std::move(db), std::move(st)};
}

namespace {

// The stash's and the settings' notices as the person reads them, each a
// line of its own on standard error, flushed at once so that it comes before
// whatever the command goes on to say or wait for. A path goes through the
// terminal display: it is the person's, and may hold anything.
void tell_mode_set_back(const std::filesystem::path& file, unsigned found, unsigned wanted) {
  // Modes are printed in octal, padded to four digits: 384 reads as 0600 and 420 as 0644.
  std::cerr << fmt::format("bramblekey: {} had mode {:04o}; set it back to {:04o}\n",
                           text::for_terminal(file), found, wanted)
            << std::flush;
}

// Neither callback captures anything, so the notices hold no reference into this call.
stash::Notices stash_notices() {
  return {
      .plaintext_in_use =
          [] {
            std::cerr << "bramblekey: WARNING \u2014 using insecure-file stash (plaintext, 0600). "
                         "For CI/tests only.\n"
                      << std::flush;
          },
      .mode_set_back = tell_mode_set_back,
  };
}

}  // namespace

config::Config load_config() {
  return config::Config::load({.mode_set_back = tell_mode_set_back});
}

std::unique_ptr<stash::Stash> open_stash(const config::Config& cfg) {
  return stash::open(cfg, stash_notices());
}

namespace {

// Which of `streams` is not a terminal, if one is not.
std::optional<NotPerson> stream_fault(Streams streams) {
  // Input is tested before output, so when both are redirected the cause is InputNotTerminal and
  // the refusal speaks of the input alone.
  switch (streams) {
    case Streams::InputAndOutput:
      if (!platform::terminal::is_tty(0)) return NotPerson::InputNotTerminal;
      if (!platform::terminal::is_tty(1)) return NotPerson::OutputNotTerminal;
      break;
    case Streams::Input:
      if (!platform::terminal::is_tty(0)) return NotPerson::InputNotTerminal;
      break;
    case Streams::OutputOrError:
      // One terminal out of the two is enough: with standard output sent to a file and standard
      // error still on the screen, no fault is found.
      if (!platform::terminal::is_tty(1) && !platform::terminal::is_tty(2))
        return NotPerson::OutputNotTerminal;
      break;
  }
  return std::nullopt;
}

}  // namespace

// The agent test comes first, so an agent is refused even when it runs in a real terminal, and one
// using pipes is reported as Agent rather than as a stream fault.
std::optional<NotPerson> not_a_person(Streams streams) {
  if (project::detect_agent() != "unknown") return NotPerson::Agent;
  return stream_fault(streams);
}

bool looks_human(Streams streams) {
  return !not_a_person(streams);
}

// Builds the error without throwing it. `streams` must be the value the cause was found with,
// because the wording depends on it. Only the agent case allows an empty `reason`; the other two
// put it straight into the sentence.
Error refusal(NotPerson cause, std::string_view command, std::string_view reason, Streams streams,
              const Instead& instead) {
  switch (cause) {
    case NotPerson::Agent: {
      std::string why(reason);
      // At a terminal only the variable made it an agent: a person who has
      // it in their shell learns what to change.
      auto variable = project::agent_variable();
      // The streams are tested here because an Agent cause was decided without looking at them. A
      // given reason and this one are joined by "; ", and without a given reason this one stands
      // alone.
      if (variable && !stream_fault(streams))
        why += fmt::format("{}it was taken for an agent because {} is set in its environment",
                           why.empty() ? "" : "; ", *variable);
      // Still empty only when no reason was given and no variable was named; the shorter sentence
      // then avoids a colon with nothing after it.
      if (why.empty())
        return Error::format(
            "`bramblekey {}` is for a person at a terminal, not an agent. Run it yourself.",
            command);
      return Error::format(
          "`bramblekey {}` is for a person at a terminal, not an agent: {}. Run it yourself.",
          command, why);
    }
    case NotPerson::InputNotTerminal:
      return Error::format(
          "`bramblekey {}` is for a person at a terminal: {}, and its standard input is not a "
          "terminal. {}.",
          command, reason, instead.input);
    case NotPerson::OutputNotTerminal:
      break;
  }
  // Reached for OutputNotTerminal. Under OutputOrError that cause means both streams failed, so
  // the message names both.
  return Error::format("`bramblekey {}` is for a person at a terminal: {}, and {} a terminal. {}.",
                       command, reason,
                       streams == Streams::OutputOrError
                           ? "neither its standard output nor its standard error is"
                           : "its standard output is not",
                       instead.output);
}

void require_human(std::string_view command, std::string_view reason, Streams streams,
                   const Instead& instead) {
  if (auto cause = not_a_person(streams)) throw refusal(*cause, command, reason, streams, instead);
}

namespace {
std::string base_link(const config::Config& cfg, std::optional<std::string_view> card_id) {
  if (card_id) return fmt::format("http://127.0.0.1:{}/t/{}", cfg.inbox_port, *card_id);
  return fmt::format("http://127.0.0.1:{}/", cfg.inbox_port);
}
}  // namespace

// The result may carry the session, so it is meant for the person's eyes and must not reach an
// agent.
std::string inbox_url_human(const config::Config& cfg, std::optional<std::string_view> card_id,
                            notify::InboxState state) {
  std::string base = base_link(cfg, card_id);
  std::optional<Secret> session;
  try {
    session = inbox_auth::read_session();
  } catch (const std::exception&) {
    // The plain link still leads to the inbox, which asks for a sign-in.
  }
  // The session is added only when the inbox itself answers on the port; otherwise opening the
  // link would hand it to whichever process listens there.
  if (state == notify::InboxState::Running && session)
    return fmt::format("{}?t={}", base, session->view());
  return base;
}

std::string inbox_url_agent(const config::Config& cfg, db::Db* db,
                            std::optional<std::string_view> card_id, notify::InboxState state) {
  // For these states `inbox_notice` returns its unavailable text, so the session link it can also
  // produce is not reached from here.
  if (state != notify::InboxState::Running) return inbox_notice(cfg, card_id, state);
  std::optional<db::Task> card;
  // `db` may be null and the card id absent; either one, or a failed lookup, leads to the plain
  // link instead of an error.
  if (db && card_id) {
    try {
      card = db->get_task(*card_id);
    } catch (const std::exception&) {
      // Then no capability link: the plain one below.
    }
  }
  std::optional<Secret> key;
  try {
    key = inbox_auth::ensure_cap_key();
  } catch (const std::exception&) {
    // Then no capability link: the plain one below.
  }
  // Without a card or a key the agent gets the plain link: never the session.
  if (card && key)
    return fmt::format("http://127.0.0.1:{}/p/{}?t={}.{}", cfg.inbox_port, card->id, card->id,
                       inbox_auth::task_capability(key->view(), *card));
  return base_link(cfg, card_id);
}

// When the inbox is running this gives the person's link, session included, so the text is not for
// agents.
std::string inbox_notice(const config::Config& cfg, std::optional<std::string_view> card_id,
                         notify::InboxState state) {
  if (auto why = inbox_unavailable(cfg, state)) return "bramblekey: " + *why;
  return inbox_url_human(cfg, card_id, state);
}

// An empty result means the inbox can be linked to; otherwise the text has no program prefix,
// which callers add where they want it.
std::optional<std::string> inbox_unavailable(const config::Config& cfg, notify::InboxState state) {
  switch (state) {
    case notify::InboxState::Running:
      return std::nullopt;
    case notify::InboxState::HeldByOther:
      return fmt::format(
          "port {} is held by another process (often a bramblekey inbox started under a "
          "different BRAMBLEKEY_HOME); not sending you there. Stop it, free the port, or change "
          "inbox_port in {}.",
          cfg.inbox_port, text::for_terminal(config::config_path()));
    case notify::InboxState::NotRunning:
      break;
  }
  return "the inbox is not running; start it with `bramblekey open`.";
}

std::string inbox_member(const config::Config& cfg, db::Db* db,
                         std::optional<std::string_view> card_id,
                         std::optional<notify::InboxState> probed) {
  if (!probed) return std::string();
  // Tested here although `inbox_url_agent` also handles these states, because that route would put
  // "bramblekey: " in front of the text. An unprobed inbox gives an empty string.
  if (std::optional<std::string> why = inbox_unavailable(cfg, *probed)) return *why;
  return inbox_url_agent(cfg, db, card_id, *probed);
}

std::string error_text(const std::exception& e) {
  return text::for_terminal(e.what());
}

std::string error_text(std::string_view failure) {
  return text::for_terminal(failure);
}

void tell_failure(std::ostream& err, const std::exception& e, std::string_view after) {
  tell_failure(err, std::string_view(e.what()), after);
}

// Only `failure` goes through the terminal display; `after` is written as given, so it should be
// the program's own wording.
void tell_failure(std::ostream& err, std::string_view failure, std::string_view after) {
  err << "bramblekey: " << error_text(failure) << after << "\n";
  err.flush();
}

const char* status_mark(db::TaskStatus s) {
  switch (s) {
    case db::TaskStatus::Pending:
      return "\u23f3";
    case db::TaskStatus::Answered:
      return "\u2713";
    case db::TaskStatus::Denied:
      return "\u2717";
    // Expired shares the final return with any value outside the enumerators, so the function
    // always yields a mark.
    case db::TaskStatus::Expired:
      break;
  }
  return "\u231b";
}

// `status` is read only for a rejection and `reason` only for an unknown verdict. The last wording
// says the key was stored, so it fits only after the key has been saved.
std::string liveness_text(const validate::Liveness& l) {
  switch (l.kind) {
    case validate::Liveness::Kind::Live:
      return "key accepted by the provider";
    case validate::Liveness::Kind::Rejected:
      return fmt::format("rejected (HTTP {})", l.status);
    case validate::Liveness::Kind::Unknown:
      break;
  }
  return fmt::format("could not verify ({}); stored anyway", l.reason);
}

// Drops "*" entries and shortens names of the default identity, keeping order and duplicates: "*",
// "A@default", "A@work" becomes "A", "A@work". A list holding only "*" comes back empty.
std::vector<std::string> approval_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (n == "*") continue;
    std::string_view v = n;
    // 8 is the length of "@default"; any other identity suffix stays, since it tells keys of the
    // same name apart.
    if (v.ends_with("@default")) v.remove_suffix(8);
    out.emplace_back(v);
  }
  return out;
}

}  // namespace bramblekey::cli::util
