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

std::optional<fs::path> owned_git_root(const fs::path& start) {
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

bool git_trackedness(const fs::path& start, const fs::path& file) {
  auto root = git_root(start);
  if (!root) return false;
  auto rel = fsutil::relative_within(file, *root);
  if (!rel)
    throw Error::format("checking whether {} is tracked in {}", text::display(file),
                        text::display(*root));
  std::set<std::string>* known = GitAnswersAccess::untracked();
  std::string key = (*root / *rel).native();
  if (known && known->count(key)) return false;
  process::Command c = git_cmd(*root);
  for (const char* a : {"--literal-pathspecs", "ls-files", "--error-unmatch", "--"})
    c.arg(a);
  c.arg(rel->native());
  c.out = process::Io::Null;
  c.err = process::Io::Null;
  process::Status s;
  try {
    s = process::run(c).status;
  } catch (Error& e) {
    e.context(fmt::format(
        "cannot run git to determine whether {} is tracked; refusing to write a secret that "
        "might be committed",
        text::display(file)));
    throw;
  }
  if (s.signaled)
    throw Error::format(
        "cannot ask git whether {} is tracked: `git ls-files` was terminated; fix the repo and "
        "re-run; refusing to write a secret that might be committed",
        text::display(file));
  if (s.code == 0) return true;
  if (s.code == 1) {
    if (known) known->insert(key);
    return false;
  }
  throw Error::format(
      "cannot ask git whether {} is tracked: `git ls-files` exited with status {}; fix the repo "
      "and re-run; refusing to write a secret that might be committed",
      text::display(file), s.code);
}

bool is_git_tracked(const fs::path& start, const fs::path& file) {
  try {
    return git_trackedness(start, file);
  } catch (const Error&) {
    return true;
  }
}

Ignore git_check_ignore(const fs::path& root, const fs::path& target) {
  auto rel = fsutil::relative_within(target, root);
  if (!rel) return Ignore::CannotTell;
  std::set<std::string>* known = GitAnswersAccess::ignored();
  std::string key = (root / *rel).native();
  if (known && known->count(key)) return Ignore::Ignored;
  process::Command c = git_cmd(root);
  for (const char* a : {"check-ignore", "-q", "--no-index", "--"})
    c.arg(a);
  // check-ignore refuses --literal-pathspecs outright, yet reads a leading
  // ":" as pathspec magic; "./" keeps the path literal.
  c.arg("./" + rel->native());
  c.out = process::Io::Null;
  c.err = process::Io::Null;
  try {
    process::Status s = process::run(c).status;
    if (s.signaled) return Ignore::CannotTell;
    if (s.code == 0) {
      if (known) known->insert(key);
      return Ignore::Ignored;
    }
    if (s.code == 1) return Ignore::NotIgnored;
    return Ignore::CannotTell;
  } catch (const Error&) {
    return Ignore::CannotTell;
  }
}

}  // namespace bramblekey::envfile
