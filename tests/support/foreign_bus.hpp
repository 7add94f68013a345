// A bus socket served by another user: a child that gives up root for
// uid 65534 (nobody), listens on an abstract socket and records every byte
// each client sends it, answering nothing. For tests that prove nothing is
// sent to a bus the user does not own.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace bramblekey::test {

class ForeignBus {
 public:
  // The uid the socket is served by.
  static constexpr uid_t kUid = 65534;

  // None when this process cannot switch users (it is not root); the test
  // then skips.
  static std::unique_ptr<ForeignBus> start();
  ForeignBus(const ForeignBus&) = delete;
  ForeignBus& operator=(const ForeignBus&) = delete;
  // Stops and reaps the server.
  ~ForeignBus();

  // The address to put in DBUS_SESSION_BUS_ADDRESS.
  std::string address() const { return "unix:abstract=" + name_; }
  // The socket as the program names it in messages.
  std::string shown() const { return "@" + name_; }

  // What each client sent, one entry per connection that has closed,
  // waiting up to `seconds` for the first one.
  std::vector<std::string> connections(int seconds = 30);

 private:
  ForeignBus() = default;
  pid_t pid_ = -1;
  int report_ = -1;
  std::string name_;
  std::string unread_;
};

}  // namespace bramblekey::test
