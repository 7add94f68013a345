#include "core/envfile/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/config.hpp"
#include "core/envfile/git.hpp"
#include "core/envfile/gitignore.hpp"
#include "core/envfile/line.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/reader.hpp"
#include "core/text.hpp"

namespace bramblekey::envfile {
namespace {

bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

void require_target_dir(const fs::path& target) {
  with_context(fmt::format("writing {}", text::lossy_utf8(target)),
               [&] { fsutil::require_parent_dir(target); });
}

// What a write has learnt about its target by the time it builds the new
// content: nothing has been changed yet.
struct Checked {
  // Where the first ignore rule goes: the top of our own checkout, else the
  // project.
  fs::path base;
  // git's ignore answers about must_ignore's paths, when they were asked
  // beside the tracked question.
  std::optional<std::vector<Ignore>> ignore;
  std::optional<Secret> old;
  struct stat opened {};
};

// The tests a write of `target` makes before it changes anything, in its
// order; each refusal is thrown as the write gives it.
Checked check_target(const fs::path& project, std::string_view rel, const fs::path& target) {
  const std::string symlink = fmt::format("{} is a symlink; refusing to write a secret through it",
                                          text::lossy_utf8(target));
  const std::string not_regular = fmt::format(
      "{} is not a regular file; refusing to write a secret there", text::lossy_utf8(target));
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw Error(symlink);
  // Before any .gitignore is changed for a file that cannot be written.
  require_target_dir(target);

  Checked c;
  // In another user's checkout git would refuse on its own terms; the person
  // is better served by hearing whose tree it is.
  c.base = owned_git_root(project).value_or(project);
  // Once the ignore rule is in place, as on every write after the first, the
  // ignore question is asked beside the tracked one rather than after it.
  bool tracked = false;
  if (git_root(project) && rule_in_place(c.base / ".gitignore", project, rel)) {
    FileAnswers answers = git_tracked_and_ignored(project, target, must_ignore(project, rel));
    tracked = answers.tracked;
    c.ignore = std::move(answers.ignore);
  } else {
    tracked = git_trackedness(project, target);
  }
  if (tracked)
    throw Error::format(
        "{} is tracked by git, so .gitignore cannot keep it out of the next commit. Run `git rm "
        "--cached {}` (keeps the local file) and re-run.",
        text::lossy_utf8(target), rel);

  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw Error(not_regular);
  c.old = reader::read_or_refuse(target, symlink, not_regular, &c.opened);
  return c;
}

}  // namespace

std::string normalize(std::string_view env_file) {
  if (env_file.empty() || env_file.front() == '/')
    throw Error::format("env_file must be a relative path inside the project, but is '{}'",
                        text::lossy_utf8(env_file));
  std::vector<std::string_view> parts;
  std::string_view rest = env_file;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..")
      throw Error::format(
          "env_file must be a plain relative path inside the project (no '..', no leading '/'), "
          "but is '{}'",
          text::lossy_utf8(env_file));
    parts.push_back(part);
  }
  if (parts.empty())
    throw Error::format("env_file must name a file inside the project, but is '{}'",
                        text::lossy_utf8(env_file));
  // Every part is non-empty, so joining keeps one "/" between each two.
  std::vector<std::string> shown;
  for (std::string_view p : parts)
    shown.push_back(text::lossy_utf8(p));
  return text::join(shown, "/");
}

fs::path resolve(const fs::path& project, std::string_view env_file) {
  std::string rel = normalize(env_file);
  fs::path canon = fsutil::resolve_or_keep(project);
  fs::path target = project / rel;
  // Judge the nearest directory that exists: a missing subdirectory is fine,
  // one that is a symbolic link out of the project is not.
  fs::path probe = (canon / rel).parent_path();
  while (!exists_following(probe)) {
    fs::path up = probe.parent_path();
    if (up.empty() || up == probe) break;
    probe = up;
  }
  if (probe.empty()) probe = ".";
  char* r = ::realpath(probe.c_str(), nullptr);
  if (!r) throw sys_error(errno, fmt::format("resolving {}", text::lossy_utf8(probe)));
  fs::path resolved(r);
  std::free(r);
  if (!fsutil::is_within(resolved, canon))
    throw Error::format(
        "env_file '{}' resolves outside the project: {} is not inside {}; refusing to write a "
        "secret there",
        text::lossy_utf8(env_file), text::lossy_utf8(resolved), text::lossy_utf8(canon));
  return target;
}

