// The inbox's HTML: built on the server as text, every inserted text
// escaped, no script at all and one inline style sheet, so the pages work
// under a content security policy that allows nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/inbox/stream.hpp"
#include "cli/inbox_auth.hpp"
#include "core/db/db.hpp"
#include "core/stash/stash.hpp"
#include "core/tasks/answer.hpp"

namespace bramblekey::cli::cmd::inbox {

// The one style sheet, light and dark.
extern const std::string_view kStyleSheet;

// & < > " ' as entities.
std::string esc(std::string_view s);
// The whole page around `body`; `title` is escaped here.
std::string layout(std::string_view title, std::string_view body);

// The open cards, oldest first, with an optional message above them. A
// message's first line says what was done; each further line, to what.
std::string page_index(const std::vector<db::Task>& cards, std::optional<std::string_view> message);

// One card with the form of its kind while it is pending. `token` goes into
// every form's hidden field; `scope` decides what the page offers, and
// `bar`, what keeps a one-card link from pasting for this card, takes away
// what the link would be refused. A secret card says where a pasted value
// goes: into `stash`, and `env_file` in the card's directory. The ways into
// the full inbox it names are those there are (`notifications`).
std::string page_task(const db::Task& card, std::optional<std::string_view> error,
                      std::optional<std::string_view> message, std::string_view token,
                      const inbox_auth::Scope& scope, std::string_view env_file,
                      const stash::Stash& stash, tasks::PasteBar bar = tasks::PasteBar::None,
                      bool notifications = true);

// The label of a card link's button: the URL's host as a browser reads it
// (user information dropped, a port kept); none when the URL is not http(s).
std::optional<std::string> link_host(std::string_view url);

// The page a link's token is exchanged on for a cookie: it moves on to
// `location`, a same-origin path, by itself (a refresh, no script), and
// offers a link for a browser that does not.
std::string page_continue(std::string_view location);

// Answers `req` 404 with the page that explains a link no longer valid.
void page_stale_link(Request& req, bool notifications);

// Answers `req` 404 with the page that gives the way into the inbox to a
// browser that asked for one of its pages without the session (a bookmark,
// an address typed without its token, an inbox restarted since).
void page_way_in(Request& req, bool notifications);

// Answers `req` 404 with a short page that leads back to the inbox: a path
// the inbox does not serve, asked for with the session (a mistyped or old
// address), rather than the browser's own error page.
void page_not_found(Request& req);
// The same for a card's address that names no card of this inbox (a link
// of another home's, a prefix that fits two cards).
void page_no_card(Request& req);

// Answers `req` 405, with `allow` (the methods the address serves) in its
// Allow header, and a short page that leads back to the inbox.
void page_method_not_allowed(Request& req, std::string_view allow);

// Answers `req` 503 with a short page that says the index is busy (another
// command holds it, an import say) and to try again in a moment.
void page_index_busy(Request& req);

}  // namespace bramblekey::cli::cmd::inbox
