// The program's one form of a point in time: UTC, RFC 3339, whole seconds,
// "Z" offset, always 20 characters (2025-01-02T03:04:05Z). Stored times are
// compared as text, which the fixed width makes equal to time order.
//
// Times are whole seconds since the Unix epoch, clamped to the years 0000 to
// 9999 so arithmetic on them (a huge card lifetime, say) never overflows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bramblekey {

using Seconds = std::int64_t;

// The current UTC time as time text.
std::string now();
// The current time in whole seconds (a fraction is dropped, never rounded).
Seconds now_seconds();
// The current time moved by `delta` seconds, as time text (clamped).
std::string now_plus(Seconds delta);
// Time text of a point in time (clamped to years 0000..9999).
std::string format_time(Seconds t);
// Reads RFC 3339 text (fractions and numeric offsets accepted).
std::optional<Seconds> parse_time(std::string_view text);
// a + b, saturating, and clamped to the representable years.
Seconds add_clamped(Seconds a, Seconds b);
// `start` moved by `wait`, or the clock's last point when the sum does not
// fit: a wait longer than the clock can count never ends early.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point start,
                                                     std::chrono::milliseconds wait);

// The time a wait or a bound reads and the way a pace passes the time: the
// steady clock and the thread's sleep, or a test's own.
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;

  // The steady clock, and sleeping the thread.
  static Clock steady();
};

namespace testing {
// Replaces the system clock. Only tests call this.
void set_clock(std::function<std::chrono::system_clock::time_point()> clock);
void reset_clock();
}  // namespace testing

}  // namespace bramblekey
