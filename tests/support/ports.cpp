#include "ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "cli/notify.hpp"

namespace bramblekey::test {

ReservedPort::ReservedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot bind a loopback port");
  }
  port_ = ntohs(a.sin_port);
}

ReservedPort::~ReservedPort() {
  ::close(fd_);
}

StartedInbox start_inbox(const std::vector<std::string>& args, const ProcessOptions& opts,
                         int seconds) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  ProcessOptions with_report = opts;
  with_report.env[cli::notify::kReadyFdVariable] = "3";
  std::vector<std::string> argv{program().string(), "inbox"};
  argv.insert(argv.end(), args.begin(), args.end());
  StartedInbox started;
  started.process = std::make_unique<Background>(argv, with_report, ends[1]);
  ::close(ends[1]);

  // The report is the port and a line end; the pipe closes unwritten when
  // the inbox ends without serving.
  std::string report;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (report.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{ends[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[16];
    ssize_t got = ::read(ends[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    report.append(buf, static_cast<size_t>(got));
  }
  ::close(ends[0]);
  if (report.find('\n') != std::string::npos) {
    unsigned long port = std::stoul(report);
    if (port > 0 && port <= 65535) started.port = static_cast<std::uint16_t>(port);
  }
  return started;
}

}  // namespace bramblekey::test
