// The inbox's HTTP/1.1 transport, written by hand on blocking loopback
// sockets: one request per connection, every read and write bounded in size
// and time, and every request that reaches the main loop answered exactly
// once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/cmd/inbox/http_head.hpp"
#include "core/fsutil.hpp"

namespace bramblekey::cli::cmd::inbox {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t kMaxBody = 65536;

// The transport's time limits: the inbox runs with these values; tests that
// must see a limit pass give short ones.
struct Limits {
  // A connection that sends nothing is answered 408 this long after it was
  // accepted; every socket read and write waits at most this long.
  Clock::duration silence = std::chrono::seconds(5);
  // The whole request must have arrived within this of its acceptance.
  Clock::duration request = std::chrono::seconds(10);
  // A reply must be taken within this; an error status, within `reject`.
  Clock::duration reply = std::chrono::seconds(10);
  Clock::duration reject = std::chrono::seconds(5);
};

inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";

// ---- Connections and replies ----------------------------------------------

// An accepted connection; closed when released.
class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  int fd() const { return fd_.get(); }
  // Shuts both directions down and closes; errors are ignored.
  void finish();

 private:
  fsutil::UniqueFd fd_;
};

struct IoResult {
  enum class Kind { Ok, TimedOut, WriteZero, Gone, Other };
  Kind kind = Kind::Ok;
  std::string message;
  bool ok() const { return kind == Kind::Ok; }
};

struct Reply {
  std::uint16_t status = 200;
  Headers headers;
  std::string body;

  Reply& with(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// The bytes of a reply: status line, headers, Content-Length (always the
// full body's), "Connection: close", blank line, then the body unless
// `head_only`.
std::string serialize(const Reply& reply, bool head_only);

// Writes every byte before `deadline`.
IoResult write_bounded(Stream& s, std::string_view bytes, Clock::time_point deadline);
IoResult write_reply(Stream& s, const Reply& reply, bool head_only, Clock::time_point deadline);

// A well-formed request on its way to being answered. Move-only; released
// unanswered, it answers 500 itself.
class Request {
 public:
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  bool too_large = false;

  Request() = default;
  // Answered through `s` within `limits`.
  Request(Stream s, const Limits& limits) : stream_(std::move(s)), limits_(limits) {}
  // A moved-from request holds no connection, so it never answers.
  Request(Request&& o) noexcept;
  Request& operator=(Request&& o) noexcept;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  bool answered() const { return !stream_.has_value(); }

  // Answers once (a second answer is a programming error and aborts).
  // Throws Error when the reply could not be delivered, except when the
  // browser simply went away.
  void respond(const Reply& reply);

 private:
  std::optional<Stream> stream_;
  Limits limits_;
};

// A reply with no headers of its own and an empty body, written within
// `limits.reject`, then closes.
void reject(Stream s, std::uint16_t status, const Limits& limits = {});
// A page or text reply with the security headers, for a caller that adds
// headers of its own before answering with it.
Reply page_reply(std::uint16_t status, std::string_view content_type, std::string body);
// Answers with page_reply as it is.
void respond(Request& req, std::uint16_t status, std::string_view content_type, std::string body);
// 303 to `location` when it is a same-origin path, else to "/".
void redirect(Request& req, std::string_view location);
// 404, "Cache-Control: no-store", empty body.
void not_found(Request& req);

// Gathers one request from whatever bytes a connection has delivered so far,
// never waiting on it, so that one thread can gather many requests at once
// and slow clients hold nothing but their buffer. Buffers are wiped on every
// way out: a posted body may hold a pasted value.
class RequestAssembler {
 public:
  enum class Step {
    More,      // nothing complete yet: call again once the connection is readable
    Complete,  // `take` gives the request
    Reject,    // answer `status()` and drop the connection
    Closed,    // the peer went away
  };
  RequestAssembler() = default;
  RequestAssembler(RequestAssembler&& o) noexcept;
  RequestAssembler& operator=(RequestAssembler&&) = delete;
  RequestAssembler(const RequestAssembler&) = delete;
  RequestAssembler& operator=(const RequestAssembler&) = delete;
  ~RequestAssembler();

  // Reads what `s` holds now.
  Step read_available(Stream& s);
  // Whether any byte arrived yet.
  bool started() const { return started_; }
  std::uint16_t status() const { return status_; }
  // The request, once complete, answered through `s` within `limits`.
  Request take(Stream s, const Limits& limits);

 private:
  Step head_complete(Stream& s, size_t head_end);

  bool started_ = false;
  std::string buf_;
  size_t searched_ = 0;
  std::optional<Head> head_;
  std::string body_;
  size_t want_ = 0;
  bool too_large_ = false;
  std::uint16_t status_ = 0;
};

// Sets the send and receive time-outs of an accepted connection to
// `limits.silence`; false when the socket refuses them.
bool set_stream_timeouts(Stream& s, const Limits& limits);

// Reads and checks one request, waiting on the connection. Answers malformed,
// slow and oversized-head requests itself; gives none then and when the peer
// went away. `arrived` is when the connection was accepted: the request's
// deadlines run from then, also while it waited for its first bytes.
std::optional<Request> read_request(Stream s, const Limits& limits = {});
std::optional<Request> read_request(Stream s, Clock::time_point arrived, const Limits& limits);

}  // namespace bramblekey::cli::cmd::inbox
