// The program's lazily loaded library, reached the way the program reaches
// it: this test is linked like the program (without libcurl, through the
// generated trampolines), and the calls are made for real: a provider check
// against a loopback server; and, linked the same way, a desktop
// notification on the session bus and a value in the session's keyring.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/platform/desktop.hpp"
#include "cli/platform/lazy_libs.hpp"
#include "core/bundle/format.hpp"
#include "core/config.hpp"
#include "core/secret.hpp"
#include "core/stash.hpp"
#include "core/validate.hpp"
#include "support/http_server.hpp"
#include "support/support.hpp"

namespace {
// A library the loader is to refuse, as on a machine where it is missing.
const char* refused_library = nullptr;
}  // namespace

// The program's loader calls reach this definition first.
extern "C" void* dlopen(const char* file, int mode) {
  using Open = void* (*)(const char*, int);
  static Open real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "dlopen"));
  if (refused_library && file && std::strcmp(file, refused_library) == 0) return nullptr;
  return real(file, mode);
}

namespace bramblekey {
namespace {

const char* soname_with(const char* part) {
  for (unsigned i = 0; i < lazy_libs::table::count; ++i) {
    const char* name = lazy_libs::table::sonames[lazy_libs::table::library[i]];
    if (std::strstr(name, part)) return name;
  }
  return nullptr;
}

TEST(LazyLibraries, ALibraryThatCannotBeLoadedFailsTheCallAndNotTheProcess) {
  const char* curl = soname_with("curl");
  ASSERT_TRUE(curl);
  if (::dlopen(curl, RTLD_LAZY | RTLD_NOLOAD)) GTEST_SKIP() << curl << " is loaded already";
  test::HttpServer server;
  registry::Check check;
  check.url = server.url("/v1/me");
  check.auth = "bearer";
  server.reply_with({200, "OK", {}, "{}"});

  refused_library = curl;
  validate::Liveness got =
      validate::liveness(check, Secret("sk-lazy-0123456789"), std::chrono::seconds(5));
  refused_library = nullptr;
  EXPECT_EQ(got.kind, validate::Liveness::Kind::Unknown);
  EXPECT_EQ(got.reason,
            std::string("provider check failed: cannot load ") + curl + ": unknown error");
  EXPECT_TRUE(server.requests().empty());
  // Nothing was left half set up: once the library is there, the call works.
  EXPECT_EQ(validate::liveness(check, Secret("sk-lazy-0123456789"), std::chrono::seconds(5)),
            validate::Liveness::live());
}

TEST(LazyLibraries, ABundleKeyIsDerivedThroughLibargon2) {
  const std::string salt(16, 's');
  Secret key = bundle::derive_key("pw", salt, 64, 2, 1);
  const char* argon2 = soname_with("argon2");
  ASSERT_TRUE(argon2);
  EXPECT_TRUE(::dlopen(argon2, RTLD_LAZY | RTLD_NOLOAD)) << argon2 << " was not loaded";
  // libsodium's own Argon2id (one lane) gives the same key.
  unsigned char ref[32];
  ASSERT_EQ(
      crypto_pwhash(ref, sizeof ref, "pw", 2, reinterpret_cast<const unsigned char*>(salt.data()),
                    2, 64 * 1024, crypto_pwhash_ALG_ARGON2ID13),
      0);
  EXPECT_TRUE(key.equals(std::string_view(reinterpret_cast<const char*>(ref), 32)));
}

TEST(LazyLibraries, AProviderCheckGoesOutThroughLibcurl) {
  test::HttpServer server;
  registry::Check check;
  check.url = server.url("/v1/me");
  check.auth = "bearer";
  server.reply_with({200, "OK", {}, "{}"});
  EXPECT_EQ(validate::liveness(check, Secret("sk-lazy-0123456789"), std::chrono::seconds(5)),
            validate::Liveness::live());
  server.reply_with({401, "Unauthorized", {}, ""});
  EXPECT_EQ(validate::liveness(check, Secret("sk-lazy-0123456789"), std::chrono::seconds(5)),
            validate::Liveness::rejected(401));
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_NE(server.requests()[0].find("Authorization: Bearer sk-lazy-0123456789"),
            std::string::npos);
}

TEST(LazyLibraries, ANotificationIsHandedToTheSessionBus) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) GTEST_SKIP() << "needs a session bus";
  // Nobody has to show it: handing it over is what crosses the library.
  EXPECT_TRUE(platform::show_notification({"bramblekey", "lazy", "a <body> & more", 1000, ""}));
}

TEST(LazyLibraries, AValueGoesIntoTheKeyring) {
  const char* keyring = std::getenv("BRAMBLEKEY_TEST_KEYRING");
  if (!keyring || std::string(keyring) == "missing") GTEST_SKIP() << "needs a Secret Service";
  ASSERT_STREQ(keyring, "1");
  // A home of its own gives the keyring items a service name of their own.
  test::TempDir home;
  test::ScopedEnv env("BRAMBLEKEY_HOME", home.path().string());
  stash::KeyringStash stash;
  const std::string key = stash::stash_key("LAZY_CHECK_TOKEN", "default");
  stash.set(key, Secret("lazy-value-0123456789"));
  auto got = stash.get(key);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), "lazy-value-0123456789");
  EXPECT_TRUE(stash.remove(key));
  EXPECT_FALSE(stash.get(key));
}

}  // namespace
}  // namespace bramblekey
