#include "notify.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "cli/inbox_auth.hpp"
#include "cli/platform/desktop.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/platform/http.hpp"
#include "core/platform/process.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::notify {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kConnectTimeout{400};
constexpr size_t kMaxReply = 65536;
constexpr int kStartPolls = 20;
constexpr milliseconds kPollPause{100};
constexpr int kNotificationMs = 15000;

InboxState probe(std::uint16_t port, std::string_view proof_key, milliseconds read_wait) {
  std::string c = inbox_auth::challenge();
  bramblekey::platform::http::Request req;
  req.url = Secret(fmt::format("http://127.0.0.1:{}/verify?c={}", port, c));
  req.connect_limit = kConnectTimeout;
  req.limit = kConnectTimeout + read_wait;
  req.max_body = kMaxReply;
  req.own_peer = true;

  bramblekey::platform::http::Result got = bramblekey::platform::http::send(req);
  if (auto* f = std::get_if<bramblekey::platform::http::Failure>(&got))
    return f->kind == bramblekey::platform::http::Failure::Kind::Connect ? InboxState::NotRunning
                                                                         : InboxState::HeldByOther;
  const bramblekey::platform::http::Response& reply =
      std::get<bramblekey::platform::http::Response>(got);
  if (!text::valid_utf8(reply.head) || !text::valid_utf8(reply.body))
    return InboxState::HeldByOther;
  if (!text::starts_with(reply.head, "HTTP/1.1 200")) return InboxState::HeldByOther;
  // The answer covers the port dialled: one fetched from this home's inbox
  // elsewhere and passed on by whatever holds this port does not match.
  return inbox_auth::ct_eq(text::trim(reply.body), inbox_auth::verify_response(proof_key, port, c))
             ? InboxState::Running
             : InboxState::HeldByOther;
}

// The descriptor the start passes on for the report.
constexpr int kReadyFd = 3;

enum class Ready { Listening, Ended, Silent };

Ready wait_ready(int fd, milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::ceil<milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Ready::Silent;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Ready::Silent;
    // Its first byte is enough: the port it goes on to name is the one the
    // inbox was started on.
    char byte;
    ssize_t got = ::read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    return got == 1 ? Ready::Listening : Ready::Ended;
  }
}

InboxState fresh_state(const config::Config& cfg, milliseconds read_wait = kProbeReadWait) {
  Secret key;
  try {
    key = inbox_auth::ensure_proof_key();
  } catch (const std::exception&) {
    // Without the key no inbox can prove itself, not even one started now.
    return InboxState::NotRunning;
  }
  return probe(cfg.inbox_port, key.view(), read_wait);
}

// What this command already learned about a port, so that a port held by
// something silent costs its read time-out once per command, not once per
// look. A running inbox answers at once and is asked afresh every time. The
// answer is kept for a while only, as a long-lived command (the tool
// server) must notice when the port changes hands.
constexpr std::chrono::seconds kRemembered{30};

struct Seen {
  struct Entry {
    InboxState state;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex m;
  std::map<std::pair<std::uint16_t, std::string>, Entry> states;
};

Seen& seen() {
  static Seen s;
  return s;
}

std::pair<std::uint16_t, std::string> seen_key(const config::Config& cfg) {
  return {cfg.inbox_port, config::config_dir().string()};
}

void remember(const config::Config& cfg, InboxState state) {
  std::lock_guard lock(seen().m);
  if (state == InboxState::Running) {
    seen().states.erase(seen_key(cfg));
  } else {
    seen().states[seen_key(cfg)] = {state, std::chrono::steady_clock::now()};
  }
}

void forget(const config::Config& cfg) {
  std::lock_guard lock(seen().m);
  seen().states.erase(seen_key(cfg));
}

}  // namespace

