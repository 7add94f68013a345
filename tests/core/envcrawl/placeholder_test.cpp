/*
 * Runs is_placeholder over a table of values: blank text, stock phrases in either case and runs of
 * filler marks count as placeholders, even between no-break spaces, while near misses such as
 * "xyz" and "test key" do not.
 */
#include "core/envcrawl/placeholder.hpp"

#include <gtest/gtest.h>

namespace bramblekey::envcrawl {
namespace {

TEST(IsPlaceholder, Cases) {
  struct Case {
    const char* value;
    bool placeholder;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"  ChangeMe  ", true},
      {"YOUR-KEY-HERE", true},
      {"null", true},
      {"xxxx", true},
      {"***", true},
      {"X_x", true},
      {"-.-.", true},
      {"\u00a0todo\u00a0", true},
      {"example1", false},
      {"test key", false},
      {"sk-abc", false},
      {"xyz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_placeholder(c.value), c.placeholder);
  }
}

}  // namespace
}  // namespace bramblekey::envcrawl
