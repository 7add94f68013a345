/*
 * Locates the home directory and reads, checks and rewrites the settings in config.toml. Loading
 * goes from require_home through read_settings to parse, which starts from the defaults and lets
 * each key present replace one. Saving reads the file again, lets edit change the settings that
 * differ, parses the result to prove it equals the record, and then replaces the file. A setting
 * is therefore known in three places that must agree: kKeys, the branches of parse and the list in
 * settings_text.
 */
#include "config.hpp"

#include <sys/stat.h>

#include <toml++/toml.h>
#include <limits>

#include "clock.hpp"
#include "core/reader.hpp"
#include "error.hpp"
#include "fsutil.hpp"
#include "reader_fault.hpp"
#include "sys.hpp"
#include "text.hpp"
#include "toml_edit.hpp"

namespace bramblekey::config {
namespace {

constexpr const char* kNoHome =
    "no home directory to keep state in: set BRAMBLEKEY_HOME to a private directory";
// The longest interval VerifyEvery::parse takes: 8784h is accepted and 8785h is refused.
constexpr std::uint64_t kMaxInterval = 31622400;  // 366 days

// The per-user configuration directory, when the platform names one.
std::optional<fs::path> user_config_dir() {
  // A relative XDG_CONFIG_HOME is passed over as if it were not set, and the user's home is tried
  // next.
  if (auto x = sys::env_text("XDG_CONFIG_HOME")) {
    fs::path p(*x);
    if (p.is_absolute()) return p;
  }
  if (auto h = sys::user_home()) return *h / ".config";
  return std::nullopt;
}

// Used for the text of the "unknown field" error. A key that parse learns must be added here too,
// or the message leaves it out.
const char* kKeys[] = {"trust_roots",   "env_file",      "inbox_port",  "task_ttl_hours",
                       "stash_backend", "notifications", "inbox_links", "verify_every"};

std::string expected_keys() {
  std::vector<std::string> quoted;
  for (const char* k : kKeys)
    quoted.push_back(fmt::format("`{}`", k));
  return text::join(quoted, ", ");
}

// The position of a value as a suffix for error messages, or nothing when the node carries no
// position.
std::string where(const toml::node& n) {
  const auto& src = n.source();
  if (!src.begin) return {};
  return fmt::format(" (line {}, column {})", src.begin.line, src.begin.column);
}

// Does not return, so code after a call can count on the type having been right.
[[noreturn]] void type_error(std::string_view key, const toml::node& n, std::string_view want) {
  throw Error::format("invalid type for `{}`: expected {}{}", key, want, where(n));
}

std::string read_string(std::string_view key, const toml::node& n) {
  auto v = n.value<std::string>();
  if (!n.is_string() || !v) type_error(key, n, "a string");
  return *v;
}

std::int64_t read_integer(std::string_view key, const toml::node& n) {
  // toml++ can convert between types when a value is read, so the node's own type is tested first:
  // 24.0 is refused where an integer is wanted.
  if (!n.is_integer()) type_error(key, n, "an integer");
  return *n.value<std::int64_t>();
}

// Why the env file a setting names is not one a secret may be written to,
// beyond the path rules every write applies (relative, inside the project).
std::optional<std::string> env_file_fault(std::string_view env_file) {
  for (char ch : env_file) {
    // Bytes of 0x80 and above are negative in a signed char and would pass for control characters
    // without this cast.
    unsigned char c = static_cast<unsigned char>(ch);
    // A .gitignore rule is one line: no rule could name such a file.
    if (c < 0x20 || c == 0x7f)
      return fmt::format("{} holds a control character, which no .gitignore rule can name",
                         text::quoted(env_file));
  }
  // Takes the path apart at each slash and looks at whole parts, so ".gitignore" passes. The
  // comparison ignores case, because on a file system that does so ".GIT" names the same
  // directory: "a/.GIT/x" is refused at its second part.
  for (std::string_view rest = env_file; !rest.empty();) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Git runs what it finds there (hooks) and reads it as the repository.
    if (text::to_lower_ascii(part) == ".git")
      return fmt::format("{} lies inside .git, the repository's own directory",
                         text::quoted(env_file));
  }
  return std::nullopt;
}

}  // namespace

