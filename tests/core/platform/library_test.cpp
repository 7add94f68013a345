// The libraries opened on first use, reached as the program reaches them:
// nothing links them, the first call that needs one opens it, and a machine
// where one cannot be loaded fails that call alone.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sodium.h>

#include <chrono>
#include <cstring>
#include <string>

#include "core/bundle/format.hpp"
#include "core/registry.hpp"
#include "core/secret.hpp"
#include "core/validate/validate.hpp"
#include "support/http_server.hpp"
#include "support/support.hpp"

namespace {
// Names the loader is to refuse, as on a machine where the library is
// missing: any file whose name holds this part.
const char* refused_part = nullptr;
// The name last refused, as the program asked for it.
char refused_name[256];
}  // namespace

// The program's calls to the loader reach this definition first.
extern "C" void* dlopen(const char* file, int mode) {
  using Open = void* (*)(const char*, int);
  static Open real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "dlopen"));
  if (refused_part && file && std::strstr(file, refused_part)) {
    std::strncpy(refused_name, file, sizeof refused_name - 1);
    return nullptr;
  }
  return real(file, mode);
}

namespace bramblekey {
namespace {

// Whether a library whose file name holds `part` is mapped into this process.
bool loaded(const char* part) {
  auto found = [](dl_phdr_info* info, size_t, void* data) {
    return info->dlpi_name && std::strstr(info->dlpi_name, static_cast<const char*>(data)) ? 1 : 0;
  };
  return ::dl_iterate_phdr(found, const_cast<char*>(part)) != 0;
}

registry::Check check_at(test::HttpServer& server) {
  registry::Check check;
  check.url = server.url("/v1/me");
  check.auth = "bearer";
  return check;
}

TEST(LazyLibraries, ALibraryThatCannotBeLoadedFailsTheCallAndNotTheProcess) {
  if (loaded("libcurl")) GTEST_SKIP() << "libcurl is loaded already";
  test::HttpServer server;
  registry::Check check = check_at(server);
  server.reply_with({200, "OK", {}, "{}"});

  refused_part = "libcurl";
  validate::Liveness got =
      validate::liveness(check, Secret("sk-lazy-0123456789"), std::chrono::seconds(5));
  refused_part = nullptr;
  EXPECT_TRUE(std::string(refused_name).starts_with("libcurl.so")) << refused_name;
  EXPECT_EQ(got.kind, validate::Liveness::Kind::Unknown);
  EXPECT_EQ(got.reason,
            std::string("provider check failed: cannot load ") + refused_name + ": unknown error");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(loaded("libcurl"));
  // Nothing was left half set up: once the library is there, the call works.
  EXPECT_EQ(validate::liveness(check, Secret("sk-lazy-0123456789"), std::chrono::seconds(5)),
            validate::Liveness::live());
  EXPECT_TRUE(loaded("libcurl"));
}

TEST(LazyLibraries, ABundleKeyIsDerivedThroughLibargon2) {
  if (loaded("libargon2")) GTEST_SKIP() << "libargon2 is loaded already";
  const std::string salt(16, 's');
  refused_part = "libargon2";
  std::string error = test::error_of([&] { bundle::derive_key("pw", salt, 64, 2, 1); });
  refused_part = nullptr;
  EXPECT_TRUE(std::string(refused_name).starts_with("libargon2.so")) << refused_name;
  EXPECT_EQ(error, std::string("cannot load ") + refused_name + ": unknown error");

  Secret key = bundle::derive_key("pw", salt, 64, 2, 1);
  EXPECT_TRUE(loaded("libargon2"));
  // libsodium's own Argon2id (one lane) gives the same key.
  unsigned char ref[32];
  ASSERT_EQ(
      crypto_pwhash(ref, sizeof ref, "pw", 2, reinterpret_cast<const unsigned char*>(salt.data()),
                    2, 64 * 1024, crypto_pwhash_ALG_ARGON2ID13),
      0);
  EXPECT_TRUE(key.equals(std::string_view(reinterpret_cast<const char*>(ref), 32)));
}

}  // namespace
}  // namespace bramblekey
