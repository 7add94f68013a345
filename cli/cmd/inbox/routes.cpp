#include "routes.hpp"

#include <limits>
#include <map>
#include <variant>

#include <fmt/core.h>

#include "cli/cmd/inbox/gate.hpp"
#include "cli/cmd/inbox/http_head.hpp"
#include "cli/cmd/inbox/pages.hpp"
#include "core/config.hpp"
#include "core/db/db.hpp"
#include "core/error.hpp"
#include "core/paste.hpp"
#include "core/project/project.hpp"
#include "core/secret.hpp"
#include "core/tasks/answer.hpp"
#include "core/tasks/card.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::cmd::inbox {
namespace {

using Form = std::map<std::string, std::string>;

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// The most a message after an action holds, in bytes. It travels
// percent-encoded (three bytes for one at worst) in the address the browser
// is sent on to, which must stay inside the head the inbox reads, beside the
// browser's own headers.
constexpr size_t kMessageBudget = 4000;
static_assert(3 * kMessageBudget + 4096 <= kMaxHead);

struct Target {
  std::string_view path;
  std::string_view query;
};

Target split_target(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::optional<std::string> field(const Form& form, std::string_view name) {
  auto it = form.find(std::string(name));
  if (it == form.end()) return std::nullopt;
  return it->second;
}

// The last `value` field of a posted form, percent-decoded from the body as
// sent. The form reader empties a field that is not UTF-8, and a body that
// is not is read with replacement characters: a paste reaches the value
// rule as its own bytes, to be refused by name, never as nothing or as
// another value.
Secret pasted_value(std::string_view body) {
  Secret out;
  for (;;) {
    size_t amp = body.find('&');
    std::string_view piece = body.substr(0, amp);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && form_decode(piece.substr(0, eq)) == "value")
      out = paste::with_lf_breaks(
          Secret::adopt(*text::percent_decode(piece.substr(eq + 1), {.plus_is_space = true})));
    if (amp == std::string_view::npos) return out;
    body.remove_prefix(amp + 1);
  }
}

// A failure of a card action as the card's page shows it.
std::string failure_on_page(const std::exception& e) {
  return e.what();
}

// What a one-card link cannot do (`done`, what the person then does in the
// full inbox): refused with the ways into the full inbox there are.
Error refused_on_a_link(const config::Config& config, std::string_view what,
                        std::string_view done) {
  return Error::format(
      "{} the full inbox: {}run `bramblekey open`, and {} there (this link stays limited to what "
      "it can do)",
      what, config::notification_way(config.notifications, "click the desktop notification or "),
      done);
}

// Whether a page of a card of `kind` has a button sending `action`. A form
// sent without one (the paste's own button, a form sent with the Enter key)
// is the card's plain answer.
bool offered(db::TaskKind kind, std::string_view action) {
  if (action.empty() || action == "deny") return true;
  switch (kind) {
    case db::TaskKind::Secret:
      return false;
    case db::TaskKind::Approval:
      return action == "allow" || action == "allow_broad";
    case db::TaskKind::Human:
      return action == "done";
  }
  return false;
}

// What a posted form does to a card; the message shown after it on success.
// The first row of the action table that applies decides.
std::string card_action(util::App& app, const db::Task& card, tasks::Channel channel,
                        const inbox_auth::Scope& scope, Form& form, Secret pasted) {
  const std::string action = field(form, "action").value_or("");
  const bool one_card = scope.kind == inbox_auth::Scope::Kind::Card;
  const bool approval = card.kind == db::TaskKind::Approval;
  const tasks::Ctx ctx{tasks::Probe::Live{}, app.config, app.db, *app.stash};
  // The person's own cards (a rotation they asked for) are theirs alone: a
  // link an agent was handed must not answer or close one.
  if (one_card && tasks::filed_by_person(card))
    throw refused_on_a_link(app.config, "you filed this card yourself, so it is answered only from",
                            "answer it");
  if (action == "deny") {
    if (approval && one_card)
      throw refused_on_a_link(app.config, "closing an approval card needs", "decide on this card");
    tasks::deny(ctx, card, field(form, "note"));
    return "Denied " + card.title;
  }
  if (card.kind == db::TaskKind::Secret) {
    paste::Trimmed given = paste::trim(std::move(pasted));
    if (given.value.empty()) throw Error("empty value");
    const bool skip_check = form.count("skip_check") > 0;
    tasks::AnswerResult r =
        tasks::answer_secret_by(ctx, channel, card, std::move(given.value), skip_check);
    if (r.kind != tasks::AnswerResult::Kind::Stored) return "stored";
    return stored_message(tasks::key_label(card), r.written_to, r.rotation, r.liveness,
                          given.removed, r.replaced_env_value ? card.name : std::nullopt);
  }
  if (approval) {
    if (one_card) throw refused_on_a_link(app.config, "approving needs", "approve this card");
    tasks::ApprovalDecision decision = action == "allow_broad"
                                           ? tasks::ApprovalDecision::AllowBroadly
                                       : action == "allow" ? tasks::ApprovalDecision::Allow
                                                           : tasks::ApprovalDecision::Deny;
    std::optional<std::vector<std::string>> seen;
    if (auto listed = field(form, "seen")) {
      seen.emplace();
      for (std::string_view rest = *listed; !rest.empty();) {
        size_t comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        if (!piece.empty()) seen->emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    tasks::AnswerResult r = tasks::answer_approval(ctx, card, decision, seen);
    if (r.kind == tasks::AnswerResult::Kind::Approved)
      return approved_message(r.injected, r.rejected, r.unusable, r.held);
    return "Denied";
  }
  tasks::answer_human(ctx, card, field(form, "note"));
  return "Done: " + card.title;
}

}  // namespace

void land_with_cookie(Request& req, std::string_view location, std::string_view cookie_name,
                      std::string_view cookie_path, std::string_view token) {
  Reply r = page_reply(200, kHtml, page_continue(same_origin_path(location) ? location : "/"));
  WipeOnExit wipe_cookie(r.headers);
  r.with("Set-Cookie",
         fmt::format("{}={}; Path={}; HttpOnly; SameSite=Strict", cookie_name, token, cookie_path));
  req.respond(r);
}

std::string sealed_location(std::string_view page_path, std::string_view message,
                            std::string_view session) {
  return fmt::format("{}?m={}&s={}", page_path, text::percent_encode(message),
                     inbox_auth::message_seal(session, page_path, message));
}

std::string strip_auth_params(std::string_view query) {
  std::string out;
  for (;;) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!piece.empty() && form_decode(piece.substr(0, piece.find('='))) != "t") {
      if (!out.empty()) out += '&';
      out += piece;
    }
    if (amp == std::string_view::npos) return out;
    query.remove_prefix(amp + 1);
  }
}

