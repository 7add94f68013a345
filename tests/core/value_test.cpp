/*
 * Pins down which texts may be stored as a value: fault reports the first broken rule or nothing,
 * and check turns a fault into a thrown Error.
 */
#include "core/value.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/error.hpp"

namespace bramblekey::value {
namespace {

// Lengths from 6 to 16384 pass. Rows for the other faults are long enough that TooShort can't hide
// them. The row with a NUL passes its length, since a plain literal would end at "abc".
TEST(ValueRule, TellsTheFirstFaultOfEachKindOfValue) {
  using F = std::optional<Fault>;
  struct Case {
    std::string v;
    F fault;
  } cases[] = {
      {"abcdef", std::nullopt},
      {"abcde", Fault::TooShort},
      // Characters, not bytes: six two-byte letters pass, five do not.
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", std::nullopt},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", Fault::TooShort},
      {std::string(16384, 'a'), std::nullopt},
      {std::string(16385, 'a'), Fault::TooLong},
      {"abcdefg\xff", Fault::NotUtf8},
      // A surrogate written out as UTF-8 is not UTF-8.
      {"abcdefg\xed\xa0\x80", Fault::NotUtf8},
      {"line one\nline two\r\n\tindented", std::nullopt},
      {std::string("abc\0defg", 8), Fault::Control},
      {"abcdefg\x1b[2J", Fault::Control},
      {"abcdefg\x7f", Fault::Control},
      {"abcdefg\u0085", Fault::Control},
      {"abcdefg\u009f", Fault::Control},
      {"abcdefg\u00a0", std::nullopt},
      {"caf\u00e9 \U0001F511 key", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fault(c.v), c.fault) << testing::PrintToString(c.v);
}

TEST(ValueRule, ARefusalNamesTheRuleAndNeverTheValue) {
  try {
    check("SECRETVALUE\x01");
    // Reached only if check returns without throwing, which would otherwise let the test pass
    // unnoticed.
    FAIL() << "accepted";
  } catch (const Error& e) {
    EXPECT_THAT(e.full(), testing::HasSubstr("control character"));
    EXPECT_THAT(e.full(), testing::HasSubstr(std::string(kRule)));
    // Error text can end up on screens and in logs, so it must not repeat the value.
    EXPECT_THAT(e.full(), testing::Not(testing::HasSubstr("SECRETVALUE")));
  }
  EXPECT_NO_THROW(check("a fine value"));
}

}  // namespace
}  // namespace bramblekey::value
