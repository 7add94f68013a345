#include "core/paste.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bramblekey::paste {
namespace {

// What a paste keeps, and the words for what it lost: nothing said when
// nothing was taken off, each end named, and the white space told by kind.
TEST(PasteTrim, KeepsTheValueWithinAndSaysWhatCameOffEachEnd) {
  const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIIEvQ\n-----END PRIVATE KEY-----";
  struct Case {
    std::string raw, kept, removed;
  } cases[] = {
      {"sk-abc123", "sk-abc123", ""},
      {"sk-abc123\n", "sk-abc123", "trimmed a line break from its end"},
      {"sk-abc123\r\n", "sk-abc123", "trimmed a line break from its end"},
      {"  sk-abc123", "sk-abc123", "trimmed 2 spaces from its start"},
      {" \tsk-abc123 \n\n", "sk-abc123",
       "trimmed a space and a tab from its start and a space and 2 line breaks from its end"},
      // A key file's line breaks within it stay; the one after it goes.
      {pem + "\n", pem, "trimmed a line break from its end"},
      {"\u00a0sk-abc123\u2028", "sk-abc123",
       "trimmed a white-space character from its start and a line break from its end"},
      {"two  inner  spaces", "two  inner  spaces", ""},
      // Nothing is left to store: no trim to speak of.
      {" \n\t ", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Trimmed t = trim(Secret(c.raw));
    EXPECT_EQ(t.value.view(), c.kept);
    EXPECT_EQ(t.removed, c.removed);
  }
}

}  // namespace
}  // namespace bramblekey::paste
