#include "need.hpp"

#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "cli/announce.hpp"
#include "cli/asking.hpp"
#include "cli/cmd/need/shared.hpp"
#include "cli/notify.hpp"
#include "cli/util.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/fsutil.hpp"
#include "core/need/request.hpp"
#include "core/need/wait.hpp"
#include "core/project/project.hpp"
#include "core/tasks/answer.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::cmd::need {
namespace {

namespace fs = std::filesystem;
using bramblekey::need::Outcome;
using Status = Outcome::Status;

// The env file as the agent sees it: relative to the project when inside it.
std::string shown_path(const std::string& written_to, const fs::path& project) {
  fs::path w(written_to);
  if (!project.empty()) {
    std::optional<fs::path> rel = fsutil::relative_within(w, project);
    if (rel && !rel->empty() && *rel != ".") return text::for_terminal(*rel);
  }
  return text::for_terminal(written_to);
}

bool any(const std::vector<Outcome>& outcomes, Status s) {
  return std::any_of(outcomes.begin(), outcomes.end(),
                     [s](const Outcome& o) { return o.status == s; });
}

int exit_code(const std::vector<Outcome>& outcomes) {
  if (any(outcomes, Status::Pending)) return 10;
  if (any(outcomes, Status::Denied)) return 20;
  if (any(outcomes, Status::Expired)) return 30;
  return 0;
}

// The person's ways to an approval, which no one-card link can give: the
// desktop notification only while notifications are shown.
std::string approval_ways(const config::Config& cfg) {
  return fmt::format(
      "{}by running `bramblekey open` in a terminal",
      config::notification_way(cfg.notifications, "from the desktop notification or "));
}

std::string hint_links(const config::Config& cfg) {
  return fmt::format(
      "Tell the user to open the link above: it works as-is for pasting a missing key. If the "
      "card is an approval (a stored key waiting for this directory's yes), the user approves it "
      "{}.",
      approval_ways(cfg));
}
constexpr std::string_view kHintContinue =
    "Continue with other work; `bramblekey tasks` shows the status.";
constexpr const char* kHintNoInbox =
    "There is no inbox link yet (see the message above). Tell the user to run `bramblekey open` "
    "in a terminal; that starts the inbox and opens it. Continue with other work; re-run this "
    "command or `bramblekey tasks` to check.";

// The cards the pending keys wait on, by id: read once for the lines and
// the hint that speak of them.
using Cards = std::map<std::string, db::Task>;

Cards pending_cards(util::App& app, const std::vector<Outcome>& outcomes) {
  Cards cards;
  for (const Outcome& o : outcomes)
    if (o.status == Status::Pending && !cards.count(o.task_id))
      if (std::optional<db::Task> card = app.db.get_task(o.task_id))
        cards.emplace(o.task_id, std::move(*card));
  return cards;
}

// The pending keys whose card `picked` takes, as their lines name them.
template <class Pick>
std::vector<std::string> pending_keys(const std::vector<Outcome>& outcomes, const Cards& cards,
                                      Pick picked) {
  std::vector<std::string> keys;
  for (const Outcome& o : outcomes) {
    if (o.status != Status::Pending) continue;
    auto card = cards.find(o.task_id);
    if (card != cards.end() && picked(card->second)) keys.push_back(o.key_label());
  }
  return keys;
}

// The pending keys whose secret card no link can answer (the person filed
// it, or a paste would reach other directories): the person answers those
// in their own inbox, and the agent has nothing to show them.
std::vector<std::string> persons_own(util::App& app, const std::vector<Outcome>& outcomes,
                                     const Cards& cards) {
  return pending_keys(outcomes, cards,
                      [&](const db::Task& card) { return announce::persons_own(app, card); });
}

std::string running_hint(util::App& app, const std::vector<Outcome>& outcomes, const Cards& cards,
                         const std::vector<std::string>& own) {
  // An approval card's link only shows it.
  std::vector<std::string> approving = pending_keys(
      outcomes, cards, [](const db::Task& card) { return card.kind == db::TaskKind::Approval; });
  size_t pending = std::count_if(outcomes.begin(), outcomes.end(),
                                 [](const Outcome& o) { return o.status == Status::Pending; });
  std::vector<std::string> says;
  if (approving.empty()) {
    if (own.size() < pending) says.push_back(hint_links(app.config));
  } else {
    // A one-card link cannot approve: the agent must not send the person
    // there for that.
    if (own.size() + approving.size() < pending)
      says.push_back(
          "Tell the user to open the link of each missing key above: it works as-is for "
          "pasting it.");
    says.push_back(fmt::format(
        "{} {} stored and {} for this directory's yes: the user approves {} {} (the link above "
        "shows the card but cannot approve it).",
        text::join(approving, ", "), approving.size() == 1 ? "is" : "are",
        approving.size() == 1 ? "waits" : "wait", approving.size() == 1 ? "it" : "them",
        approval_ways(app.config)));
  }
  if (!own.empty())
    says.push_back(fmt::format(
        "The user is handling {} themselves: only they can answer {}, in their own inbox, so "
        "there is no link to show them for {}.",
        text::join(own, ", "), own.size() == 1 ? "its card" : "their cards",
        own.size() == 1 ? "it" : "them"));
  if (own.size() == pending)
    says.push_back(
        "Continue with other work and check back later: re-run this command, or `bramblekey "
        "tasks` shows the status.");
  else
    says.emplace_back(kHintContinue);
  return text::join(says, " ");
}

// What a pending line and its JSON result give as the card's link. The link
// of a card only the person may answer would open a page that can do
// nothing for it.
std::string pending_link(util::App& app, const Outcome& o, notify::InboxState state,
                         const std::vector<std::string>& own) {
  if (std::find(own.begin(), own.end(), o.key_label()) != own.end())
    return std::string(announce::kPersonsOwnLink);
  return card_link(app, o.task_id, state);
}

std::string hint(util::App& app, const std::vector<Outcome>& outcomes, const Cards& cards,
                 const std::vector<std::string>& own, notify::InboxState state) {
  switch (state) {
    case notify::InboxState::Running:
      return running_hint(app, outcomes, cards, own);
    case notify::InboxState::HeldByOther:
      // `bramblekey open` would meet the same port: the user is told what works.
      return fmt::format(
          "There is no inbox link: another process holds the inbox port (see the message "
          "above), so `bramblekey open` cannot start the inbox either. Tell the user to {}. "
          "Continue with other work; re-run this command or `bramblekey tasks` to check.",
          announce::port_held_remedy("they"));
    case notify::InboxState::NotRunning:
      break;
  }
  return kHintNoInbox;
}

void print_text(util::App& app, const fs::path& project, const std::vector<Outcome>& outcomes,
                notify::InboxState state) {
  const Cards cards = pending_cards(app, outcomes);
  std::vector<std::string> own;
  if (state == notify::InboxState::Running) own = persons_own(app, outcomes, cards);
  for (const Outcome& o : outcomes) {
    switch (o.status) {
      case Status::Injected:
        std::cout << fmt::format("\u2713 {} {} \u2192 {}\n", o.key_label(),
                                 o.generated ? "generated and injected" : "injected",
                                 shown_path(o.written_to, project));
        if (o.unverified) {
          std::cout.flush();
          std::cerr << fmt::format(
              "  {}: delivered without re-checking it (provider unreachable or rate-limited, or "
              "checked moments ago by another process)\n",
              o.key_label());
          std::cerr.flush();
        }
        break;
      case Status::Pending: {
        std::cout << fmt::format("\u23f3 {} pending \u2014 task {} \u2192 {}\n", o.key_label(),
                                 o.task_id, pending_link(app, o, state, own));
        // A key the index knows was lost by the stash (cleared by hand, or a
        // keyring replaced), not never stored: the line after says which.
        if (auto card = cards.find(o.task_id);
            card != cards.end() && announce::stash_lost(app, card->second))
          std::cout << fmt::format(
              "  {} is recorded as stored, but the stash no longer holds its value\n",
              o.key_label());
        break;
      }
      case Status::Denied:
        std::cout << fmt::format(
            "\u2717 {} denied by the user \u2014 do not ask again, and do not supply a stand-in "
            "value by any route; make the feature optional or report it blocked\n",
            o.name);
        break;
      case Status::Expired:
        std::cout << fmt::format("\u2717 {} expired unanswered\n", o.name);
        break;
    }
  }
  std::cout.flush();
  if (any(outcomes, Status::Pending)) {
    std::cerr << "\n" << hint(app, outcomes, cards, own, state) << "\n";
    std::cerr.flush();
  }
}

void print_json(util::App& app, const fs::path& project, const std::vector<Outcome>& outcomes,
                notify::InboxState state) {
  std::vector<std::string> own;
  if (state == notify::InboxState::Running)
    own = persons_own(app, outcomes, pending_cards(app, outcomes));
  nlohmann::json results = nlohmann::json::array();
  for (const Outcome& o : outcomes) {
    nlohmann::json r = o.serialize();
    // What its text line says; without a running inbox what the probe found,
    // as no message stands above a document.
    if (o.status == Status::Pending)
      r["inbox"] = state == notify::InboxState::Running
                       ? pending_link(app, o, state, own)
                       : util::inbox_member(app.config, &app.db, o.task_id, state);
    results.push_back(std::move(r));
  }
  // With nothing pending the inbox was not probed: nothing is said of it.
  std::optional<notify::InboxState> probed;
  if (any(outcomes, Status::Pending)) probed = state;
  nlohmann::json doc = {
      {"env_file", app.config.env_file},
      {"inbox", util::inbox_member(app.config, &app.db, std::nullopt, probed)},
      {"project", project.native()},
      {"results", std::move(results)},
  };
  std::cout << util::json_document(doc);
  std::cout.flush();
}

}  // namespace

