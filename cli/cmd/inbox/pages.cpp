/*
 * Builds the inbox's HTML as strings and sends some of it. page_task puts together what all cards
 * share and hands the rest to secret_form, approval_block or human_block by the card's kind, with
 * the scope deciding which buttons appear. Finished bodies go through layout into frame, which
 * adds the head and the style sheet. Pages that only report a status answer the request
 * themselves, while the others return text for the caller to send. Text from a card is escaped
 * with esc at the point where it enters markup, and only there.
 */
#include "pages.hpp"

#include <filesystem>

#include <fmt/core.h>

#include "cli/util.hpp"
#include "core/config.hpp"
#include "core/project/project.hpp"
#include "core/registry.hpp"
#include "core/stash/file.hpp"
#include "core/tasks/answer.hpp"
#include "core/tasks/card.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::cmd::inbox {

// The markup below uses these class names, so the two change together. The dark scheme replaces
// only the colours that differ. The textarea.key rules mask a pasted key with discs; a browser
// without that property gets transparent text with a visible caret and placeholder.
const std::string_view kStyleSheet =
    "\n"
    ":root{color-scheme:light dark;--fg:#111;--bg:#fff;--mut:#666;--line:#e5e5e5;--acc:#2563eb;"
    "--ok:#16a34a;--bad:#dc2626}\n"
    "@media(prefers-color-scheme:dark){:root{--fg:#eee;--bg:#111;--mut:#999;--line:#2a2a2a}}\n"
    "*{box-sizing:border-box}body{margin:0;font:15px/1.5 "
    "system-ui,-apple-system,sans-serif;color:var(--fg);background:var(--bg)}\n"
    "main{max-width:640px;margin:0 auto;padding:32px 20px}h1{font-size:18px;margin:0 0 "
    "20px}h2{font-size:20px;margin:0 0 6px}\n"
    ".card{border:1px solid var(--line);border-radius:10px;padding:18px;margin:0 0 "
    "14px}.mut{color:var(--mut);font-size:13px}\n"
    "a.btn,button{display:inline-block;padding:9px 14px;border-radius:8px;border:1px solid "
    "var(--line);background:transparent;color:var(--fg);font:inherit;cursor:pointer;text-"
    "decoration:none}\n"
    "button.p,a.btn.p{background:var(--acc);border-color:var(--acc);color:#fff}button.bad{border-"
    "color:var(--bad);color:var(--bad)}\n"
    "input[type=password],input[type=text],textarea{width:100%;padding:10px;border:1px solid "
    "var(--line);border-radius:8px;background:transparent;color:var(--fg);font:inherit}\n"
    "ol{padding-left:20px}.row{display:flex;gap:10px;align-items:center;flex-wrap:wrap;margin-top:"
    "12px}.flash{background:color-mix(in srgb,var(--ok) 12%,transparent);border:1px solid "
    "var(--ok);padding:10px 14px;border-radius:8px;margin-bottom:16px}\n"
    ".err{background:color-mix(in srgb,var(--bad) 12%,transparent);border:1px solid "
    "var(--bad);padding:10px 14px;border-radius:8px;margin-bottom:16px}code{font-size:13px}\n"
    "textarea.key{font-family:ui-monospace,monospace;resize:vertical;-webkit-text-security:disc}"
    "@supports not (-webkit-text-security:disc){textarea.key{color:transparent;caret-color:var("
    "--fg)}textarea.key::placeholder{color:var(--mut)}}\n";