std::string stored_message(std::string_view name,
                           const std::optional<std::filesystem::path>& written_to,
                           const std::optional<tasks::RotationReport>& rotation,
                           const std::optional<validate::Liveness>& liveness,
                           std::string_view removed, const std::optional<std::string>& replaced) {
  std::string out = fmt::format("Stored {} and wrote it to {}", name,
                                written_to ? text::lossy_utf8(*written_to) : "the stash");
  if (replaced) out += fmt::format(", replacing the value the file held for {}", *replaced);
  if (!removed.empty()) out += fmt::format("; {}", removed);
  // A check that could not run is said, as the terminal says it: the person
  // may want to try the key before relying on it.
  if (liveness && liveness->kind == validate::Liveness::Kind::Unknown)
    out += "; " + util::liveness_text(*liveness);
  if (!rotation) return out;
  // A directory as a line of the message shows it: each line is one.
  auto shown = [](std::string_view dir) {
    return tasks::clean_text(project::short_path(std::filesystem::path(dir)),
                             std::numeric_limits<size_t>::max());
  };
  if (!rotation->updated.empty())
    out += fmt::format("; also updated {} other project(s)", rotation->updated.size());
  if (!rotation->still_old.empty()) {
    std::string dirs;
    for (const auto& [dir, reason] : rotation->still_old) {
      if (!dirs.empty()) dirs += ", ";
      dirs += shown(dir);
    }
    out += fmt::format("; {} project(s) STILL HOLD THE OLD VALUE ({}) — fix before revoking it",
                       rotation->still_old.size(), dirs);
  }
  // The person about to revoke the old key learns which directories have
  // the new one and why the others do not, as `answer` tells them. The
  // message travels in the address the browser is sent on to, so a long
  // list is cut short, and says so, before the address could grow past what
  // the inbox reads.
  std::vector<std::string> lines;
  for (const std::string& dir : rotation->updated)
    lines.push_back("also updated \u2192 " + shown(dir));
  for (const auto& [dir, reason] : rotation->still_old)
    lines.push_back(fmt::format("! still holds the OLD value: {} \u2014 {}", shown(dir),
                                tasks::clean_text(reason, std::numeric_limits<size_t>::max())));
  // Room for the line that says how many were left out, when any are.
  constexpr size_t kCutLine = 48;
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t room = i + 1 < lines.size() ? kCutLine : 0;
    if (out.size() + 1 + lines[i].size() + room > kMessageBudget) {
      out += fmt::format("\n\u2026 and {} more not listed here", lines.size() - i);
      break;
    }
    out += "\n" + lines[i];
  }
  return out;
}

