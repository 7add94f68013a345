// The `inbox` command: the local web inbox in which the person answers
// cards. Routes, cookies, the one-card link exchange and the card actions
// live here; the transport is cli/inbox/ (stream, server), the HTML cli/inbox/pages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/inbox/auth.hpp"
#include "cli/inbox/server.hpp"
#include "cli/util.hpp"
#include "core/stash/stash.hpp"
#include "core/tasks/types.hpp"
#include "core/validate.hpp"

namespace CLI {
class App;
}

namespace bramblekey::cmd::inbox {

// The web layer the command stands on (cli/inbox), whose name this
// namespace's own hides.
using ::bramblekey::inbox::Request;
namespace auth = ::bramblekey::inbox::auth;

struct InboxArgs {
  std::optional<std::uint16_t> port;  // else the configured inbox_port
  bool keep = false;                  // never exit when idle
};

// Serves until idle (0), until the listener stops (1), or fails to start.
int serve(const InboxArgs& args);

void declare_options(CLI::App& sub, InboxArgs& args);

// Routes one request to the inbox listening on `port`, on the main thread,
// and answers it (or throws, leaving it to be answered 500). Every route is
// handed the gate's decision on who is asking (auth::who_asks).
void handle(Request& req, util::App& app, const auth::Tokens& tokens, std::uint16_t port);

// The proof route of the inbox on `port`: answers `req` when its path is
// exactly "/verify" and returns true; false for any other path. Passes the
// same gate as every route. Safe on any thread.
bool answer_verify(Request& req, std::string_view proof_key, std::uint16_t port);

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
// it), a provider check that could not run, and what a replacement did to
// the other directories holding the key: counted on the first line, then a
// line for each directory, named, with why it still holds the old value.
std::string stored_message(std::string_view name,
                           const std::optional<std::filesystem::path>& written_to,
                           const std::optional<tasks::RotationReport>& rotation,
                           const std::optional<validate::Liveness>& liveness = std::nullopt,
                           std::string_view removed = {});
// The message after an approval: the keys delivered, those the provider
// rejected at delivery, and those whose stored value cannot be used, each
// with the way to mend it.
std::string approved_message(const std::vector<std::string>& injected,
                             const std::vector<std::string>& rejected,
                             const std::vector<stash::BadEntry>& unusable = {});

}  // namespace bramblekey::cmd::inbox
