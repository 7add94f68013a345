// The keyring stash against the test session's keyring: its items as other
// clients see them, the probe, several keys read together, and items whose
// value breaks the rule.
#include "core/stash/keyring.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/platform/keyring.hpp"
#include "core/stash/open.hpp"
#include "home.hpp"
#include "support/support.hpp"

namespace bramblekey::stash {
namespace {

using test::error_of;
using test::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string secret_tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_process(argv).out;
}

TEST_F(StashHome, KeyringStoresReadsReplacesAndDeletes) {
  REQUIRE_TEST_KEYRING();
  KeyringStash k;
  EXPECT_EQ(k.backend(), "os-keychain");
  const std::string svc = service();
  ASSERT_THAT(svc, StartsWith("bramblekey-"));
  EXPECT_EQ(k.get("OPENAI_API_KEY@default"), std::nullopt);
  EXPECT_FALSE(k.remove("OPENAI_API_KEY@default"));

  k.set("OPENAI_API_KEY@default", Secret("sk-first"));
  k.set("OPENAI_API_KEY@default", Secret("sk-second é"));
  ASSERT_TRUE(k.get("OPENAI_API_KEY@default"));
  EXPECT_EQ(k.get("OPENAI_API_KEY@default")->view(), "sk-second é");
  // Another client of the same Secret Service finds it by service and account.
  EXPECT_EQ(secret_tool({"lookup", "service", svc, "account", "OPENAI_API_KEY@default"}),
            "sk-second é");
  // One item, labelled with the service and the key, not the value.
  std::string found =
      secret_tool({"search", "--all", "service", svc, "account", "OPENAI_API_KEY@default"});
  EXPECT_THAT(found, HasSubstr("label = " + svc + " OPENAI_API_KEY@default\n"));
  EXPECT_EQ(std::count(found.begin(), found.end(), '['), 1);

  // Each home has its own items.
  {
    ScopedEnv other("BRAMBLEKEY_HOME", (dir / "other-home").string());
    EXPECT_EQ(k.get("OPENAI_API_KEY@default"), std::nullopt);
  }
  EXPECT_TRUE(k.remove("OPENAI_API_KEY@default"));
  EXPECT_FALSE(k.remove("OPENAI_API_KEY@default"));
  EXPECT_EQ(k.get("OPENAI_API_KEY@default"), std::nullopt);
  EXPECT_EQ(secret_tool({"lookup", "service", svc, "account", "OPENAI_API_KEY@default"}), "");
}

TEST_F(StashHome, KeyringProbeLeavesNothingBehindAndAutoOpensTheKeyring) {
  REQUIRE_TEST_KEYRING();
  EXPECT_NO_THROW(KeyringStash::probe());
  EXPECT_EQ(KeyringStash::auto_backend(), "os-keychain");
  config::Config cfg;
  ScopedEnv env("BRAMBLEKEY_STASH", "auto");
  EXPECT_EQ(open(cfg, Notices{})->backend(), "os-keychain");
  EXPECT_EQ(
      secret_tool({"search", "--all", "service", service(), "account", "__bramblekey_probe__"}),
      "");
}

TEST_F(StashHome, KeyringReadsSeveralKeysTogetherEachIntoItsOwnPlace) {
  REQUIRE_TEST_KEYRING();
  KeyringStash k;
  k.set("A@default", Secret("value-a"));
  k.set("B@work", Secret("value-b"));
  auto got = k.get_together({"B@work", "MISSING@default", "A@default", "B@work"});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 4u);
  ASSERT_TRUE((*got)[0] && (*got)[2] && (*got)[3]);
  EXPECT_EQ((*got)[0]->view(), "value-b");
  EXPECT_EQ((*got)[1], std::nullopt);
  EXPECT_EQ((*got)[2]->view(), "value-a");
  EXPECT_EQ((*got)[3]->view(), "value-b");
  // Nothing stored under any of them is an answer too, not a failure.
  auto none = k.get_together({"C@default", "D@default"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (std::vector<std::optional<Secret>>(2)));
  // A key it cannot address is left to the one-by-one look-up, which refuses
  // it in its turn.
  EXPECT_EQ(k.get_together({"A@default", std::string("K\0@default", 10)}), std::nullopt);
  for (const char* key : {"A@default", "B@work"})
    EXPECT_TRUE(k.remove(key)) << key;
}

// An item stored by an earlier build, or by another client under our
// service, whose value breaks the rule: named by whoever meets it, listed for
// the health report, removable, and no obstacle to the other keys.
TEST_F(StashHome, AKeyringItemOutsideTheRuleIsNamedAndTheOthersStillRead) {
  REQUIRE_TEST_KEYRING();
  KeyringStash k;
  k.set("GOOD@default", Secret("good-value"));
  const std::map<std::string, value::Fault> bad = {{"BYTES@default", value::Fault::NotUtf8},
                                                   {"CTL@work", value::Fault::Control},
                                                   {"LONG@default", value::Fault::TooLong},
                                                   {"SHORT@default", value::Fault::TooShort}};
  platform::keyring::store(service(), "BYTES@default", "label",
                           Secret("abc\xff\xfe"
                                  "def"));
  platform::keyring::store(service(), "CTL@work", "label",
                           Secret("abc\x01"
                                  "def"));
  platform::keyring::store(service(), "LONG@default", "label", Secret(std::string(20000, 'v')));
  platform::keyring::store(service(), "SHORT@default", "label", Secret("abc"));
  // What an earlier build's probe left behind is no key of anyone's.
  platform::keyring::store(service(), "__bramblekey_probe__", "label", Secret("ok"));

  EXPECT_EQ(k.get("GOOD@default")->view(), "good-value");
  for (const auto& [key, fault] : bad) {
    SCOPED_TRACE(key);
    try {
      k.get(key);
      ADD_FAILURE() << "read";
    } catch (const Unusable& e) {
      EXPECT_EQ(e.entry().key, key);
      EXPECT_EQ(e.entry().fault, fault);
      EXPECT_THAT(e.full(), HasSubstr("`" + forget_command(key) + "` removes it"));
    }
  }
  EXPECT_THAT(forget_command("CTL@work"), "bramblekey forget CTL --identity work");
  // Together with a bad one the batch leaves the keys to one-by-one reads,
  // which meet the bad one in its turn; without one it answers.
  EXPECT_EQ(k.get_together({"GOOD@default", "CTL@work"}), std::nullopt);
  auto good = k.get_together({"GOOD@default", "NONE@default"});
  ASSERT_TRUE(good && (*good)[0]);
  EXPECT_EQ((*good)[0]->view(), "good-value");

  std::map<std::string, value::Fault> listed;
  for (const BadEntry& b : k.bad_entries())
    listed.emplace(b.key, b.fault);
  EXPECT_EQ(listed, bad);
  EXPECT_EQ(k.keys(), (std::vector<std::string>{"BYTES@default", "CTL@work", "GOOD@default",
                                                "LONG@default", "SHORT@default"}));

  // What the stash would not give back it does not take either.
  EXPECT_THAT(error_of([&] {
                k.set("NEW@default", Secret("abc\x01"
                                            "def"));
              }),
              HasSubstr("not stored: value holds a control character"));
  EXPECT_EQ(k.get("NEW@default"), std::nullopt);

  for (const auto& [key, fault] : bad)
    EXPECT_TRUE(k.remove(key)) << key;
  EXPECT_TRUE(k.bad_entries().empty());
  EXPECT_TRUE(k.remove("GOOD@default"));
  EXPECT_TRUE(k.keys().empty());
  EXPECT_TRUE(platform::keyring::remove(service(), "__bramblekey_probe__"));
}

TEST_F(StashHome, KeyringRefusesToAddressAnItemByTextItCannotHold) {
  REQUIRE_TEST_KEYRING();
  KeyringStash k;
  const std::string nul("K\0@default", 10);
  const std::string want =
      "the keyring cannot address an item whose service or account is not UTF-8 text or holds "
      "a NUL character";
  for (const std::string& key : {nul, std::string("K\xff@default")}) {
    EXPECT_EQ(error_of([&] { k.get(key); }), want);
    EXPECT_EQ(error_of([&] { k.set(key, Secret("value-1")); }), want);
    EXPECT_EQ(error_of([&] { k.remove(key); }), want);
  }
  // The NUL did not quietly address "K".
  EXPECT_EQ(k.get("K"), std::nullopt);
}

}  // namespace
}  // namespace bramblekey::stash
