#include "core/project/project.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/envfile/git.hpp"
#include "core/fsutil.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"

namespace bramblekey::project {
namespace {

namespace fs = std::filesystem;

struct Marker {
  const char* var;
  const char* label;
};

// The variables agent tools set in the environment of the commands they run,
// in the order they are tested.
constexpr Marker kMarkers[] = {
    {"CLAUDECODE", "claude-code"}, {"CLAUDE_CODE_ENTRYPOINT", "claude-code"},
    {"CODEX_SANDBOX", "codex"},    {"CODEX_CI", "codex"},
    {"OPENAI_CODEX", "codex"},     {"CURSOR_TRACE_ID", "cursor"},
    {"CURSOR_AGENT", "cursor"},    {"GEMINI_CLI", "gemini-cli"},
    {"OPENCODE", "opencode"},
};

std::optional<fs::path> working_dir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return fs::path(buf.data());
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// "~/" and the rest when `p` lies in `home`.
std::optional<std::string> under(const fs::path& p, const fs::path& home) {
  if (home.empty() || !fsutil::is_within(p, home)) return std::nullopt;
  size_t skip = 0;
  for (const fs::path& part : home)
    if (!part.empty()) ++skip;
  std::string rest;
  for (const fs::path& part : p) {
    if (part.empty()) continue;
    if (skip) {
      --skip;
      continue;
    }
    if (!rest.empty()) rest += '/';
    rest += part.native();
  }
  return "~/" + text::for_terminal(rest);
}

}  // namespace

std::string clean_agent(std::string_view label) {
  constexpr size_t kMax = 48;
  std::string kept;
  for (char c : label) {
    if (kept.size() == kMax) break;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ' ' || c == '-' || c == '.' || c == '_';
    if (ok) kept += c;
  }
  std::string out(text::trim(kept));
  return out.empty() ? "agent" : out;
}

namespace {

// The agent's label and the variable that named it.
std::optional<std::pair<std::string, std::string>> find_agent() {
  if (auto v = sys::env("BRAMBLEKEY_AGENT"); v && text::valid_utf8(*v))
    return std::pair{clean_agent(*v), std::string("BRAMBLEKEY_AGENT")};
  for (const Marker& m : kMarkers)
    if (sys::env(m.var)) return std::pair{std::string(m.label), std::string(m.var)};
  return std::nullopt;
}

}  // namespace

std::string detect_agent() {
  auto found = find_agent();
  return found ? found->first : "unknown";
}

std::optional<std::string> agent_variable() {
  auto found = find_agent();
  if (!found) return std::nullopt;
  return found->second;
}

fs::path canonical(const fs::path& path) {
  fs::path abs = path;
  if (abs.is_relative()) {
    if (auto cwd = working_dir()) abs = *cwd / path;
  }
  fs::path resolved = fsutil::resolve_or_keep(abs);
  try {
    if (auto root = envfile::owned_git_root(resolved)) return *root;
  } catch (const Error&) {
    // Another user's checkout: the directory itself is the project. The same
    // error comes back, to the person, when an env file is written here.
  }
  return resolved;
}

fs::path current() {
  if (auto cwd = working_dir()) return project::canonical(*cwd);
  return project::canonical(fs::path());
}

std::string short_path(const fs::path& path) {
  if (auto home = sys::user_home()) {
    if (auto s = under(path, *home)) return *s;
    // Projects are resolved paths; a home reached through a symbolic link
    // still shortens them.
    if (auto s = under(path, fsutil::resolve_or_keep(*home))) return *s;
  }
  return text::for_terminal(path);
}

std::string own_identity(const fs::path& project) {
  constexpr size_t kSlugChars = 24;
  std::string last = text::lossy_utf8(project.filename().native());
  std::string slug;
  size_t chars = 0;
  for (size_t i = 0; i < last.size() && chars < kSlugChars; ++chars) {
    char32_t cp = 0;
    size_t n = text::decode_at(last, i, cp);
    if (n == 0) n = 1;
    char c = last[i];
    bool keep = n == 1 && (text::is_ascii_alpha(c) || text::is_ascii_digit(c) || c == '_');
    slug += keep ? c : '-';
    i += n;
  }
  if (slug.empty()) slug = "project";
  return fmt::format("{}-{}", slug, crypto::sha256_hex(project.native()).substr(0, 6));
}

}  // namespace bramblekey::project