std::string approved_message(const std::vector<std::string>& injected,
                             const std::vector<std::string>& rejected,
                             const std::vector<stash::BadEntry>& unusable,
                             const std::vector<std::pair<std::string, std::string>>& held) {
  std::string out = fmt::format("Approved; injected {}",
                                injected.empty() ? "nothing new" : text::join(injected, ", "));
  if (!rejected.empty())
    out += fmt::format(". {} rejected by the provider at delivery — a Replace card is waiting",
                       text::join(rejected, ", "));
  for (const auto& [name, reason] : held)
    out += fmt::format(". {} not delivered: {} — a Replace card is waiting", name,
                       tasks::clean_text(reason, std::numeric_limits<size_t>::max()));
  for (const stash::BadEntry& bad : unusable)
    out += fmt::format(". Not delivered: {}", stash::unusable_text(bad));
  return out;
}

namespace {

// A posted form of a card's page, read from the body, which is wiped once
// read. Wiped itself when the request is done: it may hold a pasted value.
struct Posted {
  Form form;
  Secret pasted;

  Posted() = default;
  Posted(const Posted&) = delete;
  Posted& operator=(const Posted&) = delete;
  ~Posted() { wipe_all(form); }

  // The hidden field `t`, where it lies in the wiped form.
  std::optional<std::string_view> token() const {
    auto sent = form.find("t");
    if (sent == form.end()) return std::nullopt;
    return sent->second;
  }
};

void read_posted(Request& req, Posted& out) {
  out.pasted = pasted_value(req.body);
  // A well-formed body is read in place, with no copy left to wipe.
  if (text::valid_utf8(req.body)) {
    out.form = parse_form(req.body);
  } else {
    std::string body = text::lossy_utf8(req.body);
    out.form = parse_form(body);
    wipe(body);
  }
  wipe(req.body);
}

// A request as a route reads it: its path and query, the card id its path
// names, the query's fields and a posted form. Wiped when the request is
// done: a link's query carries its token, a form a pasted value.
struct Asked {
  Target target;
  std::string id;  // for a route whose path names a card
  Form query;
  Posted posted;

