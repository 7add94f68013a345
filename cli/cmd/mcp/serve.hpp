// The `mcp` command: a Model Context Protocol server for one agent over
// standard input and output.
#pragma once

#include <memory>

#include "cli/cmd/mcp/frame.hpp"

namespace bramblekey::cmd::mcp {

// Serves until standard input ends (0); throws when standard output fails.
int serve();
// The loop on its own: items from `in`, messages to `out_fd`.
int serve_on(Channel& in, int out_fd);

}  // namespace bramblekey::cmd::mcp
