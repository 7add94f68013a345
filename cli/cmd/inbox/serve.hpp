// The `inbox` command: the local web inbox in which the person answers
// cards. It binds the port, mints the session and runs the server, whose
// requests the route table answers (routes); the transport is stream and
// server, the HTML pages.
#pragma once

#include <cstdint>
#include <optional>

namespace CLI {
class App;
}

namespace bramblekey::cli::cmd::inbox {

struct InboxArgs {
  std::optional<std::uint16_t> port;  // else the configured inbox_port
  bool keep = false;                  // never exit when idle
};

// Serves until idle (0), until the listener stops (1), or fails to start.
int serve(const InboxArgs& args);

void declare_options(CLI::App& sub, InboxArgs& args);

}  // namespace bramblekey::cli::cmd::inbox