  Asked(Target t, std::string card_id)
      : target(t), id(std::move(card_id)), query(parse_form(t.query)) {}
  Asked(const Asked&) = delete;
  Asked& operator=(const Asked&) = delete;
  ~Asked() { wipe_all(query); }
};

// ---- Routes -----------------------------------------------------------------

// The proof that this is the inbox of this home on this port.
void answer_proof(Request& req, const Named&, const Target& target, const Site& site) {
  Form q = parse_form(target.query);
  if (auto body = inbox_auth::answer_challenge(site.proof_key, site.port, field(q, "c"))) {
    respond(req, 200, "text/plain", *body);
  } else {
    not_found(req);
  }
}

// The message a page shows: only one this inbox wrote after an action, for
// the page at `shown_path`, is shown.
std::optional<std::string> sealed_message(const Asked& asked, std::string_view shown_path,
                                          const MainState& state) {
  std::optional<std::string> message = field(asked.query, "m");
  if (message && !inbox_auth::seal_holds(state.tokens.session().view(), shown_path, *message,
                                         field(asked.query, "s").value_or("")))
    message.reset();
  return message;
}

void serve_index(Request& req, const Admitted&, Asked& asked, MainState& state) {
  state.app.db.expire_overdue();
  std::optional<std::string> message = sealed_message(asked, "/", state);
  respond(req, 200, kHtml, page_index(state.app.db.list_tasks(std::nullopt, true), message));
}

// A card's page, or what a posted form does to it: through the full inbox
// (/t/, where any unique prefix of an id will do), or through the card's own
// link (/p/).
void serve_card(Request& req, const Admitted& pass, Asked& asked, MainState& state, bool by_link) {
  util::App& app = state.app;
  app.db.expire_overdue();
  std::optional<std::string> message =
      sealed_message(asked, fmt::format("{}{}", by_link ? "/p/" : "/t/", asked.id), state);
  std::optional<db::Task> card;
  if (!by_link) {
    try {
      card = app.db.find_task(asked.id);
    } catch (const std::exception&) {
      // Taken for a card this inbox does not hold: the page below leads back.
      card.reset();
    }
    // A link to a card this inbox does not hold (a notification of another
    // home's, an address that fits two cards) still leads back to the inbox.
    if (!card) return page_no_card(req);
  } else {
    card = app.db.get_task(asked.id);
    if (!card) return not_found(req);
  }

  const inbox_auth::Scope& scope = pass.scope();
  const std::string_view token = pass.token();
  // What this page's link could not do is not offered on it.
  auto link_bar = [&] {
    if (scope.kind != inbox_auth::Scope::Kind::Card || card->kind != db::TaskKind::Secret ||
        card->status != db::TaskStatus::Pending)
      return tasks::PasteBar::None;
    const tasks::Ctx ctx{tasks::Probe::Live{}, app.config, app.db, *app.stash};
    return tasks::limited_paste_bar(ctx, *card);
  };
  if (req.method == "GET") {
    return respond(req, 200, kHtml,
                   page_task(*card, std::nullopt, message, token, scope, app.config.env_file,
                             *app.stash, link_bar(), app.config.notifications));
  }
  if (req.method != "POST") return not_found(req);

  // A button no page of this card has: refused before anything is read
  // from the form, so that no guess at what it meant closes the card.
  if (std::optional<std::string> action = field(asked.posted.form, "action");
      action && !offered(card->kind, *action))
    return respond(req, 400, kHtml,
                   page_task(*card,
                             fmt::format("There is no action {} on this card; nothing was changed.",
                                         text::quoted(*action)),
                             std::nullopt, token, scope, app.config.env_file, *app.stash,
                             link_bar(), app.config.notifications));

  std::string done;
  try {
    done = card_action(app, *card, by_link ? tasks::Channel::CardLink : tasks::Channel::Inbox,
                       scope, asked.posted.form, std::move(asked.posted.pasted));
  } catch (const std::exception& e) {
    // A failure after the value was stored leaves the card answered: the
    // page shows the card as it now is, not the form it was.
    try {
      if (std::optional<db::Task> now = app.db.get_task(card->id)) card = std::move(now);
    } catch (const std::exception&) {
      // The card as it was read still shows the failure, which is the news.
    }
    return respond(
        req, 200, kHtml,
        page_task(*card, failure_on_page(e), std::nullopt, token, scope, app.config.env_file,
                  *app.stash, link_bar(), app.config.notifications));
  }
  // Where an action sends the browser: a card of the full inbox returns to
  // the index, a one-card page stays.
  const std::string page_path = by_link ? fmt::format("/p/{}", asked.id) : std::string("/");
  redirect(req, sealed_location(page_path, done, state.tokens.session().view()));
}

void serve_task(Request& req, const Admitted& pass, Asked& asked, MainState& state) {
  serve_card(req, pass, asked, state, false);
}
void serve_card_link(Request& req, const Admitted& pass, Asked& asked, MainState& state) {
  serve_card(req, pass, asked, state, true);
}

// ---- The table ---------------------------------------------------------------

// A route that needs no more than the inbox's own name: answered on
// whichever thread reads its request, so it is handed nothing a reader
// thread may not touch.
struct ByName {
  void (*answer)(Request&, const Named&, const Target&, const Site&);
};

// A route that needs the session (a Full scope) or its card's link (Card):
// answered on the main loop, to an asker the gate admitted.
struct ByToken {
  inbox_auth::Scope::Kind scope;
  bool takes_form;  // a posted form is read, and may change a card
  void (*answer)(Request&, const Admitted&, Asked&, MainState&);
  // The methods served, as the Allow header of a refusal lists them; every
  // other method (and a method's name in another case) is refused.
  std::string_view allow;
};

bool allows(const ByToken& door, std::string_view method) {
  for (std::string_view rest = door.allow; !rest.empty();) {
    size_t comma = rest.find(", ");
    if (rest.substr(0, comma) == method) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 2);
  }
  return false;
}

