// The inbox's three secrets and what is derived from them.
//
// - The session token opens the whole inbox (the person's own links). Every
//   inbox start writes a fresh one, so old full links stop working, and
//   every inbox of the home takes up the newest: links are made from the
//   file, whichever port the inbox that wrote it listens on.
// - The capability key signs one-card links: a link that opens exactly one
//   card, which agents may print for the person.
// - The proof key lets a command check that whatever listens on the inbox
//   port is this program's inbox serving this home, before anyone is sent
//   there (the `GET /verify` challenge).
//
// The gate every request passes before any route runs lives here too: who
// is asking, decided from the Host, the route's cookie or a link's token,
// and a form's hidden token, in that order.
//
// Each lives in the home as 64 hexadecimal characters, written 0600 through
// the private atomic writer. The two keys are made once, under a lock, by
// whichever process first needs them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/inbox/http_head.hpp"
#include "core/secret.hpp"

namespace bramblekey::inbox::auth {

namespace fs = std::filesystem;

// "inbox.session", "inbox.cap.key" and "inbox.proof.key" in the home.
fs::path session_path();
fs::path cap_key_path();
fs::path proof_key_path();

// What a presented token grants: the whole inbox, or one card's page.
struct Scope {
  enum class Kind { Full, Card };
  Kind kind = Kind::Full;
  std::string card_id;  // only for Card

  static Scope full() { return {Kind::Full, {}}; }
  static Scope card(std::string id) { return {Kind::Card, std::move(id)}; }
  bool operator==(const Scope&) const = default;
};

// The id and the capability of a one-card link token ("{id}.{64 hex}"), when
// the text has that shape.
struct CardToken {
  std::string_view id;
  std::string_view capability;
};
std::optional<CardToken> parse_card_token(std::string_view token);

// HMAC-SHA-256 capability of a card: the key's text (not the bytes it
// spells) over the label, id, project and creation time, each prefixed with
// its length. 64 lowercase hex characters.
std::string task_capability(std::string_view key, std::string_view id, std::string_view project,
                            std::string_view created);
// The same for any card record with `id`, `project` and `created` texts.
template <class Card>
std::string task_capability(std::string_view key, const Card& card) {
  return task_capability(key, card.id, card.project, card.created);
}

bool ct_eq(std::string_view a, std::string_view b);

// The short HMAC under the session token that marks `message` as one this
// inbox wrote, after an action, for the page at `page_path`: anyone can put
// text into a link, so a page shows only messages that carry it. 16
// lowercase hex characters; a restarted inbox (a new session) honours none.
std::string message_seal(std::string_view session, std::string_view page_path,
                         std::string_view message);
bool seal_holds(std::string_view session, std::string_view page_path, std::string_view message,
                std::string_view seal);

// What a running inbox holds.
struct Tokens {
  Secret session;
  Secret cap_key;
  Secret proof_key;

  // Ensures both keys, then writes a fresh session. Call only once the port
  // is bound: an inbox that could not bind must not end the running one's
  // session.
  static Tokens start();
  // Takes up the session in the file when it holds one: a later inbox of
  // this home (on another port) replaced it, and links now carry that one.
  // A file gone or spoilt leaves the session held.
  void follow_session();

  // The scope of a presented token, or none. `lookup` takes a card id and
  // returns an optional card record (with `id`, `project`, `created`); it may
  // throw, which counts as no card. Never fails.
  template <class Lookup>
  std::optional<Scope> scope_of(std::string_view presented, Lookup&& lookup) const;
};

// Tokens and keys are held as values are, from the file or the random source
// to their last use.

// The session as the command side sees it; creates nothing.
std::optional<Secret> read_session();
Secret ensure_cap_key();
Secret ensure_proof_key();
// The token in the key file at `path`, made (under the sibling lock) when the
// file is missing or malformed. Two processes racing here return one key.
Secret ensure_key_at(const fs::path& path);
// The trimmed file content when it is exactly 64 hex digits (either case,
// returned unchanged); none on any problem.
std::optional<Secret> read_token_at(const fs::path& path);

// 32 random bytes as 64 lowercase hex digits.
Secret fresh_token();
// 16 random bytes as 32 lowercase hex digits.
std::string challenge();

// The proof that the proof key's holder, listening on `port`, saw
// `challenge` (64 lowercase hex). The port is part of it: a process holding
// the port a client dials could otherwise pass on each challenge to this
// home's inbox on another port and hand its answer back as its own, and be
// sent the person.
std::string verify_response(std::string_view key, std::uint16_t port, std::string_view challenge);
// The inbox's side of `GET /verify` on `port`: given the decoded `c`
// parameter, the text/plain body to answer 200 with, or none when the
// request must get 404.
std::optional<std::string> answer_challenge(std::string_view proof_key, std::uint16_t port,
                                            const std::optional<std::string>& c);

// ---- The gate ---------------------------------------------------------------

// The cookies a link's token moves into: the session's for every path, a
// one-card link's for that card's page alone.
inline constexpr std::string_view kSessionCookie = "bramblekey_inbox";
inline constexpr std::string_view kCardCookie = "bramblekey_card";

// What a route asks of whoever sends it a request: only to be addressed by
// the inbox's own name (the proof), the whole inbox, or one card.
struct Need {
  enum class Kind { OwnName, Full, Card };
  Kind kind = Kind::OwnName;
  std::string card_id;  // only for Card

