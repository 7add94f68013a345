/*
 * Forks a child that serves an abstract Unix socket as another user and passes what clients sent
 * back to the test. Two pipes join the processes: one carries a single byte once the socket
 * listens, the other a length and the bytes for each closed connection. The parent keeps partly
 * received records between reads, so a record may arrive in pieces.
 */
#include "foreign_bus.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace bramblekey::test {
namespace {

// For the child alone: a failed write ends the whole process.
void write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ::_exit(3);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The server, in the forked child: only system calls and static buffers.
// Each connection, once its client closes it, goes to `report` as its
// length (4 bytes, this machine's order) and the first 64 KiB it sent.
[[noreturn]] void serve(const char* name, size_t len, int ready, int report) {
  // Groups go first, since after the uid is given up the process may no longer change them.
  if (::setgroups(0, nullptr) != 0 ||
      ::setresgid(ForeignBus::kUid, ForeignBus::kUid, ForeignBus::kUid) != 0 ||
      ::setresuid(ForeignBus::kUid, ForeignBus::kUid, ForeignBus::kUid) != 0)
    ::_exit(2);
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name, len);
  // The zero byte at the start of sun_path marks the name as abstract, and the length must end
  // exactly at the name, as trailing zeros would count as part of it. A 30-byte name gives 2 + 1 +
  // 30 = 33.
  auto alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), alen) != 0 || ::listen(s, 8) != 0)
    ::_exit(2);
  write_all(ready, "r", 1);
  ::close(ready);
  static char got[65536];
  for (;;) {
    int c = ::accept(s, nullptr, nullptr);
    if (c < 0) {
      if (errno == EINTR) continue;
      ::_exit(0);
    }
    std::uint32_t have = 0;
    for (;;) {
      char buf[4096];
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Once `got` is full, `keep` is 0 and the rest is read and dropped, so the client is not
      // left blocked. With 65000 bytes held, a read of 4096 keeps 536.
      size_t keep = std::min(static_cast<size_t>(n), sizeof got - have);
      std::memcpy(got + have, buf, keep);
      have += static_cast<std::uint32_t>(keep);
    }
    write_all(report, &have, sizeof have);
    write_all(report, got, have);
    ::close(c);
  }
}

}  // namespace

std::unique_ptr<ForeignBus> ForeignBus::start() {
  if (::geteuid() != 0) return nullptr;
  static std::atomic<int> counter{0};
  std::unique_ptr<ForeignBus> bus(new ForeignBus());
  bus->name_ =
      "bramblekey-test-foreign-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  int ready[2], report[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(ready[0]);
    ::close(report[0]);
    serve(bus->name_.data(), bus->name_.size(), ready[1], report[1]);
  }
  ::close(ready[1]);
  ::close(report[1]);
  // Stored before the wait, so that the throw below destroys `bus` and thereby kills and reaps the
  // child.
  bus->pid_ = pid;
  bus->report_ = report[0];
  char c;
  ssize_t n;
  do {
    n = ::read(ready[0], &c, 1);
  } while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  if (n != 1) throw std::runtime_error("the foreign bus did not start");
  return bus;
}

ForeignBus::~ForeignBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (report_ >= 0) ::close(report_);
}

std::vector<std::string> ForeignBus::connections(int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::string> out;
  // Moves complete records from unread_ to `out`. "hello" needs 4 + 5 = 9 bytes; with 6 there, it
  // stays for a later read. A client that sent nothing yields an empty string.
  auto take = [&] {
    for (;;) {
      std::uint32_t n = 0;
      if (unread_.size() < sizeof n) return;
      std::memcpy(&n, unread_.data(), sizeof n);
      if (unread_.size() < sizeof n + n) return;
      out.push_back(unread_.substr(sizeof n, n));
      unread_.erase(0, sizeof n + n);
    }
  };
  for (;;) {
    // Whatever has come already, and the first connection if none has.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int ms = out.empty() ? static_cast<int>(std::max<long long>(left.count(), 0)) : 0;
    pollfd p{report_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return out;
    char buf[4096];
    ssize_t n = ::read(report_, buf, sizeof buf);
    if (n <= 0) return out;
    unread_.append(buf, static_cast<size_t>(n));
    take();
  }
}

}  // namespace bramblekey::test
