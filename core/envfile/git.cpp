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

platform::process::Command git_cmd(const fs::path& dir) {
  platform::process::Command c;
  c.program = "git";
  // core.fsmonitor names a program that ls-files would start: a cloned
  // project must not run code because the person answered a card.
  c.args = {"-c", "core.fsmonitor=false", "-C", dir.native()};
  // Killed alone past the limit: git of its own starts nothing here, and
  // staying in our group lets a Ctrl-C reach it as before.
  c.time_limit = git_time_limit();
  c.env = platform::process::Environment::inherited(
      0, [](std::string_view name) { return !text::starts_with(text::lossy_utf8(name), "GIT_"); });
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
        text::lossy_utf8(dir));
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
  platform::process::Command cmd;
};

std::optional<TrackedQuestion> tracked_question(const fs::path& root, const fs::path& file) {
  auto rel = fsutil::relative_within(file, root);
  if (!rel)
    throw Error::format("checking whether {} is tracked in {}", text::lossy_utf8(file),
                        text::lossy_utf8(root));
  std::set<std::string>* known = GitAnswersAccess::untracked();
  std::string key = (root / *rel).native();
  if (known && known->count(key)) return std::nullopt;
  platform::process::Command c = git_cmd(root);
  for (const char* a : {"--literal-pathspecs", "ls-files", "--error-unmatch", "--"})
    c.arg(a);
  c.arg(rel->native());
  c.out = platform::process::Io::Null;
  c.err = platform::process::Io::Null;
  return TrackedQuestion{file, std::move(key), std::move(c)};
}

void cannot_run(Error& e, const fs::path& file) {
  e.context(fmt::format(
      "cannot run git to determine whether {} is tracked; refusing to write a secret that "
      "might be committed",
      text::lossy_utf8(file)));
}

platform::process::Running start_tracked(const TrackedQuestion& q) {
  try {
    return platform::process::Running(q.cmd);
  } catch (Error& e) {
    cannot_run(e, q.file);
    throw;
  }
}

bool tracked_answer(const TrackedQuestion& q, platform::process::Running& child) {
  platform::process::Status s;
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
        text::lossy_utf8(q.file));
  if (s.code == 0) return true;
  if (s.code == 1) {
    if (std::set<std::string>* known = GitAnswersAccess::untracked()) known->insert(q.key);
    return false;
  }
  throw Error::format(
      "cannot ask git whether {} is tracked: `git ls-files` exited with status {}; fix the repo "
      "and re-run; refusing to write a secret that might be committed",
      text::lossy_utf8(q.file), s.code);
}

// `git check-ignore` about several files at once; an answer already for a
// file with nothing to ask (outside the checkout, or "ignored" heard in this
// request).
struct IgnoreQuestion {
  std::vector<std::string> keys;   // per file; empty outside the checkout
  std::vector<Ignore> known;       // per file, for those not asked
  std::vector<std::string> asked;  // the paths git is given, per file (empty: not asked)
  fs::path first;                   // the first file asked about
  std::optional<platform::process::Command> cmd;
  std::string input;
};

IgnoreQuestion ignore_question(const fs::path& root, const std::vector<fs::path>& targets) {
  IgnoreQuestion q;
  std::set<std::string>* known = GitAnswersAccess::ignored();
  for (const fs::path& target : targets) {
    auto rel = fsutil::relative_within(target, root);
    std::string key = rel ? (root / *rel).native() : std::string();
    bool heard = rel && known && known->count(key);
    q.known.push_back(heard ? Ignore::Ignored : Ignore::CannotTell);
    // check-ignore refuses --literal-pathspecs outright, yet reads a leading
    // ":" as pathspec magic; "./" keeps the path literal.
    q.asked.push_back(rel && !heard ? "./" + rel->native() : std::string());
    q.keys.push_back(std::move(key));
    if (q.asked.back().empty()) continue;
    if (q.input.empty()) q.first = target;
    q.input += q.asked.back() + '\0';
  }
  if (q.input.empty()) return q;
  platform::process::Command c = git_cmd(root);
  // Names come and go NUL-separated, so no path is ever quoted.
  for (const char* a : {"check-ignore", "--no-index", "-z", "--stdin"})
    c.arg(a);
  c.in = platform::process::Io::Pipe;
  c.out = platform::process::Io::Pipe;
  c.err = platform::process::Io::Null;
  q.cmd = std::move(c);
  return q;
}

// Git that is there but could not be started failed in this process (no
// descriptor, no memory, no process left): that reason is told, rather than
// an answer git could not give.
void rethrow_if_git_is_there(Error& e, const fs::path& file) {
  if (!platform::process::runnable("git")) return;
  e.context(fmt::format(
      "cannot run git to determine whether {} is ignored; refusing to write a secret that "
      "might be committed",
      text::lossy_utf8(file)));
  throw e;
}

// Every failure of git to give its answer is "cannot tell".
std::optional<platform::process::Running> start_ignore(const IgnoreQuestion& q) {
  if (!q.cmd) return std::nullopt;
  try {
    return platform::process::Running(*q.cmd);
  } catch (Error& e) {
    rethrow_if_git_is_there(e, q.first);
    return std::nullopt;
  }
}

