// The user's session keyring: the freedesktop Secret Service over D-Bus,
// spoken directly over the session bus (core/platform/dbus) in a plain
// session. This is the only code that talks to the Secret Service.
//
// Items live in the default collection and are addressed by two string
// attributes, "service" and "account", under one fixed schema name of ours
// (the attributes and label libsecret clients such as secret-tool read).
// Every operation, and every wait for an unlock prompt inside it, ends by
// `bound`; a prompt nobody answers is dismissed, so it cannot hang a command
// that holds the index.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/secret.hpp"

namespace bramblekey::platform::keyring {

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

// Why a keyring that could hold the item could not be asked: the words the
// health report gives for it too.
inline constexpr const char* kKeyringLocked = "the keyring is locked and was not unlocked";

// Reaches the Secret Service and has the default collection unlocked,
// waiting on the person's answer to an unlock prompt within `bound`, so that
// the calls after it need not wait on anyone. A collection that stays locked
// is an error; a missing one is created by the first store.
void ready(Bound bound = kDefaultBound);

// The value stored under (service, account), or none when there is no such
// item; its bytes as stored, for the caller to judge. A locked item that
// stays locked is an error, never "none", and so is a search that found
// nothing while the default collection stays locked (kKeyringLocked).
std::optional<Secret> lookup(std::string_view service, std::string_view account,
                             Bound bound = kDefaultBound);

// The values stored under (service, each of `accounts`), in their order,
// found together: the searches go out in one write and the values come back
// in one reply, so several keys cost what one does. None when the batch cannot
// settle them all alone (an account the keyring cannot address, an item that
// is locked): the caller then looks each up with `lookup`, which answers
// those cases one by one. Errors are lookup's.
std::optional<std::vector<std::optional<Secret>>> lookup_all(
    std::string_view service, const std::vector<std::string>& accounts,
    Bound bound = kDefaultBound);

// Stores `value` under (service, account), replacing the value of an existing
// item. The item's label is `label`.
void store(std::string_view service, std::string_view account, std::string_view label,
           const Secret& value, Bound bound = kDefaultBound);

// Deletes every item under (service, account); false when there was none. A
// matching item that stays locked is an error, as is a locked default
// collection that could hold one.
bool remove(std::string_view service, std::string_view account, Bound bound = kDefaultBound);

// One item under a service: its account and its value's bytes as stored.
struct Item {
  std::string account;
  Secret value;
};
// Every unlocked item under `service` (locked ones are unlocked first where
// the Secret Service allows it; those that stay locked are left out).
std::vector<Item> items(std::string_view service, Bound bound = kDefaultBound);

// Who answers for the keyring right now: the bus (its server's id) and the
// Secret Service's unique name on it.
struct Presence {
  std::string bus;
  std::string owner;
  bool operator==(const Presence&) const = default;
};
// One call: the Presence when the default collection is there and unlocked,
// none when it is locked or missing. Throws when the Secret Service cannot be
// reached.
std::optional<Presence> presence(Bound bound = kDefaultBound);

}  // namespace bramblekey::platform::keyring
