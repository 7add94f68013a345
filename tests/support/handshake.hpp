// A one-way signal between threads or forked processes: one side says that it
// has reached a point, the other waits for that within a bound. Tests order
// their two sides with it instead of sleeping and hoping.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace bramblekey::test {

class Handshake {
 public:
  Handshake() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  }
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // Says the point is reached: one byte on the pipe. Safe from any thread, a
  // forked child or a signal handler; each call is one more byte to wait for.
  void signal() const {
    char c = 1;
    while (::write(fds_[1], &c, 1) < 0 && errno == EINTR) {
    }
  }

  // Waits for one signal; false when none came within `bound`. The bound is
  // generous: it only matters when the test is failing.
  bool wait(std::chrono::milliseconds bound = std::chrono::seconds(60)) const {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return false;
      pollfd p{fds_[0], POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      char c;
      ssize_t r = ::read(fds_[0], &c, 1);
      if (r == 1) return true;
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace bramblekey::test
