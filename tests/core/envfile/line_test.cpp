#include "core/envfile/line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bramblekey::envfile {
namespace {

TEST(EnvLine, ParsesTheThreeValueFormsAndSkipsEverythingElse) {
  struct Case {
    const char* line;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"FOO=bar", {{"FOO", "bar"}}},
      {"export FOO=bar", {{"FOO", "bar"}}},
      {"  export FOO=bar  ", {{"FOO", "bar"}}},
      {"export  FOO=bar", {{"FOO", "bar"}}},  // the key is trimmed after the prefix
      {"exportFOO=1", {{"exportFOO", "1"}}},
      {"export", std::nullopt},
      {"export ", std::nullopt},
      {"", std::nullopt},
      {"   \t", std::nullopt},
      {"# FOO=bar", std::nullopt},
      {"  #FOO=bar", std::nullopt},
      {"export #FOO=bar", std::nullopt},
      {"no equals sign", std::nullopt},
      {"FOO=bar # note", {{"FOO", "bar"}}},
      {"FOO=bar\t# note", {{"FOO", "bar"}}},
      {"FOO=bar\u00a0# note", {{"FOO", "bar"}}},  // Unicode space before the comment
      {"FOO=bar#note", {{"FOO", "bar#note"}}},
      {"FOO=#x", {{"FOO", ""}}},
      {"FOO=", {{"FOO", ""}}},
      {"FOO = bar", {{"FOO", "bar"}}},
      {"FOO=a=b", {{"FOO", "a=b"}}},
      {"=value", {{"", "value"}}},
      {"MY KEY=v", {{"MY KEY", "v"}}},
      {"FOO=  spaced out  ", {{"FOO", "spaced out"}}},
      {"FOO=\"a\\nb\\rc\\\"d\\\\e\\tf\"", {{"FOO", "a\nb\rc\"d\\etf"}}},
      {"FOO=\"x # not a comment\"", {{"FOO", "x # not a comment"}}},
      {"FOO=\"quoted\" trailing text", {{"FOO", "quoted"}}},
      {"FOO=\"\"", {{"FOO", ""}}},
      {"FOO=\"unterminated", std::nullopt},
      {"FOO=\"ends in backslash\\", std::nullopt},
      {"FOO=\"escaped close\\\"", std::nullopt},
      {"FOO='single \\n kept'", {{"FOO", "single \\n kept"}}},
      {"FOO='a'b", {{"FOO", "a"}}},
      {"FOO='unterminated", std::nullopt},
      {"FOO=caf\u00e9", {{"FOO", "caf\u00e9"}}},
  };
  for (const Case& c : cases) {
    auto got = parse_line(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->key, c.want->first) << c.line;
    EXPECT_EQ(got->value.view(), c.want->second) << c.line;
  }
}

TEST(EnvLine, QuotesOnlyWhatNeedsItAndReadsEveryValueBack) {
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"sk-abc_123", "sk-abc_123"},
      {"postgres://u:p@h:5432/db", "postgres://u:p@h:5432/db"},
      {"aGVsbG8+/w==", "aGVsbG8+/w=="},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a#b", "\"a#b\""},
      {"$HOME", "\"$HOME\""},
      {"it's", "\"it's\""},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\\nfeed\""},
      {"cr\rhere", "\"cr\\rhere\""},
      {"caf\u00e9", "\"caf\u00e9\""},
      {" padded ", "\" padded \""},
      // A backslash or a double quote: single quotes, where nothing is an
      // escape to any reader.
      {"say \"hi\"", "'say \"hi\"'"},
      {"C:\\new\\table", "'C:\\new\\table'"},
      {"# \"x\" #", "'# \"x\" #'"},
      // Two backslashes in a row, or one at the end, mean something inside
      // single quotes to python-dotenv: bare, where nothing does.
      {"a\\b\\\\c", "a\\b\\\\c"},
      {"it-ends\\", "it-ends\\"},
      {"it's \"both\"", "it's \"both\""},
      // Neither: escaped in double quotes.
      {"\"quoted\\\\\"", "\"\\\"quoted\\\\\\\\\\\"\""},
      {"line\nC:\\path", "\"line\\nC:\\\\path\""},
      {" it's C:\\ ", "\" it's C:\\\\ \""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote(c.value).view(), c.want) << c.value;
    auto back = parse_line(std::string("K=") + c.want);
    ASSERT_TRUE(back) << c.value;
    EXPECT_EQ(back->value.view(), c.value);
  }
}

// A quoted value over several lines is what apps' dotenv readers take up to
// its closing quote; one that never closes spans nothing, and the lines
// after it are read on their own, as those readers do.
TEST(EnvContent, AQuotedValueSpansLinesOnlyUpToAClosingQuote) {
  struct Case {
    std::string content;
    std::vector<std::string> keys;
    std::vector<std::string> spanning;
  } cases[] = {
      {"A=1\nPEM=\"-----BEGIN-----\nAAAA\\\"BBBB\n-----END-----\" # note\nB=2\n",
       {"A", "B"},
       {"-----BEGIN-----\nAAAA\\\"BBBB\n-----END-----"}},
      {"export S='one\r\ntwo'\nC=3", {"C"}, {"one\ntwo"}},
      {"A=\"abc\nLATER_VAR=xyz12345\nPORT=3000\n", {"LATER_VAR", "PORT"}, {}},
      {"A='never closed\nB=\"it\"\n", {"B"}, {}},
      {"# K=\"not a value\nD=4\"\n", {"D"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Content got = parse_content(c.content);
    std::vector<std::string> keys, spanning;
    for (const Entry& e : got.entries)
      keys.push_back(e.key);
    for (const Secret& v : got.spanning)
      spanning.emplace_back(v.view());
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(spanning, c.spanning);
  }
}

}  // namespace
}  // namespace bramblekey::envfile