bool has(const fs::path& project, std::string_view env_file, std::string_view name) {
  try {
    fs::path target = resolve(project, env_file);
    auto content = reader::read_regular_file(target);
    if (!content) return false;
    bool found = false;
    for_each_line(content->view(), [&](std::string_view line) {
      if (found) return;
      if (auto e = parse_line(line); e && e->key == name) found = true;
    });
    return found;
  } catch (const Error&) {
    return false;
  }
}

std::optional<Secret> read_untracked(const fs::path& project, std::string_view env_file) {
  try {
    fs::path target = resolve(project, env_file);
    // A cheap look at the path first, so git is not started for a file that
    // would be refused anyway; the verdict is the descriptor's.
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      return std::nullopt;
    if (git_trackedness(project, target)) return std::nullopt;
    reader::Read r = reader::read_trusted(
        target, {.ours = true, .max_bytes = std::nullopt, .follow_link = false, .text = false});
    if (r.found != reader::Found::Ok) return std::nullopt;
    return std::move(r.content);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<Secret> read_value(const fs::path& project, std::string_view env_file,
                                 std::string_view name) {
  std::optional<Secret> content = read_untracked(project, env_file);
  if (!content) return std::nullopt;
  std::optional<Secret> value;
  bool seen = false;
  for_each_line(content->view(), [&](std::string_view line) {
    if (seen) return;
    if (auto e = parse_line(line); e && e->key == name) {
      seen = true;
      // A line in another encoding holds no value that could be stored.
      if (text::valid_utf8(e->value.view())) value = std::move(e->value);
    }
  });
  return value;
}

void require_dir(const fs::path& project, std::string_view env_file) {
  require_target_dir(resolve(project, env_file));
}

void refuse_unwritable(const fs::path& project, std::string_view env_file) {
  std::string rel = normalize(env_file);
  fs::path target = resolve(project, env_file);
  Checked c = check_target(project, rel, target);
  refuse_unignorable(project, rel, c.base, c.ignore);
}

fs::path write(const fs::path& project, std::string_view env_file, std::string_view name,
               const Secret& value) {
  std::string rel = normalize(env_file);
  fs::path target = resolve(project, env_file);
  return fsutil::with_lock_elsewhere(config::locks_dir(), target,
                                     [&] { return upsert(project, rel, name, value, target); });
}

fs::path upsert(const fs::path& project, std::string_view rel, std::string_view name,
                const Secret& value, const fs::path& target) {
  Checked c = check_target(project, rel, target);
  const std::optional<Secret>& old = c.old;
  const struct stat& opened = c.opened;

  // Every line but ours stays as the person wrote it, bytes and line breaks
  // alike; ours ends as the file's first line does, so a file kept with
  // CRLF breaks keeps them throughout.
  std::string_view brk = old ? text::line_break_of(old->view()) : "\n";
  Secret content;
  bool replaced = false;
  auto put_line = [&] {
    content.append(name);
    content.push_back('=');
    content.append(quote(value.view()).view());
    content.append(brk);
  };
  if (old) {
    for_each_line_and_break(old->view(), [&](std::string_view line, std::string_view ends) {
      if (auto e = parse_line(line); e && e->key == name) {
        if (!replaced) put_line();
        replaced = true;
        return;
      }
      content.append(line);
      content.append(ends);
    });
  }
  if (!replaced) {
    if (!content.empty() && content.view().back() != '\n') content.append(brk);
    put_line();
  }

  ensure_gitignore(project, rel, c.base, c.ignore);
  // A file that already says exactly this, privately, is left alone: the
  // rewrite would change nothing but its time stamp (which wakes the file
  // watchers of dev servers) and cost a sync to disk on every delivery.
  if (old && old->view() == content.view() && (opened.st_mode & 07777) == 0600 &&
      opened.st_uid == ::geteuid() && opened.st_nlink == 1)
    return target;
  with_context(fmt::format("writing {}", text::lossy_utf8(target)),
               [&] { fsutil::write_atomic(target, content.view(), fsutil::kPrivateFile); });
  return target;
}

bool on_disk_equivalent(const fs::path& project, std::string_view env_file, std::string_view name,
                        const Secret& value) {
  try {
    std::optional<Secret> content = read_untracked(project, env_file);
    if (!content) return false;

    bool equal = false;
    for_each_line(content->view(), [&](std::string_view line) {
      if (auto e = parse_line(line); e && e->key == name)
        equal = value.equals(e->value.view());
    });
    return equal;
  } catch (...) {
    // A file that cannot be compared is no reason to skip the person's approval.
    return false;
  }
}

}  // namespace bramblekey::envfile
