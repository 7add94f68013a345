#include "core/envfile/git.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "core/trust/roots.hpp"

namespace bramblekey::envfile {
namespace {

// Generous for a real git on a slow disk; a git that takes longer is hung,
// and the env-file lock it runs under would stop every later writer.
std::atomic<std::chrono::milliseconds::rep> time_limit_ms{10'000};

// A ".git" directory, or the file of a linked worktree or submodule, links
// followed.
bool has_git_entry(const fs::path& dir) {
  struct stat st {};
  return ::stat((dir / ".git").c_str(), &st) == 0;
}

thread_local GitAnswers* answers = nullptr;

}  // namespace

struct GitAnswersAccess {
  static std::set<std::string>* untracked() { return answers ? &answers->untracked_ : nullptr; }
  static std::set<std::string>* ignored() { return answers ? &answers->ignored_ : nullptr; }
  static std::map<std::string, std::optional<fs::path>>* owned_roots() {
    return answers ? &answers->owned_roots_ : nullptr;
  }
};

GitAnswers::GitAnswers() : outer_(answers) {
  answers = this;
}

GitAnswers::~GitAnswers() {
  answers = outer_;
}

process::Command git_cmd(const fs::path& dir) {
  process::Command c;
  c.program = "git";
  // core.fsmonitor names a program that ls-files would start: a cloned
  // project must not run code because the person answered a card.
  c.args = {"-c", "core.fsmonitor=false", "-C", dir.native()};
  // Killed alone past the limit: git of its own starts nothing here, and
  // staying in our group lets a Ctrl-C reach it as before.
  c.time_limit = git_time_limit();
  std::vector<std::string> env;
  for (std::string& e : process::environment()) {
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    if (text::starts_with(text::lossy_utf8(name), "GIT_")) continue;
    env.push_back(std::move(e));
  }
  c.env = std::move(env);
  return c;
}

std::chrono::milliseconds git_time_limit() {
  return std::chrono::milliseconds(time_limit_ms.load());
}

void set_git_time_limit(std::chrono::milliseconds limit) {
  time_limit_ms.store(limit.count());
}

std::optional<fs::path> git_root(const fs::path& start) {
  fs::path dir = start;
  for (;;) {
    if (has_git_entry(dir)) return dir;
    fs::path up = dir.parent_path();
    if (up.empty() || up == dir) return std::nullopt;
    dir = up;
  }
}

namespace {

std::optional<fs::path> find_owned_git_root(const fs::path& start) {
  auto foreign = [](const fs::path& dir) {
    return Error::format(
        "{} is a git checkout owned by another user; refusing to write a secret into a tree "
        "whose .gitignore is not yours",
        text::display(dir));
  };
  fs::path dir = start;
  for (;;) {
    bool git = has_git_entry(dir);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      if (git) throw foreign(dir);
      return std::nullopt;
    }
    // A directory others may write to (or a sticky one such as /tmp) ends the
    // walk: whatever lies above is not the user's own tree.
    if ((st.st_mode & S_IWOTH) || (st.st_mode & S_ISVTX)) return std::nullopt;
    if (st.st_uid != ::geteuid()) {
      if (git) throw foreign(dir);
      return std::nullopt;
    }
    if (git) {
      if (trust::refused_root(dir)) return std::nullopt;
      return dir;
    }
    fs::path up = dir.parent_path();
    if (up.empty() || up == dir) return std::nullopt;
    dir = up;
  }
}

}  // namespace

std::optional<fs::path> owned_git_root(const fs::path& start) {
  auto* known = GitAnswersAccess::owned_roots();
  if (!known) return find_owned_git_root(start);
  if (auto it = known->find(start.native()); it != known->end()) return it->second;
  std::optional<fs::path> root = find_owned_git_root(start);
  known->emplace(start.native(), root);
  return root;
}

namespace {

// `git ls-files` about one file, to be started; none when this request has
// heard "not tracked" already.
struct TrackedQuestion {
  fs::path file;
  std::string key;
  process::Command cmd;
};

std::optional<TrackedQuestion> tracked_question(const fs::path& root, const fs::path& file) {
  auto rel = fsutil::relative_within(file, root);
  if (!rel)
    throw Error::format("checking whether {} is tracked in {}", text::display(file),
                        text::display(root));
  std::set<std::string>* known = GitAnswersAccess::untracked();
  std::string key = (root / *rel).native();
  if (known && known->count(key)) return std::nullopt;
  process::Command c = git_cmd(root);
  for (const char* a : {"--literal-pathspecs", "ls-files", "--error-unmatch", "--"})
    c.arg(a);
  c.arg(rel->native());
  c.out = process::Io::Null;
  c.err = process::Io::Null;
  return TrackedQuestion{file, std::move(key), std::move(c)};
}

void cannot_run(Error& e, const fs::path& file) {
  e.context(fmt::format(
      "cannot run git to determine whether {} is tracked; refusing to write a secret that "
      "might be committed",
      text::display(file)));
}

process::Running start_tracked(const TrackedQuestion& q) {
  try {
    return process::Running(q.cmd);
  } catch (Error& e) {
    cannot_run(e, q.file);
    throw;
  }
}

bool tracked_answer(const TrackedQuestion& q, process::Running& child) {
  process::Status s;
  try {
    s = child.finish().status;
  } catch (Error& e) {
    cannot_run(e, q.file);
    throw;
  }
  if (s.signaled)
    throw Error::format(
        "cannot ask git whether {} is tracked: `git ls-files` was terminated; fix the repo and "
        "re-run; refusing to write a secret that might be committed",
        text::display(q.file));
  if (s.code == 0) return true;
  if (s.code == 1) {
    if (std::set<std::string>* known = GitAnswersAccess::untracked()) known->insert(q.key);
    return false;
  }
  throw Error::format(
      "cannot ask git whether {} is tracked: `git ls-files` exited with status {}; fix the repo "
      "and re-run; refusing to write a secret that might be committed",
      text::display(q.file), s.code);
}

// `git check-ignore` about one file; an answer already when there is nothing
// to ask (outside the checkout, or "ignored" heard in this request).
struct IgnoreQuestion {
  std::string key;
  std::optional<process::Command> cmd;
  Ignore known = Ignore::CannotTell;
};

IgnoreQuestion ignore_question(const fs::path& root, const fs::path& target) {
  auto rel = fsutil::relative_within(target, root);
  if (!rel) return {};
  std::set<std::string>* known = GitAnswersAccess::ignored();
  std::string key = (root / *rel).native();
  if (known && known->count(key)) return {std::move(key), std::nullopt, Ignore::Ignored};
  process::Command c = git_cmd(root);
  for (const char* a : {"check-ignore", "-q", "--no-index", "--"})
    c.arg(a);
  // check-ignore refuses --literal-pathspecs outright, yet reads a leading
  // ":" as pathspec magic; "./" keeps the path literal.
  c.arg("./" + rel->native());
  c.out = process::Io::Null;
  c.err = process::Io::Null;
  return {std::move(key), std::move(c)};
}

// Every failure to get git's answer is "cannot tell".
std::optional<process::Running> start_ignore(const IgnoreQuestion& q) {
  if (!q.cmd) return std::nullopt;
  try {
    return process::Running(*q.cmd);
  } catch (const Error&) {
    return std::nullopt;
  }
}

Ignore ignore_answer(const IgnoreQuestion& q, std::optional<process::Running>& child) {
  if (!q.cmd) return q.known;
  if (!child) return Ignore::CannotTell;
  try {
    process::Status s = child->finish().status;
    if (s.signaled) return Ignore::CannotTell;
    if (s.code == 0) {
      if (std::set<std::string>* known = GitAnswersAccess::ignored()) known->insert(q.key);
      return Ignore::Ignored;
    }
    if (s.code == 1) return Ignore::NotIgnored;
    return Ignore::CannotTell;
  } catch (const Error&) {
    return Ignore::CannotTell;
  }
}

}  // namespace

bool git_trackedness(const fs::path& start, const fs::path& file) {
  auto root = git_root(start);
  if (!root) return false;
  std::optional<TrackedQuestion> q = tracked_question(*root, file);
  if (!q) return false;
  process::Running child = start_tracked(*q);
  return tracked_answer(*q, child);
}

bool is_git_tracked(const fs::path& start, const fs::path& file) {
  try {
    return git_trackedness(start, file);
  } catch (const Error&) {
    return true;
  }
}

Ignore git_check_ignore(const fs::path& root, const fs::path& target) {
  IgnoreQuestion q = ignore_question(root, target);
  std::optional<process::Running> child = start_ignore(q);
  return ignore_answer(q, child);
}

FileAnswers git_tracked_and_ignored(const fs::path& start, const fs::path& file) {
  auto root = git_root(start);
  if (!root) return {false, Ignore::CannotTell};
  std::optional<TrackedQuestion> tracked = tracked_question(*root, file);
  IgnoreQuestion ignore = ignore_question(*root, file);
  // Both children are started before either is waited for; a failed
  // ls-files lets the check-ignore child go, and with it its answer.
  std::optional<process::Running> lists;
  if (tracked) lists.emplace(start_tracked(*tracked));
  std::optional<process::Running> checks = start_ignore(ignore);
  FileAnswers out{tracked && tracked_answer(*tracked, *lists), Ignore::CannotTell};
  out.ignore = ignore_answer(ignore, checks);
  return out;
}

}  // namespace bramblekey::envfile
