/*
 * Gathers one HTTP request from a connected socket and sends one reply before the connection
 * closes. read_request polls and feeds a RequestAssembler, which collects bytes up to the blank
 * line, has the head parsed, then collects the announced body; take moves the result and the
 * stream into a Request. The stream stays there until respond uses it up, and a Request dropped or
 * overwritten while still holding one sends a 500. Replies are built as one string and sent
 * against an absolute deadline, then Stream::finish closes. The assembler never waits, so waiting
 * and the overall deadline belong to its caller.
 */
#include "stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "core/error.hpp"
#include "core/secret.hpp"

namespace bramblekey::cli::cmd::inbox {

using namespace std::chrono_literals;

namespace {

constexpr size_t kReadStep = 4096;

// tv_usec must stay below one million, so 2,500,000 microseconds become 2 seconds and 500,000
// microseconds. Anything finer is cut off, which is one reason set_timeout raises tiny durations
// first.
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

// The outcome of the write is dropped because the connection ends here either way. The limit runs
// from this call, not from when the client connected.
void write_status_only(Stream& s, std::uint16_t status, Clock::duration limit) {
  Reply r;
  r.status = status;
  (void)write_reply(s, r, false, Clock::now() + limit);
  s.finish();
}

// "10s" for whole seconds, else milliseconds: the limit as the log says it.
std::string duration_text(Clock::duration d) {
  // Fractions of a millisecond are cut off. 10000 ms reads "10s", while 1500 ms stays "1500ms"
  // rather than being rounded.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

}  // namespace

// ---- Streams and writing ----------------------------------------------------

void Stream::finish() {
  if (!fd_) return;
  const int fd = fd_.get();
  ::shutdown(fd, SHUT_WR);
  // Input that already arrived and was never read would make the close
  // reset the connection, and the peer could lose the reply it was sent.
  char sink[4096];
  // MSG_DONTWAIT takes only what has already arrived, and the byte cap stops a client that keeps
  // sending from holding the loop: 16 full reads of 4096 reach 65536.
  for (size_t drained = 0; drained < kMaxBody;) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_RD);
  fd_.reset();
}

std::string serialize(const Reply& reply, bool head_only) {
  // Room for it all at once: a page or a cookie may carry a token, and a
  // string that grows leaves copies of it behind.
  size_t room = 128 + (head_only ? 0 : reply.body.size());
  // The four extra characters are the colon, the space and the CRLF: "Content-Type" with
  // "text/html" needs 12 + 9 + 4 = 25.
  for (const auto& [name, value] : reply.headers)
    room += name.size() + value.size() + 4;
  std::string out;
  out.reserve(room);
  out += fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
  for (const auto& [name, value] : reply.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // These two lines are added to every reply, so a caller that put its own Content-Length among
  // the headers would send it twice.
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", reply.body.size());
  if (!head_only) out += reply.body;
  return out;
}

IoResult write_bounded(Stream& s, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // Recomputed each round so that partial sends share one deadline: if the first send uses 4 of
    // 10 seconds, the next may block for 6. Empty input returns Ok without a look at the clock.
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
      return {IoResult::Kind::TimedOut, "the deadline for writing passed"};
    if (!set_timeout(s.fd(), SO_SNDTIMEO, left)) {
      // Copied at once, since later calls may change errno.
      int e = errno;
      return {IoResult::Kind::Other, std::strerror(e)};
    }
    ssize_t n = ::send(s.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n == 0) return {IoResult::Kind::WriteZero, "the client stopped taking the response"};
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      // A blocking send whose SO_SNDTIMEO runs out fails with EAGAIN or EWOULDBLOCK, so here these
      // mean lost time, not a reason to retry.
      if (e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT)
        return {IoResult::Kind::TimedOut, std::strerror(e)};
      // Kept apart from the other failures because Request::respond treats a vanished client as a
      // normal end.
      if (e == ECONNRESET || e == ECONNABORTED || e == EPIPE)
        return {IoResult::Kind::Gone, std::strerror(e)};
      return {IoResult::Kind::Other, std::strerror(e)};
    }
    // send may accept only part: if it takes 4096 of 10000 bytes, the next round offers the
    // remaining 5904.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

IoResult write_reply(Stream& s, const Reply& reply, bool head_only, Clock::time_point deadline) {
  std::string bytes = serialize(reply, head_only);
  WipeOnExit wipe_bytes(bytes);
  return write_bounded(s, bytes, deadline);
}

// ---- Requests ---------------------------------------------------------------

Request::Request(Request&& o) noexcept
    : method(std::move(o.method)),
      target(std::move(o.target)),
      headers(std::move(o.headers)),
      body(std::move(o.body)),
      too_large(o.too_large),
      stream_(std::move(o.stream_)),
      limits_(o.limits_) {
  // Moving from an optional leaves it engaged. Without this reset the source would still count as
  // unanswered and its destructor would try to send a 500.
  o.stream_.reset();
}

Request& Request::operator=(Request&& o) noexcept {
  if (this != &o) {
    // The request being overwritten still owes its client an answer, which must go out before its
    // stream is replaced.
    if (stream_) write_status_only(*stream_, 500, limits_.reject);
    method = std::move(o.method);
    target = std::move(o.target);
    headers = std::move(o.headers);
    body = std::move(o.body);
    too_large = o.too_large;
    stream_ = std::move(o.stream_);
    limits_ = o.limits_;
    o.stream_.reset();
  }
  return *this;
}

Request::~Request() {
  // A posted body may hold a pasted value; a link's target and a Cookie
  // header, a token.
  wipe(body);
  wipe(target);
  wipe_all(headers);
  // An answered or moved-from request has no stream and ends here. The 500 needs only the stream
  // and the limits, so the fields can be wiped before it is sent.
  if (!stream_) return;
  // Destructors are noexcept by default, so an exception that got out would terminate the program.
  try {
    write_status_only(*stream_, 500, limits_.reject);
  } catch (...) {
    // Nothing more can be done for this client.
  }
}

void Request::respond(const Reply& reply) {
  if (!stream_) {
    std::fputs("a request is answered once\n", stderr);
    std::abort();
  }
  // The stream leaves the request before the write, so that if anything below throws, the
  // destructor finds none and does not send a 500 after a partly written reply.
  Stream s = std::move(*stream_);
  stream_.reset();
  IoResult r = write_reply(s, reply, method == "HEAD", Clock::now() + limits_.reply);
  // Closing comes before the outcome is judged, so the connection is already released when one of
  // the cases below throws.
  s.finish();
  switch (r.kind) {
    case IoResult::Kind::Ok:
    case IoResult::Kind::Gone:
      return;
    case IoResult::Kind::TimedOut:
      throw Error(fmt::format("a client did not take its response within {}; dropped it",
                              duration_text(limits_.reply)));
    case IoResult::Kind::WriteZero:
    case IoResult::Kind::Other:
      throw Error(r.message);
  }
}

void reject(Stream s, std::uint16_t status, const Limits& limits) {
  write_status_only(s, status, limits.reject);
}

Reply page_reply(std::uint16_t status, std::string_view content_type, std::string body) {
  Reply r;
  r.status = status;
  r.with("Content-Type", std::string(content_type))
      .with("Cache-Control", "no-store")
      .with("X-Frame-Options", "DENY")
      .with("Content-Security-Policy", kContentSecurityPolicy)
      .with("Referrer-Policy", "no-referrer");
  r.body = std::move(body);
  return r;
}

void respond(Request& req, std::uint16_t status, std::string_view content_type, std::string body) {
  Reply r = page_reply(status, content_type, std::move(body));
  // A card's page carries the token of its hidden field.
  WipeOnExit wipe_body(r.body);
  req.respond(r);
}

void redirect(Request& req, std::string_view location) {
  Reply r;
  // A browser follows a 303 with a GET, so reloading the page it lands on does not post the form
  // again.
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

// The send time-out set here is only a starting value: write_bounded replaces it with the time
// left before its own deadline.
bool set_stream_timeouts(Stream& s, const Limits& limits) {
  return set_timeout(s.fd(), SO_RCVTIMEO, limits.silence) &&
         set_timeout(s.fd(), SO_SNDTIMEO, limits.silence);
}

RequestAssembler::RequestAssembler(RequestAssembler&& o) noexcept
    : started_(o.started_),
      buf_(std::move(o.buf_)),
      searched_(o.searched_),
      head_(std::move(o.head_)),
      body_(std::move(o.body_)),
      want_(o.want_),
      too_large_(o.too_large_),
      status_(o.status_) {
  // A moved-from string has unspecified content; clearing it leaves the source empty.
  o.buf_.clear();
  o.body_.clear();
}

RequestAssembler::~RequestAssembler() {
  wipe(buf_);
  wipe(body_);
}

RequestAssembler::Step RequestAssembler::read_available(Stream& s) {
  char chunk[kReadStep];
  for (;;) {
    // Until the head is complete everything goes to the head buffer, whose
    // room is reserved once: a growing string would leave copies of a posted
    // value in freed memory.
    size_t room = head_ ? want_ - body_.size() : kMaxHead - buf_.size();
    // A finished body is noticed here, on the round after its last bytes. Calling recv with a
    // length of zero instead would return 0 and look like a closed connection.
    if (head_ && room == 0) return Step::Complete;
    // The head buffer is full and no blank line was found in it, so the head is too long: 431.
    if (!head_ && room == 0) {
      status_ = 431;
      return Step::Reject;
    }
    // Capping the read at `room` keeps both buffers within their reservations. Once the head is
    // known, bytes past the announced body stay in the socket.
    ssize_t n = ::recv(s.fd(), chunk, std::min(room, sizeof chunk), MSG_DONTWAIT);
    if (n == 0) return Step::Closed;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::More;
      return Step::Closed;
    }
    started_ = true;
    if (head_) {
      body_.append(chunk, static_cast<size_t>(n));
      wipe(chunk, static_cast<size_t>(n));
      continue;
    }
    // Reserved when the first bytes come, so a silent connection costs no buffer.
    if (buf_.capacity() < kMaxHead) buf_.reserve(kMaxHead);
    buf_.append(chunk, static_cast<size_t>(n));
    wipe(chunk, static_cast<size_t>(n));
    // The terminator is four bytes long, and this check also keeps the subtraction below from
    // wrapping around.
    if (buf_.size() < 4) continue;
    // Resume the search where a terminator could first begin.
    size_t at = buf_.find("\r\n\r\n", searched_);
    if (at == std::string::npos) {
      // The last three bytes may be the start of a terminator: after 100 bytes the next search
      // begins at 97.
      searched_ = buf_.size() - 3;
      continue;
    }
    Step step = head_complete(s, at);
    // More means that the body is still incomplete; the loop goes on because the rest may already
    // be waiting in the socket.
    if (step != Step::More) return step;
  }
}

RequestAssembler::Step RequestAssembler::head_complete(Stream& s, size_t head_end) {
  auto parsed = parse_head(std::string_view(buf_).substr(0, head_end));
  if (auto* status = std::get_if<std::uint16_t>(&parsed)) {
    status_ = *status;
    return Step::Reject;
  }
  head_ = std::move(std::get<Head>(parsed));
  too_large_ = head_->content_length > kMaxBody;
  // A body over the limit is not collected. An announced 70000 bytes gives a want of 0, so the
  // request completes at once with an empty body and too_large set; exactly 65536 is still
  // accepted.
  want_ = too_large_ ? 0 : static_cast<size_t>(head_->content_length);
  const std::string_view early = std::string_view(buf_).substr(head_end + 4);
  // Reserved in full so that later appends never reallocate and leave copies of the body behind.
  body_.reserve(want_);
  body_.assign(early.substr(0, want_));
  const bool short_body = early.size() < want_;
  // `early` points into buf_, so the first body bytes have to be copied out before this wipe.
  wipe(buf_);
  if (body_.size() == want_) return Step::Complete;
  // A client that waits for leave to send its body gets it at once; one
  // that cannot take these few bytes now sends the body after its own wait.
  if (short_body && head_->expect) {
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    (void)::send(s.fd(), kContinue.data(), kContinue.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  return Step::More;
}

// Call only after Step::Complete, since head_ is used unchecked. The contents are moved out, so an
// assembler serves one request.
Request RequestAssembler::take(Stream s, const Limits& limits) {
  Request req(std::move(s), limits);
  req.method = std::move(head_->method);
  req.target = std::move(head_->target);
  req.headers = std::move(head_->headers);
  req.body = std::move(body_);
  body_.clear();
  req.too_large = too_large_;
  return req;
}

std::optional<Request> read_request(Stream s, const Limits& limits) {
  return read_request(std::move(s), Clock::now(), limits);
}

std::optional<Request> read_request(Stream s, Clock::time_point arrived, const Limits& limits) {
  if (!set_stream_timeouts(s, limits)) return std::nullopt;
  const auto deadline = arrived + limits.request;
  RequestAssembler assembler;
  for (;;) {
    // Rounded up because poll counts whole milliseconds: with 0.4 ms left, cutting off would give
    // 0 and a 408 before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      reject(std::move(s), 408, limits);
      return std::nullopt;
    }
    pollfd p{s.fd(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return std::nullopt;
    // A time-out and an interrupted poll both return to the deadline check above, which alone
    // decides on the 408.
    if (n <= 0) continue;
    switch (assembler.read_available(s)) {
      case RequestAssembler::Step::More:
        break;
      case RequestAssembler::Step::Complete:
        return assembler.take(std::move(s), limits);
      case RequestAssembler::Step::Reject:
        reject(std::move(s), assembler.status(), limits);
        return std::nullopt;
      case RequestAssembler::Step::Closed:
        return std::nullopt;
    }
  }
}

}  // namespace bramblekey::cli::cmd::inbox
