// A clock for the waiter whose pauses pass at once: each moves its own time
// on by the pause and is recorded, so a test runs a wait through every look
// up to its deadline without waiting, and acts between two looks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "core/need/wait.hpp"

namespace bramblekey::test {

struct PaceClock {
  std::chrono::steady_clock::time_point at{};
  // Every pause the wait took, in order.
  std::vector<std::chrono::milliseconds> pauses;
  // Runs after each pause with the number of pauses so far.
  std::function<void(std::size_t)> on_pause;

  Clock clock() {
    return {[this] { return at; },
            [this](std::chrono::steady_clock::duration d) {
              pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
              at += d;
              if (on_pause) on_pause(pauses.size());
            }};
  }
  // A wait that ends `left` from the clock's time now (before it, for a
  // negative one).
  need::Pace pace(std::chrono::milliseconds left,
                  std::chrono::milliseconds every = need::kPollInterval) {
    return {at + left, every, clock()};
  }
};

}  // namespace bramblekey::test
