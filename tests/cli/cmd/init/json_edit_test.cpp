// The agent tools' JSON files: what counts as coming back the same when
// written back, and taking one member out of the text with every other
// byte kept.
#include "cli/cmd/init/json_edit.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace bramblekey::cli::cmd::init {
namespace {

// The comparison is on exact decimal value, not on doubles. 1.0000000000000001 reads as 1.0 in a
// double, yet the two must differ here, because writing the rounded number back would change the
// user's file.
TEST(JsonEdit, NumbersCompareByValueNotSpelling) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"1e5", "100000.0", true},
      {"0.5", "5E-1", true},
      {"-0.0", "-0.0", true},
      {"120.00", "1.2e2", true},
      {"1.0000000000000001", "1.0", false},
      {"123456789012345678901234567890", "1.2345678901234568e+29", false},
      {"-1", "1", false},
      {"1", "null", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json_edit::same_number(c.a, c.b), c.same) << c.a << " " << c.b;
}

// Clean means the text can be read and written again with no value changed. 18446744073709551615
// is the largest unsigned 64-bit integer and passes. One more no longer fits an integer and would
// come back rounded. A repeated key would lose one of its values, and 600 nested arrays are
// reported as unclean too.
TEST(JsonEdit, ParsingNotesWhatWouldNotComeBack) {
  struct Case {
    std::string text;
    bool clean;
  } cases[] = {
      {R"({"a": [1, 2.5, -0, 1e5, 18446744073709551615, "\u00e9", null, true]})", true},
      {R"({"a": 18446744073709551616})", false},
      {R"({"a": 0.1000000000000000055511151231257827})", false},
      {R"({"a": 1, "b": {"c": 1, "c": 1}})", false},
      {std::string(600, '[') + std::string(600, ']'), false},
  };
  // Unclean text is reported through a flag and does not throw, so the caller decides what to do
  // with it.
  for (const Case& c : cases)
    EXPECT_EQ(!json_edit::parse(c.text).unclean, c.clean) << c.text;
  // A syntax error after something unclean is still a syntax error.
  EXPECT_THROW(json_edit::parse(R"({"a": 1, "a": 2,})"), Error);
}

// A member that has a successor goes together with the comma and blanks after it. The last one
// takes the comma and blanks before it, so no dangling comma is left. When it was the only one,
// the blanks between the braces go as well.
TEST(JsonEdit, TakesTheMemberOutWithItsCommaAndKeepsEveryOtherByte) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"first of several", "{\"s\": {\n  \"bk\": {\"x\": [1, \"}\"]},\n  \"o\": 1\n}}",
       "{\"s\": {\n  \"o\": 1\n}}"},
      {"in the middle", R"({"s":{"a":1 , "bk":{} ,"o":2}})", R"({"s":{"a":1 , "o":2}})"},
      {"last", "{\"s\": {\"a\": 1,\n \"bk\": \"v,}\"\n}, \"t\": 0}",
       "{\"s\": {\"a\": 1\n}, \"t\": 0}"},
      {"the only one", "{ \"s\" : {\n    \"bk\": null\n  } }", "{ \"s\" : {} }"},
      {"a key spelled with escapes", R"({"s": {"\u0062k": 1, "o": 2}})", R"({"s": {"o": 2}})"},
      {"after a byte-order mark", "\xEF\xBB\xBF{\"s\": {\"bk\": 1}}", "\xEF\xBB\xBF{\"s\": {}}"},
      {"not there", R"({"s": {"o": {"bk": 1}}, "bk": 2})", std::nullopt},
      {"no outer member", R"({"x": {"bk": 1}})", std::nullopt},
      {"root not an object", R"([{"s": {"bk": 1}}])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_edit::remove_member(c.in, "s", "bk"), c.out);
  }
  // An inner key given twice, an outer key given twice and an outer value that is an array are
  // errors, not std::nullopt, so no guess is made about which member was meant.
  for (const char* twice :
       {R"({"s": {"bk": 1, "bk": 2}})", R"({"s": {"bk": 1}, "s": {}})", R"({"s": [{"bk": 1}]})"}) {
    SCOPED_TRACE(twice);
    EXPECT_THROW(json_edit::remove_member(twice, "s", "bk"), Error);
  }
  // A member of the document itself, the same way.
  EXPECT_EQ(json_edit::remove_top_member("{\n  \"s\": {},\n  \"t\": 0\n}", "s"),
            "{\n  \"t\": 0\n}");
  // The brace inside the string must not be counted as structure.
  EXPECT_EQ(json_edit::remove_top_member(R"({"t": "{", "s": {}})", "s"), R"({"t": "{"})");
  // Blanks outside the root object belong to the other bytes and stay.
  EXPECT_EQ(json_edit::remove_top_member(R"( {"s": {}} )", "s"), " {} ");
  // Only the root's own members count, so an "s" one level down is not found.
  EXPECT_EQ(json_edit::remove_top_member(R"({"x": {"s": 1}})", "s"), std::nullopt);
  EXPECT_THROW(json_edit::remove_top_member(R"({"s": 1, "s": 2})", "s"), Error);
}

}  // namespace
}  // namespace bramblekey::cli::cmd::init
