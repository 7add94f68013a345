// Loopback ports for tests, and the built program's inbox on one of its own
// choosing: never a port picked, freed and hoped for, which a test running
// beside this one (or any connection's local end) can take in between.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace bramblekey::test {

// A loopback port held for as long as the object lives: bound, never
// listening. Nothing answers on it (a connection is refused), no port-0 bind
// or outgoing connection elsewhere is given it, and the program's inbox,
// which binds with SO_REUSEADDR as this does, can still listen on it. For a
// configured inbox port that a program under test starts its inbox on, or
// that must stay unanswered.
class ReservedPort {
 public:
  ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  ~ReservedPort();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The built program's `inbox` with `args` (give "--port", "0" for a port of
// its own), running in the background, and the port it bound as it reported
// it on its readiness pipe. The port is 0 when it ended, or had not
// reported after `seconds`, without listening; its output says why.
struct StartedInbox {
  std::unique_ptr<Background> process;
  std::uint16_t port = 0;
};
StartedInbox start_inbox(const std::vector<std::string>& args, const ProcessOptions& opts,
                         int seconds = 60);

}  // namespace bramblekey::test