void declare_options(CLI::App& sub, NeedArgs& a) {
  sub.add_option("NAMES", a.names,
                 fmt::format("Env var names, e.g. OPENAI_API_KEY RESEND_API_KEY (at most {} in "
                             "one request)",
                             bramblekey::need::kMaxNames))
      ->required()
      ->type_name("NAMES");
  sub.add_option("--why", a.why, "Why the agent needs it (shown to the human)")->type_name("WHY");
  sub.add_option("--url", a.url,
                 "Where to get it, for a name the registry does not know (a registry name "
                 "keeps its own page)")
      ->type_name("URL");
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
  sub.add_option("--timeout", a.timeout, "Seconds to wait when --blocking")
      ->type_name("TIMEOUT")
      ->transform(kSeconds)
      ->needs(blocking)
      ->capture_default_str();
  sub.add_option("--agent", a.agent, "Agent name for the audit log (auto-detected)")
      ->type_name("AGENT");
  sub.add_flag("--force", a.force,
               "Ask again even if the user recently declined this key for this project");
  sub.add_flag("--json", a.json, "Machine-readable output");
}

int need(NeedArgs a) {
  // Asking again after a no is the person's call; nothing is opened before.
  if (a.force) util::require_human("need --force", "it asks again after the user said no");
  util::App app = util::App::open();
  fs::path project = project::current();
  std::string agent = agent_label(a.agent);

  std::vector<bramblekey::need::Wanted> wanted;
  wanted.reserve(a.names.size());
  for (const std::string& name : a.names)
    wanted.push_back(bramblekey::need::Wanted{
        name, a.identity, tasks::SecretRequest{a.why, a.url, a.steps, a.pattern}});
  bramblekey::need::Mode mode;
  mode.force = a.force;
  mode.once = false;
  asking::Steps steps;
  if (a.blocking)
    steps.wait_until = [&] {
      return std::optional(
          deadline_after(std::chrono::steady_clock::now(), seconds_to_ms(a.timeout)));
    };
  bramblekey::need::Budget budget{0};
  bramblekey::need::Result r = asking::request(app, project, agent, wanted, mode, budget, steps);

  // Nothing pending: the inbox is neither started nor probed.
  notify::InboxState state = announce::reply_state(app.config, r.outcomes);
  if (a.json)
    print_json(app, project, r.outcomes, state);
  else
    print_text(app, project, r.outcomes, state);
  // What was delivered or filed is on the lines above; what failed comes
  // last, as the error.
  if (std::optional<std::string> failed = r.failure_text()) throw Error(*failed);
  return exit_code(r.outcomes);
}

}  // namespace bramblekey::cli::cmd::need