// Used for both strings and paths in settings_text, so a path that is not valid UTF-8 cannot be
// saved and ends in this error.
std::string toml_string(std::string_view s) {
  if (!text::valid_utf8(s)) throw Error::format("{} is not valid UTF-8", text::lossy_utf8(s));
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{:04X}", c);
        else
          out += ch;
    }
  }
  return out + "\"";
}

// Gives a path even when no home is known, so the path functions built on it need no error case.
// require_home is what turns that state into an error.
fs::path default_config_dir() {
  if (auto d = user_config_dir()) return *d / "bramblekey";
  return fs::path("/nonexistent") / ".config" / "bramblekey";
}

fs::path config_dir() {
  if (auto h = sys::env_text("BRAMBLEKEY_HOME")) return fs::path(*h);
  return default_config_dir();
}

// Tests the same sources as config_dir. It passes just when config_dir would not fall back to the
// /nonexistent path, so call it before using a path for reading or writing.
void require_home() {
  if (sys::env_text("BRAMBLEKEY_HOME")) return;
  if (user_config_dir()) return;
  throw Error(kNoHome);
}

// This path and the two below are built from config_dir on each call, so they move together when
// the environment changes.
fs::path config_path() {
  return config_dir() / "config.toml";
}
fs::path db_path() {
  return config_dir() / "bramblekey.db";
}
fs::path locks_dir() {
  return config_dir() / "locks";
}
std::string default_env_file() {
  return ".env.local";
}
std::string default_links() {
  return "paste";
}

// Reads "36h" as 36 * 3600 = 129600 seconds and "90m" as 5400. Surrounding blanks are dropped, and
// the words and units must be in lower case.
VerifyEvery VerifyEvery::parse(std::string_view raw) {
  std::string_view t = text::trim(raw);
  if (t == "always") return always();
  if (t == "never") return never();
  auto m1 = [&] {
    return Error::format(
        "verify_every: expected \"always\", \"never\", \"<n>h\" or \"<n>m\", got {}",
        text::quoted(t));
  };
  // Needs at least one character before the unit, so "h" alone is refused.
  if (t.size() < 2 || (t.back() != 'h' && t.back() != 'm')) throw m1();
  std::uint64_t unit = t.back() == 'h' ? 3600 : 60;
  std::uint64_t n = 0;
  for (char c : t.substr(0, t.size() - 1)) {
    if (c < '0' || c > '9') throw m1();
    // A number too large for 64 bits gets the general message; one that fits but is longer than
    // the limit gets its own further down.
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) throw m1();
  }
  if (n == 0)
    throw Error("verify_every: the interval must be at least 1m (use \"always\" for every call)");
  std::uint64_t secs;
  // The product is tested for overflow first, since a wrapped value could fall under the limit.
  if (__builtin_mul_overflow(n, unit, &secs) || secs > kMaxInterval)
    throw Error::format("verify_every: {} is longer than a year; use \"never\"", t);
  return every(secs);
}

// Writes whole hours as hours and the rest as minutes: 7200 becomes "2h" and 5400 "90m". A setting
// of "120m" therefore comes back as "2h", which parses to the same value. The seconds must be a
// multiple of 60 for nothing to be lost, which holds for what parse returns.
std::string VerifyEvery::to_string() const {
  switch (kind) {
    case Kind::Always:
      return "always";
    case Kind::Never:
      return "never";
    case Kind::Every:
      break;
  }
  if (seconds % 3600 == 0) return fmt::format("{}h", seconds / 3600);
  return fmt::format("{}m", seconds / 60);
}

