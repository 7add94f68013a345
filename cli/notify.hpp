// Finding, starting and announcing the inbox.
//
// The inbox is not resident: whichever command first needs it starts it,
// detached, and it exits by itself when idle. Before anyone is sent to the
// configured port, a challenge that only an inbox holding this home's proof
// key can answer tells this program's inbox from anything else there.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string_view>

#include "core/config.hpp"

namespace bramblekey::cli::notify {

enum class InboxState {
  Running,      // the port answers the challenge: this home's inbox
  HeldByOther,  // something accepted the connection but failed the proof
  NotRunning,   // nothing accepted the connection, or no proof key
};

// How long a probe waits for the answer once connected: something on the
// port that never answers is taken as held by another process then.
inline constexpr std::chrono::milliseconds kProbeReadWait{1500};

// One ownership challenge over `GET /verify` on 127.0.0.1 at `inbox_port`,
// its answer waited for up to `read_wait`. Starts nothing, prints nothing,
// never fails; creates the proof key file when it is missing.
InboxState inbox_state(const config::Config& cfg,
                       std::chrono::milliseconds read_wait = kProbeReadWait);

// Makes sure the inbox runs, starting this program's own executable with the
// `inbox` command when nothing holds the port. Never fails; prints at most
// one message to standard error.
InboxState ensure_inbox(const config::Config& cfg);
// A started inbox that neither reports that it listens nor ends within this
// is given up on.
inline constexpr std::chrono::milliseconds kReadyWait{10000};

// The same, starting `executable` (none: nothing can be started), waiting
// up to `ready_wait` for it, and writing its message to `err`.
InboxState ensure_inbox(const config::Config& cfg,
                        const std::optional<std::filesystem::path>& executable, std::ostream& err,
                        std::chrono::milliseconds ready_wait = kReadyWait);

// The variable naming the descriptor on which a started inbox reports that
// it listens; set by the start for that child alone.
inline constexpr const char* kReadyFdVariable = "BRAMBLEKEY_INBOX_READY_FD";

// Tells whoever started this inbox (when one is waiting) that it now serves
// `port`: the port as decimal text and a line end, which also tells a start
// on port 0 the port it got. Does nothing otherwise. Call once the port is
// served.
void report_listening(std::uint16_t port);

// One desktop notification (when `notifications` is on): the title, and the
// body followed by a line and the link when a link is given. Not waited for;
// every failure is ignored.
void desktop(const config::Config& cfg, std::string_view title, std::string_view body,
             std::string_view link);

}  // namespace bramblekey::cli::notify
