// The agent's commands: `need` (keys by name) and `ask` (a step only a
// person can do), and the notices that tell the person a card waits.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/notify.hpp"
#include "cli/util.hpp"

namespace bramblekey::cmd::need {

// One pending name of a request and the card it waits on.
struct PendingCard {
  std::string name;
  std::string task_id;
};

// How the notices make sure the inbox runs: `notify::ensure_inbox` unless a
// caller (a test) supplies its own.
using InboxStarter = std::function<notify::InboxState(const config::Config&)>;

// Makes sure the inbox runs, marks each card notified, and raises one desktop
// notification naming the cards announced for the first time, linked to the
// first of them. Never fails.
void notify_pending(util::App& app, const std::filesystem::path& project, std::string_view agent,
                    const std::vector<PendingCard>& pending, const InboxStarter& start = {});

}  // namespace bramblekey::cmd::need
