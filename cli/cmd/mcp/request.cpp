// The key request tool: one request for all the named keys, each with its
// own card text, the person told once about new cards, and an optional
// bounded wait for the answers.
#include <fmt/core.h>

#include <algorithm>

#include "cli/announce.hpp"
#include "cli/asking.hpp"
#include "cli/cmd/mcp/args.hpp"
#include "cli/cmd/mcp/call.hpp"
#include "cli/cmd/mcp/request.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/need/request.hpp"
#include "core/tasks/answer.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::cmd::mcp {
namespace {

using need::Outcome;

constexpr const char* kNoStandIn =
    "do not supply a stand-in value by any route (env file, environment variable, shim, shadowed "
    "module, default in code).";

}  // namespace

std::vector<SecretSpec> read_specs(const json& args) {
  const json* list = supplied(args, "secrets");
  std::vector<SecretSpec> specs;
  if (!list)
    throw Error("secrets is required: a list of the keys to ask for, each an object with a `name`");
  if (!list->is_array()) throw Error("secrets must be a list of objects, each with a `name`");
  for (const json& e : *list) {
    const std::string at = fmt::format("secrets[{}]", specs.size());
    auto member = [&](const char* key) { return fmt::format("{}.{}", at, key); };
    // A list holds the fields in order: name, why and url at least.
    json listed;
    const json* o = &e;
    if (e.is_array()) {
      if (e.size() < 3 || e.size() > 6)
        throw Error::format(
            "{} must be an object with a `name` (or a list of name, why and url, then optionally "
            "steps, pattern and identity)",
            at);
      const char* keys[] = {"name", "why", "url", "steps", "pattern", "identity"};
      listed = json::object();
      for (size_t i = 0; i < e.size(); ++i)
        listed[keys[i]] = e[i];
      o = &listed;
    }
    if (!o->is_object() || !supplied(*o, "name"))
      throw Error::format("{} must be an object with a `name`", at);
    SecretSpec s;
    s.name = *text_arg(*o, "name", member("name"));
    s.why = text_arg(*o, "why", member("why"));
    s.url = text_arg(*o, "url", member("url"));
    s.steps = texts_arg(*o, "steps", member("steps"));
    s.pattern = text_arg(*o, "pattern", member("pattern"));
    s.identity = text_arg(*o, "identity", member("identity"));
    specs.push_back(std::move(s));
  }
  return specs;
}