// A key left out keeps its default, so empty text gives the default record. The first fault met
// throws and no partial record is returned.
Config Config::parse(std::string_view toml_text) {
  toml::table doc;
  try {
    doc = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    // The parser's own exception is turned into the program's Error, so callers have one type to
    // catch.
    const auto& b = e.source().begin;
    throw Error(reader_fault::toml(e.description(), b.line, b.column));
  }
  Config c;
  for (auto&& [k, node] : doc) {
    std::string_view key = k.str();
    if (key == "trust_roots") {
      auto* arr = node.as_array();
      if (!arr) type_error(key, node, "an array of paths");
      c.trust_roots.clear();
      for (auto& el : *arr)
        c.trust_roots.emplace_back(read_string(key, el));
    } else if (key == "env_file") {
      c.env_file = read_string(key, node);
      if (std::optional<std::string> fault = env_file_fault(c.env_file))
        throw Error::format("invalid value for `env_file`: {}{}", *fault, where(node));
    } else if (key == "inbox_port") {
      auto v = read_integer(key, node);
      // 0 would have every command that looks for the inbox start another
      // one on a port of the system's choosing.
      if (v < 1 || v > 65535)
        throw Error::format("invalid value for `inbox_port`: {} is not in 1..65535{}", v,
                            where(node));
      // The range test above makes this narrowing exact.
      c.inbox_port = static_cast<std::uint16_t>(v);
    } else if (key == "task_ttl_hours") {
      auto v = read_integer(key, node);
      // The field is unsigned, where a negative number would turn into a huge lifetime. Zero is
      // accepted and puts the bound of ttl_since at the present moment.
      if (v < 0)
        throw Error::format("invalid value for `task_ttl_hours`: {} is negative{}", v, where(node));
      c.task_ttl_hours = static_cast<std::uint64_t>(v);
    } else if (key == "stash_backend") {
      c.stash_backend = read_string(key, node);
    } else if (key == "notifications") {
      if (!node.is_boolean()) type_error(key, node, "a boolean");
      c.notifications = *node.value<bool>();
    } else if (key == "inbox_links") {
      c.inbox_links = read_string(key, node);
    } else if (key == "verify_every") {
      if (!node.is_string()) type_error(key, node, "a string");
      try {
        c.verify_every = VerifyEvery::parse(*node.value<std::string>());
      } catch (Error& e) {
        // VerifyEvery::parse sees just the text, so the position in the file is added here.
        throw Error(e.message() + where(node));
      }
    } else {
      // A misspelt key is an error, as ignoring it would leave the default in force without a
      // word.
      throw Error::format("unknown field `{}`, expected one of {}{}", key, expected_keys(),
                          where(node));
    }
  }
  return c;
}

namespace {

// Group and others may read the settings, not change them.
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

// The settings file's text, by the rules of the program's own files.
std::optional<Secret> read_settings(const fs::path& path, const Notices& notices) {
  // The settings may live in a dotfiles checkout behind a link (save keeps
  // such a link), so a final link is followed here.
  reader::ReadRules rules;
  rules.follow_link = true;
  rules.ours = true;
  rules.clear_mode = kWritableByOthers;
  rules.max_bytes = size_t{1} << 20;
  // Zeroed, so the mode tests below see no permission bits if the read does not fill it in.
  struct stat st {};
  std::optional<Secret> content =
      with_context(fmt::format("reading {}", text::lossy_utf8(path)),
                   [&] { return reader::read_own_file(path, rules, &st); });
  const unsigned found = st.st_mode & 07777;
  // A file found with 0664 is reported with 0644 as the wanted mode. The callback may be empty, as
  // it is when save reads the file.
  if (content && (found & kWritableByOthers) && notices.mode_set_back)
    notices.mode_set_back(path, found, found & ~kWritableByOthers);
  return content;
}

}  // namespace

Config Config::load(const Notices& notices) {
  // Comes first, so that having no home is reported as such and not taken for a home without a
  // settings file.
  require_home();
  fs::path path = config_path();
  std::optional<Secret> content = read_settings(path, notices);
  if (!content) return Config{};
  // The parser gets a view into the Secret, which has to stay alive until parse returns.
  return with_context(fmt::format("parsing {}", text::lossy_utf8(path)),
                      [&] { return parse(content->view()); });
}

// Follows links, and answers false for any failure of stat, a link to nothing included.
bool Config::exists() {
  struct stat st {};
  return ::stat(config_path().c_str(), &st) == 0;
}

