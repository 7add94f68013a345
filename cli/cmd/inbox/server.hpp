// The inbox's listener, its acceptor and reader threads, and the main loop
// that routes every request that reaches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>

#include "cli/cmd/inbox/stream.hpp"
#include "core/fsutil.hpp"

namespace bramblekey::cli::cmd::inbox {

// ---- The listener, the threads and the main loop --------------------------

class Listener {
 public:
  // Binds 127.0.0.1:`port` and listens; none with the errno in `err`.
  static std::optional<Listener> open(std::uint16_t port, int& err);
  // The port actually bound, when the system tells.
  std::optional<std::uint16_t> local_port() const;
  int release() { return fd_.release(); }

 private:
  explicit Listener(int fd) : fd_(fd) {}
  fsutil::UniqueFd fd_;
};

// The acceptor thread, eight reader threads and the channels between them
// and the caller.
class Server {
 public:
  // A reader may answer a request itself (from any reader thread at once):
  // returns true when it did.
  using ReaderAnswer = std::function<bool(Request&)>;

  // Starts the readers, then the acceptor, serving within `limits`. Throws
  // Error "failed to spawn thread" when a thread cannot be started.
  explicit Server(Listener listener, ReaderAnswer reader_answer = {}, Limits limits = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes the listener; the threads then wind down by themselves.
  ~Server();

  enum class Next { Request, TimedOut, Closed };
  // Waits up to `timeout` for the next request for the main loop.
  Next next(std::chrono::milliseconds timeout, std::optional<Request>& out);
  // When a reader last answered a request itself.
  Clock::time_point last_reader_answer() const;

  // Stops accepting: the listener closes, the readers end, and `next` then
  // reports Closed.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct LoopOptions {
  bool keep = false;
  Clock::duration idle_after = std::chrono::seconds(1800);
  std::chrono::milliseconds tick = std::chrono::seconds(1);
  // Told of every tick that brought no request, so that a caller can count
  // the idle periods that passed rather than time them.
  std::function<void()> on_idle;
};

// The main loop: routes each request with `route` (an error is logged as
// "inbox: ..." on `err`); after `idle_after` without activity asks
// `may_exit` and returns 0 when it agrees. Returns 1 when the listener
// stopped.
int run_loop(Server& server, const LoopOptions& opts, const std::function<void(Request&)>& route,
             const std::function<bool()>& may_exit, std::ostream& err);

}  // namespace bramblekey::cli::cmd::inbox
