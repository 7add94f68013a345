/*
 * Settles which directory the server works for and keeps that answer for the life of the Binding.
 * When the client supports roots, roots_request() is sent, is_roots_answer() picks out the reply
 * and take_roots() turns its URIs into a sorted list of directories. decide() then weighs that
 * list against the working directory, stores a path or a refusal, and logs the outcome once. An
 * answer that arrives after decide() has no effect.
 */
#include "binding.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>

#include "core/clock.hpp"
#include "core/project/project.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"
#include "core/trust/roots.hpp"

namespace bramblekey::cli::cmd::mcp {

json roots_request() {
  return json{{"id", kRootsRequestId}, {"jsonrpc", "2.0"}, {"method", "roots/list"}};
}

// A message with a method is the client's own request or notification, even if it carries the same
// id, so it is ruled out first.
bool is_roots_answer(const json& m) {
  if (!m.is_object() || m.contains("method")) return false;
  auto id = m.find("id");
  if (id == m.end() || !id->is_string() || id->get_ref<const std::string&>() != kRootsRequestId)
    return false;
  return m.contains("result") || m.contains("error");
}

namespace {

// Depth in components; "/" has one.
std::size_t depth(const fs::path& p) {
  return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
}

// `inner` is `outer` or lies below it, component by component.
bool contains(const fs::path& outer, const fs::path& inner) {
  // Whole components are compared, so "/w/ab" does not count as inside "/w/a", which a plain text
  // prefix would allow. Reaching the end of `outer` means that each of its components was matched.
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i)
    out += (i ? ", " : "") + text::quoted(items[i]);
  return out + "]";
}

// The working directory, or none when it has been removed since the agent
// started us there.
std::optional<fs::path> working_directory() {
  // The error_code overloads keep a removed directory from throwing. If either step fails, the
  // path from project::current() is used, provided it is absolute.
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (!ec) {
    fs::path canon = fs::canonical(here, ec);
    if (!ec) return canon;
  }
  fs::path current = project::current();
  if (current.empty() || !current.is_absolute()) return std::nullopt;
  return current;
}

// The path the removed working directory had, when the system still tells.
std::string gone_directory() {
  // Linux appends " (deleted)" to this link's target once the directory is gone. Without that
  // suffix, or where the link cannot be read, the result is empty and the refusal leaves the path
  // out.
  std::error_code ec;
  std::string was = fs::read_symlink("/proc/self/cwd", ec).string();
  constexpr std::string_view kGone = " (deleted)";
  if (ec || !text::ends_with(was, kGone)) return {};
  was.resize(was.size() - kGone.size());
  return text::lossy_utf8(fs::path(was));
}

std::string gone_refusal() {
  std::string was = gone_directory();
  return fmt::format(
      "no project bound: the working directory {}no longer exists. Restart your agent in the "
      "project directory.",
      was.empty() ? "" : was + " ");
}

// Logging is optional and must not disturb the call: an unset variable or a file that cannot be
// opened is passed over in silence. O_APPEND puts each write at the current end of the file.
void write_log(const std::string& line) {
  std::optional<std::string> path = sys::env("BRAMBLEKEY_MCP_LOG");
  if (!path || !text::valid_utf8(*path)) return;
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One write, so that servers sharing the file never interleave.
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

std::optional<std::string> uri_to_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://", kLocal = "localhost";
  if (!text::starts_with(uri, kScheme)) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  if (text::starts_with(rest, kLocal)) rest.remove_prefix(kLocal.size());
  if (!text::starts_with(rest, "/")) return std::nullopt;
  std::string path = *text::percent_decode(rest);
  // A zero byte, which "%00" decodes to, would end the path early in system calls.
  if (path.find('\0') != std::string::npos || !text::valid_utf8(path)) return std::nullopt;
  // Stops at one character so that "/" stays "/".
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

void Binding::take_roots(const json& message) {
  // An answer counts only while a request is outstanding and nothing is bound, so a repeated or
  // late one cannot alter the roots.
  if (!asked || !undecided()) return;
  asked = false;
  // An error leaves `roots` unset, as if the client had given none, and decide() goes by the
  // working directory.
  if (message.contains("error")) return;
  roots_raw.clear();
  const json* list = member_at(message, {"result", "roots"});
  if (list && list->is_array())
    for (const json& root : *list)
      if (const json* uri = member_at(root, {"uri"}); uri && uri->is_string())
        roots_raw.push_back(uri->get<std::string>());
  std::vector<fs::path> usable;
  for (const std::string& uri : roots_raw) {
    std::optional<std::string> path = uri_to_path(uri);
    std::error_code ec;
    // A URI that is not a local directory is dropped here but stays in roots_raw, where the log
    // shows it.
    if (!path || !fs::is_directory(*path, ec)) continue;
    usable.push_back(project::canonical(*path));
  }
  // Paths are made canonical before this, so two spellings of one directory become equal
  // neighbours and unique() drops one. That matters to decide(), which treats a single root
  // differently from several.
  std::sort(usable.begin(), usable.end());
  usable.erase(std::unique(usable.begin(), usable.end()), usable.end());
  // Set even when nothing was usable; the empty list also stops should_ask() from asking again.
  roots = std::move(usable);
}

// Keeps "None", no answer taken, apart from "Some([])", an answer without a usable root.
std::string log_fields(const fs::path& cwd, const Binding& b) {
  std::string roots = "None";
  if (b.roots) {
    std::vector<std::string> shown;
    for (const fs::path& p : *b.roots)
      shown.push_back(p.string());
    roots = "Some(" + quoted_list(shown) + ")";
  }
  std::string bound;
  if (const fs::path* dir = std::get_if<fs::path>(&b.decision))
    bound = "ok:" + text::lossy_utf8(*dir);
  else if (const Binding::Refused* r = std::get_if<Binding::Refused>(&b.decision))
    bound = "err:" + r->text;
  return fmt::format("cwd={} roots_supported={} roots_raw={} roots={} bound={}",
                     text::lossy_utf8(cwd), b.roots_supported, quoted_list(b.roots_raw), roots,
                     bound);
}

std::variant<fs::path, Binding::Refused> Binding::decide() {
  if (undecided()) {
    // The request is given up here, since its answer could no longer change the choice.
    asked = false;
    std::optional<fs::path> here = working_directory();
    fs::path cwd = here.value_or(fs::path());
    std::optional<fs::path> chosen;
    // A single root wins whatever the working directory is, even if that has been removed.
    if (roots && roots->size() == 1) {
      chosen = roots->front();
    } else if (!here) {
      // Nothing to serve, and nothing to choose among several roots by.
      decision = Refused{gone_refusal()};
    } else if (roots && roots->size() > 1) {
      const fs::path* best = nullptr;
      std::vector<const fs::path*> below;
      for (const fs::path& r : *roots) {
        // The deepest root around the working directory wins: with roots /w and /w/a and a working
        // directory of /w/a/src, /w/a is chosen, at depth 3 against 2.
        if (contains(r, cwd) && (!best || depth(r) > depth(*best))) best = &r;
        // Roots below the working directory matter only when none contains it, and then only if
        // there is exactly one; two would leave the choice open.
        if (contains(cwd, r) && r != cwd) below.push_back(&r);
      }
      if (best)
        chosen = *best;
      else if (below.size() == 1)
        chosen = *below.front();
      else
        decision = Refused{fmt::format(
            "no project bound: the client lists {} roots and none is this directory ({}). Restart "
            "your agent in the project directory.",
            roots->size(), text::lossy_utf8(cwd))};
    } else {
      chosen = cwd;
    }
    if (chosen) {
      // Whichever way the directory was chosen, it passes the same check, so a root listed by the
      // client can be refused just as the working directory can.
      fs::path dir = project::canonical(*chosen);
      // A directory that cannot be named absolutely is never one to serve.
      std::optional<std::string> reason = dir.empty() || !dir.is_absolute()
                                              ? std::optional<std::string>("not an absolute path")
                                              : trust::refused_root(dir);
      if (reason)
        decision = Refused{
            fmt::format("no project bound: {} is {}. Restart your agent in the project directory.",
                        text::lossy_utf8(dir), *reason)};
      else
        decision = dir;
    }
    write_log(fmt::format("{} {}\n", now(), log_fields(cwd, *this)));
  }
  // The decision is now a path or a Refused, so the get below cannot throw.
  if (const fs::path* dir = std::get_if<fs::path>(&decision)) return *dir;
  return std::get<Refused>(decision);
}

}  // namespace bramblekey::cli::cmd::mcp
