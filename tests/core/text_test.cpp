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

// Every place a bad byte can sit relative to a run of eight ASCII bytes:
// inside it, right after it, split across its end, and in a short tail.
TEST(Utf8, AnyInvalidSequenceAnywhereMakesTheWholeTextInvalid) {
  const std::string ascii8 = "abcdefgh";
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {ascii8, true},
      {ascii8 + ascii8 + "xyz", true},
      {ascii8 + "\xc3\xa9" + ascii8, true},
      {"abcdefg\xc3\xa9" + ascii8, true},
      {ascii8 + "\xf0\x9f\x98\x80", true},
      {ascii8 + "\xff", false},
      {"abc\xffwxyz" + ascii8, false},
      {ascii8 + ascii8 + "\x80", false},
      {"abcdefg\xc3", false},
      {ascii8 + "\xc3" + ascii8, false},
      {ascii8 + "\xc0\xaf", false},          // overlong "/"
      {ascii8 + "\xed\xa0\x80", false},      // a surrogate
      {ascii8 + "\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"abcdefgh\xe2\x82", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(valid_utf8(c.text), c.valid) << lossy_utf8(c.text);
}

}  // namespace
}  // namespace bramblekey::text
