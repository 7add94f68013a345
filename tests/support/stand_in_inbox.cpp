/*
 * Runs a small HTTP server on one thread that answers challenges with the key kept under a home
 * directory. The constructor has the key and the listening socket ready before it starts the
 * thread, so a client can connect as soon as it returns. serve takes one connection at a time: it
 * reads the head, picks out the challenge, replies and closes. The destructor wakes it through a
 * pipe and joins it before closing the descriptors.
 */
#include "stand_in_inbox.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include "cli/inbox_auth.hpp"

namespace bramblekey::test {
namespace {

int listen_loopback(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one, which getsockname reads back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on a loopback port");
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

std::string read_head(int fd) {
  std::string got;
  char buf[1024];
  while (got.find("\r\n\r\n") == std::string::npos && got.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    // The two seconds bound each wait, not the whole head. On a timeout the caller gets whatever
    // has come so far, perhaps nothing.
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a client that hung up into an error return; SIGPIPE would end the test
    // process.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

StandInInbox::StandInInbox(const std::filesystem::path& home, Kind kind) : kind_(kind) {
  key_ = std::string(cli::inbox_auth::ensure_key_at(home / "inbox.proof.key").view());
  listen_fd_ = listen_loopback(&port_);
  if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last: serve reads the key, port and descriptors without a lock, which works because
  // they do not change while it runs.
  thread_ = std::thread([this] { serve(); });
}

StandInInbox::~StandInInbox() {
  (void)!::write(stop_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void StandInInbox::serve() {
  // An empty value matches too and is passed on as an empty string, while a head that does not
  // match leaves c_param without a value.
  static const std::regex challenge("^GET /verify\\?c=([0-9a-f]*) ");
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string head = read_head(c);
    std::smatch m;
    std::optional<std::string> c_param;
    if (std::regex_search(head, m, challenge)) c_param = m[1];
    auto body = cli::inbox_auth::answer_challenge(key_, port_, c_param);
    // A foreign listener replies only where a genuine one would, so the two differ in the body
    // alone.
    if (body && kind_ == Kind::Foreign) body = std::string(64, '0');
    if (body) {
      // Counted before the reply goes out, so a client that holds its answer finds it in probes().
      ++probes_;
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                      std::to_string(body->size()) + "\r\nConnection: close\r\n\r\n" + *body);
    } else {
      send_all(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    ::close(c);
  }
}

}  // namespace bramblekey::test
