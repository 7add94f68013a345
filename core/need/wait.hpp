// Waiting for the person's answers to the cards of a request.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "core/need/types.hpp"
#include "core/tasks/types.hpp"

namespace bramblekey::need {

// Watches the cards of the pending outcomes, every 500 ms (expiring overdue
// cards first, as every reader of cards does), until none is pending or
// `timeout` has passed (a zero timeout reads them once), and rewrites the
// outcomes as answers arrive: an answered card's key is delivered, a denied or
// expired card ends its outcome, and a key that cannot go out on that answer
// gets a new card and stays pending.
//
// Returns the failures. A key that cannot be delivered on its answer ends
// the wait: its outcome is taken out and its failure returned, the others
// stay as they are. A delivery written but not recorded keeps its outcome
// and adds its failure, and the wait goes on.
std::vector<Failure> wait(const tasks::Ctx& ctx, const fs::path& project,
                          std::vector<Outcome>& outcomes, std::chrono::milliseconds timeout);

}  // namespace bramblekey::need
