// The home directory and its file names, and the settings file config.toml.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bramblekey::config {

namespace fs = std::filesystem;

// The home: BRAMBLEKEY_HOME when set, valid UTF-8 and not empty (unchanged,
// even when relative), else the default home. Read afresh on every call.
fs::path config_dir();
// $XDG_CONFIG_HOME/bramblekey (when absolute), else ~/.config/bramblekey,
// else /nonexistent/.config/bramblekey. Ignores BRAMBLEKEY_HOME.
fs::path default_config_dir();
// Throws when no home can be found at all. Creates nothing.
void require_home();
fs::path config_path();
fs::path db_path();
// The "locks" directory of the home, where the env-file locks live.
fs::path locks_dir();
std::string default_env_file();
std::string default_links();

// How often a stored key is re-checked with its provider before delivery.
struct VerifyEvery {
  enum class Kind { Always, Never, Every };
  Kind kind = Kind::Every;
  std::uint64_t seconds = 86400;  // only for Every

  static VerifyEvery always() { return {Kind::Always, 0}; }
  static VerifyEvery never() { return {Kind::Never, 0}; }
  static VerifyEvery every(std::uint64_t s) { return {Kind::Every, s}; }

  // Throws Error with the interval message on bad text.
  static VerifyEvery parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const VerifyEvery&) const = default;
};

// `s` as a TOML basic string: double quotes, every special character
// escaped. Throws for text that is not valid UTF-8.
std::string toml_string(std::string_view s);

// What reading the settings has to tell the person, handed over as facts for
// the program to word (core knows neither who reads nor where).
struct Notices {
  // The settings file had mode `found`, writable by others, and was set to
  // `wanted` before it was read.
  std::function<void(const fs::path& file, unsigned found, unsigned wanted)> mode_set_back = {};
};

struct Config {
  std::vector<fs::path> trust_roots;
  std::string env_file = default_env_file();
  std::uint16_t inbox_port = 7433;
  std::uint64_t task_ttl_hours = 24;
  std::optional<std::string> stash_backend;
  bool notifications = true;
  std::string inbox_links = default_links();
  VerifyEvery verify_every;

  // The settings of config.toml, or the defaults when there is no file.
  // They decide where values are kept and written, so, as the stash, they
  // are refused when the file is another user's, and a file others may
  // write is made theirs no more (told to `notices`) before it is read.
  // There is no default: a caller says whom it tells (the program's is
  // cli::util::load_config), so none keeps quiet by leaving it out.
  static Config load(const Notices& notices);
  // Parses settings text (the "parsing" context is the caller's).
  static Config parse(std::string_view toml_text);
  static bool exists();
  // Writes the record to config.toml (home created with mode 0700),
  // changing only the lines of settings that differ from the file's: every
  // other line and comment stays as the person wrote it, and a new file
  // holds only the settings that differ from their defaults.
  void save() const;
  // Settings text `text` changed to hold this record, by the rule of save.
  std::string edit(std::string_view text) const;
  // Now minus task_ttl_hours, as time text: the "recent" bound.
  std::string ttl_since() const;

  bool operator==(const Config&) const = default;
};

// `words` (the words that offer the desktop notification as a way into the
// inbox, put before the way through `bramblekey open`) while
// `notifications` are shown; nothing when they are off, as none is shown
// then. Every text that names the notification asks here.
std::string_view notification_way(bool notifications, std::string_view words);

}  // namespace bramblekey::config
