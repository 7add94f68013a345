// A loopback listener that answers the inbox ownership challenge the way
// this program's inbox serving a given home does (or, as a foreign process,
// with a wrong answer), for code and programs that must find an inbox
// running before the real one exists in a test.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace bramblekey::test {

class StandInInbox {
 public:
  enum class Kind { Genuine, Foreign };
  // Listens on a free loopback port; a Genuine one answers with the proof
  // key of `home` (made when missing).
  explicit StandInInbox(const std::filesystem::path& home, Kind kind = Kind::Genuine);
  StandInInbox(const StandInInbox&) = delete;
  StandInInbox& operator=(const StandInInbox&) = delete;
  ~StandInInbox();
  std::uint16_t port() const { return port_; }
  // How many challenges were answered.
  int probes() const { return probes_; }

 private:
  void serve();

  std::string key_;
  Kind kind_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> probes_{0};
  std::thread thread_;
};

}  // namespace bramblekey::test
