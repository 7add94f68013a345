// A stand-in for git, first on the search path while it lives, that notes
// each question asked about an env file (`ls-files`, `check-ignore`) and
// hands it on to the real git. Once `expect_together()` is called, each
// question also waits (up to 8 s, below git's own 10 s time limit) for the other
// one to start and notes whether it did: asked one after the other, the first
// gives up waiting and the two never meet.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace bramblekey::test {

class GitQuestions {
 public:
  explicit GitQuestions(const std::filesystem::path& dir)
      : real_(real_git()),
        bin_(dir / "git-stand-in"),
        log_(dir / "git-questions"),
        met_(dir / "git-met"),
        together_(dir / "git-together"),
        path_("PATH", bin_.string() + ":" + search_path()) {
    std::filesystem::create_directories(bin_);
    auto quoted = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
    write_file(bin_ / "git", "#!/bin/sh\nlog=" + quoted(log_) + "\nmet=" + quoted(met_) +
                                 "\ntogether=" + quoted(together_) + "\nreal=" + quoted(real_) +
                                 "\n" + kScript);
    std::filesystem::permissions(bin_ / "git", std::filesystem::perms::owner_all);
  }

  // From now on each question waits for its partner.
  void expect_together() { write_file(together_, ""); }

  // The questions asked since the last call, one a line in the order they
  // started, and forgets them.
  std::string take() { return read_and_remove(log_); }
  // The same, sorted: the order of questions asked together is not fixed.
  std::string take_sorted() { return sorted_lines(take()); }
  // Which question saw the other start ("ls-files met check-ignore"), sorted,
  // since the last call.
  std::string met() { return sorted_lines(read_and_remove(met_)); }

 private:
  static std::string real_git() {
    std::string real = run_process({"sh", "-c", "command -v git"}).out;
    real.erase(real.find_last_not_of('\n') + 1);
    return real;
  }
  static std::string search_path() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }
  static std::string read_and_remove(const std::filesystem::path& p) {
    std::error_code ec;
    std::string got = std::filesystem::exists(p, ec) ? read_file(p) : "";
    std::filesystem::remove(p, ec);
    return got;
  }
  static std::string sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines)
      out += l + "\n";
    return out;
  }

  static constexpr const char* kScript = R"(q=
for a; do case $a in ls-files|check-ignore) q=$a;; esac; done
if [ -n "$q" ]; then
  echo $q >> "$log"
  if [ -e "$together" ]; then
    if [ $q = ls-files ]; then other=check-ignore; else other=ls-files; fi
    end=$(($(date +%s) + 8))
    while ! grep -qx $other "$log" && [ $(date +%s) -lt $end ]; do sleep 0.05; done
    if grep -qx $other "$log"; then echo "$q met $other" >> "$met"; fi
  fi
fi
exec "$real" "$@"
)";

  std::string real_;
  std::filesystem::path bin_, log_, met_, together_;
  ScopedEnv path_;
};

}  // namespace bramblekey::test