  static Need own_name() { return {Kind::OwnName, {}}; }
  static Need full() { return {Kind::Full, {}}; }
  static Need card(std::string id) { return {Kind::Card, std::move(id)}; }
  // The cookie that carries it; the proof reads none.
  std::string_view cookie() const { return kind == Kind::Card ? kCardCookie : kSessionCookie; }
};

// Whether `scope` is what `need` asks for: the session for the whole inbox,
// that very card's link for a card. The session opens no card link's page,
// nor a card link the inbox.
bool fits(const Need& need, const Scope& scope);

// Whether a Host header names this inbox on `port`: 127.0.0.1, localhost or
// [::1], alone or followed by that port. A rebinding DNS name, another
// address, or another port (a relay in front of this inbox) is not it.
bool names_this_inbox(std::optional<std::string_view> host, std::uint16_t port);

// Who is asking, decided once for every request before any route runs. Each
// stage counts only when the ones before it passed:
// 1. the inbox's own name (`names_this_inbox`);
// 2. the session or the card link: the first cookie of the route's name,
//    when the scope of its token fits the route; and a link's token offered
//    in the query, to be moved into that cookie;
// 3. the form's token: a posted form carries that cookie's token in its
//    hidden field `t` (a page of another site cannot know it).
struct Asker {
  // A link's token offered in the query, with its scope when that fits the
  // route: none is a stale link, or one for another card or the other kind.
  struct Link {
    std::optional<Scope> scope;
    Secret token;
  };

  Need::Kind need = Need::Kind::OwnName;
  bool own_name = false;        // stage 1
  std::optional<Scope> scope;   // stage 2: the cookie's
  std::optional<Secret> token;  // the cookie's token, with the scope
  std::optional<Link> link;     // stage 2: the query's
  bool form_agrees = false;     // stage 3

  // May be shown what the route serves.
  bool admitted() const { return own_name && (need == Need::Kind::OwnName || scope.has_value()); }
  // May change something with a posted form.
  bool may_post() const { return admitted() && form_agrees; }
};

// Stage 1 alone, which is all the proof route needs: it reads neither the
// tokens nor the index, so a reader thread may call it.
Asker who_asks(const Headers& headers, std::uint16_t port);

// All three stages for a route that needs `need`. `lookup` is that of
// `Tokens::scope_of`; `link_token` is the `t` of a link's query (none when
// the request is not a link being opened). `read_form` gives the posted
// form's `t` (none without a posted form, or without the field); it is
// called only for an asker the cookie admitted, so that a body is read only
// when it is the inbox's own business.
template <class Lookup, class ReadForm>
Asker who_asks(const Headers& headers, std::uint16_t port, const Need& need, const Tokens& tokens,
               Lookup&& lookup, std::optional<std::string_view> link_token, ReadForm&& read_form);

// The value of the first cookie named `name` in the first Cookie header; a
// token, held as one.
std::optional<Secret> cookie(const Headers& headers, std::string_view name);

template <class Lookup>
std::optional<Scope> Tokens::scope_of(std::string_view presented, Lookup&& lookup) const {
  if (presented.size() == session.size() && ct_eq(presented, session.view())) return Scope::full();
  auto token = parse_card_token(presented);
  if (!token) return std::nullopt;
  try {
    auto card = lookup(std::string(token->id));
    if (!card || card->id != token->id) return std::nullopt;
    std::string want = task_capability(cap_key.view(), *card);
    if (want.size() == 64 && ct_eq(want, token->capability)) return Scope::card(card->id);
  } catch (...) {
    // A lookup that fails opens nothing; the reason is not the caller's.
  }
  return std::nullopt;
}

template <class Lookup, class ReadForm>
Asker who_asks(const Headers& headers, std::uint16_t port, const Need& need, const Tokens& tokens,
               Lookup&& lookup, std::optional<std::string_view> link_token, ReadForm&& read_form) {
  Asker a = who_asks(headers, port);
  a.need = need.kind;
  if (!a.own_name || need.kind == Need::Kind::OwnName) return a;
  if (link_token) {
    std::optional<Scope> offered = tokens.scope_of(*link_token, lookup);
    if (offered && !fits(need, *offered)) offered.reset();
    a.link = Asker::Link{std::move(offered), Secret(*link_token)};
  }
  std::optional<Secret> presented = cookie(headers, need.cookie());
  if (!presented) return a;
  std::optional<Scope> scope = tokens.scope_of(presented->view(), lookup);
  if (!scope || !fits(need, *scope)) return a;
  a.scope = std::move(scope);
  a.token = std::move(presented);
  std::optional<std::string_view> form_token = read_form();
  a.form_agrees = form_token && ct_eq(*form_token, a.token->view());
  return a;
}

}  // namespace bramblekey::inbox::auth
