/*
 * Decides whether a request is addressed to this inbox and finds the token it presents. who_asks
 * here settles stage 1 alone, from the Host header; the template of the same name calls it first,
 * then takes the route's token with cookie() and tests that token's scope with fits.
 */
#include "gate.hpp"

#include <string>

#include "core/text.hpp"

namespace bramblekey::cli::cmd::inbox {

bool fits(const Need& need, const inbox_auth::Scope& scope) {
  switch (need.kind) {
    case Need::Kind::OwnName:
      return true;
    case Need::Kind::Full:
      return scope.kind == inbox_auth::Scope::Kind::Full;
    case Need::Kind::Card:
      return scope.kind == inbox_auth::Scope::Kind::Card && scope.card_id == need.card_id;
  }
  return false;
}

bool names_this_inbox(std::optional<std::string_view> host, std::uint16_t port) {
  if (!host) return false;
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    // With port 8080, "localhost:8080" leaves ":8080" and passes; "localhost.example" leaves
    // ".example" and is refused, as is "localhost:08080", since the port is compared as text.
    if (!text::starts_with(*host, name)) continue;
    std::string_view rest = host->substr(name.size());
    if (rest.empty()) return true;
    // Not rest == ":" + to_string(port): g++ 12 at -O3 inlines that
    // concatenation into a memcpy it then warns about (-Wrestrict).
    return rest.size() > 1 && rest.front() == ':' && rest.substr(1) == std::to_string(port);
  }
  return false;
}

Asker who_asks(const Headers& headers, std::uint16_t port) {
  Asker a;
  a.own_name_ = names_this_inbox(header(headers, "host"), port);
  return a;
}

std::optional<Secret> cookie(const Headers& headers, std::string_view name) {
  auto value = header(headers, "cookie");
  if (!value) return std::nullopt;
  std::string_view rest = *value;
  for (;;) {
    size_t semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    size_t eq = piece.find('=');
    // The first match ends the search, even when its value is empty.
    if (eq != std::string_view::npos && text::trim(piece.substr(0, eq)) == name)
      return Secret(text::trim(piece.substr(eq + 1)));
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

}  // namespace bramblekey::cli::cmd::inbox