std::vector<Ignore> ignore_answers(const IgnoreQuestion& q,
                                   std::optional<platform::process::Running>& child) {
  std::vector<Ignore> out = q.known;
  if (!q.cmd) return out;
  std::optional<std::set<std::string>> ignored;
  if (child) {
    try {
      platform::process::Output o = child->finish(q.input);
      // 0: some are ignored, 1: none is.
      if (!o.status.signaled && (o.status.code == 0 || o.status.code == 1)) {
        ignored.emplace();
        for (size_t at = 0; at < o.out.size();) {
          size_t end = o.out.find('\0', at);
          if (end == std::string::npos) end = o.out.size();
          ignored->insert(o.out.substr(at, end - at));
          at = end + 1;
        }
      }
    } catch (const Error&) {
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (q.asked[i].empty()) continue;
    if (!ignored) continue;  // cannot tell
    out[i] = ignored->count(q.asked[i]) ? Ignore::Ignored : Ignore::NotIgnored;
    if (out[i] == Ignore::Ignored)
      if (std::set<std::string>* known = GitAnswersAccess::ignored()) known->insert(q.keys[i]);
  }
  return out;
}

}  // namespace

bool git_trackedness(const fs::path& start, const fs::path& file) {
  auto root = git_root(start);
  if (!root) return false;
  std::optional<TrackedQuestion> q = tracked_question(*root, file);
  if (!q) return false;
  platform::process::Running child = start_tracked(*q);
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
  return git_check_ignored(root, {target}).front();
}

std::vector<Ignore> git_check_ignored(const fs::path& root, const std::vector<fs::path>& targets) {
  IgnoreQuestion q = ignore_question(root, targets);
  std::optional<platform::process::Running> child = start_ignore(q);
  return ignore_answers(q, child);
}

std::vector<IgnoreRule> git_ignore_rules(const fs::path& root,
                                         const std::vector<fs::path>& targets) {
  std::vector<IgnoreRule> out(targets.size());
  std::vector<std::string> asked;
  std::string input;
  for (const fs::path& target : targets) {
    auto rel = fsutil::relative_within(target, root);
    // As for check-ignore's plain question: "./" keeps the path literal.
    asked.push_back(rel ? "./" + rel->native() : std::string());
    if (rel) input += asked.back() + '\0';
  }
  if (input.empty()) return out;
  platform::process::Command c = git_cmd(root);
  // Every name asked gets a record, matched or not: its source, line,
  // pattern and path, NUL-separated.
  for (const char* a :
       {"check-ignore", "--no-index", "--verbose", "--non-matching", "-z", "--stdin"})
    c.arg(a);
  c.in = platform::process::Io::Pipe;
  c.out = platform::process::Io::Pipe;
  c.err = platform::process::Io::Null;
  std::map<std::string, IgnoreRule> told;
  std::optional<platform::process::Running> child;
  try {
    child.emplace(c);
  } catch (Error& e) {
    size_t first = 0;
    while (asked[first].empty())
      ++first;
    rethrow_if_git_is_there(e, targets[first]);
    return out;
  }
  try {
    platform::process::Output o = child->finish(input);
    if (o.status.signaled || (o.status.code != 0 && o.status.code != 1)) return out;
    std::vector<std::string> fields;
    for (size_t at = 0; at < o.out.size();) {
      size_t end = o.out.find('\0', at);
      if (end == std::string::npos) end = o.out.size();
      fields.push_back(o.out.substr(at, end - at));
      at = end + 1;
    }
    for (size_t i = 0; i + 3 < fields.size(); i += 4) {
      IgnoreRule r{true, text::starts_with(fields[i + 2], "!"), {}};
      if (!fields[i].empty())
        r.source = fs::path(fields[i]).is_absolute() ? fs::path(fields[i]) : root / fields[i];
      told[fields[i + 3]] = std::move(r);
    }
  } catch (const Error&) {
    return out;  // git could not be asked: nothing told
  }
  for (size_t i = 0; i < targets.size(); ++i)
    if (auto it = told.find(asked[i]); !asked[i].empty() && it != told.end()) out[i] = it->second;
  return out;
}

FileAnswers git_tracked_and_ignored(const fs::path& start, const fs::path& file,
                                    const std::vector<fs::path>& ignored) {
  auto root = git_root(start);
  if (!root) return {false, std::vector<Ignore>(ignored.size(), Ignore::CannotTell)};
  std::optional<TrackedQuestion> tracked = tracked_question(*root, file);
  IgnoreQuestion ignore = ignore_question(*root, ignored);
  // Both children are started before either is waited for; a failed
  // ls-files lets the check-ignore child go, and with it its answer.
  std::optional<platform::process::Running> lists;
  if (tracked) lists.emplace(start_tracked(*tracked));
  std::optional<platform::process::Running> checks = start_ignore(ignore);
  FileAnswers out{tracked && tracked_answer(*tracked, *lists), {}};
  out.ignore = ignore_answers(ignore, checks);
  return out;
}

}  // namespace bramblekey::envfile
