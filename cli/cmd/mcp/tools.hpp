// The tools the server announces: names, the instructions each carries for
// the agent, and the schema of its arguments.
#pragma once

#include "cli/cmd/mcp/frame.hpp"

namespace bramblekey::cli::cmd::mcp {

// The six tools, always in the same order.
json tools();

}  // namespace bramblekey::cli::cmd::mcp
