/*
 * Runs one tool call, from its JSON params to the value of its reply. call() opens a fresh
 * util::App, checks a project the agent names against the bound one, gathers what the tools share
 * in a Call and picks the tool by its name. The Call refers to the app and arguments without
 * owning them, so it must not outlive call(). Tools refuse bad input by throwing, except
 * task_check, which returns its own error results. Cards and keys are reached through the app's
 * database and stash, and replies often carry a `next` text that tells the agent what to do.
 */
#include "call.hpp"

#include <fmt/core.h>

#include <map>
#include <set>

#include "cli/announce.hpp"
#include "cli/cmd/mcp/args.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/names.hpp"
#include "core/need/request.hpp"
#include "core/need/wait.hpp"
#include "core/project/project.hpp"
#include "core/stash/stash.hpp"
#include "core/tasks/answer.hpp"
#include "core/tasks/card.hpp"
#include "core/tasks/deliver.hpp"
#include "core/tasks/rotate.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::cmd::mcp {

// Measured on the steady clock, so a change of the system time does not show. Fractions are cut
// off: 2.9 s gives 2.
std::int64_t Call::waited_s() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
      .count();
}

// Unlike text_arg, this does not throw for a value of another type, which suits callers that word
// their own refusal.
std::optional<std::string> text_member(const json& args, const char* key) {
  const json* v = member_at(args, {key});
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// An absent or null timeout_s gives 30, 45 is cut to 30 and 0 stays 0, while -1 or a text throws
// in count_arg.
int timeout_of(const json& args) {
  std::optional<std::uint64_t> s =
      count_arg(args, "timeout_s", "a whole number of seconds (at most 30 are waited)");
  // The minimum is taken in 64 bits, before the cast, so a huge number cannot wrap into a small or
  // negative int.
  return static_cast<int>(std::min<std::uint64_t>(s.value_or(kMaxTimeout), kMaxTimeout));
}

CallResult call(const json& params, std::string_view agent, const fs::path& project) {
  std::string name = text_member(params, "name").value_or("");
  const json* given = member_at(params, {"arguments"});
  // Arguments that are null or no object are kept as they are: member_at finds no member in them,
  // so the readers treat each member as not given.
  json args = given ? *given : json::object();

  util::App app = util::App::open();
  if (const json* p = supplied(args, "project")) {
    // A value that is no text becomes an empty path, which is not absolute and so meets the same
    // refusal as a relative one.
    fs::path asked(p->is_string() ? p->get<std::string>() : std::string());
    if (!asked.is_absolute())
      throw Error::format("project must be an absolute path (this server is bound to {})",
                          text::lossy_utf8(project));
    // Compared in canonical form, so a spelling through a symbolic link or ".." that leads to the
    // bound directory is accepted.
    fs::path canon = project::canonical(asked);
    if (canon != project)
      throw Error::format(
          "this server is bound to {}; it does not act for {}. Start an agent in that directory "
          "instead.",
          text::lossy_utf8(project), text::lossy_utf8(canon));
  }
  // Only the tools that can wait read how long; the others leave it unread.
  const bool waits = name == "secrets_request" || name == "human_request";
  // flag_arg is not reached for the other tools, so a malformed `blocking` does not make them
  // fail.
  const bool blocking = waits && flag_arg(args, "blocking").value_or(false);
  // The clock starts here, after the app is opened, and both waited_s() and the wait in
  // human_request count from this point. `app` and `args` are locals of this function.
  Call c{app,
         project,
         text::lossy_utf8(project),
         agent,
         args,
         blocking,
         std::chrono::steady_clock::now(),
         waits ? timeout_of(args) : kMaxTimeout};

  // Tools that return plain json have no way to mark an error in their result, hence the fixed
  // false; their failures are exceptions that pass through here.
  if (name == "secrets_request") return {secrets_request(c), false};
  if (name == "human_request") return {human_request(c), false};
  if (name == "task_check") return task_check(c);
  if (name == "task_list") return {task_list(c), false};
  if (name == "secrets_list") return {secrets_list(c), false};
  if (name == "secrets_report_invalid") return {secrets_report_invalid(c), false};
  // A missing name, or one that is no text, also ends here, as an empty name.
  throw Error::format("unknown tool {}", name);
}

json task_list(const Call& c) {
  // Overdue cards are expired before the list is read, so that none of them is shown as still
  // pending.
  c.app.db.expire_overdue();
  json tasks = json::array();
  for (const db::Task& t : c.app.db.list_tasks(c.project_text, true))
    tasks.push_back(t);
  return json{{"tasks", std::move(tasks)},
              {"inbox", util::inbox_member(c.app.config, &c.app.db, std::nullopt,
                                           notify::inbox_state(c.app.config))}};
}

namespace {

// The switch has no default, so a compiler can warn when a status is added. Expired leaves it by
// break, so that the function ends in a return.
const char* status_next(db::TaskStatus s) {
  switch (s) {
    case db::TaskStatus::Pending:
      return "Still pending. Keep working on other things and check again later; do not loop on "
             "this call.";
    case db::TaskStatus::Answered:
      return "Answered. Secret task: the value is stored \u2014 call secrets_request for it once "
             "more, which writes it to the env file without asking again, then load it with your "
             "runtime (never read or print the file). Approval card: the keys were delivered when "
             "it was approved \u2014 call secrets_request again to confirm each is in the env "
             "file. Human task: the note (if any) is the user's answer.";
    case db::TaskStatus::Denied:
      return "The user declined. Do not ask again; do not supply a stand-in value by any route; "
             "make the feature optional or report it blocked.";
    case db::TaskStatus::Expired:
      break;
  }
  return "Expired unanswered. Summarise what is blocked and stop.";
}

// Writes null for a missing text, so the member is present in the reply either way.
json optional_text(const std::optional<std::string>& s) {
  return s ? json(*s) : json(nullptr);
}

}  // namespace

// Reports on one card of this project. For an answered approval it also works out, key by key,
// whether delivery has happened, is outstanding or gave way to a request for a replacement. Errors
// are returned with is_error set instead of thrown.
CallResult task_check(const Call& c) {
  // Without an id there is no card to look for: the agent hears what to pass.
  if (const json* given_id = supplied(c.args, "task_id"); given_id && !given_id->is_string())
    return {json{{"error",
                  "task_id must be a string: the id of a task of this project, as "
                  "secrets_request, human_request or task_list give it"}},
            true};
  std::string id = text_member(c.args, "task_id").value_or("");
  // An empty text counts as no id; so do null and an absent member.
  if (id.empty())
    return {json{{"error",
                  "task_id is required: the id (a text) of a task of this project, as "
                  "secrets_request, human_request or task_list give it"}},
            true};
  // Must come before the lookup, or a card past its time could be reported as pending.
  c.app.db.expire_overdue();
  // The search is limited to this project, so the id of another project's card gets the same
  // answer as an unknown one.
  std::optional<db::Task> card = c.app.db.find_task_in(c.project_text, id);
  if (!card) return {json{{"error", fmt::format("no task {} in this project", id)}}, true};

  // `note` and `next` start with the card's own values; the approval part below overwrites both
  // when keys are not yet in place.
  json out{{"task_id", card->id},
           {"kind", card->kind.text()},
           {"status", card->status.text()},
           {"name", optional_text(card->name)},
           {"title", card->title},
           {"note", optional_text(card->note)},
           {"env_file", text::lossy_utf8(fs::path(card->project) / c.app.config.env_file)},
           {"next", status_next(card->status)}};

  // Approval alone does not show that a key was written, so each name on the card is checked. A
  // name that lands in neither list was delivered, and if both lists stay empty the reply is left
  // unchanged.
  if (card->kind == db::TaskKind::Approval && card->status == db::TaskStatus::Answered &&
      !card->names.empty()) {
    json replacements = json::array(), pending = json::array();
    // Why the keys were held back, when something other than their
    // provider did it (a rotation): the note gives that reason instead.
    std::vector<std::string> held;
    // Probed once, for the first replacement's link, not once a key.
    std::optional<notify::InboxState> state;
    for (const std::string& entry : card->names) {
      // "*" names no single key, so there is no delivery to look up for it.
      if (entry == "*") continue;
      auto [name, identity] = tasks::split_identity(entry);
      std::optional<db::Task> open = c.app.db.open_secret_task(c.project_text, name, identity);
      // An open card that asks for a replacement means the stored key was not used, and this is
      // tested before the delivery record.
      if (open && open->expects == db::Expects::Replace) {
        if (std::optional<db::SecretMeta> rec = c.app.db.get_secret(name, identity))
          if (std::optional<std::string> why = tasks::held_back_reason(*rec))
            held.push_back(fmt::format("{}: {}", name, *why));
        // Probed only when a first replacement turns up, so a card without one costs no probe.
        if (!state) state = notify::inbox_state(c.app.config);
        replacements.push_back(
            {{"name", name},
             {"task_id", open->id},
             {"url", util::inbox_member(c.app.config, &c.app.db, open->id, *state)}});
      } else if (!c.app.db.injected_after_approval_since(c.project_text, name, identity,
                                                         card->created)) {
        pending.push_back({{"name", name}, {"identity", identity}});
      }
    }
    // The held-back wording is used only when it fits each replacement. With two replacements and
    // one held reason the sizes differ, and the next branch answers. Replacements come before
    // pending names, which are then not reported.
    if (!replacements.empty() && held.size() == replacements.size()) {
      out["replacements"] = std::move(replacements);
      out["note"] = fmt::format(
          "approved, but the stored key is held back ({}); nothing was written. Poll the Replace "
          "task(s) listed in `replacements` instead.",
          text::join(held, "; "));
      out["next"] =
          "Nothing was written: the stored key waits for its replacement. Show the user the link "
          "in `replacements` and call task_check on that task instead.";
    } else if (!replacements.empty()) {
      out["replacements"] = std::move(replacements);
      out["note"] =
          "approved, but the provider rejected the stored key at delivery; nothing was written. "
          "Poll the Replace task(s) listed in `replacements` instead.";
      out["next"] =
          "Nothing was written: the stored key was rejected at delivery. Show the user the link in "
          "`replacements` and call task_check on that task instead.";
    } else if (!pending.empty()) {
      out["pending_delivery"] = std::move(pending);
      out["note"] =
          "approved; delivery is still running for the names in `pending_delivery`. Check again "
          "before using them.";
      out["next"] =
          "Approved; the entries in `pending_delivery` are not in the env file yet (delivery "
          "still running, or it failed). Call secrets_request for each again with the same name "
          "and identity \u2014 after a standing approval that is a plain hit and injects from the "
          "stash without asking; if the approval was one-time (a `run` card) it asks once more "
          "\u2014 then load them with your runtime.";
    }
  }
  return {std::move(out), false};
}

// Lists keys by their metadata, never their values. Keys the project has no claim to are left out,
// and the note sends the agent to secrets_request for those.
json secrets_list(const Call& c) {
  // A set of name and identity pairs, so a key both granted and delivered is held once, and two
  // identities of one name stay apart.
  std::set<std::pair<std::string, std::string>> keys;
  // Without a workspace the set stays empty, and so does the list.
  if (std::optional<db::Workspace> ws = c.app.db.find_workspace(c.project)) {
    // A grant for "*" names no key, so it adds none here; a key used under it can still enter
    // through the delivered names below.
    for (const db::GrantRow& g : c.app.db.grants_for(ws->id))
      if (g.name != "*") keys.emplace(g.name, g.identity);
    for (auto& key : c.app.db.delivered_names(c.project_text, ws->created))
      keys.insert(std::move(key));
  }
  // A value no request would deliver is no key this directory has: its
  // entry says so, in the words a request for it ends with.
  std::map<std::string, std::string> unusable;
  // The stash is searched for bad entries only when there is a key to report on.
  if (!keys.empty())
    for (const stash::BadEntry& bad : c.app.stash->bad_entries())
      unusable.emplace(bad.key, stash::unusable_text(bad));
  json secrets = json::array();
  for (const db::SecretMeta& s : c.app.db.list_secrets()) {
    // The loop runs over the stored records, so a granted key without a record does not appear.
    if (!keys.count({s.name, s.identity})) continue;
    json entry{{"name", s.name},
               {"identity", s.identity},
               {"provider", optional_text(s.provider)},
               {"sensitive", s.sensitive},
               {"stale", s.stale}};
    if (auto it = unusable.find(stash::stash_key(s.name, s.identity)); it != unusable.end())
      entry["unusable"] = it->second;
    secrets.push_back(std::move(entry));
  }
  return json{{"secrets", std::move(secrets)},
              {"note",
               "only keys this directory already received or was granted; ask for anything else "
               "with secrets_request (the registry knows the common names)"}};
}

// A link is told from a reason by its first letters: text that does not begin with "http" is taken
// as why the inbox is unavailable, and is quoted in the sentence. That test comes before
// approval_like, since without a link there is no card to show.
std::string link_sentence(const std::string& link, bool approval_like, notify::InboxState state,
                          bool notifications) {
  // `bramblekey open` meets the same port as this server did.
  if (!text::starts_with(link, "http") && state == notify::InboxState::HeldByOther)
    return fmt::format(
        "The inbox is unavailable ({}); tell the user to stop the process holding that port or "
        "change inbox_port, or to answer it in a terminal with `bramblekey answer`.",
        link);
  if (!text::starts_with(link, "http"))
    return fmt::format("The inbox is unavailable ({}); tell the user to run `bramblekey open`.",
                       link);
  // Approval cards get the way that can approve them first, and the link only as a view of the
  // card.
  if (approval_like)
    return fmt::format(
        "The user answers it {}by running `bramblekey open` in a terminal (this link shows the "
        "card but cannot approve it: {}).",
        config::notification_way(notifications, "from the desktop notification, or "), link);
  return fmt::format("Show the user this link: {}.", link);
}

// Creates or finds a card that asks the user to do something, announces it, waits if the call is
// blocking, and then describes the card's status. The wait is skipped for a card that is not
// pending.
json human_request(const Call& c) {
  tasks::HumanRequest req;
  req.title = text_arg(c.args, "title").value_or("");
  // An empty title is refused like a missing one.
  if (req.title.empty()) throw Error("title is required");
  req.why = text_arg(c.args, "why");
  req.url = text_arg(c.args, "url");
  req.steps = texts_arg(c.args, "steps");
  // Caught before text_arg, whose message would say only that a string is needed, not which two
  // are accepted.
  if (const json* e = supplied(c.args, "expects"); e && !e->is_string())
    throw Error::format("expects must be \"confirm\" or \"text\", not {}", compact(*e));
  // When `expects` is absent or "confirm", the request keeps its default.
  if (std::optional<std::string> expects = text_arg(c.args, "expects")) {
    if (*expects == "text")
      req.expects = db::Expects::Text;
    else if (*expects != "confirm")
      throw Error::format("expects must be \"confirm\" or \"text\", not {}",
                          text::quoted(*expects));
  }

  tasks::Ctx ctx{tasks::Probe::Live{}, c.app.config, c.app.db, *c.app.stash};
  db::Task card = tasks::create_human_task(ctx, c.project, c.agent, req);
  // Announced before the wait, which would otherwise pass without the user having been told.
  announce::human_card(c.app, c.project, c.agent, card);

  // The poll ends 3 s before the call's limit, leaving the client time for
  // the reply.
  if (c.blocking && card.status == db::TaskStatus::Pending)
    card = need::wait_for_card(
        c.app.db, std::move(card),
        need::Pace{c.start + std::chrono::seconds(c.timeout_s) - std::chrono::seconds(3)});

  // Probed after the wait, so the link matches the inbox as it is when the reply is written.
  notify::InboxState state = notify::inbox_state(c.app.config);
  std::string link = util::inbox_member(c.app.config, &c.app.db, card.id, state);
  std::string next;
  // Covers all four statuses, because the card may have been answered, denied or expired by the
  // time the wait ends.
  switch (card.status) {
    case db::TaskStatus::Pending:
      next = fmt::format(
          "The user has been asked ({}). {} Keep working on what does not depend on it and call "
          "task_check(\"{}\") later; do not call human_request again for the same step \u2014 the "
          "same title returns this same task.",
          card.id, link_sentence(link, false, state), card.id);
      break;
    case db::TaskStatus::Answered:
      next = "Done: the user confirmed (their note, if any, is in `note`).";
      break;
    case db::TaskStatus::Denied:
      next = "The user declined this step. Do not ask again; report what is blocked.";
      break;
    case db::TaskStatus::Expired:
      next = "Expired unanswered. Summarise what is blocked and stop.";
      break;
  }
  json out{{"task_id", card.id},
           {"status", card.status.text()},
           {"note", optional_text(card.note)},
           {"inbox", link},
           {"next", next}};
  // These two members appear only in a blocking call's reply. A card still pending after the wait
  // is what counts as timed out.
  if (c.blocking) {
    out["waited_s"] = c.waited_s();
    out["timed_out"] = card.status == db::TaskStatus::Pending;
  }
  return out;
}

// Records that a provider refused a key, so that the next secrets_request can react to it. The
// arguments are checked in full before anything is looked up or recorded.
json secrets_report_invalid(const Call& c) {
  std::string name =
      text_arg(c.args, "name").value_or("");
  std::optional<std::string> identity = text_arg(c.args, "identity");
  // A key no request could have delivered is refused as a request refuses
  // it, rather than answered with a call to make for it.
  if (name.empty()) throw Error("name is required: the environment variable name of the key");
  names::check_name(name);
  if (identity) names::check_identity(*identity);
  // Read to be refused when it is no text: it is never kept.
  (void)text_arg(c.args, "message");
  std::optional<std::uint16_t> status;
  constexpr const char* kStatus = "the HTTP status the provider returned (a whole number)";
  if (std::optional<std::uint64_t> s = count_arg(c.args, "status", kStatus)) {
    // Checked while still 64 bits wide: cast first, 65736 would wrap to 200 and pass for a
    // success.
    if (*s > 65535) throw Error::format("status must be {}", kStatus);
    status = static_cast<std::uint16_t>(*s);
  }
  // The project may have no workspace yet; named_identity is then given a null pointer.
  std::optional<db::Workspace> ws = c.app.db.find_workspace(c.project);
  // Settles which identity of the name is meant, so that report_bad marks one particular key.
  std::string chosen = need::named_identity(c.app.db, ws ? &*ws : nullptr, name, identity);
  tasks::Ctx ctx{tasks::Probe::Live{}, c.app.config, c.app.db, *c.app.stash};
  tasks::report_bad(ctx, c.project, c.agent, name, chosen, status);
  // `ok` says that the report was taken, not that the key is dead; a failure in the steps above
  // would have thrown.
  return json{{"ok", true},
              {"next", fmt::format("Call secrets_request for {} again. If the key is dead the user "
                                   "will be asked for a replacement; if it injects the same key, "
                                   "the provider accepted it \u2014 check your request.",
                                   name)}};
}

}  // namespace bramblekey::cli::cmd::mcp
