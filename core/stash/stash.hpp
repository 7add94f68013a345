// Where secret values are kept, behind the one interface every caller uses:
// the user's session keyring (core/stash/keyring, the normal backend) or a
// plaintext JSON file in the home directory (core/stash/file, for CI and
// tests); core/stash/open chooses between them. Everything else the program
// keeps knows a key only by its stash key.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/secret.hpp"
#include "core/value.hpp"

namespace bramblekey::db {
class Db;
}  // namespace bramblekey::db

namespace bramblekey::stash {
class Stash;
class Write;
}  // namespace bramblekey::stash

// The store path (core/tasks/store.cpp): the one way a value enters the
// stash or leaves it, under the index's write lock, with the undo and the
// record it keeps. Declared here to be named as the only holders of a Write.
namespace bramblekey::tasks {
struct StoreSteps;
struct Time;
struct Forgotten;
void store_recorded(db::Db& db, stash::Stash& stash, const std::string& key, const Secret& value,
                    const StoreSteps& steps, const Time& time);
Forgotten forget_stored(db::Db& db, stash::Stash& stash, std::string_view name,
                        std::string_view identity);
}  // namespace bramblekey::tasks

namespace bramblekey::stash {

namespace fs = std::filesystem;

using Bound = std::chrono::milliseconds;
// The limit of a stash call that the caller does not bound itself: long
// enough for a person to answer an unlock prompt.
inline constexpr Bound kCallBound{10000};
// The limit of a stash call made while the index's write lock is held: below
// the index's busy time-out, so that another process's index write waits for
// the lock rather than failing.
inline constexpr Bound kLockedBound{4000};

// A value that breaks the value rule (an earlier build could store one, a
// short one too): the stash gives it to no one, names it, and keeps it as it
// is until it is removed or replaced. The stash judges what it holds by the
// very test every door applies (value::fault), so what one command refuses
// no other delivers.
struct BadEntry {
  std::string key;
  value::Fault fault;
  bool operator==(const BadEntry&) const = default;
};

// What is wrong with `bad` and the command that removes it: the text of its
// Unusable.
std::string unusable_text(const BadEntry& bad);

// What a look-up throws for a key whose entry the stash gives to no one; a
// fault of that key alone, which only the person can mend. The other keys
// read as before.
class Withheld : public Error {
 public:
  using Error::Error;
};

// What a look-up of a bad entry throws.
class Unusable : public Withheld {
 public:
  explicit Unusable(BadEntry bad);
  const BadEntry& entry() const { return bad_; }

 private:
  BadEntry bad_;
};

// Why nothing reads a key the stash holds `values` different values under
// (a stash file edited by hand, or two merged), and how the person keeps the
// one they mean: `removal` is the stash's removal_by_hand. Choosing one for
// them would deliver a value they may not mean and drop the other for good.
std::string doubled_text(std::string_view key, size_t values, std::string_view removal);

// What a look-up of such a key throws.
class Doubled : public Withheld {
 public:
  Doubled(std::string_view key, size_t values, std::string_view removal)
      : Withheld(doubled_text(key, values, removal)) {}
};

// The command that removes what is stored under `key`.
std::string forget_command(std::string_view key);

// The right to change what a stash holds. Only the two functions of the store
// path make one: anything else holding a stash can read it, never write it
// past the lock, the undo and the record. They are defined once, in
// core/tasks/store.cpp; a second definition elsewhere does not link.
class Write {
 public:
  Write(const Write&) = delete;
  Write& operator=(const Write&) = delete;

 private:
  Write() = default;
  friend void tasks::store_recorded(db::Db&, stash::Stash&, const std::string&, const Secret&,
                                    const tasks::StoreSteps&, const tasks::Time&);
  friend tasks::Forgotten tasks::forget_stored(db::Db&, stash::Stash&, std::string_view,
                                               std::string_view);
};

// The value store, addressed by the stash key. An opened stash is used from
// one thread at a time. Every call ends within its bound (a file's calls wait
// only on one another and ignore it).
class Stash {
 public:
  virtual ~Stash() = default;
  // The label shown to the person: "os-keychain" or "insecure-file".
  virtual std::string backend() const = 0;
  // Reaches the backend and has it unlocked, asking the person where it
  // must (for at most `bound`), so that the calls after it need not wait on
  // anyone.
  virtual void ready(Bound bound) = 0;
  void ready() { ready(kCallBound); }

  // The stored value, or none when nothing is stored under the key; a bad
  // entry throws Unusable, a key held with different values Doubled.
  virtual std::optional<Secret> get(std::string_view key, Bound bound) = 0;
  std::optional<Secret> get(std::string_view key) { return get(key, kCallBound); }
  // get for each of `keys`, in their order, in about the time of one; none
  // when the backend cannot answer them all at once (a withheld key among
  // them included), and the caller asks key by key, meeting get's errors in
  // order.
  virtual std::optional<std::vector<std::optional<Secret>>> get_together(
      const std::vector<std::string>& keys) = 0;
  // Stores the value, replacing any earlier one (a bad entry too).
  virtual void set(const Write& right, std::string_view key, const Secret& value,
                   Bound bound) = 0;
  // Removes the value, a bad entry too; true when one was there.
  virtual bool remove(const Write& right, std::string_view key, Bound bound) = 0;

  // Every bad entry the stash holds, for the health report.
  virtual std::vector<BadEntry> bad_entries() = 0;
  // Every key the stash holds for this home, a bad entry's too, in byte
  // order: what a reader sets against the index to find a store that was
  // cut short. A key held with different values is there once for each of
  // them, side by side.
  virtual std::vector<std::string> keys(Bound bound) = 0;
  std::vector<std::string> keys() { return keys(kCallBound); }
  // How the person removes what is stored under `key` without this program:
  // the way out of an entry that no command of it can name.
  virtual std::string removal_by_hand(std::string_view key) const = 0;
};

// What the stash holds under a key, set against a value about to be stored
// there.
enum class Holds { Nothing, Same, Other };
// A bad entry counts as another value: storing over it is what mends it.
Holds holds(Stash& stash, std::string_view key, const Secret& value);

// Throws the rule's refusal for a value the stash would not give back.
void refuse_bad(const Secret& value);

// "NAME@identity".
std::string stash_key(std::string_view name, std::string_view identity);
// The keyring service for the current home: "bramblekey" for the default
// home, "bramblekey-" and 8 hexadecimal digits for any other.
std::string service();
// The form in which two home paths are compared and hashed: resolved through
// the file system, else normalised as text.
fs::path same_dir_key(const fs::path& path);

}  // namespace bramblekey::stash
