/*
 * Reads one HTTP request from a socket, owns that socket while the request is handled, and sends
 * one final reply before closing. `read_request` collects the head and then the body under a
 * single deadline and moves the stream into a `Request`, whose destructor answers 500 if nobody
 * called `respond`. Final replies pass through `serialize` and `write_bounded`, and
 * `Stream::finish` then closes the connection. Buffers that can hold a posted value are reserved
 * at full size and wiped after use, so changes here must not let them grow or be copied.
 */
#include "stream.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>
#include <sodium.h>

#include "core/error.hpp"
#include "core/secret.hpp"

namespace bramblekey::cmd::inbox {

using namespace std::chrono_literals;

namespace {

// The socket time-out bounds one silent wait, the deadlines a whole exchange. A client sending a
// byte every 4 s never meets the 5 s limit, but the 10 s request deadline still ends it.
constexpr auto kSocketTimeout = 5s;
constexpr auto kRequestDeadline = 10s;
constexpr auto kReplyDeadline = 10s;
constexpr auto kRejectDeadline = 5s;
constexpr size_t kReadStep = 4096;

// Splits whole microseconds into the kernel's two fields: 1.5 s becomes tv_sec 1 and tv_usec
// 500000. Anything under a microsecond truncates to zero, which the floor in `set_timeout` rules
// out.
timeval to_timeval(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return tv;
}

bool set_timeout(int fd, int option, Clock::duration d) {
  // A zero time-out means "block forever" to the kernel: never set one.
  if (d < 1ms) d = 1ms;
  timeval tv = to_timeval(d);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Wipes a buffer that may hold a posted value on every way out of a scope
// (a buffer moved away is left empty and costs nothing).
struct WipeOnExit {
  // Held by reference, so the guard must be declared after its string and is then destroyed before
  // it.
  std::string& s;
  explicit WipeOnExit(std::string& held) : s(held) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(s); }
};

// A failed write is ignored, since the connection is being given up anyway and `finish` closes it
// either way.
void write_status_only(Stream& s, std::uint16_t status) {
  Reply r;
  r.status = status;
  (void)write_reply(s, r, false, Clock::now() + kRejectDeadline);
  s.finish();
}

}  // namespace

// ---- Streams and writing ----------------------------------------------------

void Stream::finish() {
  // A second call finds no descriptor and does nothing.
  if (!fd_) return;
  const int fd = fd_.get();
  ::shutdown(fd, SHUT_WR);
  // Input that already arrived and was never read would make the close
  // reset the connection, and the peer could lose the reply it was sent.
  char sink[4096];
  // MSG_DONTWAIT takes only what has already arrived, so a slow peer cannot hold up the close, and
  // the byte limit stops one that keeps sending.
  for (size_t drained = 0; drained < kMaxBody;) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_RD);
  fd_.reset();
}

// With `head_only` the Content-Length still gives the size of the body left out, as a reply to
// HEAD should.
std::string serialize(const Reply& reply, bool head_only) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
  for (const auto& [name, value] : reply.headers)
    out += fmt::format("{}: {}\r\n", name, value);
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", reply.body.size());
  if (!head_only) out += reply.body;
  return out;
}

// Makes one successful read of at most `max` bytes. `max` must not be zero: recv would then return
// 0, which is taken for a closed connection. The deadline is checked only before a recv, so a wait
// already begun is ended by the socket's own time-out.
ReadStep read_some(Stream& s, std::string& buf, size_t max, Clock::time_point deadline) {
  char chunk[kReadStep];
  for (;;) {
    if (Clock::now() >= deadline) return ReadStep::TimedOut;
    ssize_t n = ::recv(s.fd(), chunk, std::min(max, sizeof chunk), 0);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      // The stack copy may hold part of a posted value.
      sodium_memzero(chunk, static_cast<size_t>(n));
      return ReadStep::Appended;
    }
    if (n == 0) return ReadStep::Closed;
    if (errno == EINTR) continue;
    // An expired SO_RCVTIMEO shows up as EAGAIN or EWOULDBLOCK.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) return ReadStep::TimedOut;
    return ReadStep::Closed;
  }
}

