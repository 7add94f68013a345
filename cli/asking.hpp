// One request for keys, made the same way for `need`, `run` and the tool
// server: the decision, the notice of new cards, the wait for the person,
// and one result holding every outcome and, beside them, every failure, so
// that each front end reports all of it, the failures last.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/util.hpp"
#include "core/need/types.hpp"

namespace bramblekey::cli::asking {

// What a front end adds to the sequence; each part may be left empty.
struct Steps {
  // Until when to wait for the person once the new cards are announced,
  // worked out then (a command counts from there, a tool call from its own
  // start); none: no wait.
  std::function<std::optional<std::chrono::steady_clock::time_point>()> wait_until;
  // Once the keys are decided, before anything is announced.
  std::function<void(const need::Result&)> decided;
  // Once the pending cards are announced, before the wait; only when a key
  // is pending.
  std::function<void(const need::Result&)> announced;
};

// Decides `wanted` for an agent in `project`, announces the pending cards,
// waits (need::wait) and returns what happened. Throws only a refusal of the whole request, made
// before any key was decided.
need::Result request(util::App& app, const std::filesystem::path& project, std::string_view agent,
                     const std::vector<need::Wanted>& wanted, const need::Mode& mode,
                     need::Budget& budget, const Steps& steps = {});

}  // namespace bramblekey::cli::asking
