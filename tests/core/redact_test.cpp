#include "core/redact.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace bramblekey::redact {
namespace {

struct Case {
  std::vector<std::string> values;
  std::string text;
  std::string want;
};

// Each case holds whether the values are added one at a time or together.
void check(const Case& c) {
  SCOPED_TRACE(c.text);
  Redactor one_by_one, together;
  for (const std::string& v : c.values)
    one_by_one.add(v);
  std::vector<std::string_view> views(c.values.begin(), c.values.end());
  together.add_all(views);
  EXPECT_EQ(one_by_one.redact(c.text), c.want);
  EXPECT_EQ(together.redact(c.text), c.want) << "added together";
  EXPECT_EQ(together.size(), one_by_one.size());
}

TEST(Redactor, ValuesOfFourCharactersOrMoreAreReplacedWherever) {
  for (const Case& c : std::vector<Case>{
           {{"abcd"}, "xabcdy", "x[redacted]y"},
           {{"abcd"}, "abcd and abcd", "[redacted] and [redacted]"},
           {{"aaaa"}, "aaaaaa", "[redacted]aa"},
           {{"sk-live-123"}, "KEY=sk-live-123\n", "KEY=[redacted]\n"},
           // Four characters, eight bytes: counted as characters.
           {{"éééé"}, "xééééy", "x[redacted]y"},
       })
    check(c);
}

TEST(Redactor, ShorterValuesAreReplacedOnlyWhereTheyStandApart) {
  for (const Case& c : std::vector<Case>{
           {{"42"}, "port=42;", "port=[redacted];"},
           {{"42"}, "1420", "1420"},
           {{"42"}, "x42", "x42"},
           {{"42"}, "42x", "42x"},
           {{"42"}, "42", "[redacted]"},
           {{"42"}, "42 and 142 and (42)", "[redacted] and 142 and ([redacted])"},
           // Letters and digits of any script are neighbours that join.
           {{"42"}, "é42", "é42"},
           {{"42"}, "٣42", "٣42"},
           {{"42"}, "—42—", "—[redacted]—"},
           // Three characters, six bytes: still short.
           {{"ééé"}, "aééé", "aééé"},
           {{"ééé"}, "a ééé", "a [redacted]"},
           // The scan goes on after an occurrence that is left alone.
           {{"aa"}, "aaa aa", "aaa [redacted]"},
       })
    check(c);
}

TEST(Redactor, NothingToHideLeavesTheTextAlone) {
  for (const Case& c : std::vector<Case>{
           {{}, "nothing to see", "nothing to see"},
           {{""}, "nothing to see", "nothing to see"},
           {{"abcd"}, "nothing to see", "nothing to see"},
           {{"abcd"}, "", ""},
       })
    check(c);
  Redactor r;
  r.add("");
  EXPECT_EQ(r.size(), 0u);
}

TEST(Redactor, ALongerValueIsHiddenWholeWhicheverWasAddedFirst) {
  for (const Case& c : std::vector<Case>{
           {{"abcd1234", "abcd1234wxyz"}, "k=abcd1234wxyz", "k=[redacted]"},
           {{"abcd1234wxyz", "abcd1234"}, "k=abcd1234wxyz", "k=[redacted]"},
           {{"abcd1234", "abcd1234wxyz"}, "a=abcd1234 b=abcd1234wxyz", "a=[redacted] b=[redacted]"},
           // A short value inside a longer one goes with it.
           {{"12", "x12y34"}, "v=x12y34 w=12", "v=[redacted] w=[redacted]"},
           // The same value twice is harmless.
           {{"abcd", "abcd"}, "abcd", "[redacted]"},
       })
    check(c);
}

TEST(Redactor, SeveralThreadsMayRedactAtOnce) {
  Redactor r;
  r.add("sk-live-123");
  r.add("42");
  std::vector<std::thread> threads;
  std::vector<std::string> out(4);
  for (size_t i = 0; i < out.size(); ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k)
        out[i] = r.redact("key sk-live-123 port 42");
    });
  for (auto& t : threads)
    t.join();
  for (const std::string& o : out)
    EXPECT_EQ(o, "key [redacted] port [redacted]");
}

// The one-pass search must find exactly what a search for each value finds:
// values of many lengths (the probe stride follows the shortest), in random
// text over a small alphabet where partial matches are everywhere.
TEST(Redactor, TheOnePassSearchFindsWhatSearchingEachValueFinds) {
  std::mt19937 rng(7);
  auto word = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
      s += "abc"[rng() % 3];
    return s;
  };
  for (int round = 0; round < 400; ++round) {
    Redactor r;
    std::vector<std::string> values;
    for (size_t k = 0, n = 1 + rng() % 6; k < n; ++k) {
      values.push_back(word(1 + rng() % 12));
      r.add(values.back());
    }
    for (int t = 0; t < 20; ++t) {
      std::string text = word(rng() % 40);
      bool want = false;
      for (const std::string& v : values)
        want = want || text.find(v) != std::string::npos;
      ASSERT_EQ(r.holds_any(text), want) << text;
      if (!want) {
        EXPECT_EQ(r.redact(text), text);
      }
    }
  }
}

TEST(Redactor, ACutIsNeverMadeInsideAnOccurrence) {
  Redactor r;
  r.add("0123456789");
  r.add("6789xy");
  struct Case {
    std::string text;
    size_t at, want;
  } cases[] = {
      {"aaaa0123456789bbbb", 8, 4},    // inside the longer value
      {"aaaa0123456789xybb", 15, 4},   // inside the shorter, which overlaps the longer
      {"aaaa0123456789bbbb", 14, 14},  // right after it
      {"aaaa0123456789bbbb", 4, 4},   {"nothing here", 5, 5}, {"short", 99, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(r.cut_before(c.text, c.at), c.want);
  }
}

}  // namespace
}  // namespace bramblekey::redact