namespace {

// A message's first line is what was done; each further line names one
// thing it was done to.
std::string flash(std::optional<std::string_view> message) {
  // No message gives no box at all. For the three lines "Stored A", "./x" and "./y", `lines`
  // collects the first two with their breaks and `rest` keeps "./y". Each piece is escaped before
  // its break is added, so the break stays markup.
  if (!message) return std::string();
  std::string lines;
  std::string_view rest = *message;
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
    lines += esc(rest.substr(0, nl)) + "<br>";
  return fmt::format("<div class=flash>✓ {}{}</div>", lines, esc(rest));
}

std::string short_project(const db::Task& card) {
  return project::short_path(std::filesystem::path(card.project));
}

// The `t` that the gate compares with the token in the route's cookie. A form without it may not
// post, so each form below includes this field.
std::string hidden_token(std::string_view token) {
  return fmt::format("<input type=hidden name=t value=\"{}\">", esc(token));
}

// A key as a card shows it: the name, and the identity unless it is
// "default", which tells two cards for one name apart.
std::string key_markup(std::string_view name, std::string_view identity) {
  return fmt::format("<code>{}</code>{}", esc(name),
                     identity == "default" || identity.empty()
                         ? std::string()
                         : fmt::format(" <span class=mut>@{}</span>", esc(identity)));
}

// Where a stored value is kept, as markup.
std::string stash_place(const stash::Stash& stash) {
  if (const auto* file = dynamic_cast<const stash::FileStash*>(&stash))
    return fmt::format("the plaintext stash file <code>{}</code>",
                       esc(project::short_path(file->path())));
  return "your keyring";
}

// Chooses one of three bodies: no form for a card the person filed, a form that can only decline
// when the paste would fan out, otherwise the paste form. page_task passes PasteBar::None for a
// full session, so the two refusals are met only through a card link. In the paste form the Store
// button has no name, so storing posts no `action`, while Decline posts action=deny.
std::string secret_form(const db::Task& card, std::string_view token, std::string_view env_file,
                        const stash::Stash& stash, tasks::PasteBar bar, bool notifications) {
  // A link offers nothing it would refuse: the person's own card is theirs
  // to answer, and a paste that reaches other directories is theirs to make.
  const std::string_view click =
      config::notification_way(notifications, "click the desktop notification, or ");
  if (bar == tasks::PasteBar::FiledByPerson)
    return fmt::format(
        "<div class=err>You filed this card yourself, so it is answered only in your full "
        "inbox: {}run <code>bramblekey open</code> in a terminal, and select this card there. "
        "This page stays limited to what the link can do, even if you are logged in "
        "elsewhere.</div>",
        click);
  if (bar == tasks::PasteBar::FansOut)
    return fmt::format(
        "<div class=err>Other directories hold this key, so a paste would reach them too, and "
        "that needs your full inbox: {}run <code>bramblekey open</code> in a terminal, and "
        "paste it there. This link can only decline the card.</div><form method=post>{}<div "
        "class=row><button class=bad name=action value=deny>Decline</button></div></form>",
        click, hidden_token(token));
  std::string pattern =
      card.pattern
          ? fmt::format("<div class=mut>must match <code>{}</code></div>", esc(*card.pattern))
          : std::string();
  const registry::Provider* entry = registry::lookup(card.name.value_or(""));
  const bool checked = entry && entry->check;
  std::string_view others = card.expects == db::Expects::Replace
                                ? ", and into every other directory you granted this key"
                                : "";
  // This tells the person, before pasting, where the value will go, so it has to keep step with
  // what storing does: a change to the check, the stash or the env file needs a change here.
  std::string goes =
      checked ? fmt::format(
                    "one authenticated request goes to the provider to confirm the key works "
                    "(unless you skip the check), then it is stored in {} and written to "
                    "<code>{}</code> in the requesting directory{}.",
                    stash_place(stash), esc(env_file), others)
              : fmt::format(
                    "it is stored in {} without a provider check (none exists for this name) "
                    "and written to <code>{}</code> in the requesting directory{}.",
                    stash_place(stash), esc(env_file), others);
  // Offered only when there is a check to skip. A ticked box posts skip_check=1; an unticked one
  // posts nothing.
  std::string_view skip =
      checked ? "<label class=mut style='display:block;margin-top:8px'><input type=checkbox "
                "name=skip_check value=1> skip the provider check (store even if it cannot be "
                "verified)</label>"
              : "";
  // A text area, since a password field joins the lines of a key file into
  // one; its text is masked, and kept out of spell checking and of the
  // form's restored state.
  return fmt::format(
      "<form method=post autocomplete=off>{}<label class=mut for=v>{}</label><textarea id=v "
      "class=key name=value rows=3 autocomplete=off autocapitalize=off spellcheck=false autofocus "
      "placeholder='paste here — never shown to the agent'></textarea>{}<div class=mut "
      "style='margin-top:8px'>What happens to it: {} Spaces and line breaks at its ends are "
      "trimmed; a value of several lines (a key file) keeps those within it. The agent reads "
      "that file; it never sees the value in chat.</div>{}<div class=row><button class=p "
      "type=submit>Store &amp; inject</button><button class=bad name=action value=deny "
      "formnovalidate>Decline</button></div></form>",
      hidden_token(token), key_markup(card.name.value_or(""), card.identity), pattern, goes, skip);
}

// Words for the decision an approval asks for. A pairing is worded by asks_first_keys, and a value
// not tested here falls through to the plain "approval".
std::string_view expects_label(const db::Task& card) {
  const db::Expects expects = card.expects;
  if (expects == db::Expects::Pairing)
    return tasks::asks_first_keys(card) ? "new directory — first stored keys"
                                        : "stored keys new to this directory";
  if (expects == db::Expects::Sensitive)
    return "sensitive / unregistered keys — each its own decision";
  if (expects == db::Expects::Once) return "chosen by a running program — this run only";
  return "approval";
}

// Shows what would be delivered and where, then either the decision buttons or, for a card link,
// the way to the full inbox. The list appears in both cases, so the holder of a link can read the
// request without being able to answer it.
std::string approval_block(const db::Task& card, std::string_view token,
                           const inbox_auth::Scope& scope, std::string_view env_file,
                           bool notifications) {
  // A project of /home/me/app and an env file of .env show as /home/me/app/.env; an absolute env
  // file would replace the project, as the path operator does.
  std::string written_to =
      text::lossy_utf8(std::filesystem::path(card.project) / std::filesystem::path(env_file));
  std::string out = fmt::format(
      "<p class=mut>Directory: <code>{}</code><br>Decision: {}<br>Written to: "
      "<code>{}</code></p>",
      esc(card.project), esc(expects_label(card)), esc(written_to));

  std::string items;
  for (const std::string& entry : card.names) {
    if (entry == "*") continue;
    auto [name, identity] = tasks::split_identity(entry);
    const registry::Provider* p = registry::lookup(name);
    // A name missing from the registry is marked sensitive. Testing the null pointer first also
    // keeps `p->sensitive` from being read through it.
    items += fmt::format("<li>{}{}</li>", key_markup(name, identity),
                         !p || p->sensitive ? " <span class=err>sensitive</span>" : "");
  }
  out += fmt::format("<ul>{}</ul>", items);

  // Only the inbox session gets a form here. The branch for a card link has no button at all, not
  // even Deny.
  if (scope.kind == inbox_auth::Scope::Kind::Full) {
    std::string_view broad =
        card.expects == db::Expects::Pairing
            ? "<button name=action value=allow_broad title='also any registry-confirmed "
              "non-sensitive key for this identity, in this directory only'>Allow these + any "
              "non-sensitive key here</button>"
            : "";
    // `seen` sends back the names this page was drawn from, joined by commas: A and B post as
    // "A,B". It is taken from card.names as they stand, so it also holds a "*" that the list
    // leaves out.
    out += fmt::format(
        "<form method=post>{}<input type=hidden name=seen value='{}'><div class=row><button "
        "class=p name=action value=allow>Allow these</button>{}<button class=bad name=action "
        "value=deny>Deny</button></div></form>",
        hidden_token(token), esc(text::join(card.names, ",")), broad);
  } else {
    out += fmt::format(
        "<div class=err>Approving needs the full inbox session, which only you can open: {}run "
        "<code>bramblekey open</code> in a terminal, and select this card there. This page stays "
        "limited to what the link can do, even if you are logged in elsewhere. (The link your "
        "agent gave you can paste keys, but not approve — so an agent can never approve its own "
        "request.)</div>",
        config::notification_way(notifications, "click the desktop notification, or "));
  }
  return out;
}

std::string human_block(const db::Task& card, std::string_view token) {
  // Both fields are named `note`, so the post has the same shape whether the card wants an answer
  // or takes an optional remark.
  std::string_view field =
      card.expects == db::Expects::Text
          ? "<textarea name=note rows=3 placeholder='your answer (sent to the "
            "agent)'></textarea>"
          : "<input type=text name=note placeholder='optional note (sent to the agent)'>";
  return fmt::format(
      "<div class=err>Whatever you type below is returned to the agent word for word — as your "
      "answer if you press Done, as the reason if you press Can't do this. Do not put a password, "
      "a key, or anything private in it; the agent should request secrets with <code>bramblekey "
      "need</code>.</div><form method=post>{}{}<div class=row><button class=p name=action "
      "value=done>Done</button><button class=bad name=action value=deny>Can't do "
      "this</button></div></form>",
      hidden_token(token), field);
}

}  // namespace

