#include "notify.hpp"

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <variant>

#include "cli/inbox/auth.hpp"
#include "cli/platform/desktop.hpp"
#include "core/error.hpp"
#include "core/platform/http.hpp"
#include "core/platform/process.hpp"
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

InboxState probe(std::uint16_t port, const std::string& proof_key) {
  std::string c = inbox_auth::challenge();
  http::Request req;
  req.url = Secret(fmt::format("http://127.0.0.1:{}/verify?c={}", port, c));
  req.connect_limit = kConnectTimeout;
  req.limit = kConnectTimeout + kIoTimeout;
  req.max_body = kMaxReply;
  req.own_peer = true;

  http::Result got = http::send(req);
  if (auto* f = std::get_if<http::Failure>(&got))
    return f->kind == http::Failure::Kind::Connect ? InboxState::NotRunning
                                                   : InboxState::HeldByOther;
  const http::Response& reply = std::get<http::Response>(got);
  if (!text::valid_utf8(reply.head) || !text::valid_utf8(reply.body))
    return InboxState::HeldByOther;
  if (!text::starts_with(reply.head, "HTTP/1.1 200")) return InboxState::HeldByOther;
  return inbox_auth::ct_eq(text::trim(reply.body), inbox_auth::verify_response(proof_key, c))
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
  return ensure_inbox(cfg, process::self_executable(), std::cerr);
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
    process::Command c;
    c.program = executable->native();
    c.args = {"inbox"};
    c.in = c.out = c.err = process::Io::Null;
    c.new_group = true;
    process::spawn_detached(c);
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
  note.body = std::string(body);
  note.link = std::string(link);
  note.timeout_ms = kNotificationMs;
  try {
    platform::show_notification(note);
  } catch (...) {
    // A notification that cannot be shown is not the caller's problem.
  }
}

}  // namespace bramblekey::notify
