// Padding and prefixes for the person's tables count characters, not bytes,
// and never cut a value or split a character.
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace bramblekey::text {
namespace {

TEST(Columns, PaddingCountsCharactersAndNeverCuts) {
  struct Case {
    std::string in;
    size_t width;
    std::string want;
  } cases[] = {
      {"ab", 4, "ab  "},
      {"\u2192x", 4, "\u2192x  "},  // a three-byte character is one column
      {"abcdef", 3, "abcdef"},      // longer text is printed whole
      {"", 2, "  "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pad_right(c.in, c.width), c.want) << c.in;
}

TEST(Columns, PrefixesEndOnACharacterBoundary) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"ab", 5, "ab"},
      {"a\u2014b\u2014c", 2, "a\u2014"},
      {"\xF0\x9F\x94\x91key", 1, "\xF0\x9F\x94\x91"},
      {"a\xFF\xFE"
       "b",
       3, "a\xFF\xFE"},  // a stray byte counts as one
      {"abc", 0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(prefix_chars(c.in, c.n), c.want) << c.in;
}

}  // namespace
}  // namespace bramblekey::text
