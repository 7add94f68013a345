// The inbox's routes: one table, and one dispatcher that answers from it on
// every thread. The dispatcher asks the gate who is asking and gives every
// refusal itself (the bare 404, the page with the way in, 413, the link
// exchange); a route's handler is reached only with the gate's pass, so it
// serves and never decides who may see it. Cookies, the one-card link
// exchange and the card actions live here; the transport is stream and
// server, the HTML pages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cmd/inbox/stream.hpp"
#include "cli/inbox_auth.hpp"
#include "cli/util.hpp"
#include "core/stash/stash.hpp"
#include "core/tasks/types.hpp"
#include "core/validate/validate.hpp"

namespace bramblekey::cli::cmd::inbox {

// The inbox as every thread may know it: the port it listens on and its
// proof key.
struct Site {
  std::uint16_t port = 0;
  std::string_view proof_key;
};

// What the main loop alone touches: the settings, the index, the stash and
// the session.
struct MainState {
  util::App& app;
  const inbox_auth::Tokens& tokens;
};

// On a reader thread: answers a request whose route needs no more than the
// inbox's own name (the proof), so that an inbox whose main loop is busy
// still proves itself, and returns true. Every other request it leaves
// untouched, for the main loop, and returns false. Safe on any thread.
bool answer_on_reader(Request& req, const Site& site);

// On the main loop: answers any request through the same table, or throws,
// leaving it to be answered 500.
void answer_on_main(Request& req, const Site& site, MainState& state);

// 200 with the page that moves on to `location` (same-origin, else "/"),
// setting the cookie "{name}={token}; Path={path}; HttpOnly; SameSite=Strict".
void land_with_cookie(Request& req, std::string_view location, std::string_view cookie_name,
                      std::string_view cookie_path, std::string_view token);

// Where an action on the page at `page_path` sends the browser: the page,
// the message and the message's seal under the session.
std::string sealed_location(std::string_view page_path, std::string_view message,
                            std::string_view session);

// The query without its `t` parameters; the other pieces unchanged, in order.
std::string strip_auth_params(std::string_view query);

// The message after a stored paste: the key, the env file written (or "the
// stash"), the white space the paste lost (`removed`, as paste::trim says
// it), a value for the name `replaced` that the env file held and the
// paste wrote over, a provider check that could not run, and what a
// replacement did to the other directories holding the key: counted on the
// first line, then a line for each directory, named, with why it still
// holds the old value.
std::string stored_message(std::string_view name,
                           const std::optional<std::filesystem::path>& written_to,
                           const std::optional<tasks::RotationReport>& rotation,
                           const std::optional<validate::Liveness>& liveness = std::nullopt,
                           std::string_view removed = {},
                           const std::optional<std::string>& replaced = std::nullopt);
// The message after an approval: the keys delivered, those the provider
// rejected at delivery, those whose stored value cannot be used, each with
// the way to mend it, and those held back by an earlier mark, each with its
// reason.
std::string approved_message(const std::vector<std::string>& injected,
                             const std::vector<std::string>& rejected,
                             const std::vector<stash::BadEntry>& unusable = {},
                             const std::vector<std::pair<std::string, std::string>>& held = {});

}  // namespace bramblekey::cli::cmd::inbox
