// Choosing the stash backend, and the names the stash goes by: the stash
// key, the keyring service of each home, and how two homes are compared.
#include <sys/stat.h>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/secret.hpp"
#include "core/stash/open.hpp"
#include "home.hpp"
#include "support/support.hpp"

namespace bramblekey::stash {
namespace {

using test::error_of;
using test::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// ---- choosing the backend ----

TEST_F(StashHome, TheBackendComesFromTheEnvironmentThenTheSettings) {
  struct Row {
    std::optional<std::string> env;
    std::optional<std::string> setting;
    std::string want;  // the backend label, or the error
    bool warns;
  } rows[] = {
      {"", "insecure-file", "unknown stash backend ''", false},
      {"Keyring", std::nullopt, "unknown stash backend 'Keyring'", false},
      {" keyring", std::nullopt, "unknown stash backend ' keyring'", false},
      {"keyring", "insecure-file", "os-keychain", false},
      {std::nullopt, "keyring", "os-keychain", false},
      {std::nullopt, "keyring ", "unknown stash backend 'keyring '", false},
      {std::nullopt, "insecure-file", "insecure-file", true},
      {"insecure-file", "keyring", "insecure-file", true},
      {"file", "insecure-file", "unknown stash backend 'file'", false},
      // Not valid text: as if unset.
      {"\xff", "insecure-file", "insecure-file", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.env.value_or("(unset)") + " / " + r.setting.value_or("(unset)"));
    ScopedEnv env("BRAMBLEKEY_STASH", r.env);
    config::Config cfg;
    cfg.stash_backend = r.setting;
    int told = 0;
    std::string got;
    try {
      got = open(cfg, {.plaintext_in_use = [&] { ++told; }})->backend();
    } catch (const Error& e) {
      got = e.full();
    }
    EXPECT_EQ(got, r.want);
    EXPECT_EQ(told, r.warns ? 1 : 0);
  }
}

TEST_F(StashHome, ThePlaintextStashIsToldEveryTimeAlsoBeforeAFailure) {
  ScopedEnv env("BRAMBLEKEY_STASH", "insecure-file");
  config::Config cfg;
  std::vector<std::string> told;
  Notices notices{
      .plaintext_in_use = [&] { told.push_back("plaintext"); },
      .mode_set_back =
          [&](const fs::path& file, unsigned found, unsigned wanted) {
            told.push_back(fmt::format("{} {:o} {:o}", file.string(), found, wanted));
          },
  };
  // Without a listener nobody is told, and nothing fails for it.
  EXPECT_EQ(open(cfg, Notices{})->backend(), "insecure-file");
  open(cfg, notices);
  open(cfg, notices);
  EXPECT_EQ(told, (std::vector<std::string>{"plaintext", "plaintext"}));

  // The stash opened goes on telling the same listener what its reads mend.
  told.clear();
  std::unique_ptr<Stash> st = open(cfg, notices);
  dynamic_cast<FileStash&>(*st).set("K@d", Secret("value-one"));
  ASSERT_EQ(::chmod(stash_file().c_str(), 0644), 0);
  EXPECT_EQ(st->get("K@d")->view(), "value-one");
  EXPECT_EQ(told, (std::vector<std::string>{"plaintext", stash_file().string() + " 644 600"}));

  // A home that cannot be created: told first, then the I/O error.
  told.clear();
  test::write_file(dir / "plain-file", "x");
  ScopedEnv bad_home("BRAMBLEKEY_HOME", (dir / "plain-file" / "home").string());
  EXPECT_THAT(error_of([&] { open(cfg, notices); }), HasSubstr("Not a directory"));
  EXPECT_EQ(told, (std::vector<std::string>{"plaintext"}));
}

// ---- naming ----

TEST_F(StashHome, TheStashKeyIsTheNameAtTheIdentity) {
  EXPECT_EQ(stash_key("OPENAI_API_KEY", "default"), "OPENAI_API_KEY@default");
  EXPECT_EQ(stash_key("A", "work@home"), "A@work@home");
  EXPECT_EQ(stash_key("", ""), "@");
}

TEST_F(StashHome, SameDirKeyResolvesExistingPathsAndNormalisesOthers) {
  fs::create_directories(dir / "real" / "sub");
  fs::create_directory_symlink(dir / "real", dir / "link");
  struct Case {
    fs::path in;
    fs::path want;
  } cases[] = {
      {dir / "link" / "sub", dir / "real" / "sub"},
      {dir / "real" / "sub" / "", dir / "real" / "sub"},
      {dir / "real" / "." / "sub" / ".." / "sub", dir / "real" / "sub"},
      {"/nonexistent/a/../bk-home", "/nonexistent/bk-home"},
      {"/nonexistent/./a//b/", "/nonexistent/a/b"},
      {"/nonexistent/../../x", "/x"},
      {"nonexistent-rel/../../y", "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(same_dir_key(c.in), c.want);
  }
}

TEST_F(StashHome, TheDefaultHomeKeepsThePlainServiceName) {
  fs::path fallback = dir / "xdg" / "bramblekey";
  fs::create_directories(fallback);
  fs::create_directory_symlink(fallback, dir / "alias");
  for (std::optional<std::string> h :
       {std::optional<std::string>(), std::optional<std::string>(fallback.string()),
        std::optional<std::string>(fallback.string() + "/"),
        std::optional<std::string>((dir / "xdg" / "." / "bramblekey").string()),
        std::optional<std::string>((dir / "alias").string())}) {
    SCOPED_TRACE(h.value_or("(unset)"));
    ScopedEnv env("BRAMBLEKEY_HOME", h);
    EXPECT_EQ(service(), "bramblekey");
  }
}

TEST_F(StashHome, AnyOtherHomeHasItsOwnStableServiceName) {
  {
    ScopedEnv env("BRAMBLEKEY_HOME", "/nonexistent/a/../bk-home");
    EXPECT_EQ(service(), "bramblekey-dd0f8a69");
  }
  std::string before = service();
  EXPECT_THAT(before, MatchesRegex("bramblekey-[0-9a-f]{8}"));
  EXPECT_EQ(service(), before);
  // The same once the directory exists (the temporary path has no links).
  fs::create_directories(dir / "home");
  EXPECT_EQ(service(), before);
  ScopedEnv other("BRAMBLEKEY_HOME", (dir / "other").string());
  EXPECT_NE(service(), before);
}

}  // namespace
}  // namespace bramblekey::stash