struct Route {
  std::string_view path;  // the whole path, or with `names_card` what comes before a card's id
  bool names_card;
  std::variant<ByName, ByToken> door;
};

using ScopeKind = inbox_auth::Scope::Kind;
constexpr Route kRoutes[] = {
    {"/verify", false, ByName{answer_proof}},
    {"/", false, ByToken{ScopeKind::Full, false, serve_index, "GET, HEAD"}},
    {"/t/", true, ByToken{ScopeKind::Full, true, serve_task, "GET, POST"}},
    {"/p/", true, ByToken{ScopeKind::Card, true, serve_card_link, "GET, POST"}},
};

// The route of `path`, with the card id it names in `id`; none for a path
// the inbox does not serve. Trailing slashes after an id do not count; an
// empty id, or one holding a slash, names no card.
const Route* route_of(std::string_view path, std::string& id) {
  for (const Route& r : kRoutes) {
    if (!r.names_card) {
      if (path == r.path) return &r;
      continue;
    }
    if (!text::starts_with(path, r.path)) continue;
    std::string_view rest = path.substr(r.path.size());
    while (!rest.empty() && rest.back() == '/')
      rest.remove_suffix(1);
    if (rest.empty() || rest.find('/') != std::string_view::npos) return nullptr;
    id = std::string(rest);
    return &r;
  }
  return nullptr;
}

// ---- The dispatcher -------------------------------------------------------

