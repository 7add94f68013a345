// What `need` and `ask` both read from the agent and tell it: the seconds
// of `--timeout`, the agent's label, and a card's link on its line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/notify.hpp"
#include "cli/util.hpp"

namespace CLI {
class Validator;
}

namespace bramblekey::cli::cmd::need {

// A count of seconds is decimal digits that fit in 64 bits, handed on in
// plain decimal.
extern const CLI::Validator kSeconds;

// `s` seconds, or the longest wait the clock can hold.
std::chrono::milliseconds seconds_to_ms(std::uint64_t s);

// The label the audit log records: the one given, else the detected agent.
std::string agent_label(const std::optional<std::string>& given);

// A card's link on its line; with the inbox port held by another program,
// the words that there is no link.
std::string card_link(util::App& app, const std::string& id, notify::InboxState state);

}  // namespace bramblekey::cli::cmd::need