// Sends everything or reports why not. The send time-out is set anew from the time left before
// each send: with 10 s allowed, a partial send that took 4 s leaves 6 s for the rest.
IoResult write_bounded(Stream& s, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
      return {IoResult::Kind::TimedOut, "the deadline for writing passed"};
    if (!set_timeout(s.fd(), SO_SNDTIMEO, left)) {
      // Saved at once, because later calls may change errno.
      int e = errno;
      return {IoResult::Kind::Other, std::strerror(e)};
    }
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; otherwise SIGPIPE could end the
    // process.
    ssize_t n = ::send(s.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n == 0) return {IoResult::Kind::WriteZero, "the client stopped taking the response"};
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT)
        return {IoResult::Kind::TimedOut, std::strerror(e)};
      if (e == ECONNRESET || e == ECONNABORTED || e == EPIPE)
        return {IoResult::Kind::Gone, std::strerror(e)};
      return {IoResult::Kind::Other, std::strerror(e)};
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

IoResult write_reply(Stream& s, const Reply& reply, bool head_only, Clock::time_point deadline) {
  return write_bounded(s, serialize(reply, head_only), deadline);
}

// ---- Requests ---------------------------------------------------------------

Request::Request(Request&& o) noexcept
    : method(std::move(o.method)),
      target(std::move(o.target)),
      headers(std::move(o.headers)),
      body(std::move(o.body)),
      too_large(o.too_large),
      stream_(std::move(o.stream_)) {
  // A moved-from optional still counts as holding a value, so without the reset the old request's
  // destructor would try to answer 500 as well.
  o.stream_.reset();
}

Request& Request::operator=(Request&& o) noexcept {
  if (this != &o) {
    // The request being replaced still owes its client a reply.
    if (stream_) write_status_only(*stream_, 500);
    method = std::move(o.method);
    target = std::move(o.target);
    headers = std::move(o.headers);
    body = std::move(o.body);
    too_large = o.too_large;
    stream_ = std::move(o.stream_);
    o.stream_.reset();
  }
  return *this;
}

Request::~Request() {
  // A posted body may hold a pasted value.
  wipe(body);
  // A stream still held means no reply was sent, for instance because a handler threw. The 500
  // tells the client so, and an exception must not leave a destructor.
  if (!stream_) return;
  try {
    write_status_only(*stream_, 500);
  } catch (...) {
    // Nothing more can be done for this client.
  }
}

void Request::respond(const Reply& reply) {
  if (!stream_) {
    std::fputs("a request is answered once\n", stderr);
    std::abort();
  }
  // The stream is taken out before writing, so that an exception further down cannot make the
  // destructor send a second reply.
  Stream s = std::move(*stream_);
  stream_.reset();
  IoResult r = write_reply(s, reply, method == "HEAD", Clock::now() + kReplyDeadline);
  s.finish();
  // The socket is already closed here. A client that went away is no error; the other failures are
  // thrown for the caller to report.
  switch (r.kind) {
    case IoResult::Kind::Ok:
    case IoResult::Kind::Gone:
      return;
    case IoResult::Kind::TimedOut:
      throw Error("a client did not take its response within 10s; dropped it");
    case IoResult::Kind::WriteZero:
    case IoResult::Kind::Other:
      throw Error(r.message);
  }
}

void reject(Stream s, std::uint16_t status) {
  write_status_only(s, status);
}

// The page is kept out of caches and frames, and no-referrer keeps its address, which may carry a
// link's token, from being passed on to other sites.
void respond(Request& req, std::uint16_t status, std::string_view content_type, std::string body) {
  Reply r;
  r.status = status;
  r.with("Content-Type", std::string(content_type))
      .with("Cache-Control", "no-store")
      .with("X-Frame-Options", "DENY")
      .with("Content-Security-Policy", kContentSecurityPolicy)
      .with("Referrer-Policy", "no-referrer");
  r.body = std::move(body);
  req.respond(r);
}

// After a posted form, 303 makes the browser fetch the next page with GET, so reloading it does
// not post again. A location that `same_origin_path` refuses becomes "/".
void redirect(Request& req, std::string_view location) {
  Reply r;
  r.status = 303;
  r.with("Location", same_origin_path(location) ? std::string(location) : "/");
  req.respond(r);
}

