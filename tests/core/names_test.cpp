// The names and identities a key may be kept under.
#include "core/names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bramblekey::names {
namespace {

TEST(Names, NameRules) {
  struct Case {
    std::string name;
    bool ok;
  } names[] = {{"A", true},    {"_X", true},       {"a1_B", true}, {std::string(128, 'K'), true},
               {"", false},    {"1A", false},      {"A-B", false}, {std::string(129, 'K'), false},
               {"A B", false}, {"\xc3\xa9", false}};
  for (const Case& c : names)
    EXPECT_EQ(valid_name(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace bramblekey::names