// Results are placed between tags and inside attributes quoted in either style, so quotes matter
// here as much as angle brackets. Pass plain text, not markup: escaping twice would show the
// entities themselves to the reader.
std::string esc(std::string_view s) {
  return text::escape_markup(s, true);
}

namespace {

// The frame, with `head` (markup) after the referrer policy.
std::string frame(std::string_view title, std::string_view head, std::string_view body) {
  // `title` is plain text and is escaped here; `head` and `body` are markup and go in as they are.
  // The style sheet is an argument, not part of the format string, because fmt would read its
  // braces as replacement fields.
  return fmt::format(
      "<!doctype html><html><head><meta charset=utf-8><meta name=viewport "
      "content='width=device-width,initial-scale=1'><meta name=referrer "
      "content=no-referrer>{}<title>{} · bramblekey</title><style>{}</style></head><body><main>"
      "<h1>bramblekey inbox</h1>{}</main></body></html>",
      head, esc(title), kStyleSheet, body);
}

}  // namespace

std::string layout(std::string_view title, std::string_view body) {
  return frame(title, "", body);
}

// Moves on at once through the refresh, with a link for a browser that does not follow it.
// `location` is escaped but not checked here, so the caller settles that it stays within the
// inbox.
std::string page_continue(std::string_view location) {
  std::string to = esc(location);
  return frame("Opening the inbox",
               fmt::format("<meta http-equiv=refresh content=\"0;url={}\">", to),
               fmt::format("<p>Opening the inbox… <a class='btn p' href=\"{}\">Continue "
                           "→</a></p>",
                           to));
}