void not_found(Request& req) {
  Reply r;
  r.status = 404;
  r.with("Cache-Control", "no-store");
  req.respond(r);
}

Clock::duration first_bytes_limit() {
  return kSocketTimeout;
}

std::optional<Request> read_request(Stream s) {
  return read_request(std::move(s), Clock::now());
}

// The deadline counts from `arrived`, so a connection that already waited 4 s has 6 s left. None
// is returned when the client was rejected, closed early, or the time-outs could not be set.
std::optional<Request> read_request(Stream s, Clock::time_point arrived) {
  if (!set_timeout(s.fd(), SO_RCVTIMEO, kSocketTimeout) ||
      !set_timeout(s.fd(), SO_SNDTIMEO, kSocketTimeout))
    return std::nullopt;
  const auto deadline = arrived + kRequestDeadline;

  // Room for the largest head up front: a growing string would leave
  // copies of what was read (a posted value among it) in freed memory.
  std::string buf;
  buf.reserve(kMaxHead);
  WipeOnExit wipe_buf{buf};
  size_t head_end = std::string::npos;
  size_t searched = 0;
  for (;;) {
    if (buf.size() >= 4) {
      // Resume the search where a terminator could first begin.
      size_t at = buf.find("\r\n\r\n", searched);
      if (at != std::string::npos) {
        head_end = at;
        break;
      }
      // The last three bytes may begin a terminator that the next read completes: with 10 bytes
      // ending in "\r\n\r", the search resumes at 7.
      searched = buf.size() - 3;
    }
    // Tested after the search, so a head that ends exactly at the limit still passes, and the read
    // below always has room.
    if (buf.size() >= kMaxHead) {
      reject(std::move(s), 431);
      return std::nullopt;
    }
    switch (read_some(s, buf, kMaxHead - buf.size(), deadline)) {
      case ReadStep::Appended:
        break;
      case ReadStep::TimedOut:
        reject(std::move(s), 408);
        return std::nullopt;
      case ReadStep::Closed:
        return std::nullopt;
    }
  }

  auto parsed = parse_head(std::string_view(buf).substr(0, head_end));
  if (auto* status = std::get_if<std::uint16_t>(&parsed)) {
    reject(std::move(s), *status);
    return std::nullopt;
  }
  Head& head = std::get<Head>(parsed);
  // An oversized body is not read; the request goes on with an empty body and the flag set,
  // leaving the answer to the caller.
  const bool too_large = head.content_length > kMaxBody;
  const size_t want = too_large ? 0 : static_cast<size_t>(head.content_length);
  // Body bytes that came along with the head. With `head_end` at 200 and 260 bytes read, 56 are
  // here; if 100 are wanted, 44 remain to be read. Bytes beyond `want` are dropped, as each
  // connection serves one request.
  const std::string_view early = std::string_view(buf).substr(head_end + 4);
  std::string body;
  body.reserve(want);
  WipeOnExit wipe_body{body};
  body.assign(early.substr(0, want));
  // Worked out before the wipe below, because `early` points into `buf`.
  const bool short_body = early.size() < want;
  wipe(buf);

  if (!too_large) {
    // Sent only when the client asked for it and part of the body is still to come. A failed write
    // is left for the next read to discover.
    if (short_body && head.expect)
      (void)write_bounded(s, "HTTP/1.1 100 Continue\r\n\r\n", deadline);
    while (body.size() < want) {
      switch (read_some(s, body, want - body.size(), deadline)) {
        case ReadStep::Appended:
          break;
        case ReadStep::TimedOut:
          wipe(body);
          reject(std::move(s), 408);
          return std::nullopt;
        case ReadStep::Closed:
          wipe(body);
          return std::nullopt;
      }
    }
  }

  // From here the request owns the socket, so leaving early would answer 500.
  Request req(std::move(s));
  req.method = std::move(head.method);
  req.target = std::move(head.target);
  req.headers = std::move(head.headers);
  req.body = std::move(body);
  req.too_large = too_large;
  return req;
}

}  // namespace bramblekey::cmd::inbox
