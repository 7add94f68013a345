// Telling the person that cards wait for them: the desktop notice of new
// pending cards and of a human card, each raised once over the card's life,
// with the inbox made sure to run; and the links a reply offers. `need`,
// `ask`, `run` and the tool server all announce through here.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/notify.hpp"
#include "cli/util.hpp"
#include "core/db/types.hpp"
#include "core/need/types.hpp"

namespace bramblekey::cli::announce {

// How the notices make sure the inbox runs: `notify::ensure_inbox` unless a
// caller (a test) supplies its own.
using InboxStarter = std::function<notify::InboxState(const config::Config&)>;

// Makes sure the inbox runs, marks each pending outcome's card notified, and
// raises one desktop notification naming the cards announced for the first
// time, linked to the first of them. Never fails.
void pending(util::App& app, const std::filesystem::path& project, std::string_view agent,
             const std::vector<need::Outcome>& outcomes, const InboxStarter& start = {});

// Makes sure the inbox runs and, the first time `card` is announced, raises
// its desktop notification. Never fails.
void human_card(util::App& app, const std::filesystem::path& project, std::string_view agent,
                const db::Task& card);

bool any_pending(const std::vector<need::Outcome>& outcomes);

// The inbox state a request's reply builds its links for: probed (it starts
// nothing) when an outcome is still pending; otherwise not probed at all, and
// taken as not running.
notify::InboxState reply_state(const config::Config& cfg,
                               const std::vector<need::Outcome>& outcomes);

// What a reply gives in place of the link of a card only the person can
// answer: such a link would open a page that can only decline.
inline constexpr std::string_view kPersonsOwnLink =
    "no link (only the user can answer it, in their own inbox)";

// Whether `card` is a secret card no link can answer: the person filed it,
// or a paste would reach other directories too.
bool persons_own(util::App& app, const db::Task& card);

// Whether `card` asks for a key the index records as stored: the stash lost
// its value (cleared by hand, or a keyring replaced), which is not a key
// never stored, and both front ends say so.
bool stash_lost(util::App& app, const db::Task& card);

// Where the person answers `card` while a command waits on it: the full
// session's page of the card only to a person at a terminal (it can approve
// cards); to anyone else the card's one-card link when a link can answer it,
// else the way into the person's own inbox; and why there is no link when
// the inbox cannot be used (`state`).
std::string waiting_link(util::App& app, notify::InboxState state, const db::Task& card);

// What works while another process holds the inbox port, where `bramblekey
// open` fails too: "stop that process or change inbox_port in <settings>;
// until then <who> can answer in a terminal with `bramblekey answer`".
std::string port_held_remedy(std::string_view who);

// The line a command writes while it waits on `card`: "bramblekey: waiting
// for you (<names>) → " and where the person answers it (`names` empty: no
// parenthesis); with the inbox port held by another process, which no link
// gets past, what works instead.
std::string waiting_line(util::App& app, notify::InboxState state, const db::Task& card,
                         std::string_view names);

}  // namespace bramblekey::cli::announce
