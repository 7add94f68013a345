// Plain strings that briefly held a secret are wiped on every way out of the
// scope that guards them, whatever holds them.
#include "core/secret.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bramblekey {
namespace {

TEST(WipeOnExit, EmptiesEveryHeldStringOnEveryWayOut) {
  std::string buffer = "sk-decrypted-payload";
  std::map<std::string, std::string> form = {{"value", "sk-pasted"}, {"t", "token"}};
  std::optional<std::vector<std::string>> env = std::vector<std::string>{"A=sk-1", "B=sk-2"};
  std::optional<std::vector<std::string>> no_env;
  unsigned char key[4] = {1, 2, 3, 4};
  try {
    WipeOnExit k(key);
    WipeOnExit a(buffer);
    WipeOnExit b(form);
    WipeOnExit c(env);
    WipeOnExit d(no_env);
    throw std::runtime_error("a failure half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(buffer, "");
  ASSERT_EQ(form.size(), 2u);  // the field names stay; they are no secret
  EXPECT_EQ(form["value"], "");
  EXPECT_EQ(form["t"], "");
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (std::vector<std::string>{"", ""}));
  EXPECT_FALSE(no_env);
  for (unsigned char b : key)
    EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace bramblekey
