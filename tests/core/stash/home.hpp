// What the stash tests share: a home and default home of their own for every
// test, and the guard that keeps the keyring tests on the test session's
// throw-away keyring.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/support.hpp"

namespace bramblekey::stash {

namespace fs = std::filesystem;

// Every test gets its own home and default home, and no backend from the
// environment.
class StashHome : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv home{"BRAMBLEKEY_HOME", (dir / "home").string()};
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir / "xdg").string()};
  test::ScopedEnv backend{"BRAMBLEKEY_STASH", std::nullopt};

  fs::path stash_file() const { return dir / "home" / "insecure-stash.json"; }
};

// The keyring tests run against the throw-away gnome-keyring that
// scripts/test-session starts on a private bus. Anywhere else they skip, so
// a developer's own keyring is never touched; under the harness, or in CI, a
// missing keyring is a failure.
#define REQUIRE_TEST_KEYRING()                                                                   \
  do {                                                                                           \
    const char* k = std::getenv("BRAMBLEKEY_TEST_KEYRING");                                      \
    if (!k) {                                                                                    \
      if (std::getenv("CI")) FAIL() << "CI runs without scripts/test-session";                   \
      GTEST_SKIP() << "not inside scripts/test-session; skipped so that your own "               \
                      "keyring is never touched";                                                \
    }                                                                                            \
    if (std::string(k) != "1")                                                                   \
      FAIL() << "scripts/test-session found no gnome-keyring-daemon; run scripts/setup --tests"; \
  } while (0)

}  // namespace bramblekey::stash