json secrets_request(const Call& c) {
  std::vector<SecretSpec> specs = read_specs(c.args);
  if (specs.empty()) throw Error("secrets must not be empty");

  std::vector<need::Wanted> wanted;
  wanted.reserve(specs.size());
  for (SecretSpec& s : specs)
    wanted.push_back(need::Wanted{std::move(s.name), std::move(s.identity),
                                  tasks::SecretRequest{std::move(s.why), std::move(s.url),
                                                       std::move(s.steps), std::move(s.pattern)}});
  need::Mode mode;
  asking::Steps steps;
  if (c.blocking)
    // The wait leaves the client time for the reply within its limit.
    steps.wait_until = [&] {
      return std::optional(c.start + std::chrono::seconds(c.timeout_s) - std::chrono::seconds(6));
    };
  need::Budget budget{0};
  need::Result done = asking::request(c.app, c.project, c.agent, wanted, mode, budget, steps);
  const std::vector<Outcome>& outcomes = done.outcomes;
  std::optional<std::string> unfinished = done.failure_text();
  bool has_pending = announce::any_pending(outcomes);
  notify::InboxState state = announce::reply_state(c.app.config, outcomes);
  std::int64_t waited_s = c.waited_s();
  std::string env_file = text::lossy_utf8(c.project / c.app.config.env_file);

  json results = json::array();
  // Whether any pending key has a link the user can answer it through.
  bool any_link = false;
  for (const Outcome& o : outcomes) {
    json r = o.serialize();
    // Which identity's value the env file now holds, when that is a choice.
    const std::string key = o.key_label();
    switch (o.status) {
      case Outcome::Status::Injected:
        r["next"] = fmt::format(
            "{} is in {}{}. Load it with your runtime (dotenv, process.env, os.environ); never "
            "read, print or quote that file.{}",
            key, env_file, key == o.name ? "" : " as " + o.name,
            o.unverified ? " (Could not re-check it with the provider just now.)" : "");
        break;
      case Outcome::Status::Denied:
        r["next"] = fmt::format(
            "The user declined {} for this project. Do not ask again, and {} Make the feature "
            "optional or report the work blocked on it.",
            o.name, kNoStandIn);
        break;
      case Outcome::Status::Expired:
        r["next"] = fmt::format(
            "The request for {} expired unanswered. Summarise what is blocked and stop; {}", o.name,
            kNoStandIn);
        break;
      case Outcome::Status::Pending: {
        std::optional<db::Task> card = c.app.db.get_task(o.task_id);
        bool approval = card && card->kind == db::TaskKind::Approval;
        bool replace = card && !approval && card->expects == db::Expects::Replace;
        // What `need` gives for the same card: one only the person can
        // answer has no link to show them.
        bool persons =
            state == notify::InboxState::Running && card && announce::persons_own(c.app, *card);
        std::string link = persons ? std::string(announce::kPersonsOwnLink)
                                   : util::inbox_member(c.app.config, &c.app.db, o.task_id, state);
        // A rotation's replacement cards, the person's own and those of
        // the other directories holding the key, are not a provider's doing.
        bool rotated = replace && [&] {
          std::optional<db::SecretMeta> key = c.app.db.get_secret(o.name, card->identity);
          return key && key->stale && key->stale_source == "rotate";
        }();
        // A key the index knows is one the stash lost (cleared by hand, or a
        // keyring replaced), not one never stored: the agent is told which.
        bool lost = card && announce::stash_lost(c.app, *card);
        std::string reason =
            approval
                ? fmt::format(
                      "{} is stored, but this project needs the user's approval to receive it", key)
            : (card && tasks::filed_by_person(*card)) || rotated
                ? fmt::format("the user asked to replace {} and is handling it themselves", key)
            : replace
                ? fmt::format(
                      "the stored {} was rejected by its provider on re-check; the "
                      "user has been asked for a replacement",
                      key)
            : lost
                ? fmt::format(
                      "{} is recorded as stored, but the stash no longer holds its value; the "
                      "user has been asked to add it again",
                      key)
                : fmt::format("{} is not in the stash; the user has been asked to add it", key);
        std::string wait_note =
            c.blocking
                ? fmt::format(" Still pending after waiting {} s (calls are capped at {} s).",
                              waited_s, kMaxTimeout)
                : "";
        std::string how =
            persons ? fmt::format(
                          "Only the user can answer it, in their own inbox ({}by running "
                          "`bramblekey open` in a terminal), so there is no link to show them.",
                          config::notification_way(c.app.config.notifications,
                                                   "from the desktop notification, or "))
                    : link_sentence(link, approval, state, c.app.config.notifications);
        any_link = any_link || (!persons && !approval && text::starts_with(link, "http"));
        r["inbox"] = link;
        r["next"] = fmt::format(
            "{} ({}).{} {} Keep working on everything that does not need it and call "
            "task_check(\"{}\") later. Do not wait in a loop, and {}",
            reason, o.task_id, wait_note, how, o.task_id, kNoStandIn);
        break;
      }
    }
    results.push_back(std::move(r));
  }

  json out{{"results", std::move(results)},
           {"env_file", env_file},
           // With nothing pending the inbox was not probed: nothing is said of
           // it, as `need --json` says nothing.
           {"inbox", util::inbox_member(c.app.config, &c.app.db, std::nullopt,
                                        has_pending ? std::optional(state) : std::nullopt)},
           {"next", !has_pending ? "Done \u2014 follow each result's `next`."
                    : any_link ? "One or more keys are pending: follow each result's `next`. Show "
                                 "the user the link, keep working, call task_check later."
                               : "One or more keys are pending: follow each result's `next`. Keep "
                                 "working, call task_check later."}};
  if (c.blocking) {
    out["waited_s"] = waited_s;
    out["timed_out"] = has_pending;
  }
  if (unfinished) {
    out["error"] = *unfinished;
    out["next"] = fmt::format(
        "{} Something also failed: tell the user what `error` says, as only they can mend it. A "
        "key it names that has no result here is not in the env file; {}",
        out["next"].get<std::string>(), kNoStandIn);
  }
  return out;
}

}  // namespace bramblekey::cli::cmd::mcp
