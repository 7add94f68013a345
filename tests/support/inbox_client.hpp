// A raw HTTP client for the inbox tests: one request per connection, the
// reply read until the server closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bramblekey::test::http {

inline int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything the server sends until it closes, or until `limit` passes.
inline std::string read_all(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Sends `raw` and returns the whole reply ("" when nothing listens).
inline std::string roundtrip(std::uint16_t port, std::string_view raw) {
  int fd = connect_to(port);
  if (fd < 0) return {};
  send_all(fd, raw);
  std::string reply = read_all(fd);
  ::close(fd);
  return reply;
}

// The first line of a reply.
inline std::string status_line(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n"));
}

struct Reply {
  int status = 0;
  std::string head;  // status line and headers, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
};

inline Reply parse(const std::string& raw) {
  Reply r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  size_t eol = r.head.find("\r\n");
  std::string status_line = r.head.substr(0, eol);
  if (status_line.size() >= 12) r.status = std::stoi(status_line.substr(9, 3));
  while (eol != std::string::npos) {
    size_t start = eol + 2;
    eol = r.head.find("\r\n", start);
    std::string line =
        r.head.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
    size_t colon = line.find(": ");
    if (colon != std::string::npos)
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return r;
}

// A request for the inbox at `port`, with a Host of 127.0.0.1:port unless
// `extra` brings its own header lines.
inline std::string request(std::string_view method, std::string_view target, std::uint16_t port,
                           std::string_view cookie = {}, std::string_view body = {},
                           std::string_view host = {}) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  r += "Host: " + (host.empty() ? "127.0.0.1:" + std::to_string(port) : std::string(host)) + "\r\n";
  if (!cookie.empty()) r += "Cookie: " + std::string(cookie) + "\r\n";
  if (method == "POST") {
    r += "Content-Type: application/x-www-form-urlencoded\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  r += "\r\n";
  r += body;
  return r;
}

}  // namespace bramblekey::test::http
