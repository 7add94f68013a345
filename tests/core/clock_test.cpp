/*
 * Pins the text form of time and the reading of it back. A replaced clock feeds now(), format_time
 * and parse_time convert in the two directions, and format_time clamps where a value leaves the
 * years it can write.
 */
#include "core/clock.hpp"

#include <gtest/gtest.h>

namespace bramblekey {
namespace {

using std::chrono::system_clock;

TEST(Clock, NowDropsTheFractionInsteadOfRounding) {
  // 2025-01-02T23:59:59.999Z
  auto tp = system_clock::time_point(std::chrono::milliseconds(1735862399999));
  // The replacement outlives this statement, so the reset below is needed to give later tests the
  // real clock.
  testing::set_clock([tp] { return tp; });
  EXPECT_EQ(now(), "2025-01-02T23:59:59Z");
  testing::reset_clock();
}

TEST(Clock, FormatsFixedWidthAndClampsOutOfRangeTimes) {
  EXPECT_EQ(format_time(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_time(-62135596800), "0001-01-01T00:00:00Z");
  EXPECT_EQ(format_time(INT64_MAX), "9999-12-31T23:59:59Z");
  EXPECT_EQ(format_time(INT64_MIN), "0000-01-01T00:00:00Z");
  // The size is 20, so a plain sum would overflow; add_clamped has to stay at INT64_MAX.
  EXPECT_EQ(format_time(add_clamped(format_time(0).size(), INT64_MAX)), "9999-12-31T23:59:59Z");
  // Equal widths let text order stand for time order: 02 sorts before 10.
  EXPECT_LT(std::string("2025-01-02T03:04:05Z"), std::string("2025-01-10T00:00:00Z"));
}

TEST(Clock, ParsesRfc3339WithFractionsAndOffsets) {
  struct Case {
    const char* text;
    std::optional<Seconds> want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2025-01-02T03:04:05Z", 1735787045},
      {"2025-01-02T03:04:05.987654Z", 1735787045},
      {"2025-01-02T05:04:05+02:00", 1735787045},
      {"2025-01-01T22:04:05-05:00", 1735787045},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-01-02 03:04:05", std::nullopt},
      {"2025-01-02T03:04:05", std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
  };
  // The offset is taken off the local time: 05:04:05+02:00 is 03:04:05Z.
  for (const Case& c : cases)
    EXPECT_EQ(parse_time(c.text), c.want) << c.text;
  EXPECT_EQ(format_time(*parse_time("2025-01-02T03:04:05Z")), "2025-01-02T03:04:05Z");
}

}  // namespace
}  // namespace bramblekey
