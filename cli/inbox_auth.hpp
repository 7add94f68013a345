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

#include "core/secret.hpp"

namespace bramblekey::cli::inbox_auth {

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

// The scope of `presented` under the session `session` and the capability
// key `cap_key`, or none. `lookup` takes a card id and returns an optional
// card record (with `id`, `project`, `created`); it may throw, which counts
// as no card. Never fails.
template <class Lookup>
std::optional<Scope> scope_of(std::string_view session, std::string_view cap_key,
                              std::string_view presented, Lookup&& lookup);

// What a running inbox holds. Only start() makes one, so every session a
// decision of the inbox's gate reads is one this home's file was given.
class Tokens {
 public:
  // Ensures both keys, then writes a fresh session. Call only once the port
  // is bound: an inbox that could not bind must not end the running one's
  // session.
  static Tokens start();
  // Takes up the session in the file when it holds one: a later inbox of
  // this home (on another port) replaced it, and links now carry that one.
  // A file gone or spoilt leaves the session held.
  void follow_session();

  const Secret& session() const { return session_; }
  const Secret& cap_key() const { return cap_key_; }
  const Secret& proof_key() const { return proof_key_; }

  // scope_of under this session and capability key.
  template <class Lookup>
  std::optional<Scope> scope_of(std::string_view presented, Lookup&& lookup) const {
    return inbox_auth::scope_of(session_.view(), cap_key_.view(), presented,
                                std::forward<Lookup>(lookup));
  }

 private:
  Tokens() = default;

  Secret session_;
  Secret cap_key_;
  Secret proof_key_;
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

template <class Lookup>
std::optional<Scope> scope_of(std::string_view session, std::string_view cap_key,
                              std::string_view presented, Lookup&& lookup) {
  if (presented.size() == session.size() && ct_eq(presented, session)) return Scope::full();
  auto token = parse_card_token(presented);
  if (!token) return std::nullopt;
  try {
    auto card = lookup(std::string(token->id));
    if (!card || card->id != token->id) return std::nullopt;
    std::string want = task_capability(cap_key, *card);
    if (want.size() == 64 && ct_eq(want, token->capability)) return Scope::card(card->id);
  } catch (...) {
    // A lookup that fails opens nothing; the reason is not the caller's.
  }
  return std::nullopt;
}

}  // namespace bramblekey::cli::inbox_auth
