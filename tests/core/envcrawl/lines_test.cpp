/*
 * Decides which NAME=value lines found in environment files are worth importing, and what they
 * appear to be. Separate checks look at the name, at the value and at whether a direnv line would
 * run shell code. classify then judges a pair: a registered name by its provider's shape, another
 * name by whether both name and value look secret, with an empty result for a pair to be dropped.
 */
#include "core/envcrawl/lines.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bramblekey::envcrawl {
namespace {

TEST(KeptLines, NamesThatMayHoldAKey) {
  // The last four are near misses: PORT and HOST are refused as whole names, and VITE_ only at the
  // start.
  for (const char* name : {"OPENAI_API_KEY", "_X", "MY_TOKEN2", "PORTAL_KEY", "HOSTS", "XVITE_KEY"})
    EXPECT_TRUE(kept_name(name)) << name;
  for (const char* name :
       {"api_key", "Api_KEY", "PORT", "HOST", "HOSTNAME", "NODE_ENV", "PATH", "EDITOR", "CI",
        "NEXT_PUBLIC_STRIPE_KEY", "VITE_API_KEY", "REACT_APP_TOKEN", "PUBLIC_KEY", "EXPO_PUBLIC_X",
        "NUXT_PUBLIC_SECRET", "1KEY", "MY-KEY", ""})
    EXPECT_FALSE(kept_name(name)) << name;
}

TEST(KeptLines, ValuesLongEnoughAndFreeOfControls) {
  // The minimum is six characters, not bytes: three accented letters plus ab take eight bytes but
  // are five characters, so they are refused.
  struct Case {
    const char* value;
    bool kept;
  } cases[] = {
      {"abcdef", true},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", true},  // six characters, twelve bytes
      {"abcde", false},
      {"\u00e9\u00e9\u00e9ab", false},
      {"abc\tdef", false},
      {"abcdef\x7f", false},
      {"abcdef\u0085", false},  // a C1 control
      {"abcdef\u00a0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(kept_value(c.value), c.kept);
  }
  // No longer than the stash takes, or the row could only end the import.
  EXPECT_TRUE(kept_value(std::string(16384, 'v')));
  // The limit is inclusive: 16384 bytes pass, one more does not.
  EXPECT_FALSE(kept_value(std::string(16385, 'v')));
}

TEST(KeptLines, SecretWordsAreCaseSensitive) {
  for (const char* name :
       {"MY_KEY", "GH_TOKEN", "DB_PASSWD", "SENTRY_DSN", "AUTHOR", "PRIVATE_X", "GCP_CREDENTIALS"})
    EXPECT_TRUE(secret_ish_name(name)) << name;
  for (const char* name : {"my_key", "Token", "USERNAME", "REGION"})
    EXPECT_FALSE(secret_ish_name(name)) << name;
}

TEST(KeptLines, DirenvLinesThatRunShellCode) {
  for (const char* line : {"export K=$(pass x)", "K=`cat f`", "K=${OTHER}", "source .secrets",
                           ". ./more", "eval \"$(tool env)\""})
    EXPECT_TRUE(shell_line(line)) << line;
  // A plain $OTHER is let through, unlike ${OTHER}. The words source, eval and the dot count as
  // commands, not as the beginning of a longer name.
  for (const char* line : {"export K=value", "K=$OTHER", "sourced=1", ".K=1", "evaluate=1"})
    EXPECT_FALSE(shell_line(line)) << line;
}

TEST(Classify, RegisteredNamesByShapeAndLooseNamesByLook) {
  // Long, mixed in case and digits, and without a provider's prefix: it looks random but matches
  // no registered shape.
  const std::string loose = "u7Kp2Qx9Lm4Rt6Vw8Yz1Ab3Cd5Ef7Gh";
  struct Case {
    const char* name;
    std::string value;
    std::optional<Class> cls;
  } cases[] = {
      {"OPENAI_API_KEY", "sk-proj-abc123", Class::Plausible},
      {"OPENAI_API_KEY", "changeme", Class::Placeholder},
      {"OPENAI_API_KEY", loose, Class::Placeholder},  // wrong shape for its provider
      {"MY_SECRET_TOKEN", loose, Class::Unregistered},
      {"MY_TOKEN", "changeme", std::nullopt},
      {"MY_TOKEN", "short1", std::nullopt},
      {"MY_DSN", "postgres://user:" + loose + "@db/app", std::nullopt},
      {"MY_KEY_FILE", "/home/me/.ssh/" + loose, std::nullopt},
      {"REGION_NAME", loose, std::nullopt},  // not a secret-ish name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    std::optional<Classified> got = classify(c.name, c.value);
    // Must stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.cls.has_value());
    if (!got) continue;
    EXPECT_EQ(got->cls, *c.cls);
    EXPECT_EQ(got->provider.has_value(), *c.cls != Class::Unregistered);
  }
  EXPECT_EQ(classify("OPENAI_API_KEY", "sk-proj-abc123")->provider, "OpenAI");
  // Sensitivity follows the registry, by entry or by the value's shape.
  EXPECT_TRUE(classify("GITHUB_TOKEN", "ghp_" + loose)->sensitive);
  // Same name, different prefix: here the value's shape decides, and a live key is sensitive while
  // a test key is not.
  EXPECT_TRUE(classify("STRIPE_SECRET_KEY", "sk_live_" + loose)->sensitive);
  EXPECT_FALSE(classify("STRIPE_SECRET_KEY", "sk_test_" + loose)->sensitive);
  EXPECT_FALSE(classify("MY_SECRET_TOKEN", loose)->sensitive);
}

}  // namespace
}  // namespace bramblekey::envcrawl
