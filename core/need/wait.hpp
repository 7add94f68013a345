// The one waiter for the person's answers, for every kind of card: the keys
// of a request and a card filed on its own (a human step). A front end works
// out its deadline; the waiter keeps to it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "core/db/db.hpp"
#include "core/need/types.hpp"
#include "core/tasks/types.hpp"

namespace bramblekey::need {

// How often a wait reads the cards again.
inline constexpr std::chrono::milliseconds kPollInterval{500};

// When a wait looks again and when it gives up: a look at once, then one
// after every `every` until `until`, the last pause cut short to end there,
// so that a wait never outlasts its deadline.
struct Pace {
  std::chrono::steady_clock::time_point until;
  std::chrono::milliseconds every = kPollInterval;
  Clock clock = Clock::steady();

  // A wait of `timeout` from now on `clock`; one longer than the clock can
  // count never ends early.
  static Pace within(std::chrono::milliseconds timeout, const Clock& clock = Clock::steady());
  // Sleeps until the next look and says true; false, at once, when the
  // deadline has come.
  bool pause() const;
};

// Watches the cards of the pending outcomes (expiring overdue cards first, as
// every reader of cards does) until none is pending or the deadline has come
// (one already past reads them once), and rewrites the outcomes as answers
// arrive: an answered card's key is delivered, a denied or expired card ends
// its outcome, and a key that cannot go out on that answer gets a new card
// and stays pending.
//
// Returns the failures. A key that cannot be delivered on its answer ends
// the wait: its outcome is taken out and its failure returned, the others
// stay as they are. A delivery written but not recorded keeps its outcome
// and adds its failure, and the wait goes on.
std::vector<Failure> wait(const tasks::Ctx& ctx, const fs::path& project,
                          std::vector<Outcome>& outcomes, const Pace& pace);
// Watches one card the same way until it is answered, declined or expired,
// or the deadline has come, and gives it back as it then stands; a card
// deleted meanwhile keeps the state last read.
db::Task wait_for_card(db::Db& db, db::Task card, const Pace& pace);

}  // namespace bramblekey::need