namespace {

// Each setting as TOML text, in record order; none for one that is absent.
std::vector<std::pair<const char*, std::optional<std::string>>> settings_text(const Config& c) {
  // The order of the returned list matters: edit compares two such lists index by index.
  std::string roots = "[";
  for (size_t i = 0; i < c.trust_roots.size(); ++i)
    roots += (i ? ", " : "") + toml_string(c.trust_roots[i].native());
  roots += "]";
  // TOML integers are signed 64-bit numbers, so the upper half of the unsigned range cannot be
  // written.
  if (c.task_ttl_hours > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw Error("task_ttl_hours is too large for TOML");
  std::optional<std::string> backend;
  if (c.stash_backend) backend = toml_string(*c.stash_backend);
  return {
      {"trust_roots", roots},
      {"env_file", toml_string(c.env_file)},
      {"inbox_port", std::to_string(c.inbox_port)},
      {"task_ttl_hours", std::to_string(c.task_ttl_hours)},
      {"stash_backend", backend},
      {"notifications", c.notifications ? "true" : "false"},
      {"inbox_links", toml_string(c.inbox_links)},
      {"verify_every", toml_string(c.verify_every.to_string())},
  };
}

// The roots of `was` left out of `now`, when `now` is `was` with some taken
// out (so the others keep their lines and comments).
std::optional<std::vector<size_t>> roots_taken_out(const std::vector<fs::path>& was,
                                                   const std::vector<fs::path>& now) {
  // Walks both lists once, with j at the next root still to be found. From [a, b, c] to [a, c]
  // gives {1}.
  std::vector<size_t> out;
  size_t j = 0;
  for (size_t i = 0; i < was.size(); ++i) {
    if (j < now.size() && was[i] == now[j])
      ++j;
    else
      out.push_back(i);
  }
  // A root in `now` was not met in order, so something was added or moved: from [a, b] to [b, a]
  // ends with j at 1 of 2 and gives none.
  if (j != now.size()) return std::nullopt;
  return out;
}

}  // namespace

std::string Config::edit(std::string_view text) const {
  // Settings missing from the text take their defaults here, so a value that equals its default
  // counts as unchanged and is not written.
  Config was = parse(text);
  auto before = settings_text(was);
  auto after = settings_text(*this);
  std::string out(text);
  for (size_t k = 0; k < after.size(); ++k) {
    const auto& [key, value] = after[k];
    // Compares values, not spelling: "120m" in the file and 7200 seconds in the record both come
    // out as "2h", and the person's text stays.
    if (value == before[k].second) continue;
    if (!value) {
      out = toml_edit::remove_key(out, key);
      continue;
    }
    if (std::string_view(key) == "trust_roots") {
      // Taking out single elements leaves the others as written. When roots were added or moved,
      // or the elements cannot be removed that way, the whole value is set below.
      if (auto gone = roots_taken_out(was.trust_roots, trust_roots)) {
        if (auto edited = toml_edit::remove_elements(out, key, was.trust_roots.size(), *gone)) {
          out = std::move(*edited);
          continue;
        }
      }
    }
    out = toml_edit::set_value(out, key, *value);
  }
  return out;
}

// Settings that cannot be parsed stop the save in edit, so a broken file is reported and not
// overwritten.
void Config::save() const {
  fs::path home = config_dir();
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) throw sys_error(ec.value());
  ::chmod(home.c_str(), 0700);
  fs::path path = config_path();
  // No callback is given, so a mode set back during a save is not reported.
  std::optional<Secret> was = read_settings(path, {});
  std::string_view old = was ? was->view() : std::string_view();
  std::string body =
      with_context(fmt::format("parsing {}", text::lossy_utf8(path)), [&] { return edit(old); });
  // The editor keeps what it does not understand; what it wrote must still
  // read back as this record, or the file is not touched.
  bool same = false;
  // A parse failure counts the same as a differing record: `same` stays false and the error below
  // is thrown.
  try {
    same = parse(body) == *this;
  } catch (const Error&) {
  }
  if (!same)
    throw Error::format("could not change {} cleanly; edit it by hand", text::lossy_utf8(path));
  // With nothing to change, an existing file is not rewritten. A missing file is created even when
  // the text is empty.
  if (was && body == old) return;
  // A new file is the home's own, as private as the stash beside it; one
  // that was there keeps its mode (and its link).
  fsutil::write_atomic(path, body, was ? fsutil::kSettingsFile : fsutil::with_mode(0600));
}

std::string Config::ttl_since() const {
  // Hours beyond the representable range clamp to the earliest time.
  Seconds back = task_ttl_hours > static_cast<std::uint64_t>(INT64_MAX / 3600)
                     ? INT64_MAX
                     : static_cast<Seconds>(task_ttl_hours) * 3600;
  // INT64_MAX can be negated without overflow, and now_plus clamps the sum, so the largest
  // lifetimes give the start of year 0000.
  return now_plus(-back);
}

// The result points into `words` and lasts no longer than the caller's text.
std::string_view notification_way(bool notifications, std::string_view words) {
  return notifications ? words : std::string_view();
}

}  // namespace bramblekey::config
