#include "notify.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "cli/inbox/auth.hpp"
#include "cli/platform/desktop.hpp"
#include "cli/platform/spawn.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/text.hpp"

namespace bramblekey::notify {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kConnectTimeout{400};
constexpr milliseconds kIoTimeout{1500};
constexpr size_t kMaxReply = 65536;
constexpr int kStartPolls = 20;
constexpr milliseconds kPollPause{100};
constexpr int kNotificationMs = 15000;

// A non-blocking connect bounded by `timeout`, then back to blocking.
bool connect_loopback(int fd, std::uint16_t port, milliseconds timeout) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  return true;
}

bool set_blocking_with_timeouts(int fd, milliseconds timeout) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A peer that hangs up must not kill the caller with SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes, keeping at most `limit` bytes; none on error.
std::optional<std::string> read_to_close(int fd, size_t limit) {
  std::string reply;
  char buf[4096];
  while (reply.size() < limit) {
    size_t want = std::min(sizeof buf, limit - reply.size());
    ssize_t n = ::recv(fd, buf, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

InboxState probe(std::uint16_t port, const std::string& proof_key) {
  fsutil::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return InboxState::NotRunning;
  if (!connect_loopback(sock.get(), port, kConnectTimeout)) return InboxState::NotRunning;

  std::string c = inbox_auth::challenge();
  if (!set_blocking_with_timeouts(sock.get(), kIoTimeout)) return InboxState::HeldByOther;
  std::string request = fmt::format(
      "GET /verify?c={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", c, port);
  if (!send_all(sock.get(), request)) return InboxState::HeldByOther;

  auto reply = read_to_close(sock.get(), kMaxReply);
  if (!reply || !text::valid_utf8(*reply)) return InboxState::HeldByOther;
  auto sep = reply->find("\r\n\r\n");
  if (sep == std::string::npos) return InboxState::HeldByOther;
  std::string_view head(reply->data(), sep);
  if (!text::starts_with(head, "HTTP/1.1 200")) return InboxState::HeldByOther;
  std::string_view body = text::trim(std::string_view(*reply).substr(sep + 4));
  return inbox_auth::ct_eq(body, inbox_auth::verify_response(proof_key, c))
             ? InboxState::Running
             : InboxState::HeldByOther;
}

}  // namespace

InboxState inbox_state(const config::Config& cfg) {
  std::string key;
  try {
    key = inbox_auth::ensure_proof_key();
  } catch (const std::exception&) {
    return InboxState::NotRunning;
  }
  return probe(cfg.inbox_port, key);
}

InboxState ensure_inbox(const config::Config& cfg) {
  return ensure_inbox(cfg, platform::self_executable(), std::cerr);
}

InboxState ensure_inbox(const config::Config& cfg,
                        const std::optional<std::filesystem::path>& executable, std::ostream& err) {
  InboxState state = inbox_state(cfg);
  if (state == InboxState::Running) return state;
  if (state == InboxState::HeldByOther) {
    err << fmt::format(
        "bramblekey: port {} is held by another process — it failed the inbox ownership check, "
        "so nothing was sent to it.\nStop that process or set inbox_port in {}.\n",
        cfg.inbox_port, text::display(config::config_path()));
    err.flush();
    return state;
  }
  if (!executable) return InboxState::NotRunning;
  try {
    platform::spawn_detached(*executable, {"inbox"});
  } catch (const std::exception& e) {
    err << fmt::format("bramblekey: could not start the inbox ({})\n", e.what());
    err.flush();
    return InboxState::NotRunning;
  }
  for (int i = 0; i < kStartPolls; ++i) {
    if (inbox_state(cfg) == InboxState::Running) return InboxState::Running;
    std::this_thread::sleep_for(kPollPause);
  }
  err << fmt::format("bramblekey: the inbox did not come up on port {}\n", cfg.inbox_port);
  err.flush();
  return inbox_state(cfg);
}

void desktop(const config::Config& cfg, std::string_view title, std::string_view body,
             std::string_view link) {
  if (!cfg.notifications) return;
  platform::DesktopNote note;
  note.app_name = "bramblekey";
  note.title = std::string(title);
  note.body = link.empty() ? std::string(body) : fmt::format("{}\n{}", body, link);
  note.timeout_ms = kNotificationMs;
  try {
    platform::show_notification(note);
  } catch (...) {
    // A notification that cannot be shown is not the caller's problem.
  }
}

}  // namespace bramblekey::notify
