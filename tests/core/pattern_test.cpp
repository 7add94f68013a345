#include "core/pattern.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/error.hpp"

namespace bramblekey::pattern {
namespace {

TEST(MatchesPattern, SearchesAnywhereAndAnchorsOnlyWhereThePatternSays) {
  EXPECT_TRUE(matches("^sk-", "sk-abc"));
  EXPECT_FALSE(matches("^sk-", "my sk-abc"));
  EXPECT_TRUE(matches("sk-", "my sk-abc"));
  EXPECT_TRUE(matches("abc$", "xxabc"));
  EXPECT_TRUE(matches("^[a-z]{3}\\.[0-9]+$", "abc.123"));
  // Unicode text: one character, not one byte.
  EXPECT_TRUE(matches("^.$", "é"));
  EXPECT_TRUE(matches("", "anything"));
}

TEST(MatchesPattern, APatternThatDoesNotCompileIsAnError) {
  for (const char* bad : {"(abc", "[a-", "a{2,1}", "(?=x)", "(a)\\1", "\xff"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(matches(bad, "abc"), Error);
  }
}

TEST(MatchesPattern, TakesLinearTimeOnPatternsThatWouldBacktrack) {
  // Catastrophic for a backtracking engine; RE2 answers at once.
  std::string value(5000, 'a');
  value += "!";
  EXPECT_FALSE(matches("^(a+)+$", value));
  EXPECT_FALSE(matches("^(a|aa)*$", value));
}

}  // namespace
}  // namespace bramblekey::pattern
