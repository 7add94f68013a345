// The keyring stash: one item of the user's session keyring per key, under
// the service of the home directory (stash::service) and the stash key as
// its account. It keeps no connection and no service name of its own: each
// call derives the service anew.
#pragma once

#include <string>
#include <string_view>

#include "core/stash/stash.hpp"

namespace bramblekey::stash {

// What the person can do when the keyring cannot be used.
inline constexpr std::string_view kKeyringWayOut =
    "unlock or start your keyring (a Secret Service such as gnome-keyring in your login "
    "session), or set BRAMBLEKEY_STASH=insecure-file for CI and tests";
// "{failure} — {the way out}", the way out said once.
std::string with_way_out(std::string_view failure);

class KeyringStash final : public Stash {
 public:
  std::string backend() const override { return "os-keychain"; }
  using Stash::ready;
  void ready(Bound bound) override;
  using Stash::get;
  std::optional<Secret> get(std::string_view key, Bound bound) override;
  std::optional<std::vector<std::optional<Secret>>> get_together(
      const std::vector<std::string>& keys) override;
  void set(const Write&, std::string_view key, const Secret& value, Bound bound) override {
    set(key, value, bound);
  }
  bool remove(const Write&, std::string_view key, Bound bound) override {
    return remove(key, bound);
  }
  // The backend's own writes, for its probe and its tests: the program
  // holds its stash as a Stash, which is written only with a Write.
  void set(std::string_view key, const Secret& value, Bound bound = kCallBound);
  bool remove(std::string_view key, Bound bound = kCallBound);
  std::vector<BadEntry> bad_entries() override;
  using Stash::keys;
  std::vector<std::string> keys(Bound bound) override;
  std::string removal_by_hand(std::string_view key) const override;

  // Proves that the keyring can store and return a value: stores a value under
  // the probe account, reads it back and deletes it.
  static void probe();
  // "os-keychain" when the probe succeeds, else the error "OS keychain
  // unavailable" caused by the probe's error and the way out. Always probes;
  // a success is recorded for open_proven.
  static std::string auto_backend();
  // auto_backend, unless this login session's keyring was proven already and
  // is still the same one, unlocked.
  static void open_proven();
};

}  // namespace bramblekey::stash
