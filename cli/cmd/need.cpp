/*
 * Turns an agent's request into a card for a person, raises a desktop notice for it, and reports
 * the card's state as text or JSON plus an exit code. The declare functions bind command-line
 * options straight to the fields of an argument struct, and ask takes its struct by value. ask
 * files or finds the card, notifies, optionally polls the database, then prints; notify_pending
 * does the notifying for a batch of outcomes. Both consult the notified mark in the database, so a
 * repeated request need not raise a second notice.
 */
#include "need.hpp"

#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/fsutil.hpp"
#include "core/project.hpp"
#include "core/tasks.hpp"
#include "core/text.hpp"

namespace bramblekey::cmd::need {
namespace {

namespace core = ::bramblekey::need;
namespace fs = std::filesystem;
using core::Outcome;
using Status = Outcome::Status;

// CLI11 reads "-1" into an unsigned option as its two's complement; a count
// of seconds is digits only.
const CLI::Validator kSeconds(
    [](std::string& s) -> std::string {
      // all_of is true for an empty range, so the empty string needs its own test.
      bool digits = !s.empty() &&
                    std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
      // CLI11 takes an empty result as acceptance and other text as the error to show.
      return digits ? std::string() : "Value " + s + " is not a whole number of seconds";
    },
    "");

std::chrono::milliseconds seconds_to_ms(std::uint64_t s) {
  // The clamp comes before the multiplication, so the millisecond count fits a signed 64-bit
  // integer: 600 becomes 600000, while anything above 9223372036854775 seconds is held at that
  // value.
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(s, kMax)) * 1000);
}

// A given name wins even when it is empty; detection runs only if the option was absent. Both
// sources pass through clean_agent.
std::string agent_label(const std::optional<std::string>& given) {
  return core::clean_agent(given ? *given : project::detect_agent());
}

// The JSON writer's text: two-space indentation, invalid UTF-8 replaced.
std::string pretty(const nlohmann::json& j) {
  // The library's default handler throws on invalid UTF-8, which would lose the whole reply over
  // one bad byte in a title or note.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Expired leaves the switch and shares the final return. With no default label, a compiler can
// warn when a new status is left out.
const char* mark(db::TaskStatus s) {
  switch (s) {
    case db::TaskStatus::Pending:
      return "\u23f3";
    case db::TaskStatus::Answered:
      return "\u2713";
    case db::TaskStatus::Denied:
      return "\u2717";
    case db::TaskStatus::Expired:
      break;
  }
  return "\u231b";
}

// Becomes the exit code of ask, so callers can branch on the card's state without reading the
// output.
int status_code(db::TaskStatus s) {
  switch (s) {
    case db::TaskStatus::Pending:
      return 10;
    case db::TaskStatus::Answered:
      return 0;
    case db::TaskStatus::Denied:
      return 20;
    case db::TaskStatus::Expired:
      break;
  }
  return 30;
}

}  // namespace

// CLI11 keeps references to the fields of `a`, so `a` must outlive the parse.
void declare_need(CLI::App& sub, NeedArgs& a) {
  sub.add_option("NAMES", a.names, "Env var names, e.g. OPENAI_API_KEY RESEND_API_KEY")
      ->required()
      ->type_name("NAMES");
  sub.add_option("--why", a.why, "Why the agent needs it (shown to the human)")->type_name("WHY");
  sub.add_option("--url", a.url, "Where to get it (overrides the registry)")->type_name("URL");
  // Each --step takes exactly one value and repeats accumulate. Without that limit the vector
  // option would swallow the names after it: in `--step login KEY`, KEY still goes to NAMES.
  sub.add_option("--step", a.steps, "Step-by-step instructions (repeatable)")
      ->type_name("STEPS")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  sub.add_option("--pattern", a.pattern, "Regex the value must match")->type_name("PATTERN");
  sub.add_option("--identity", a.identity,
                 "Identity label (work/personal). Defaults to the project binding or \"default\"")
      ->type_name("IDENTITY");
  CLI::Option* blocking =
      sub.add_flag("--blocking", a.blocking, "Wait for the human instead of returning immediately");
  // Parsing fails if --timeout comes without --blocking. The default shown in the help is read
  // from a.timeout here, so the field must already hold it.
  sub.add_option("--timeout", a.timeout, "Seconds to wait when --blocking")
      ->type_name("TIMEOUT")
      ->check(kSeconds)
      ->needs(blocking)
      ->capture_default_str();
  sub.add_option("--agent", a.agent, "Agent name for the audit log (auto-detected)")
      ->type_name("AGENT");
  sub.add_flag("--force", a.force,
               "Ask again even if the user recently declined this key for this project");
  sub.add_flag("--json", a.json, "Machine-readable output");
}

