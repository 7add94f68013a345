#include "core/envfile/gitignore.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "core/envfile/git.hpp"
#include "core/envfile/line.hpp"
#include "core/fsutil.hpp"
#include "core/reader.hpp"
#include "core/text.hpp"

namespace bramblekey::envfile {
namespace {

// Our comment, then each rule on its own line, each line ended by `brk`.
std::string rule_lines(const std::vector<std::string>& rules, std::string_view brk) {
  std::string out = fmt::format("{}{}", kRuleComment, brk);
  for (std::string_view r : rules)
    out += fmt::format("{}{}", r, brk);
  return out;
}

// The pattern a .gitignore line holds, as git reads it: trailing spaces are
// dropped unless a backslash quotes them; nothing else is.
std::string_view pattern_of(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t end = line.size();
  std::optional<size_t> spaces;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (!spaces) spaces = i;
      continue;
    }
    spaces.reset();
    if (line[i] == '\\' && ++i == line.size()) return line;
  }
  if (spaces) end = *spaces;
  return line.substr(0, end);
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
bool holds_own_rule(std::string_view content, std::string_view rule) {
  bool ours = false;
  for_each_line(content, [&](std::string_view line) {
    line = pattern_of(line);
    if (line == rule)
      ours = true;
    else if (!line.empty() && line.front() == '!')
      ours = false;
  });
  return ours;
}

}  // namespace

std::string gitignore_rule(std::string_view rel) {
  size_t trailing = rel.size();
  while (trailing > 0 && rel[trailing - 1] == ' ')
    --trailing;
  std::string out;
  for (size_t i = 0; i < rel.size(); ++i) {
    char c = rel[i];
    bool special = c == '\\' || c == '*' || c == '?' || c == '[' ||
                   (i == 0 && (c == '#' || c == '!')) || i >= trailing;
    if (special) out += '\\';
    out += c;
  }
  return out;
}

bool gitignore_covers(std::string_view content, std::string_view rel) {
  bool covered = false;
  for_each_line(content, [&](std::string_view line) {
    line = pattern_of(line);
    if (line.empty() || line.front() == '#') return;
    bool negated = line.front() == '!';
    if (negated) line.remove_prefix(1);
    // Brackets and escapes are beyond this test: such a rule never counts as
    // covering, and a negation of that kind may take the cover away.
    if (line.find_first_of("[\\") != std::string_view::npos) {
      if (negated) covered = false;
      return;
    }
    if (!line.empty() && line.back() == '/') return;
    if (!line.empty() && line.front() == '/') line.remove_prefix(1);
    if (line.find('/') != std::string_view::npos) return;
    if (glob_match(line, rel)) covered = !negated;
  });
  return covered;
}

