#include "secrets.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include "core/envfile/line.hpp"
#include "core/reader.hpp"
#include "core/registry.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::cmd::run {
namespace {

namespace fs = std::filesystem;

// Names whose values are configuration everybody can see, never keys.
constexpr std::array<std::string_view, 47> kOrdinary = {
    "PATH",
    "HOME",
    "PWD",
    "OLDPWD",
    "SHELL",
    "TERM",
    "TERM_PROGRAM",
    "COLORTERM",
    "LANG",
    "LANGUAGE",
    "USER",
    "LOGNAME",
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "TMPDIR",
    "TMP",
    "TEMP",
    "EDITOR",
    "VISUAL",
    "PAGER",
    "HOSTNAME",
    "SHLVL",
    "_",
    "CARGO_HOME",
    "RUSTUP_HOME",
    "GOPATH",
    "NODE_ENV",
    "RUST_LOG",
    "RUST_BACKTRACE",
    "CI",
    "TZ",
    "MANPATH",
    "INFOPATH",
    "DBUS_SESSION_BUS_ADDRESS",
    "XDG_RUNTIME_DIR",
    "XDG_SESSION_TYPE",
    "XDG_DATA_DIRS",
    "XDG_CONFIG_DIRS",
    "SSH_AUTH_SOCK",
    "TERMINFO",
    "LS_COLORS",
    "LESS",
    "LESSOPEN",
    "LESSCLOSE",
    "GIT_EDITOR",
    "CLAUDECODE",
    "CLAUDE_CODE_ENTRYPOINT",
};
constexpr std::array<std::string_view, 3> kOrdinaryPrefixes = {"LC_", "XDG_", "BRAMBLEKEY_"};

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The value, and when it spans lines each of its lines too.
void add_value(std::vector<std::string_view>& values, std::string_view value) {
  values.push_back(value);
  if (value.find('\n') == std::string_view::npos) return;
  envfile::for_each_line(value, [&](std::string_view line) { values.push_back(line); });
}

}  // namespace

EnvFile read_env_file(const fs::path& path) {
  EnvFile out;
  // Apps that read the file themselves print what it holds where the agent
  // reads it, so whatever is there is loaded and hidden: a link is followed,
  // a line in another encoding is read as the bytes it is, and a file that
  // is there but cannot be read stops the run before the program starts.
  reader::Read r = reader::read_trusted(
      path, {.ours = false, .max_bytes = std::nullopt, .follow_link = true, .text = false});
  if (r.found == reader::Found::Missing || (r.found == reader::Found::Failed && r.err == ENOTDIR))
    return out;
  if (r.found != reader::Found::Ok)
    throw reader::unreadable(r).context(fmt::format(
        "cannot read {} to hide its values from the program's output, so the program was not "
        "started",
        text::lossy_utf8(path)));
  envfile::Content content = envfile::parse_content(r.content.view());
  for (envfile::Entry& entry : content.entries)
    out.vars.insert_or_assign(entry.key, std::move(entry.value));
  out.spanning = std::move(content.spanning);
  return out;
}

bool inherited_is_secret(std::string_view name, std::string_view value,
                         const std::optional<fs::path>& home) {
  if (value.empty()) return false;
  if (registry::lookup(name)) return true;
  if (text::loose_char_count(value) < 6) return false;
  std::string upper = upper_ascii(name);
  if (std::find(kOrdinary.begin(), kOrdinary.end(), upper) != kOrdinary.end()) return false;
  for (std::string_view prefix : kOrdinaryPrefixes)
    if (text::starts_with(upper, prefix)) return false;
  std::string_view first = value.substr(0, value.find(':'));
  // An empty segment (a value that starts with ":") names no directory.
  if (!first.empty()) {
    if (is_dir(fs::path(first))) return false;
    if (home && text::starts_with(first, "~/") && is_dir(*home / fs::path(first.substr(2))))
      return false;
  }
  return true;
}

void fill(redact::Redactor& r, const EnvFile& env_file, const std::vector<std::string>& environment,
          const std::optional<fs::path>& home) {
  std::vector<std::string_view> values;
  for (const auto& [name, value] : env_file.vars)
    add_value(values, value.view());
  for (const Secret& value : env_file.spanning)
    add_value(values, value.view());
  for (const std::string& entry : environment) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view e(entry);
    if (inherited_is_secret(e.substr(0, eq), e.substr(eq + 1), home))
      add_value(values, e.substr(eq + 1));
  }
  r.add_all(values);
}

}  // namespace bramblekey::cli::cmd::run
