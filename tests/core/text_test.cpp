// Padding and prefixes for the person's tables count characters, not bytes,
// and never cut a value or split a character.
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>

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

// One reading of "%XX" for the bus address (strict), a root URI (lenient)
// and a posted form (lenient, "+" a space).
TEST(ForTerminal, DropsWhatCouldDriveOrReorderATerminal) {
  struct Case {
    std::string in, shown;
  } cases[] = {
      {"plain caf\u00e9 \u65e5\u672c", "plain caf\u00e9 \u65e5\u672c"},
      // C0 (a title change, a bell, a line end), DEL and C1 (a CSI).
      {"x\x1b]0;pwned\x07y\r\n\t\x7f\xc2\x9b"
       "2J",
       "x]0;pwnedy2J"},
      // The bidirectional formatting characters, and their neighbours kept.
      {"a\u061cb\u200dc\u200e\u200fd\u202a\u202b\u202c\u202d\u202ee\u202ff", "ab\u200dcde\u202ff"},
      {"\u2065g\u2066\u2067\u2068\u2069h\u206a", "\u2065gh\u206a"},
      {"bad\xff\xc0"
       "byte",
       "bad\ufffd\ufffdbyte"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(for_terminal(c.in), c.shown) << c.in;
  EXPECT_EQ(for_terminal(std::filesystem::path("/p/x\x1b]0;t\x07/\u202egnp.exe")),
            "/p/x]0;t/gnp.exe");
}

TEST(HexAndPercent, EscapesDecodeAndAStrayPercentStandsOrRefuses) {
  struct Case {
    std::string_view in;
    PercentDecoding how;
    std::optional<std::string> want;
  } cases[] = {
      {"a%20b%2fc%2F", {}, "a b/c/"},
      {"%C3%a9", {}, "\xc3\xa9"},
      {"%2541", {}, "%41"},  // decoded once, never twice
      {"a+b%2B", {}, "a+b+"},
      {"a+b%2B", {.plus_is_space = true}, "a b+"},
      {"100%", {}, "100%"},
      {"%zz%4", {}, "%zz%4"},
      {"%00", {}, std::string(1, '\0')},
      {"100%", {.strict = true}, std::nullopt},
      {"/a%2", {.strict = true}, std::nullopt},
      {"%g0", {.strict = true}, std::nullopt},
      {"path=/a%2Cb", {.strict = true}, "path=/a,b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(percent_decode(c.in, c.how), c.want) << c.in;
  for (char h : std::string_view("0123456789abcdefABCDEF"))
    EXPECT_EQ(hex_value(h), std::string_view(kLowerHex).find(static_cast<char>(std::tolower(h))));
  for (char h : std::string_view("gG/:@` \xff"))
    EXPECT_EQ(hex_value(h), -1) << h;

  EXPECT_EQ(hex(std::string("\x00\xff\x1a", 3)), "00ff1a");
  EXPECT_EQ(percent_encode("Done: a/b ~x_y-z.\u00e9"), "Done%3A%20a%2Fb%20~x_y-z.%C3%A9");
  std::string into = "key=";
  append_percent_encoded(into, std::string_view("a\0+", 3));
  EXPECT_EQ(into, "key=a%00%2B");
}

// A notification's body escapes three characters; an attribute value in a
// page also both quotes.
TEST(Markup, EscapesTheSpecialCharactersOfItsPlace) {
  EXPECT_EQ(escape_markup("a<b>&c\"d'e\n", false), "a&lt;b&gt;&amp;c\"d'e\n");
  EXPECT_EQ(escape_markup("a<b>&c\"d'e\n", true), "a&lt;b&gt;&amp;c&quot;d&#39;e\n");
}

}  // namespace
}  // namespace bramblekey::text