namespace {

// One file git must not see, and the rule that hides it; `probe` is its path
// relative to the project, for the textual test.
struct Hidden {
  std::string rule;
  std::string probe;
  fs::path path;
};

// The env file, and the temporary file every write of it goes through
// before the rename: a writer that dies between the two leaves that file
// beside the env file, holding every value.
std::vector<Hidden> hidden_for(const fs::path& project, std::string_view rel) {
  fs::path target = project / rel;
  fs::path temp = fsutil::temp_path_for(target);
  std::string temp_rel = fsutil::relative_within(temp, project).value_or(temp).native();
  return {{gitignore_rule(rel), std::string(rel), target},
          {std::string(fsutil::kTempNamePattern), temp_rel, temp}};
}

bool in_place(std::string_view content, const Hidden& h) {
  return gitignore_covers(content, h.probe) || holds_own_rule(content, h.rule);
}

std::vector<std::string> missing(std::string_view content, const std::vector<Hidden>& hs) {
  std::vector<std::string> out;
  for (const Hidden& h : hs)
    if (!in_place(content, h)) out.push_back(h.rule);
  return out;
}

// What a .gitignore that our rules may be added to holds (empty when there
// is none); throws when it is one that is never modified.
std::string modifiable_content(const fs::path& gitignore, std::string_view rel) {
  const std::string symlink = fmt::format(
      "{} is a symlink; refusing to modify it (and cannot guarantee {} stays uncommitted)",
      text::lossy_utf8(gitignore), rel);
  struct stat st {};
  if (::lstat(gitignore.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw Error(symlink);
  std::optional<Secret> read = reader::read_or_refuse(
      gitignore, symlink,
      fmt::format("{} is not a regular file; refusing to modify it", text::lossy_utf8(gitignore)));
  return read ? std::string(read->view()) : std::string();
}

// Adds the rules `hs` needs unless the file already covers them; returns
// whether it changed.
bool add_rules_if_uncovered(const fs::path& gitignore, const std::vector<Hidden>& hs,
                            std::string_view rel) {
  std::string content = modifiable_content(gitignore, rel);
  std::vector<std::string> add = missing(content, hs);
  if (add.empty()) return false;
  std::string_view brk = text::line_break_of(content);
  if (!content.empty() && content.back() != '\n') content += brk;
  content += rule_lines(add, brk);
  fsutil::write_atomic(gitignore, content);
  return true;
}

void append_rules(const fs::path& gitignore, const std::vector<std::string>& rules) {
  struct stat st {};
  if (::lstat(gitignore.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    throw Error::format("{} is a symlink; refusing to modify it", text::lossy_utf8(gitignore));
  auto read = reader::read_regular_file(gitignore);
  std::string content = read ? std::string(read->view()) : std::string();
  std::string_view brk = text::line_break_of(content);
  if (!content.empty() && content.back() != '\n') content += brk;
  content += rule_lines(rules, brk);
  fsutil::write_atomic(gitignore, content);
}

}  // namespace

void append_rule(const fs::path& gitignore, std::string_view rel) {
  append_rules(gitignore, {gitignore_rule(rel)});
}

std::vector<fs::path> must_ignore(const fs::path& project, std::string_view rel) {
  std::vector<fs::path> out;
  for (Hidden& h : hidden_for(project, rel))
    out.push_back(std::move(h.path));
  return out;
}

Error unverified(const fs::path& target) {
  return Error::format(
      "cannot ask git whether {} is ignored (git is not runnable here, or this repo is in a state "
      "it refuses), so the ignore rule cannot be verified. Install git, or fix the repo, and "
      "re-run; refusing to write a secret that might be committed.",
      text::lossy_utf8(target));
}

bool rule_in_place(const fs::path& gitignore, const fs::path& project, std::string_view rel) {
  struct stat st {};
  if (::lstat(gitignore.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::optional<Secret> read = reader::read_regular_file(gitignore);
  if (!read) return false;
  return missing(read->view(), hidden_for(project, rel)).empty();
}

void refuse_unignorable(const fs::path& project, std::string_view rel, const fs::path& base,
                        const std::optional<std::vector<Ignore>>& asked) {
  auto root = git_root(project);
  if (!root) return;
  const std::vector<Hidden> hs = hidden_for(project, rel);
  fs::path target = project / rel;
  auto nested_rule = [&](const fs::path& visible) {
    return Error::format(
        "git would still not ignore {} with bramblekey's rule in .gitignore (a nested rule "
        "re-includes it); refusing to write a secret there",
        text::lossy_utf8(visible));
  };

  bool adds = !missing(modifiable_content(base / ".gitignore", rel), hs).empty();
  if (!adds) {
    // The rules are in place: git's answer now is the one the write gets,
    // unless the project's own .gitignore would take a rule of its own.
    std::vector<Ignore> answers;
    if (asked && asked->size() == hs.size()) {
      answers = *asked;
    } else {
      std::vector<fs::path> paths;
      for (const Hidden& h : hs)
        paths.push_back(h.path);
      answers = git_check_ignored(*root, paths);
    }
    std::vector<Hidden> still;
    for (size_t i = 0; i < hs.size(); ++i) {
      if (answers[i] == Ignore::CannotTell) throw unverified(target);
      if (answers[i] == Ignore::NotIgnored) still.push_back(hs[i]);
    }
    if (still.empty()) return;
    fs::path own = project / ".gitignore";
    if (!fsutil::same_path(own, base / ".gitignore"))
      adds = !missing(modifiable_content(own, rel), still).empty();
    if (!adds) throw nested_rule(still.front().path);
  }

  // A rule is added, in the project's own .gitignore at the deepest, and
  // comes last there: only a .gitignore nearer the file, in a directory
  // below the project, can re-include it past that rule.
  if (fsutil::same_path(target.parent_path(), project)) return;
  std::vector<fs::path> paths;
  for (const Hidden& h : hs)
    paths.push_back(h.path);
  std::vector<IgnoreRule> rules = git_ignore_rules(*root, paths);
  for (size_t i = 0; i < hs.size(); ++i) {
    const IgnoreRule& r = rules[i];
    if (!r.told) throw unverified(target);
    if (r.negated && r.source.filename() == ".gitignore" &&
        fsutil::is_within(r.source.parent_path(), project) &&
        !fsutil::same_path(r.source.parent_path(), project))
      throw nested_rule(hs[i].path);
  }
}

bool ensure_gitignore(const fs::path& project, std::string_view rel, const fs::path& base,
                      std::optional<std::vector<Ignore>> asked) {
  auto root = git_root(project);
  if (!root) return false;
  const std::vector<Hidden> hs = hidden_for(project, rel);
  bool changed = add_rules_if_uncovered(base / ".gitignore", hs, rel);
  // An answer given before our own change no longer holds.
  bool take_asked = asked.has_value() && asked->size() == hs.size() && !changed;

  fs::path target = project / rel;
  // The files git does not ignore yet; none when all are.
  auto not_ignored = [&] {
    std::vector<fs::path> paths;
    for (const Hidden& h : hs)
      paths.push_back(h.path);
    std::vector<Ignore> answers = take_asked ? *asked : git_check_ignored(*root, paths);
    take_asked = false;
    std::vector<size_t> out;
    for (size_t i = 0; i < hs.size(); ++i) {
      if (answers[i] == Ignore::CannotTell) throw unverified(target);
      if (answers[i] == Ignore::NotIgnored) out.push_back(i);
    }
    return out;
  };
  std::vector<size_t> left = not_ignored();
  if (left.empty()) return changed;
  // A rule with a slash is anchored at the checkout's top and misses a project
  // below it; the project's own .gitignore matches where the top one did not.
  fs::path own = project / ".gitignore";
  if (!fsutil::same_path(own, base / ".gitignore")) {
    std::vector<Hidden> still;
    for (size_t i : left)
      still.push_back(hs[i]);
    changed = add_rules_if_uncovered(own, still, rel) || changed;
    auto again = reader::read_regular_file(own);
    std::vector<std::string> add = missing(again ? again->view() : std::string_view(), still);
    if (!add.empty()) {
      append_rules(own, add);
      changed = true;
    }
  }
  left = not_ignored();
  if (left.empty()) return changed;
  throw Error::format(
      "git still does not ignore {} after updating .gitignore (a nested rule re-includes it); "
      "refusing to write a secret there",
      text::lossy_utf8(hs[left.front()].path));
}

}  // namespace bramblekey::envfile
