// The `mcp` command: a Model Context Protocol server for one agent over
// standard input and output.
#pragma once

#include <chrono>
#include <memory>

#include "cli/cmd/mcp/frame.hpp"

namespace bramblekey::cli::cmd::mcp {

// Serves until standard input ends (0); throws when standard output fails.
int serve();
// How long a tool call waits for the client's answer to the roots request
// before it binds the working directory.
inline constexpr std::chrono::milliseconds kRootsWait{2000};
// The loop on its own: items from `in`, messages to `out_fd`.
int serve_on(Channel& in, int out_fd, std::chrono::milliseconds roots_wait = kRootsWait);

}  // namespace bramblekey::cli::cmd::mcp
