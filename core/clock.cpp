/*
 * Turns the system clock into whole seconds since 1970, and seconds into fixed-width UTC text and
 * back. A reading passes from now_seconds through add_clamped to format_time, each of which clamps
 * to the years 0000 to 9999; parse_time goes the other way. The two civil-date helpers are
 * inverses and count in 400-year eras with the year starting in March. The one shared state is the
 * replaceable clock function, guarded by a mutex.
 */
#include "clock.hpp"

#include <fmt/core.h>

#include <limits>
#include <mutex>
#include <thread>

namespace bramblekey {
namespace {

constexpr Seconds kMinTime = -62167219200;  // 0000-01-01T00:00:00Z
constexpr Seconds kMaxTime = 253402300799;  // 9999-12-31T23:59:59Z

// Guards g_clock. An empty g_clock means the real system clock.
std::mutex g_mu;
std::function<std::chrono::system_clock::time_point()> g_clock;

Seconds clamp(Seconds t) {
  return t < kMinTime ? kMinTime : t > kMaxTime ? kMaxTime : t;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01, so a leap day falls at the end of a counted year. Day 0 becomes
  // 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives 1970-01-01.
  z += 719468;
  // Rounds the era down for negative z too, which keeps doe in 0..146096 and lets it be unsigned.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so the civil year is one more.
  if (m <= 2) ++y;
}

// The inverse of civil_from_days, with the same March-based year. 1970-01-01 becomes year 1969,
// era 4, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Division that rounds down, where C++ rounds toward zero. floor_div(-1, 86400) is -1, which
// leaves 86399 seconds: 23:59:59 on the day before.
int64_t floor_div(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

Seconds now_seconds() {
  std::chrono::system_clock::time_point tp;
  {
    // The replacement clock runs while the lock is held, so it must not call set_clock or
    // reset_clock itself.
    std::lock_guard lk(g_mu);
    tp = g_clock ? g_clock() : std::chrono::system_clock::now();
  }
  auto s = std::chrono::floor<std::chrono::seconds>(tp.time_since_epoch()).count();
  return clamp(s);
}

std::string now() {
  return format_time(now_seconds());
}

std::string now_plus(Seconds delta) {
  return format_time(add_clamped(now_seconds(), delta));
}

Seconds add_clamped(Seconds a, Seconds b) {
  Seconds r;
  // A sum overflows just when both terms have the same sign, so the sign of b tells which end was
  // passed.
  if (__builtin_add_overflow(a, b, &r)) r = b > 0 ? kMaxTime : kMinTime;
  return clamp(r);
}

std::string format_time(Seconds t) {
  t = clamp(t);
  int64_t days = floor_div(t, 86400);
  int64_t rem = t - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rem / 3600, rem / 60 % 60,
                     rem % 60);
}

std::optional<Seconds> parse_time(std::string_view s) {
  // Reads exactly n decimal digits at pos, and fails when the text is too short or holds anything
  // else, a sign included.
  auto digits = [&](size_t pos, size_t n, int64_t& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The length test comes before the first separator is looked at, since the indexes up to 18 rely
  // on it.
  if (!digits(0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) ||
      s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se))
    return std::nullopt;
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
      mi > 59 || se > 60)
    return std::nullopt;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The digits of a fraction are checked and then dropped, so the result is the second that
    // holds the moment. A dot with no digit after it is refused.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      ++i;
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int64_t oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // Local time is UTC plus the offset, so the offset is subtracted below: 01:00:00+01:00 on
    // 1970-01-01 gives 3600 - 3600 = 0.
    offset = (oh * 3600 + om * 60) * (s[i] == '+' ? 1 : -1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the offset makes the whole time invalid.
  if (i != s.size()) return std::nullopt;
  if (se == 60) se = 59;  // a leap second reads as the second before it
  Seconds t = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
              h * 3600 + mi * 60 + se - offset;
  return t;
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point start,
                                                     std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  if (wait <= std::chrono::milliseconds::zero()) return start;
  auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
  // Compared before adding, as the sum itself could overflow the clock's counter.
  if (wait >= room) return Clock::time_point::max();
  return start + wait;
}

Clock Clock::steady() {
  return Clock{[] { return std::chrono::steady_clock::now(); },
               [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); }};
}

namespace testing {
void set_clock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lk(g_mu);
  g_clock = std::move(clock);
}
// Passes an empty function, which now_seconds reads as "use the system clock".
void reset_clock() {
  set_clock(nullptr);
}
}  // namespace testing

}  // namespace bramblekey
