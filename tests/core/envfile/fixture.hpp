// What the env-file tests share: real git checkouts, another user's uid, and
// a project beside a private program home.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/envfile/file.hpp"
#include "core/envfile/gitignore.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "support/support.hpp"

namespace bramblekey::envfile {

using test::error_of;

using test::read_file;
using test::TempDir;
using test::write_file;

inline std::string s(const fs::path& p) {
  return p.string();
}

// Our comment and these rules, as a write adds them to a .gitignore whose
// lines end with `brk`.
inline std::string rule_block(const std::vector<std::string_view>& rules,
                              std::string_view brk = "\n") {
  std::string out = std::string(kRuleComment) + std::string(brk);
  for (std::string_view r : rules)
    out += std::string(r) + std::string(brk);
  return out;
}
// The block a first write of the env file at `rel` adds: the file, and the
// temporary files its writes go through.
inline std::string rules_for(std::string_view rel, std::string_view brk = "\n") {
  return rule_block({rel, fsutil::kTempNamePattern}, brk);
}

// The uid of "nobody", for files and checkouts that belong to another user.
// Only root can hand them over.
inline std::optional<uid_t> other_user() {
  if (::geteuid() != 0) return std::nullopt;
  passwd* pw = ::getpwnam("nobody");
  if (!pw) return std::nullopt;
  return pw->pw_uid;
}

inline void git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {
      "git", "-C", dir.string(), "-c", "user.name=Test", "-c", "user.email=test@example.com"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = test::run_process(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

inline void git_init(const fs::path& dir) {
  fs::create_directories(dir);
  git(dir, {"init", "-q"});
}

// Every test gets a private program home (for the env-file locks) beside,
// never around, the projects it writes into.
class EnvFile : public ::testing::Test {
 protected:
  TempDir d;
  test::ScopedEnv home{"BRAMBLEKEY_HOME", (d / "bkhome").string()};
  fs::path proj = d / "proj";
  void SetUp() override { fs::create_directories(proj); }

  fs::path put(std::string_view name, std::string_view value,
               std::string_view env_file = ".env.local") {
    return write(proj, env_file, name, Secret(value));
  }
};

}  // namespace bramblekey::envfile
