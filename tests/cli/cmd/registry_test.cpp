// `registry`: the built-in provider list, in the program's own process and
// through the built program with nothing set up.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "cli/cmd/registry.hpp"
#include "core/registry.hpp"
#include "support/support.hpp"

namespace bramblekey {
namespace {

using test::TempDir;

// A line feed ends a line rather than starting another, so "a\n\nb\n" gives "a", "" and "b": blank
// lines are kept, and a final line feed adds no empty entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    out.push_back(l);
  return out;
}

TEST(Registry, ListsEveryEntryInByteOrderWithItsColumnsAndMarks) {
  std::ostringstream out;
  EXPECT_EQ(cli::cmd::registry::print_registry(out), 0);
  auto lines = lines_of(out.str());
  // One row per entry, then a blank line and the closing count. This must hold before the fixed
  // indexes below are used.
  ASSERT_EQ(lines.size(), registry::count() + 2);
  // A change to the number of entries also moves the indexes 79 and 80 and the count in the last
  // line.
  ASSERT_EQ(registry::count(), 79u);
  EXPECT_EQ(lines[0],
            "AIRTABLE_API_KEY                     Airtable               "
            "https://airtable.com/create/tokens");
  EXPECT_EQ(lines[1].substr(0, 16), "ALGOLIA_API_KEY ");

  // The provider group is lazy but may hold spaces, so it stretches until a link follows. Group 4
  // takes part only when the mark is there.
  static const std::regex row(R"(^(\S+) +(\S.*?) +(https?://\S+)(  \[sensitive\])?$)");
  std::vector<std::string> names;
  int marked = 0;
  for (size_t i = 0; i < registry::count(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, row)) << lines[i];
    const registry::Provider* p = registry::lookup(m[1].str());
    ASSERT_NE(p, nullptr) << lines[i];
    // The provider starts after 36 columns and a space, the link after 22 more.
    EXPECT_EQ(lines[i].substr(37, p->provider.size()), p->provider);
    // 37 + 22 + 1 = 60: the provider column is followed by a space of its own.
    EXPECT_EQ(lines[i].substr(60, p->url.size()), p->url);
    EXPECT_EQ(m[4].matched, p->sensitive) << lines[i];
    marked += m[4].matched;
    names.push_back(m[1]);
  }
  // Strings compare byte by byte, whatever the locale.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(marked, 19);
  // Sensitive only when the value matches a pattern: no mark in the list.
  for (auto name : {"STRIPE_SECRET_KEY", "CLERK_SECRET_KEY", "MAPBOX_ACCESS_TOKEN"}) {
    ASSERT_TRUE(registry::lookup(name)->sensitive_pattern) << name;
    EXPECT_FALSE(registry::lookup(name)->sensitive) << name;
  }
  EXPECT_EQ(lines[79], "");
  EXPECT_EQ(lines[80],
            "79 providers. Missing one? Add it to registry/providers.json (see \"Adding a "
            "provider\" in README.md)");
}

TEST(Registry, NeedsNoHomeConfigurationDatabaseOrTerminal) {
  TempDir tmp;
  test::write_file(tmp / "file", "x");
  test::ProcessOptions o;
  // The home lies beneath a regular file, so it can be neither read nor created.
  o.env = {{"BRAMBLEKEY_HOME", (tmp / "file/home").string()},
           {"HOME", std::nullopt},
           {"XDG_CONFIG_HOME", std::nullopt},
           {"BRAMBLEKEY_STASH", "bogus"}};
  auto r = test::run_program({"registry"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The test above pins the text itself; here the built program has to print the same.
  std::ostringstream want;
  cli::cmd::registry::print_registry(want);
  EXPECT_EQ(r.out, want.str());
}

}  // namespace
}  // namespace bramblekey