InboxState inbox_state(const config::Config& cfg, milliseconds read_wait) {
  {
    std::lock_guard lock(seen().m);
    auto it = seen().states.find(seen_key(cfg));
    if (it != seen().states.end()) {
      if (std::chrono::steady_clock::now() - it->second.at < kRemembered) return it->second.state;
      seen().states.erase(it);
    }
  }
  InboxState state = fresh_state(cfg, read_wait);
  remember(cfg, state);
  return state;
}

InboxState ensure_inbox(const config::Config& cfg) {
  return ensure_inbox(cfg, bramblekey::platform::process::self_executable(), std::cerr);
}

InboxState ensure_inbox(const config::Config& cfg,
                        const std::optional<std::filesystem::path>& executable, std::ostream& err,
                        milliseconds ready_wait) {
  InboxState state = inbox_state(cfg);
  if (state == InboxState::Running) return state;
  if (state == InboxState::HeldByOther) {
    err << fmt::format(
        "bramblekey: port {} is held by another process — it failed the inbox ownership check, "
        "so nothing was sent to it.\nStop that process or set inbox_port in {}.\n",
        cfg.inbox_port, text::for_terminal(config::config_path()));
    err.flush();
    return state;
  }
  if (!executable) return InboxState::NotRunning;
  // The started inbox writes one byte on this pipe once it listens; the
  // pipe closes unwritten when it ends without serving (another start won
  // the port, or it could not start).
  fsutil::UniqueFd ready_read, ready_write;
  try {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw sys_error(errno);
    ready_read.reset(ends[0]);
    ready_write.reset(ends[1]);
    bramblekey::platform::process::Command c;
    c.program = executable->native();
    c.args = {"inbox"};
    c.in = c.out = c.err = bramblekey::platform::process::Io::Null;
    c.new_group = true;
    c.pass_fd = ready_write.get();
    c.env = bramblekey::platform::process::Environment::inherited(1);
    c.env->add(kReadyFdVariable, std::to_string(kReadyFd));
    // What was learned before this start no longer holds.
    forget(cfg);
    bramblekey::platform::process::spawn_detached(c);
  } catch (const std::exception& e) {
    err << fmt::format("bramblekey: could not start the inbox ({})\n",
                       text::for_terminal(e.what()));
    err.flush();
    return InboxState::NotRunning;
  }
  ready_write.reset();

  switch (wait_ready(ready_read.get(), ready_wait)) {
    case Ready::Listening:
      if (fresh_state(cfg) == InboxState::Running) return InboxState::Running;
      break;
    case Ready::Ended:
      // It lost the port to another start: look for that one.
      for (int i = 0; i < kStartPolls; ++i) {
        if (fresh_state(cfg) == InboxState::Running) return InboxState::Running;
        std::this_thread::sleep_for(kPollPause);
      }
      break;
    case Ready::Silent:
      break;
  }
  err << fmt::format("bramblekey: the inbox did not come up on port {}\n", cfg.inbox_port);
  err.flush();
  InboxState last = fresh_state(cfg);
  remember(cfg, last);
  return last;
}

void report_listening(std::uint16_t port) {
  const char* v = std::getenv(kReadyFdVariable);
  if (!v) return;
  const std::string fd_text = v;
  // Not for whatever this process starts in turn.
  ::unsetenv(kReadyFdVariable);
  if (fd_text != std::to_string(kReadyFd)) return;
  struct stat st {};
  if (::fstat(kReadyFd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  // A starter that gave up waiting only misses the report: the inbox serves
  // either way.
  (void)fsutil::try_write_all(kReadyFd, std::to_string(port) + "\n");
  ::close(kReadyFd);
}

void desktop(const config::Config& cfg, std::string_view title, std::string_view body,
             std::string_view link) {
  if (!cfg.notifications) return;
  platform::desktop::DesktopNote note;
  note.app_name = "bramblekey";
  note.title = std::string(title);
  note.body = std::string(body);
  note.link = std::string(link);
  note.timeout_ms = kNotificationMs;
  try {
    platform::desktop::show_notification(note);
  } catch (...) {
    // A notification that cannot be shown is not the caller's problem.
  }
}

}  // namespace bramblekey::cli::notify
