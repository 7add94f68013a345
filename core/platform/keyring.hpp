// The user's session keyring: the freedesktop Secret Service over D-Bus,
// reached through libsecret. This is the only code that calls libsecret.
//
// Items live in the default collection and are addressed by two string
// attributes, "service" and "account", under one fixed schema name of ours.
// Every call talks to the Secret Service itself (never libsecret's
// file-backed stand-in), and each one gives up after `bound`, so an unlock
// prompt that nobody answers cannot hang a command that holds the index.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/secret.hpp"

namespace bramblekey::keyring {

using Bound = std::chrono::milliseconds;
// Long enough for a person to answer an unlock prompt, short enough that a
// prompt nobody sees does not stall every other process for long.
inline constexpr Bound kDefaultBound{10000};

// The keyring cannot address the item at all (its service or account is not
// text it accepts). Callers pass this on without a prefix of their own.
class Unaddressable : public Error {
 public:
  using Error::Error;
};

// The value stored under (service, account), or none when there is no such
// item. A locked item that stays locked, or a value that is not UTF-8, is an
// error, never "none".
std::optional<Secret> lookup(std::string_view service, std::string_view account,
                             Bound bound = kDefaultBound);

// Stores `value` under (service, account), replacing the value of an existing
// item. The item's label is `label`.
void store(std::string_view service, std::string_view account, std::string_view label,
           const Secret& value, Bound bound = kDefaultBound);

// Deletes every item under (service, account); false when there was none. A
// matching item that stays locked is an error.
bool remove(std::string_view service, std::string_view account, Bound bound = kDefaultBound);

}  // namespace bramblekey::keyring
