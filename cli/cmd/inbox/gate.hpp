// Who is asking the inbox, decided once for every request before any route
// runs, and the passes that the routes are handed. A route's handler takes
// a pass, and only a decision of the gate makes one: no route can be
// reached by a request the gate did not let through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/cmd/inbox/http_head.hpp"
#include "cli/inbox_auth.hpp"
#include "core/secret.hpp"

namespace bramblekey::cli::cmd::inbox {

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
bool fits(const Need& need, const inbox_auth::Scope& scope);

// Whether a Host header names this inbox on `port`: 127.0.0.1, localhost or
// [::1], alone or followed by that port. A rebinding DNS name, another
// address, or another port (a relay in front of this inbox) is not it.
bool names_this_inbox(std::optional<std::string_view> host, std::uint16_t port);

// The value of the first cookie named `name` in the first Cookie header; a
// token, held as one.
std::optional<Secret> cookie(const Headers& headers, std::string_view name);

class Asker;

// The pass of a request that names this inbox on its own port: all that a
// route answered on any thread may ask, since a reader thread can check
// nothing more.
class Named {
 private:
  friend class Asker;
  Named() = default;
};

// The pass of a request let through to a route that needs a token: the
// scope of the route's cookie, which fits the route, the cookie's token
// and, for a posted form, that the form carried the token back. It holds
// its own copies of both, so it stays true whatever becomes of the decision
// it was made from.
class Admitted {
 public:
  const inbox_auth::Scope& scope() const { return scope_; }
  std::string_view token() const { return token_.view(); }

 private:
  friend class Asker;
  Admitted(inbox_auth::Scope scope, Secret token)
      : scope_(std::move(scope)), token_(std::move(token)) {}
  inbox_auth::Scope scope_;
  Secret token_;
};

// Who is asking, decided once for every request before any route runs. Each
// stage counts only when the ones before it passed:
// 1. the inbox's own name (`names_this_inbox`);
// 2. the session or the card link: the first cookie of the route's name,
//    when the scope of its token fits the route; and a link's token offered
//    in the query, to be moved into that cookie;
// 3. the form's token: a posted form carries that cookie's token in its
//    hidden field `t` (a page of another site cannot know it).
// Only `who_asks` makes one.
class Asker {
 public:
  // A link's token offered in the query, with its scope when that fits the
  // route: none is a stale link, or one for another card or the other kind.
  struct Link {
    std::optional<inbox_auth::Scope> scope;
    Secret token;
  };

  bool own_name() const { return own_name_; }                               // stage 1
  const std::optional<inbox_auth::Scope>& scope() const { return scope_; }  // stage 2: the cookie's
  const std::optional<Secret>& token() const { return token_; }  // the cookie's, with the scope
  const std::optional<Link>& link() const { return link_; }      // stage 2: the query's

  // May be shown what the route serves.
  bool admitted() const {
    return own_name_ && (need_ == Need::Kind::OwnName || scope_.has_value());
  }
  // May change something with a posted form.
  bool may_post() const { return admitted() && form_agrees_; }

  // The pass to a route that needs the name alone.
  std::optional<Named> named() const {
    if (!own_name_) return std::nullopt;
    return Named();
  }
  // The pass to a route that needs a token: for an asker admitted with one
  // and, when `posting`, whose form agrees.
  std::optional<Admitted> pass(bool posting) const {
    if (!admitted() || !scope_ || !token_ || (posting && !may_post())) return std::nullopt;
    return Admitted(*scope_, token_->clone());
  }

 private:
  friend Asker who_asks(const Headers& headers, std::uint16_t port);
  template <class Lookup, class ReadForm>
  friend Asker who_asks(const Headers& headers, std::uint16_t port, const Need& need,
                        const inbox_auth::Tokens& tokens, Lookup&& lookup,
                        std::optional<std::string_view> link_token, ReadForm&& read_form);
  Asker() = default;

  Need::Kind need_ = Need::Kind::OwnName;
  bool own_name_ = false;
  std::optional<inbox_auth::Scope> scope_;
  std::optional<Secret> token_;
  std::optional<Link> link_;
  bool form_agrees_ = false;
};

// Stage 1 alone, which is all a route that needs the name asks: it reads
// neither the tokens nor the index, so a reader thread may call it.
Asker who_asks(const Headers& headers, std::uint16_t port);

// All three stages for a route that needs `need`. `lookup` is that of
// `Tokens::scope_of`; `link_token` is the `t` of a link's query (none when
// the request is not a link being opened). `read_form` gives the posted
// form's `t` (none without a posted form, or without the field); it is
// called only for an asker the cookie admitted, so that a body is read only
// when it is the inbox's own business.
template <class Lookup, class ReadForm>
Asker who_asks(const Headers& headers, std::uint16_t port, const Need& need,
               const inbox_auth::Tokens& tokens, Lookup&& lookup,
               std::optional<std::string_view> link_token, ReadForm&& read_form) {
  Asker a = who_asks(headers, port);
  a.need_ = need.kind;
  if (!a.own_name_ || need.kind == Need::Kind::OwnName) return a;
  if (link_token) {
    std::optional<inbox_auth::Scope> offered = tokens.scope_of(*link_token, lookup);
    if (offered && !fits(need, *offered)) offered.reset();
    a.link_ = Asker::Link{std::move(offered), Secret(*link_token)};
  }
  std::optional<Secret> presented = cookie(headers, need.cookie());
  if (!presented) return a;
  std::optional<inbox_auth::Scope> scope = tokens.scope_of(presented->view(), lookup);
  if (!scope || !fits(need, *scope)) return a;
  a.scope_ = std::move(scope);
  a.token_ = std::move(presented);
  std::optional<std::string_view> form_token = read_form();
  a.form_agrees_ = form_token && inbox_auth::ct_eq(*form_token, a.token_->view());
  return a;
}

}  // namespace bramblekey::cli::cmd::inbox
