#include "inbox.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <limits>
#include <map>
#include <memory>

#include <fmt/core.h>

#include "cli/inbox/http_head.hpp"
#include "cli/inbox/pages.hpp"
#include "cli/notify.hpp"
#include "core/error.hpp"
#include "core/paste.hpp"
#include "core/project.hpp"
#include "core/secret.hpp"
#include "core/tasks/answer.hpp"
#include "core/tasks/card.hpp"
#include "core/text.hpp"
#include "core/validate.hpp"

namespace bramblekey::cmd::inbox {

// The routes are written in the web layer's words: its heads, forms, pages
// and replies.
using namespace ::bramblekey::inbox;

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

enum class Route { Proof, Index, Task, Card, Unknown };

struct Routed {
  Route route;
  std::string id;  // for Task and Card
};

Routed route_of(std::string_view path) {
  if (path == "/verify") return {Route::Proof, {}};
  if (path == "/") return {Route::Index, {}};
  Route r;
  if (text::starts_with(path, "/t/")) {
    r = Route::Task;
  } else if (text::starts_with(path, "/p/")) {
    r = Route::Card;
  } else {
    return {Route::Unknown, {}};
  }
  std::string_view id = path.substr(3);
  while (!id.empty() && id.back() == '/')
    id.remove_suffix(1);
  if (id.empty() || id.find('/') != std::string_view::npos) return {Route::Unknown, {}};
  return {r, std::string(id)};
}

// What a route asks of the one asking. A path the inbox does not serve is
// asked for the session only to tell the person the way back.
auth::Need need_of(const Routed& r) {
  switch (r.route) {
    case Route::Proof:
      return auth::Need::own_name();
    case Route::Card:
      return auth::Need::card(r.id);
    case Route::Index:
    case Route::Task:
    case Route::Unknown:
      break;
  }
  return auth::Need::full();
}

// The proof, for a request that passed the gate.
void answer_proof(Request& req, std::string_view query, std::string_view proof_key,
                  std::uint16_t port) {
  Form q = parse_form(query);
  if (auto body = auth::answer_challenge(proof_key, port, field(q, "c"))) {
    respond(req, 200, "text/plain", *body);
  } else {
    not_found(req);
  }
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

std::string error_text(const std::exception& e) {
  return e.what();
}

// What a one-card link cannot do (`done`, what the person then does in the
// full inbox): refused with the ways into the full inbox there are.
Error refused_on_a_link(const config::Config& config, std::string_view what,
                        std::string_view done) {
  return Error::format(
      "{} the full inbox: {}run `bramblekey open`, and {} there (this link stays limited to what "
      "it can do)",
      what, notification_way(config.notifications, "click the desktop notification or "), done);
}

// What a posted form does to a card; the message shown after it on success.
// The first row of the action table that applies decides.
std::string card_action(util::App& app, const db::Task& card, const Routed& routed,
                        const auth::Scope& scope, Form& form, Secret pasted) {
  const std::string action = field(form, "action").value_or("");
  const bool one_card = scope.kind == auth::Scope::Kind::Card;
  const bool approval = card.kind == db::TaskKind::Approval;
  const tasks::Ctx ctx{tasks::Probe::Live{}, app.config, app.db, *app.stash};
  // The person's own cards (a rotation they asked for) are theirs alone: a
  // link an agent was handed must not answer or close one.
  if (one_card && tasks::filed_by_person(card))
    throw refused_on_a_link(app.config,
                            "you filed this card yourself, so it is answered only from",
                            "answer it");
  if (action == "deny") {
    if (approval && one_card)
      throw refused_on_a_link(app.config, "closing an approval card needs",
                              "decide on this card");
    tasks::deny(ctx, card, field(form, "note"));
    return "Denied " + card.title;
  }
  if (card.kind == db::TaskKind::Secret) {
    paste::Trimmed given = paste::trim(std::move(pasted));
    if (given.value.empty()) throw Error("empty value");
    const bool skip_check = form.count("skip_check") > 0;
    tasks::Channel channel =
        routed.route == Route::Card ? tasks::Channel::CardLink : tasks::Channel::Inbox;
    tasks::AnswerResult r =
        tasks::answer_secret_by(ctx, channel, card, std::move(given.value), skip_check);
    if (r.kind != tasks::AnswerResult::Kind::Stored) return "stored";
    return stored_message(tasks::key_label(card), r.written_to, r.rotation, r.liveness,
                          given.removed);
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
      return approved_message(r.injected, r.rejected, r.unusable);
    return "Denied";
  }
  tasks::answer_human(ctx, card, field(form, "note"));
  return "Done: " + card.title;
}

}  // namespace

bool answer_verify(Request& req, std::string_view proof_key, std::uint16_t port) {
  Target t = split_target(req.target);
  if (t.path != "/verify") return false;
  if (!auth::who_asks(req.headers, port).admitted()) {
    not_found(req);
  } else {
    answer_proof(req, t.query, proof_key, port);
  }
  return true;
}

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
                     auth::message_seal(session, page_path, message));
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
                           std::string_view removed) {
  std::string out = fmt::format("Stored {} and wrote it to {}", name,
                                written_to ? text::lossy_utf8(*written_to) : "the stash");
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
                             const std::vector<stash::BadEntry>& unusable) {
  std::string out = fmt::format("Approved; injected {}",
                                injected.empty() ? "nothing new" : text::join(injected, ", "));
  if (!rejected.empty())
    out += fmt::format(". {} rejected by the provider at delivery — a Replace card is waiting",
                       text::join(rejected, ", "));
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

// A link's token, offered in the query, moves into the route's cookie, and
// the browser goes on to the same address without it.
void exchange_link(Request& req, const Target& target, const Routed& routed,
                   const auth::Asker& asker, bool notifications) {
  std::string rest = strip_auth_params(target.query);
  std::string location =
      rest.empty() ? std::string(target.path) : fmt::format("{}?{}", target.path, rest);
  if (!same_origin_path(location)) return not_found(req);
  if (!asker.link->scope) return page_stale_link(req, notifications);
  const std::string_view token = asker.link->token.view();
  // The cookie is set on a page of the inbox's own that then moves on: a
  // link opened from a file or another site starts a cross-site chain, on
  // which the browser would not send a strict cookie after a redirect.
  if (routed.route != Route::Card) {
    if (asker.admitted()) return redirect(req, location);
    return land_with_cookie(req, location, auth::kSessionCookie, "/", token);
  }
  land_with_cookie(req, location, auth::kCardCookie, fmt::format("/p/{}", routed.id), token);
}

// A card's page, or what a posted form does to it, for an admitted asker.
void serve_card(Request& req, util::App& app, const auth::Tokens& tokens, const Routed& routed,
                const auth::Asker& asker, const std::optional<std::string>& message,
                Posted& posted) {
  std::optional<db::Task> card;
  if (routed.route == Route::Task) {
    try {
      card = app.db.find_task(routed.id);
    } catch (const std::exception&) {
      // Taken for a card this inbox does not hold: the page below leads back.
      card.reset();
    }
    // A link to a card this inbox does not hold (a notification of another
    // home's, an address that fits two cards) still leads back to the inbox.
    if (!card) return page_no_card(req);
  } else {
    card = app.db.get_task(routed.id);
    if (!card) return not_found(req);
  }

  const auth::Scope& scope = *asker.scope;
  const std::string_view token = asker.token->view();
  // What this page's link could not do is not offered on it.
  auto link_bar = [&] {
    if (scope.kind != auth::Scope::Kind::Card || card->kind != db::TaskKind::Secret ||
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

  std::string done;
  try {
    done = card_action(app, *card, routed, scope, posted.form, std::move(posted.pasted));
  } catch (const std::exception& e) {
    // A failure after the value was stored leaves the card answered: the
    // page shows the card as it now is, not the form it was.
    try {
      if (std::optional<db::Task> now = app.db.get_task(card->id)) card = std::move(now);
    } catch (const std::exception&) {
      // The card as it was read still shows the failure, which is the news.
    }
    return respond(req, 200, kHtml,
                   page_task(*card, error_text(e), std::nullopt, token, scope, app.config.env_file,
                             *app.stash, link_bar(), app.config.notifications));
  }
  // Where an action sends the browser: a card of the full inbox returns to
  // the index, a one-card page stays.
  const std::string page_path =
      routed.route == Route::Card ? fmt::format("/p/{}", routed.id) : std::string("/");
  redirect(req, sealed_location(page_path, done, tokens.session.view()));
}

}  // namespace

void handle(Request& req, util::App& app, const auth::Tokens& tokens, std::uint16_t port) {
  const Target target = split_target(req.target);
  const Routed routed = route_of(target.path);
  const bool serves_cards = routed.route == Route::Task || routed.route == Route::Card;
  Form query = parse_form(target.query);
  // A link's query carries its token.
  WipeOnExit wipe_query(query);
  Posted posted;

  std::optional<std::string_view> link_token;
  if (auto t = query.find("t"); req.method == "GET" && t != query.end()) link_token = t->second;
  auto read_form = [&]() -> std::optional<std::string_view> {
    if (req.method != "POST" || !serves_cards || req.too_large) return std::nullopt;
    read_posted(req, posted);
    return posted.token();
  };
  auto lookup = [&](const std::string& id) { return app.db.get_task(id); };
  const auth::Asker asker =
      auth::who_asks(req.headers, port, need_of(routed), tokens, lookup, link_token, read_form);

  // Not addressed by its own name: nothing here is for it, the proof included.
  if (!asker.own_name) return not_found(req);
  if (routed.route == Route::Proof)
    return answer_proof(req, target.query, tokens.proof_key.view(), port);
  if (routed.route == Route::Unknown)
    return asker.admitted() ? page_not_found(req) : not_found(req);
  const bool notifications = app.config.notifications;
  if (req.too_large) {
    if (!asker.admitted()) return page_way_in(req, notifications);
    return respond(req, 413, "text/plain", "answer too large; nothing was stored");
  }
  if (asker.link) return exchange_link(req, target, routed, asker, notifications);
  if (!asker.admitted()) return page_way_in(req, notifications);
  if (req.method == "POST" && !asker.may_post()) return not_found(req);

  app.db.expire_overdue();
  // Only what this inbox wrote after an action, for the page shown, is shown.
  const std::string shown_path = routed.route == Route::Task   ? fmt::format("/t/{}", routed.id)
                                 : routed.route == Route::Card ? fmt::format("/p/{}", routed.id)
                                                               : std::string("/");
  std::optional<std::string> message = field(query, "m");
  if (message && !auth::seal_holds(tokens.session.view(), shown_path, *message,
                                   field(query, "s").value_or("")))
    message.reset();
  if (routed.route == Route::Index)
    return respond(req, 200, kHtml, page_index(app.db.list_tasks(std::nullopt, true), message));
  serve_card(req, app, tokens, routed, asker, message, posted);
}

int serve(const InboxArgs& args) {
  util::App app = util::App::open();
  const std::uint16_t port = args.port.value_or(app.config.inbox_port);

  int err = 0;
  auto listener = Listener::open(port, err);
  if (!listener) {
    if (err == EADDRINUSE) {
      // Only this home's own inbox makes a second start needless; anything
      // else on the port means no inbox is serving it.
      config::Config probed = app.config;
      probed.inbox_port = port;
      if (notify::inbox_state(probed) == notify::InboxState::Running) {
        notify::report_listening(port);
        std::cerr << fmt::format("inbox already running on {}\n", port);
        return 0;
      }
      std::cerr << fmt::format(
          "bramblekey: port {} is held by another process — it failed the inbox ownership "
          "check, so no inbox was started.\nStop that process or set inbox_port in {}.\n",
          port, text::for_terminal(config::config_path()));
      return 1;
    }
    std::cerr << fmt::format("bramblekey: cannot listen on 127.0.0.1:{}: {}\n", port,
                             sys_error(err).what());
    return 1;
  }
  const std::uint16_t bound = listener->local_port().value_or(port);

  auth::Tokens tokens;
  try {
    tokens = auth::Tokens::start();
  } catch (const std::exception& e) {
    std::cerr << "bramblekey: cannot mint the inbox session: " << text::for_terminal(e.what())
              << "\n";
    return 1;
  }
  std::cerr << fmt::format("bramblekey inbox → http://127.0.0.1:{}/\n", bound);
  std::cerr.flush();

  // The proof is answered by the reader that read it, so an inbox whose main
  // loop is busy (a provider check can take seconds) still proves itself.
  // Shared with the readers, which may outlive this call by a little.
  auto proof = std::make_shared<Secret>(tokens.proof_key.clone());
  Server server(std::move(*listener),
                [proof, bound](Request& r) { return answer_verify(r, proof->view(), bound); });

  notify::report_listening(bound);

  LoopOptions opts;
  opts.keep = args.keep;
  auto may_exit = [&app] {
    try {
      app.db.expire_overdue();
    } catch (const std::exception&) {
      // The listing below decides.
    }
    try {
      return app.db.list_tasks(std::nullopt, true).empty();
    } catch (const std::exception&) {
      // An index that cannot be read keeps no card waiting on this inbox.
      return true;
    }
  };
  auto serve_one = [&](Request& r) {
    tokens.follow_session();
    handle(r, app, tokens, bound);
  };
  return run_loop(server, opts, serve_one, may_exit, std::cerr);
}

cli::Runner declare(CLI::App& sub) {
  auto port = std::make_shared<std::uint16_t>(0);
  auto keep = std::make_shared<bool>(false);
  CLI::Option* port_opt = sub.add_option("--port", *port)->type_name("PORT");
  sub.add_flag("--keep", *keep, "Never auto-exit");
  return [port, keep, port_opt] {
    InboxArgs args;
    if (port_opt->count() > 0) args.port = *port;
    args.keep = *keep;
    return serve(args);
  };
}

}  // namespace bramblekey::cmd::inbox