void notify_pending(util::App& app, const fs::path& project, std::string_view agent,
                    const std::vector<Outcome>& outcomes, const InboxStarter& start) {
  // Ensured on every call, new cards or not: an agent repeating its request
  // is also how a stopped inbox comes back.
  notify::InboxState state = start ? start(app.config) : notify::ensure_inbox(app.config);

  // Pointers into the caller's vector, used only within this call.
  std::vector<const Outcome*> fresh;
  for (const Outcome& o : outcomes) {
    if (o.status != Status::Pending) continue;
    bool first = true;
    try {
      first = app.db.mark_notified(o.task_id);
    } catch (const std::exception&) {
      // Better a second notice later than a card nobody hears of.
    }
    // If A was marked by an earlier call and B is new, the title names only B and the link is made
    // for B's card.
    if (first) fresh.push_back(&o);
  }
  if (fresh.empty()) return;

  std::string names;
  for (const Outcome* o : fresh)
    names += (names.empty() ? "" : ", ") + o->name;
  try {
    std::string title = fmt::format("{} needs {}", project::short_path(project), names);
    std::string body = fmt::format("requested by {}", agent);
    std::string link = util::inbox_notice(app.config, fresh.front()->task_id, state);
    notify::desktop(app.config, title, body, link);
  } catch (const std::exception&) {
    // The notice is a courtesy; the request's outcome stands without it.
  }
}

void declare_ask(CLI::App& sub, AskArgs& a) {
  sub.add_option("TITLE", a.title, "What you need the human to do")->required()->type_name("TITLE");
  sub.add_option("--why", a.why)->type_name("WHY");
  sub.add_option("--url", a.url)->type_name("URL");
  sub.add_option("--step", a.steps)
      ->type_name("STEPS")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  sub.add_option("--expects", a.expects,
                 "confirm | text. A `text` answer is returned to the agent \u2014 tell the human "
                 "not to paste secrets into it")
      ->type_name("EXPECTS")
      ->capture_default_str();
  CLI::Option* blocking = sub.add_flag("--blocking", a.blocking);
  sub.add_option("--timeout", a.timeout, "Seconds to wait when --blocking")
      ->type_name("TIMEOUT")
      ->check(kSeconds)
      ->needs(blocking)
      ->capture_default_str();
  sub.add_option("--agent", a.agent)->type_name("AGENT");
  sub.add_flag("--json", a.json);
}

int ask(AskArgs a) {
  util::App app = util::App::open();
  fs::path project = project::current();
  std::string agent = agent_label(a.agent);
  tasks::Ctx ctx{tasks::Probe::Live{}, app.config, app.db, *app.stash};

  // A card past its deadline must not be found as the open twin of this one.
  app.db.expire_overdue();
  db::Task card = tasks::create_human_task(
      ctx, project, agent, tasks::HumanRequest{a.title, a.why, a.url, a.steps, a.expects});

  notify::InboxState started = notify::ensure_inbox(app.config);
  bool first = true;
  try {
    first = app.db.mark_notified(card.id);
  } catch (const std::exception&) {
    // A failed mark counts as a first notice.
  }
  // An open card found again and already announced gives false here, so repeating the command
  // stays quiet.
  if (first) {
    try {
      notify::desktop(app.config, card.title,
                      fmt::format("{} \u00b7 {}", project::short_path(project), agent),
                      util::inbox_notice(app.config, card.id, started));
    } catch (const std::exception&) {
    }
  }

  if (a.blocking && card.status == db::TaskStatus::Pending) {
    // A steady clock keeps the wait's length independent of changes to the system time.
    auto start = std::chrono::steady_clock::now();
    auto limit = seconds_to_ms(a.timeout);
    // With a timeout of 0 the body never runs, and a pending card is reported as pending.
    while (std::chrono::steady_clock::now() - start < limit) {
      std::this_thread::sleep_for(core::kPollInterval);
      // Repeated each round so that a deadline passing during the wait is seen by the next read
      // and ends the loop.
      app.db.expire_overdue();
      // A card deleted meanwhile keeps its last known state.
      if (auto fresh = app.db.get_task(card.id)) card = std::move(*fresh);
      if (card.status != db::TaskStatus::Pending) break;
    }
  }

  // Read again because a long wait may have made the earlier state stale; the link must match the
  // inbox as it is now.
  notify::InboxState state = notify::inbox_state(app.config);
  std::string link = util::inbox_url_agent(app.config, &app.db, card.id, state);
  if (a.json) {
    nlohmann::json task = card;
    std::cout << pretty(nlohmann::json{{"inbox", link}, {"task", std::move(task)}});
  } else {
    std::cout << fmt::format("{} {} \u2014 task {} \u2192 {}\n", mark(card.status), card.title,
                             card.id, link);
    if (card.note) std::cout << fmt::format("  note: {}\n", *card.note);
  }
  std::cout.flush();
  return status_code(card.status);
}

}  // namespace bramblekey::cmd::need
