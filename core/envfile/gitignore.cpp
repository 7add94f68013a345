#include "core/envfile/gitignore.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/envfile/git.hpp"
#include "core/envfile/line.hpp"
#include "core/envfile/reader.hpp"
#include "core/fsutil.hpp"
#include "core/text.hpp"

namespace bramblekey::envfile {
namespace {

std::string rule_lines(std::string_view rel) {
  return fmt::format("{}\n{}\n", kRuleComment, rel);
}

// "*" any run (a "/" included), "?" one character, anything else itself.
bool glob_match(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  auto char_len = [](std::string_view t, size_t at) -> size_t {
    unsigned char c = static_cast<unsigned char>(t[at]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    return std::min(n, t.size() - at);
  };
  while (i < s.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (p < pat.size() && pat[p] == '?') {
      ++p;
      i += char_len(s, i);
    } else if (p < pat.size() && pat[p] == s[i]) {
      ++p;
      ++i;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      mark += char_len(s, mark);
      i = mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*')
    ++p;
  return p == pat.size();
}

// Whether the content already ends with our own rule line for `rel`, with no
// negation after it. A rule with a slash never counts as covering, so without
// this every write would append the same two lines again.
bool holds_own_rule(std::string_view content, std::string_view rel) {
  bool ours = false;
  for_each_line(content, [&](std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line == rel)
      ours = true;
    else if (!line.empty() && line.front() == '!')
      ours = false;
  });
  return ours;
}

}  // namespace

bool gitignore_covers(std::string_view content, std::string_view rel) {
  bool covered = false;
  for_each_line(content, [&](std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return;
    bool negated = line.front() == '!';
    if (negated) line.remove_prefix(1);
    if (!line.empty() && line.back() == '/') return;
    if (!line.empty() && line.front() == '/') line.remove_prefix(1);
    if (line.find('/') != std::string_view::npos) return;
    if (glob_match(line, rel)) covered = !negated;
  });
  return covered;
}

bool add_rule_if_uncovered(const fs::path& gitignore, std::string_view rel) {
  const std::string symlink = fmt::format(
      "{} is a symlink; refusing to modify it (and cannot guarantee {} stays uncommitted)",
      text::display(gitignore), rel);
  struct stat st {};
  if (::lstat(gitignore.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw Error(symlink);
  std::optional<Secret> read = read_or_refuse(
      gitignore, symlink,
      fmt::format("{} is not a regular file; refusing to modify it", text::display(gitignore)));
  std::string content = read ? std::string(read->view()) : std::string();
  if (gitignore_covers(content, rel) || holds_own_rule(content, rel)) return false;
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += rule_lines(rel);
  fsutil::write_atomic(gitignore, content);
  return true;
}

void append_rule(const fs::path& gitignore, std::string_view rel) {
  struct stat st {};
  if (::lstat(gitignore.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    throw Error::format("{} is a symlink; refusing to modify it", text::display(gitignore));
  auto read = read_regular_file(gitignore);
  std::string content = read ? std::string(read->view()) : std::string();
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += rule_lines(rel);
  fsutil::write_atomic(gitignore, content);
}

Error unverified(const fs::path& target) {
  return Error::format(
      "cannot ask git whether {} is ignored (git is not runnable here, or this repo is in a state "
      "it refuses), so the ignore rule cannot be verified. Install git, or fix the repo, and "
      "re-run; refusing to write a secret that might be committed.",
      text::display(target));
}

bool rule_in_place(const fs::path& gitignore, std::string_view rel) {
  struct stat st {};
  if (::lstat(gitignore.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::optional<Secret> read = read_regular_file(gitignore);
  if (!read) return false;
  return gitignore_covers(read->view(), rel) || holds_own_rule(read->view(), rel);
}

bool ensure_gitignore(const fs::path& project, std::string_view rel, const fs::path& base,
                      std::optional<Ignore> asked) {
  auto root = git_root(project);
  if (!root) return false;
  bool changed = add_rule_if_uncovered(base / ".gitignore", rel);
  // An answer given before our own change no longer holds.
  bool take_asked = asked.has_value() && !changed;
  Ignore first = asked.value_or(Ignore::CannotTell);

  fs::path target = project / rel;
  auto ignored = [&] {
    Ignore answer = take_asked ? first : git_check_ignore(*root, target);
    take_asked = false;
    switch (answer) {
      case Ignore::Ignored:
        return true;
      case Ignore::CannotTell:
        throw unverified(target);
      case Ignore::NotIgnored:
        break;
    }
    return false;
  };
  if (ignored()) return changed;
  // A rule with a slash is anchored at the checkout's top and misses a project
  // below it; the project's own .gitignore matches where the top one did not.
  fs::path own = project / ".gitignore";
  if (!fsutil::same_path(own, base / ".gitignore")) {
    changed = add_rule_if_uncovered(own, rel) || changed;
    auto again = read_regular_file(own);
    std::string_view now = again ? again->view() : std::string_view();
    if (!gitignore_covers(now, rel) && !holds_own_rule(now, rel)) {
      append_rule(own, rel);
      changed = true;
    }
  }
  if (ignored()) return changed;
  throw Error::format(
      "git still does not ignore {} after updating .gitignore (a nested rule re-includes it); "
      "refusing to write a secret there",
      text::display(target));
}

}  // namespace bramblekey::envfile
