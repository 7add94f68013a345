// Where secret values are kept: the user's session keyring (the normal
// backend) or a plaintext JSON file in the home directory (for CI and tests).
// Everything else the program keeps knows a key only by its stash key.
#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"

namespace bramblekey::stash {

namespace fs = std::filesystem;

using Bound = std::chrono::milliseconds;
// The limit of a stash call made while the index's write lock is held: below
// the index's busy time-out, so that another process's index write waits for
// the lock rather than failing.
inline constexpr Bound kLockedBound{4000};

// The value store behind one interface, addressed by the stash key. An opened
// stash is used from one thread at a time.
class Stash {
 public:
  virtual ~Stash() = default;
  // The label shown to the person: "os-keychain" or "insecure-file".
  virtual std::string backend() const = 0;
  // The stored value, or none when nothing is stored under the key.
  virtual std::optional<Secret> get(std::string_view key) = 0;
  // Stores the value, replacing any earlier one.
  virtual void set(std::string_view key, const Secret& value) = 0;
  // Removes the value; true when one was there.
  virtual bool remove(std::string_view key) = 0;

  // Reaches the backend and has it unlocked, asking the person where it
  // must, so that the calls after it need not wait on anyone.
  virtual void ready() = 0;
  // get for each of `keys`, in their order and with get's errors, from a
  // backend that answers several at once in about the time of one (the
  // keyring); none when it cannot, and the caller asks key by key.
  virtual std::optional<std::vector<std::optional<Secret>>> get_together(
      const std::vector<std::string>& keys) {
    (void)keys;
    return std::nullopt;
  }
  // get, set and remove, each given up after `bound`.
  virtual std::optional<Secret> get_within(std::string_view key, Bound bound) = 0;
  virtual void set_within(std::string_view key, const Secret& value, Bound bound) = 0;
  virtual bool remove_within(std::string_view key, Bound bound) = 0;
};

// What the person can do when the keyring cannot be used.
inline constexpr std::string_view kKeyringWayOut =
    "unlock or start your keyring (a Secret Service such as gnome-keyring in your login "
    "session), or set BRAMBLEKEY_STASH=insecure-file for CI and tests";

class KeyringStash final : public Stash {
 public:
  std::string label = "os-keychain";

  std::string backend() const override { return label; }
  std::optional<Secret> get(std::string_view key) override;
  void set(std::string_view key, const Secret& value) override;
  bool remove(std::string_view key) override;
  void ready() override;
  std::optional<std::vector<std::optional<Secret>>> get_together(
      const std::vector<std::string>& keys) override;
  std::optional<Secret> get_within(std::string_view key, Bound bound) override;
  void set_within(std::string_view key, const Secret& value, Bound bound) override;
  bool remove_within(std::string_view key, Bound bound) override;

  // Proves that the keyring can store and return a value: stores "ok" under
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

class FileStash final : public Stash {
 public:
  // Stash key to value, in ascending byte order of the keys.
  using Map = std::map<std::string, Secret>;

  explicit FileStash(fs::path path);
  // The same file, without what `other` has read.
  FileStash(const FileStash& other);
  FileStash& operator=(const FileStash& other);
  FileStash(FileStash&&) noexcept;
  FileStash& operator=(FileStash&&) noexcept;
  ~FileStash() override;
  // The stash file "insecure-stash.json" in the home directory, whose
  // directory (and any missing ancestor) is created.
  static FileStash create();

  const fs::path& path() const { return path_; }
  // The whole file, read and checked now; empty when there is no file.
  Map read() const;
  // Replaces the file (compact, keys in byte order, mode 0600).
  void write(const Map& map) const;

  std::string backend() const override { return "insecure-file"; }
  // Reads the file on every call; the whole of it is checked only when its
  // bytes differ from the last look-up's.
  std::optional<Secret> get(std::string_view key) override;
  void set(std::string_view key, const Secret& value) override;
  bool remove(std::string_view key) override;
  // A file needs no unlocking, and its calls wait only on one another.
  void ready() override {}
  std::optional<Secret> get_within(std::string_view key, Bound) override { return get(key); }
  void set_within(std::string_view key, const Secret& value, Bound) override { set(key, value); }
  bool remove_within(std::string_view key, Bound) override { return remove(key); }

 private:
  struct Seen;
  std::optional<Secret> read_bytes() const;
  Error invalid(const Error& e) const;

  fs::path path_;
  std::unique_ptr<Seen> seen_;
};

// The backend named by BRAMBLEKEY_STASH (when set to valid text, even empty),
// else by the settings' stash_backend, else "auto". The plaintext backend's
// warning goes to `warnings`.
std::unique_ptr<Stash> open(const config::Config& cfg);
std::unique_ptr<Stash> open(const config::Config& cfg, std::ostream& warnings);

// "NAME@identity".
std::string stash_key(std::string_view name, std::string_view identity);
// The keyring service for the current home: "bramblekey" for the default
// home, "bramblekey-" and 8 hexadecimal digits for any other.
std::string service();
// The form in which two home paths are compared and hashed: resolved through
// the file system, else normalised as text.
fs::path same_dir_key(const fs::path& path);

}  // namespace bramblekey::stash
