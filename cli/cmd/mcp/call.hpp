// One tool call: a fresh command context, the arguments every tool shares,
// and the tools themselves.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/cmd/mcp/frame.hpp"
#include "cli/util.hpp"

namespace bramblekey::cli::cmd::mcp {

namespace fs = std::filesystem;

// The longest a blocking call may wait, in seconds.
inline constexpr int kMaxTimeout = 30;

// What every tool of one call is given.
struct Call {
  util::App& app;
  const fs::path& project;
  // The project as cards and audit rows name it.
  std::string project_text;
  std::string_view agent;
  const json& args;
  bool blocking = false;
  std::chrono::steady_clock::time_point start;
  int timeout_s = kMaxTimeout;

  // Whole seconds since the call started.
  std::int64_t waited_s() const;
};

struct CallResult {
  json value;
  bool is_error = false;
};

// Runs the tool the params name for the bound directory `project`; throws
// what the tool throws.
CallResult call(const json& params, std::string_view agent, const fs::path& project);

// The arguments' `timeout_s`: a non-negative integer, at most 30; 30 for
// anything else.
int timeout_of(const json& args);

// The tools.
json secrets_request(const Call& c);
json human_request(const Call& c);
json secrets_report_invalid(const Call& c);
CallResult task_check(const Call& c);
json task_list(const Call& c);
json secrets_list(const Call& c);

// How a pending result tells the agent to reach the person: `link` when it
// is one (and, for cards a one-card link cannot answer, the person's own
// ways), else why there is none and what the person can do about it, the
// inbox being in `state`. The person's own ways name the desktop
// notification only while `notifications` are on.
std::string link_sentence(const std::string& link, bool approval_like, notify::InboxState state,
                          bool notifications = true);

// The text argument `key`, or none when absent or of another type.
std::optional<std::string> text_member(const json& args, const char* key);

}  // namespace bramblekey::cli::cmd::mcp
