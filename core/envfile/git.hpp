// The questions about a project that only git can answer (is this file
// tracked, is it ignored), and the checkout that holds the project.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/platform/process.hpp"

namespace bramblekey::envfile {

namespace fs = std::filesystem;

// `git -C dir`, found through the search path, with this process's
// environment less every GIT_ variable (so GIT_DIR and its kin cannot point
// the questions at another repository), with the repository's file-system
// monitor (a command of the project's choosing) turned off, and limited to
// git_time_limit(). Not started.
platform::process::Command git_cmd(const fs::path& dir);
// How long one git child may run before it is killed: 10 s unless a test
// has set another.
std::chrono::milliseconds git_time_limit();
void set_git_time_limit(std::chrono::milliseconds limit);
// `start` or its nearest ancestor holding a ".git" entry.
std::optional<fs::path> git_root(const fs::path& start);
// The git root reached by walking up only through directories we own that
// nobody else may write to and that are not sticky, unless it is a directory
// that is never served. Throws when a checkout on the way is another user's.
std::optional<fs::path> owned_git_root(const fs::path& start);
// Whether git tracks `file` in the checkout around `start` (false outside
// any checkout). Throws when git cannot answer.
bool git_trackedness(const fs::path& start, const fs::path& file);
// git_trackedness with every failure counted as tracked.
bool is_git_tracked(const fs::path& start, const fs::path& file);

enum class Ignore { Ignored, NotIgnored, CannotTell };
// git's own answer from its ignore rules alone (the index is not asked).
Ignore git_check_ignore(const fs::path& root, const fs::path& target);
// The same for several files, asked in one question: one answer per file.
std::vector<Ignore> git_check_ignored(const fs::path& root, const std::vector<fs::path>& targets);

// The rule that decides git's ignore answer for a file, from its ignore
// rules alone.
struct IgnoreRule {
  bool told = false;     // false: git could not say
  bool negated = false;  // the rule ("!...") keeps the file visible
  fs::path source;       // the file the rule is read from; empty when none matches
};
// The same for several files, asked in one question: one rule per file.
std::vector<IgnoreRule> git_ignore_rules(const fs::path& root,
                                         const std::vector<fs::path>& targets);

// Whether `file` is tracked and whether each of `ignored` is ignored, for a
// write that needs both answers: the two children run at once, each with
// its own time limit. `tracked` and its failures are git_trackedness's;
// `ignore` is git_check_ignored's under the checkout around `start`
// (CannotTell outside one).
struct FileAnswers {
  bool tracked = false;
  std::vector<Ignore> ignore;
};
FileAnswers git_tracked_and_ignored(const fs::path& start, const fs::path& file,
                                    const std::vector<fs::path>& ignored);

// While one is alive on this thread, the answers "not tracked" and "ignored"
// that git gave about a file are kept and given again without asking git:
// one request that writes several keys into one env file asks each question
// once. Nothing the request itself does makes a file tracked or un-ignored,
// and the other answers (tracked, not ignored, cannot tell) are always asked
// again, so a rule the request adds is seen. The checkout found by
// owned_git_root for a directory is kept likewise (a refusal is not).
class GitAnswers {
 public:
  GitAnswers();
  ~GitAnswers();
  GitAnswers(const GitAnswers&) = delete;
  GitAnswers& operator=(const GitAnswers&) = delete;

 private:
  friend struct GitAnswersAccess;
  GitAnswers* outer_;
  std::set<std::string> untracked_;
  std::set<std::string> ignored_;
  std::map<std::string, std::optional<fs::path>> owned_roots_;
};

}  // namespace bramblekey::envfile
