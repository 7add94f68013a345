/*
 * Checks that faults from the JSON and TOML libraries are retold with their place and kind but
 * without text from the document, which may hold a key. Two helpers parse broken documents and
 * pass the real exceptions to json() or toml(); the last test feeds in hand-made messages instead.
 * Results are compared with an exact sentence and, where the key could appear, also searched for
 * fragments of it.
 */
#include "core/reader_fault.hpp"

#include <gtest/gtest.h>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>
#include <string>

namespace bramblekey::reader_fault {
namespace {

// Stands for a key in a neighbour's entry: none of it may be shown.
const std::string kKey = "sk-proj-Zq8vKfT3Blbk'F, saw 'x";

// The fragments come from both sides of the quote inside kKey. A filter that takes that quote for
// the end of the quoted text would let "F, saw" through, and a search for the whole key would miss
// such a partial leak.
void expect_nothing_of_the_key(const std::string& shown) {
  for (const std::string& piece :
       {std::string("sk-proj"), std::string("Zq8vKf"), std::string("Blbk"), std::string("F, saw")})
    EXPECT_EQ(shown.find(piece), std::string::npos) << shown;
}

std::string json_fault_of(const std::string& doc) {
  try {
    nlohmann::json parsed = nlohmann::json::parse(doc);
    return parsed.dump();
  } catch (const nlohmann::json::exception& e) {
    // The document goes along with the exception so that a byte offset can be turned into a line
    // and column.
    return json(e, doc);
  }
  return "(parsed)";
}

std::string toml_fault_of(const std::string& doc) {
  try {
    toml::table parsed = toml::parse(doc);
    return "(parsed)";
  } catch (const toml::parse_error& e) {
    // Only the description and the start position are handed over, so the description is the one
    // way document text could get in.
    return toml(e.description(), e.source().begin.line, e.source().begin.column);
  }
  return "(parsed)";
}

TEST(ReaderFault, JsonFaultsKeepThePlaceAndKindAndNoneOfTheText) {
  struct Case {
    std::string doc, fault;
  } cases[] = {
      {R"({"env": {"OPENAI_API_KEY": ")" + kKey,
       "parse error at line 1, column 59: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {"{\"env\": {\"K\": " + kKey + "}}",
       "parse error at line 1, column 15: syntax error while parsing value - invalid literal"},
      {"{\"k\": \"" + kKey + "\n\"}",
       "parse error at line 2, column 0: syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {"{\"k\" \"" + kKey + "\"}",
       "parse error at line 1, column 37: syntax error while parsing object separator - "
       "unexpected string literal; expected ':'"},
      {"[1e999" + std::string(40, '9') + "]", "number overflow"},
  };
  for (const Case& c : cases) {
    std::string shown = json_fault_of(c.doc);
    EXPECT_EQ(shown, c.fault) << c.doc;
    expect_nothing_of_the_key(shown);
  }
}

// The place is where the reader stopped, not always where the mistake began. A bare key ends at
// the quote inside kKey, its 21st character, so '=' is missed at column 21. The duplicate key is
// reported at column 36, on its value, and the long integer at column 28, just past its 23 digits.
TEST(ReaderFault, TomlFaultsKeepThePlaceAndTheGrammarAndNoneOfTheText) {
  struct Case {
    std::string doc, fault;
  } cases[] = {
      {"OPENAI_API_KEY = " + kKey + "\n",
       "Error while parsing value: could not determine value type (line 1, column 18)"},
      {"[t]\n" + kKey + " 1\n",
       "Error while parsing key-value pair: expected '=' (line 2, column 21)"},
      {"\"" + kKey + "\" = 1\n\"" + kKey + "\" = 2\n",
       "Error while parsing key-value pair: cannot redefine existing integer '\u2026' (line 2, "
       "column 36)"},
      {"n = 12345678901234567890123\n",
       "Error while parsing decimal integer: '\u2026' is not representable in 64 bits (line 1, "
       "column 28)"},
      {"d = 1979-13-27\n",
       "Error while parsing date: expected month between 1 and 12 (inclusive) (line 1, column "
       "12)"},
      {"b = tru\n", "Error while parsing boolean: expected 'true' (line 1, column 8)"},
      // The library's own words would give the wrong range.
      {"t = 24:00:00\n",
       "Error while parsing time: expected hour between 0 and 23 (inclusive) (line 1, column 7)"},
      {"s = \"\\q" + kKey + "\"\n",
       "Error while parsing string: unknown escape sequence '\u2026' (line 1, column 7)"},
  };
  for (const Case& c : cases) {
    std::string shown = toml_fault_of(c.doc);
    EXPECT_EQ(shown, c.fault) << c.doc;
    expect_nothing_of_the_key(shown);
  }
}

// A newer library may word its messages differently and quote more of the
// file: nothing it says is passed on, a fault it words in a way not known
// here is told by its place and kind alone.
TEST(ReaderFault, MessagesWordedOtherwiseAreNeverPassedOn) {
  using nlohmann::detail::position_t;
  // The first line takes two bytes with its line feed, so byte n of the document, while on the
  // second line, is column n - 2.
  const std::string doc = "{\n  \"k\": \"" + kKey + "\"\n}";
  // What is kept depends on how much is recognised: a known context survives an unknown detail,
  // but an unknown context, such as the one naming "sk-proj", is dropped too and leaves just
  // "syntax error".
  struct JsonCase {
    std::string what;
    std::string fault;
  } json_cases[] = {
      {"syntax error while parsing value - invalid string: a key like '" + kKey +
           "' is not allowed; last read: '" + kKey + "'",
       "parse error at line 2, column 10: syntax error while parsing value"},
      {"syntax error while parsing value - unexpected '" + kKey + "'; expected " + kKey,
       "parse error at line 2, column 10: syntax error while parsing value"},
      {"the key '" + kKey + "' looks wrong", "parse error at line 2, column 10: syntax error"},
      {"syntax error while parsing sk-proj - invalid literal; last read: '" + kKey + "'",
       "parse error at line 2, column 10: syntax error"},
  };
  for (const JsonCase& c : json_cases) {
    // The position says 12 bytes read in all, 8 on the current line, 1 line finished. The expected
    // column 10 comes from counting byte 12 in doc; the library's own wording would say column 8.
    auto e = nlohmann::json::parse_error::create(101, position_t{12, 8, 1}, c.what, nullptr);
    std::string shown = json(e, doc);
    EXPECT_EQ(shown, c.fault) << c.what;
    expect_nothing_of_the_key(shown);
  }
  // Other kinds of fault are named by the library's number for them.
  auto other = nlohmann::json::parse_error::create(113, 4, "bad " + kKey, nullptr);
  // Byte 4 is the second character of line two.
  EXPECT_EQ(json(other, doc), "parse error at line 2, column 2: not readable as JSON here");
  auto size = nlohmann::json::out_of_range::create(408, "excessive size: " + kKey, nullptr);
  // An out_of_range error has no position to report, so the number alone identifies it.
  EXPECT_EQ(json(size, doc), "not readable as JSON (fault 408)");
  auto utf8 = nlohmann::json::type_error::create(316, "invalid UTF-8 byte: " + kKey, nullptr);
  // Faults in writing have no document to point into, so json_write() takes just the exception.
  // Number 316 has a sentence of its own; others, like 317 below, fall back to the number.
  EXPECT_EQ(json_write(utf8), "a text in it is not valid UTF-8");
  auto write = nlohmann::json::type_error::create(317, kKey, nullptr);
  EXPECT_EQ(json_write(write), "cannot be written as JSON (fault 317)");

  // An unknown detail is dropped after a known context, and an unknown context gives up the whole
  // message. In the table header case the key has quotes of its own, so the replaced text must
  // reach to the quote before " as table", not to the first one found.
  struct TomlCase {
    std::string description;
    std::string fault;
  } toml_cases[] = {
      {"Error while parsing value: the text " + kKey + " is odd",
       "Error while parsing value (line 3, column 7)"},
      {"Error while parsing " + kKey + ": expected '='", "not valid TOML (line 3, column 7)"},
      {kKey, "not valid TOML (line 3, column 7)"},
      // Cut short, as the library's fixed buffer cuts a long message.
      {"Error while parsing key-value pair: expected '=', saw '" + kKey,
       "Error while parsing key-value pair: expected '=' (line 3, column 7)"},
      {"Error while parsing table header: cannot redefine existing integer '" + kKey + "' as table",
       "Error while parsing table header: cannot redefine existing integer '\u2026' as table "
       "(line 3, column 7)"},
      {"Error while parsing value: '" + kKey + "' could not be interpreted as a value",
       "Error while parsing value: '\u2026' could not be interpreted as a value (line 3, column "
       "7)"},
  };
  for (const TomlCase& c : toml_cases) {
    std::string shown = toml(c.description, 3, 7);
    EXPECT_EQ(shown, c.fault) << c.description;
    expect_nothing_of_the_key(shown);
  }
}

}  // namespace
}  // namespace bramblekey::reader_fault