// Lists the cards in the order given. The page holds no form, and so needs no token: each entry
// only links to its card's own page.
std::string page_index(const std::vector<db::Task>& cards,
                       std::optional<std::string_view> message) {
  std::string body = flash(message);
  if (cards.empty()) {
    body += "<p class=mut>No open tasks. Your agents have everything they need.</p>";
  }
  for (const db::Task& card : cards) {
    std::string headline;
    // Each case leaves markup in `headline`, with the card's text already escaped, because the
    // format below inserts it as it is.
    switch (card.kind) {
      case db::TaskKind::Secret:
        // A replacement reads apart from a first paste: its key is in use
        // elsewhere, and the old value is to be revoked once it is stored.
        headline = (card.expects == db::Expects::Replace ? "replace " : "") +
                   key_markup(card.name.value_or(""), card.identity);
        break;
      case db::TaskKind::Approval:
        headline = "approve " + esc(text::join(util::approval_names(card.names), ", "));
        break;
      case db::TaskKind::Human:
        headline = esc(card.title);
        break;
    }
    body += fmt::format(
        "<div class=card><div class=mut>{} · {}</div><h2>{}</h2><div class=mut>{}</div><div "
        "class=row><a class='btn p' href='/t/{}'>Open →</a></div></div>",
        esc(short_project(card)), esc(card.agent), headline, esc(card.title), esc(card.id));
  }
  return layout("Inbox", body);
}