// A link's token, offered in the query, moves into the route's cookie, and
// the browser goes on to the same address without it.
void exchange_link(Request& req, const Route& route, const ByToken& door, const Asked& asked,
                   const Asker& asker, bool notifications) {
  std::string rest = strip_auth_params(asked.target.query);
  std::string location =
      rest.empty() ? std::string(asked.target.path) : fmt::format("{}?{}", asked.target.path, rest);
  if (!same_origin_path(location)) return not_found(req);
  const Asker::Link& link = *asker.link();
  if (!link.scope) return page_stale_link(req, notifications);
  const std::string_view token = link.token.view();
  // The cookie is set on a page of the inbox's own that then moves on: a
  // link opened from a file or another site starts a cross-site chain, on
  // which the browser would not send a strict cookie after a redirect.
  if (door.scope == ScopeKind::Full) {
    if (asker.admitted()) return redirect(req, location);
    return land_with_cookie(req, location, kSessionCookie, "/", token);
  }
  land_with_cookie(req, location, kCardCookie, fmt::format("{}{}", route.path, asked.id), token);
}

// The one dispatcher, for both threads; `state` is given on the main loop
// alone. Returns whether it answered.
bool dispatch(Request& req, const Site& site, MainState* state) {
  const Target target = split_target(req.target);
  std::string id;
  const Route* route = route_of(target.path, id);
  if (const ByName* door = route ? std::get_if<ByName>(&route->door) : nullptr) {
    // Not addressed by its own name: nothing here is for it, the proof included.
    if (std::optional<Named> named = who_asks(req.headers, site.port).named()) {
      door->answer(req, *named, target, site);
    } else {
      not_found(req);
    }
    return true;
  }
  // Everything else reads the tokens or the index, which the main loop
  // alone touches.
  if (!state) return false;

  const ByToken* door = route ? &std::get<ByToken>(route->door) : nullptr;
  Asked asked(target, std::move(id));
  // A path the inbox does not serve is asked for the session only to tell
  // the person the way back.
  const Need need = door && door->scope == ScopeKind::Card ? Need::card(asked.id) : Need::full();
  std::optional<std::string_view> link_token;
  if (auto t = asked.query.find("t"); req.method == "GET" && t != asked.query.end())
    link_token = t->second;
  auto read_form = [&]() -> std::optional<std::string_view> {
    if (req.method != "POST" || !door || !door->takes_form || req.too_large) return std::nullopt;
    read_posted(req, asked.posted);
    return asked.posted.token();
  };
  auto lookup = [&](const std::string& card_id) { return state->app.db.get_task(card_id); };
  const Asker asker =
      who_asks(req.headers, site.port, need, state->tokens, lookup, link_token, read_form);

  if (!asker.own_name()) {
    not_found(req);
  } else if (!door) {
    // Without the session, an address that is not served says the way in,
    // as every page does: nothing tells which addresses there are.
    if (asker.admitted()) {
      page_not_found(req);
    } else {
      page_way_in(req, state->app.config.notifications);
    }
  } else if (!allows(*door, req.method)) {
    page_method_not_allowed(req, door->allow);
  } else if (req.too_large) {
    if (!asker.admitted()) {
      page_way_in(req, state->app.config.notifications);
    } else {
      respond(req, 413, "text/plain", "answer too large; nothing was stored");
    }
  } else if (asker.link()) {
    exchange_link(req, *route, *door, asked, asker, state->app.config.notifications);
  } else if (!asker.admitted()) {
    page_way_in(req, state->app.config.notifications);
  } else if (std::optional<Admitted> pass = asker.pass(req.method == "POST")) {
    door->answer(req, *pass, asked, *state);
  } else {
    // A form that did not carry the cookie's token back.
    not_found(req);
  }
  return true;
}

}  // namespace

bool answer_on_reader(Request& req, const Site& site) {
  return dispatch(req, site, nullptr);
}

void answer_on_main(Request& req, const Site& site, MainState& state) {
  try {
    dispatch(req, site, &state);
  } catch (const std::exception& e) {
    // Another command holding the index (a long import) is no fault of the
    // page: the person is told to try again, and the log still says why.
    if (!req.answered() && db::is_busy(e)) page_index_busy(req);
    throw;
  }
}

}  // namespace bramblekey::cli::cmd::inbox