std::optional<std::string> link_host(std::string_view url) {
  // Eight characters hold the longer of the two prefixes; a shorter address is taken whole, as
  // substr allows. The lower-case copy serves this test alone, so the host keeps its own spelling.
  std::string lower = text::to_lower_ascii(url.substr(0, 8));
  if (!text::starts_with(lower, "http://") && !text::starts_with(lower, "https://"))
    return std::nullopt;
  size_t slashes = url.find("//");
  std::string_view rest = url.substr(slashes + 2);
  // Browsers end the authority at any of these, so the label must too: a
  // "\" or "#" before an "@" must not let one host be shown and another
  // opened.
  rest = rest.substr(0, rest.find_first_of("/\\?#"));
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

// Draws one card: navigation, message and error, the request itself, then the form for its kind.
// `token` has to be that of the cookie which admitted the request, since the forms return it as
// `t` and the gate compares the two. `scope` decides between the full and the limited page.
std::string page_task(const db::Task& card, std::optional<std::string_view> error,
                      std::optional<std::string_view> message, std::string_view token,
                      const inbox_auth::Scope& scope, std::string_view env_file,
                      const stash::Stash& stash, tasks::PasteBar bar, bool notifications) {
  std::string body =
      scope.kind == inbox_auth::Scope::Kind::Full
          ? "<p><a href='/'>← all tasks</a></p>"
          : fmt::format(
                "<p class=mut>This link opens this one card. For every task, {}run "
                "<code>bramblekey open</code>.</p>",
                config::notification_way(notifications, "click the desktop notification or "));
  body += flash(message);
  if (error) body += fmt::format("<div class=err>{}</div>", esc(*error));
  body += fmt::format("<div class=card><div class=mut>{} · requested by {}</div><h2>{}</h2>",
                      esc(short_project(card)), esc(card.agent), esc(card.title));
  if (card.why) body += fmt::format("<p>{}</p>", esc(*card.why));
  if (card.url) {
    if (auto host = link_host(*card.url)) {
      body += fmt::format(
          "<div class=row><a class='btn p' href='{}' target=_blank rel='noopener "
          "noreferrer'>Open {} ↗</a></div>",
          esc(*card.url), esc(*host));
    }
  }
  if (!card.steps.empty()) {
    body += "<ol>";
    for (const std::string& step : card.steps)
      body += fmt::format("<li>{}</li>", esc(step));
    body += "</ol>";
  }
  // A card no longer pending keeps its description but gets no form, whatever its kind. This
  // return closes the card's div itself, since it leaves before the shared closing tag below.
  if (card.status != db::TaskStatus::Pending) {
    body += fmt::format("<p class=mut>This task is {}.</p></div>", card.status.text());
    return layout(card.title, body);
  }
  if (card.kind == db::TaskKind::Secret && card.env_held)
    body += fmt::format("<div class=err>{}</div>", esc(tasks::env_held_text(card, env_file)));
  switch (card.kind) {
    case db::TaskKind::Secret:
      // The bar limits a card link only: a full session is given None whatever `bar` says, so it
      // gets the paste form.
      body += secret_form(card, token, env_file, stash,
                          scope.kind == inbox_auth::Scope::Kind::Full ? tasks::PasteBar::None : bar,
                          notifications);
      break;
    case db::TaskKind::Approval:
      body += approval_block(card, token, scope, env_file, notifications);
      break;
    case db::TaskKind::Human:
      body += human_block(card, token);
      break;
  }
  body += "</div>";
  return layout(card.title, body);
}

// Answers a link whose token does not open what it asks for. The page names no card, so it does
// not tell whether one exists.
void page_stale_link(Request& req, bool notifications) {
  respond(req, 404, "text/html; charset=utf-8",
          layout("Link expired",
                 fmt::format("<div class=err>This link is no longer valid.</div><p>Inbox links "
                             "stop working when the inbox restarts, and a card's link opens that "
                             "card only. To continue, {}run <code>bramblekey open</code> in a "
                             "terminal and use the link it prints.</p><p class=mut>If you did "
                             "not expect this page, close it: a link that has expired cannot be "
                             "used to answer anything.</p>",
                             config::notification_way(
                                 notifications, "click the newest desktop notification, or "))));
}

// Answers a request that lacks the inbox session. The clause about the notification follows the
// command here, so it brings its own leading comma, and the sentence reads on with or without it.
void page_way_in(Request& req, bool notifications) {
  respond(req, 404, "text/html; charset=utf-8",
          layout("Open the inbox",
                 fmt::format("<div class=err>This page needs your inbox session.</div><p>Open "
                             "the inbox from a terminal: <code>bramblekey open</code>{}; every "
                             "open card is listed there.</p>",
                             config::notification_way(
                                 notifications, ", or click the newest desktop notification"))));
}

namespace {

// A short page with the way back to the inbox, rather than the browser's
// own error page.
Reply back_page(std::uint16_t status, std::string_view title, std::string_view what) {
  // Returns the reply unsent, so that a caller can add a header first. `what` goes in as markup: a
  // caller that quotes the request escapes that part itself.
  return page_reply(status, "text/html; charset=utf-8",
                    layout(title, fmt::format("<div class=err>{}</div><p><a class='btn p' "
                                              "href='/'>← all tasks</a></p>",
                                              what)));
}

void lost(Request& req, std::string_view what) {
  req.respond(back_page(404, "Not found", what));
}

}  // namespace

void page_not_found(Request& req) {
  lost(req, "The inbox has no page at this address.");
}

void page_no_card(Request& req) {
  lost(req, "The inbox has no card at this address.");
}

// `allow` lists the methods this address takes and goes out in the Allow header, which HTTP
// requires with a 405.
void page_method_not_allowed(Request& req, std::string_view allow) {
  Reply r = back_page(405, "Not allowed",
                      fmt::format("The inbox does not take {} requests at this address.",
                                  esc(req.method)));
  r.with("Allow", std::string(allow));
  req.respond(r);
}

// A 503 with Retry-After marks the failure as temporary: 5 asks the client to wait five seconds.
// The text says that nothing was changed, so this answer fits only a request that has not yet
// written anything.
void page_index_busy(Request& req) {
  Reply r = back_page(503, "Busy",
                      "The index is busy: another bramblekey command is using it (an import, "
                      "say). Nothing was changed; try again in a moment.");
  r.with("Retry-After", "5");
  req.respond(r);
}

}  // namespace bramblekey::cli::cmd::inbox
