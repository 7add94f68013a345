/*
 * Serves HTTP on a loopback port, one request per connection, and hands the parsed requests to a
 * single main loop. An acceptor thread passes each connection to a pool of reader threads, which
 * read and check the request and then either answer it themselves through the server's callback or
 * queue it for run_loop. The threads share one reference-counted state, whose two channels count
 * their senders and receivers; shutdown spreads as those counts reach zero. A Request owns its
 * connection until it is answered, and one dropped unanswered sends 500 from its destructor.
 * Replies announce Connection: close, so bytes after the declared body are discarded.
 */
#include "inbox_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <ostream>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "core/error.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"

namespace bramblekey::cmd::inbox {

using namespace std::chrono_literals;

namespace {

// Limits one wait for input, so a client that falls silent gets 408 after about 5s instead of
// holding a reader for the whole request deadline.
constexpr auto kSocketTimeout = 5s;
// Covers head and body together: a client that spends 8s on the head has about 2s left for the
// body.
constexpr auto kRequestDeadline = 10s;
constexpr auto kReplyDeadline = 10s;
constexpr auto kRejectDeadline = 5s;
// Keeps the acceptor from spinning while accept fails repeatedly, for example when the process is
// out of file descriptors.
constexpr auto kAcceptPause = 50ms;
constexpr size_t kReadStep = 4096;
constexpr int kReaders = 8;
constexpr size_t kRequestSlots = 8;
constexpr int kBacklog = 128;

// Folds ASCII letters only ('A' is 65, plus 32 gives 'a', 97), so the result does not depend on
// the locale and other bytes must match exactly.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whole seconds and the remaining microseconds: 1500ms is 1500000us, which becomes 1s and
// 500000us. Anything under a microsecond truncates to zero, which is why set_timeout raises its
// input first.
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

// Splits `s` at every occurrence of `sep`.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  // The parts are views into `s` and must not outlive it. There is at least one part, and
  // neighbouring separators give empty ones: "a&&b" yields "a", "" and "b". `sep` must not be
  // empty, or the loop would never advance.
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      parts.push_back(s);
      return parts;
    }
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
}

// Takes plain decimal digits: empty text, signs and blanks give none, while leading zeros are
// accepted.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161 a next digit 5 still
    // fits and gives UINT64_MAX, but for 6 the limit drops to 1844674407370955160 and the number
    // is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A bounded channel; capacity 0 makes every send wait until a receiver has
// taken the item. Closed for senders when every receiver is gone, and for
// receivers when every sender is gone and nothing is queued.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}

  void add_sender() {
    std::lock_guard lock(m_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(m_);
    // The last sender leaving must wake all receivers, since those waiting without a deadline
    // would otherwise sleep for good.
    if (--senders_ == 0) cv_.notify_all();
  }
  void add_receiver() {
    std::lock_guard lock(m_);
    ++receivers_;
  }
  void drop_receiver() {
    std::lock_guard lock(m_);
    // Wakes senders blocked on a full queue or an untaken item, so that they can get their items
    // back. Items already queued by senders that returned stay there until the channel is
    // destroyed.
    if (--receivers_ == 0) cv_.notify_all();
  }

  // Gives the item back when no receiver is left to take it.
  std::optional<T> send(T item) {
    std::unique_lock lock(m_);
    // Even a channel of capacity 0 needs one slot to pass the item through; the wait for its
    // ticket below is what makes it a direct hand-over.
    size_t room = std::max<size_t>(capacity_, 1);
    cv_.wait(lock, [&] { return receivers_ == 0 || queue_.size() < room; });
    if (receivers_ == 0) return std::optional<T>(std::move(item));
    queue_.push_back(std::move(item));
    // Items leave in the order they came, so the item with ticket n has been taken once popped_
    // reaches n. With three pushed and two popped, the sender holding ticket 3 still waits.
    std::uint64_t ticket = ++pushed_;
    cv_.notify_all();
    if (capacity_ == 0) {
      cv_.wait(lock, [&] { return popped_ >= ticket || receivers_ == 0; });
      if (popped_ < ticket) {
        // Nobody took it: it is still the last item queued.
        T back = std::move(queue_.back());
        queue_.pop_back();
        --pushed_;
        return std::optional<T>(std::move(back));
      }
    }
    return std::nullopt;
  }

  enum class Got { Item, TimedOut, Closed };
  Got receive(std::optional<T>& out, std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(m_);
    // A closed channel is still drained first: receive reports Closed only when the queue is empty
    // as well.
    auto ready = [&] { return !queue_.empty() || senders_ == 0; };
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, ready)) return Got::TimedOut;
    } else {
      cv_.wait(lock, ready);
    }
    if (queue_.empty()) return Got::Closed;
    out.emplace(std::move(queue_.front()));
    queue_.pop_front();
    ++popped_;
    // One condition variable serves senders waiting for room, senders waiting for their ticket and
    // receivers, so waking a single waiter could pick one that cannot proceed.
    cv_.notify_all();
    return Got::Item;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  size_t capacity_;
  size_t senders_ = 0;
  size_t receivers_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint64_t popped_ = 0;
};

// The body is empty, so the same bytes are right for a HEAD request too. A failed write is ignored
// because the connection is closed either way.
void write_status_only(Stream& s, std::uint16_t status) {
  Reply r;
  r.status = status;
  (void)write_reply(s, r, false, Clock::now() + kRejectDeadline);
  s.finish();
}

}  // namespace

// ---- Head parsing -----------------------------------------------------------

std::optional<std::string_view> header(const Headers& headers, std::string_view lower_name) {
  // The first match wins, and the returned view points into `headers`, which must outlive it.
  for (const auto& [name, value] : headers)
    if (ieq(name, lower_name)) return std::string_view(value);
  return std::nullopt;
}

size_t find_head_end(std::string_view buf) {
  return buf.find("\r\n\r\n");
}

// Takes the head without its closing blank line and returns either the parsed head or the status
// to refuse it with. The checks run in order, so a head with several faults gets the status of the
// first one met.
std::variant<Head, std::uint16_t> parse_head(std::string_view head) {
  if (!text::valid_utf8(head)) return std::uint16_t{400};
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  for (unsigned char c : line)
    if (c < 0x20 || c == 0x7F) return std::uint16_t{400};

  // Splitting at single spaces makes the count strict: "GET  / HTTP/1.1" with two spaces yields
  // four parts and is refused.
  auto parts = split(line, " ");
  if (parts.size() != 3) return std::uint16_t{400};
  std::string_view method = parts[0], target = parts[1], version = parts[2];
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_alnum))
    return std::uint16_t{400};
  // Only a path on this server is taken. "//host/x" would name another host when used as a link,
  // and browsers read a backslash as a slash.
  if (target.empty() || target[0] != '/' || text::starts_with(target, "//") ||
      target.find('\\') != std::string_view::npos)
    return std::uint16_t{400};
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::uint16_t{400};

  Head h;
  h.method = std::string(method);
  h.target = std::string(target);
  if (eol != std::string_view::npos) {
    for (std::string_view l : split(head.substr(eol + 2), "\r\n")) {
      // Tested before the line is added, so exactly kMaxHeaders fields pass and one more gives
      // 431.
      if (h.headers.size() >= kMaxHeaders) return std::uint16_t{431};
      for (unsigned char c : l)
        if (c == 0x7F || (c < 0x20 && c != '\t')) return std::uint16_t{400};
      size_t colon = l.find(':');
      if (colon == std::string_view::npos || colon == 0) return std::uint16_t{400};
      std::string_view name = l.substr(0, colon);
      // Blanks are refused in names, which rules out both "Host : x" and folded continuation
      // lines, as these start with a space or tab.
      for (unsigned char c : name)
        if (c < 0x21 || c > 0x7E) return std::uint16_t{400};
      h.headers.emplace_back(std::string(name), std::string(text::trim(l.substr(colon + 1))));
    }
  }

  int hosts = 0, expects = 0;
  for (const auto& [name, value] : h.headers) {
    if (ieq(name, "host")) ++hosts;
    if (ieq(name, "expect")) ++expects;
  }
  // With two Host or Expect fields the reader of one could act on a different value than the
  // reader of the other. A missing Host passes here.
  if (hosts > 1 || expects > 1) return std::uint16_t{400};

  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : h.headers) {
    if (ieq(name, "content-length")) {
      auto n = parse_u64(value);
      if (!n) return std::uint16_t{400};
      // Repeats are harmless when they name the same number ("7" and "007").
      if (length && *length != *n) return std::uint16_t{400};
      length = n;
    } else if (ieq(name, "transfer-encoding")) {
      // The body is read by Content-Length alone, so a chunked body, whose end that length cannot
      // give, is refused with 411.
      return std::uint16_t{411};
    }
  }
  h.content_length = length.value_or(0);

  if (auto e = header(h.headers, "expect")) {
    h.expect = true;
    if (!ieq(*e, "100-continue")) return std::uint16_t{417};
  }
  return h;
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "";
  }
}

// ---- Forms and paths --------------------------------------------------------

std::string form_decode(std::string_view s) {
  // A '%' without two hex digits after it is kept as it stands, so "100%" stays "100%". "%41"
  // becomes 4 * 16 + 1 = 65, 'A', and "%2B" gives a real plus sign.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Checked after decoding, because escapes can spell bytes that are not UTF-8, such as "%FF". The
  // whole text is then dropped, not just the bad byte.
  if (!text::valid_utf8(out)) return {};
  return out;
}

std::map<std::string, std::string> parse_form(std::string_view s) {
  std::map<std::string, std::string> form;
  // Pieces are cut before decoding, so an escaped "%26" stays inside its value. "a=b=c" maps "a"
  // to "b=c", a piece without '=' is skipped, and of repeated names the last wins.
  for (std::string_view piece : split(s, "&")) {
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    form[form_decode(piece.substr(0, eq))] = form_decode(piece.substr(eq + 1));
  }
  return form;
}

bool same_origin_path(std::string_view s) {
  return text::starts_with(s, "/") && !text::starts_with(s, "//") &&
         s.find('\\') == std::string_view::npos;
}

std::string percent_encode(std::string_view s) {
  // Works on bytes, so a two-byte character becomes two escapes: "é" gives "%C3%A9". A space
  // becomes "%20", not '+', and form_decode restores the text.
  std::string out;
  for (unsigned char c : s) {
    if (is_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// ---- Streams and writing ----------------------------------------------------

void Stream::finish() {
  // A second call does nothing, since the descriptor is given up at the end of the first.
  if (!fd_) return;
  const int fd = fd_.get();
  ::shutdown(fd, SHUT_WR);
  // Input that already arrived and was never read would make the close
  // reset the connection, and the peer could lose the reply it was sent.
  char sink[4096];
  // Takes only what has already arrived and at most about kMaxBody of it, so a client that keeps
  // sending cannot hold the thread here.
  for (size_t drained = 0; drained < kMaxBody;) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_RD);
  fd_.reset();
}

// Content-Length counts the full body even when `head_only` leaves it out, as HTTP expects of an
// answer to HEAD.
std::string serialize(const Reply& reply, bool head_only) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
  for (const auto& [name, value] : reply.headers)
    out += fmt::format("{}: {}\r\n", name, value);
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", reply.body.size());
  if (!head_only) out += reply.body;
  return out;
}

// Makes one successful read at most, appending to `buf`. `max` must be above zero: a zero-length
// recv returns 0, which would be taken for a closed connection.
ReadStep read_some(Stream& s, std::string& buf, size_t max, Clock::time_point deadline) {
  char chunk[kReadStep];
  for (;;) {
    if (Clock::now() >= deadline) return ReadStep::TimedOut;
    ssize_t n = ::recv(s.fd(), chunk, std::min(max, sizeof chunk), 0);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      return ReadStep::Appended;
    }
    if (n == 0) return ReadStep::Closed;
    if (errno == EINTR) continue;
    // The socket's receive time-out shows up as EAGAIN or EWOULDBLOCK. Other errors, such as a
    // reset, count as closed because nobody is left to answer.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) return ReadStep::TimedOut;
    return ReadStep::Closed;
  }
}

IoResult write_bounded(Stream& s, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
      return {IoResult::Kind::TimedOut, "the deadline for writing passed"};
    // Each send gets only the time that remains: if the first takes 7s of a 10s deadline, the next
    // may block for 3s. A fixed time-out would let a client that takes a few bytes at a time
    // stretch the write without end.
    if (!set_timeout(s.fd(), SO_SNDTIMEO, left)) {
      int e = errno;
      return {IoResult::Kind::Other, std::strerror(e)};
    }
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; the default SIGPIPE would end
    // the process.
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
  // Moving an optional leaves the source engaged. Without the reset, the source's destructor would
  // take it for an unanswered request.
  o.stream_.reset();
}

Request& Request::operator=(Request&& o) noexcept {
  if (this != &o) {
    // The request being overwritten would lose its connection here, so it is answered with 500
    // first. The self-assignment test keeps a request from doing that to itself.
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
  if (!stream_) return;
  // Building the reply can throw, and an exception leaving a destructor ends the process.
  try {
    write_status_only(*stream_, 500);
  } catch (...) {
    // Nothing more can be done for this client.
  }
}

// Answers the request and closes its connection; a second call aborts the program. Throws when the
// client is too slow or the write fails in an unexpected way, while a client that has left counts
// as answered.
void Request::respond(const Reply& reply) {
  if (!stream_) {
    std::fputs("a request is answered once\n", stderr);
    std::abort();
  }
  // The stream leaves the request before anything is written, so if the write fails the destructor
  // does not send a 500 after a partial reply.
  Stream s = std::move(*stream_);
  stream_.reset();
  IoResult r = write_reply(s, reply, method == "HEAD", Clock::now() + kReplyDeadline);
  s.finish();
  switch (r.kind) {
    case IoResult::Kind::Ok:
    case IoResult::Kind::Gone:
      return;
    case IoResult::Kind::TimedOut:
      // The text repeats the value of kReplyDeadline, so change the two together.
      throw Error("a client did not take its response within 10s; dropped it");
    case IoResult::Kind::WriteZero:
    case IoResult::Kind::Other:
      throw Error(r.message);
  }
}

void reject(Stream s, std::uint16_t status) {
  write_status_only(s, status);
}

// no-store keeps the page out of caches, and no-referrer keeps its address, which can carry a
// link's token, from being passed on to linked sites.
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

void redirect(Request& req, std::string_view location) {
  Reply r;
  // 303 makes the browser fetch the new location with GET, so reloading the page after a form post
  // does not post again.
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

// Takes over the connection. None means that it is already dealt with: refused with a status, or
// closed without a reply when the client left or the time-outs could not be set.
std::optional<Request> read_request(Stream s) {
  if (!set_timeout(s.fd(), SO_RCVTIMEO, kSocketTimeout) ||
      !set_timeout(s.fd(), SO_SNDTIMEO, kSocketTimeout))
    return std::nullopt;
  const auto deadline = Clock::now() + kRequestDeadline;

  std::string buf;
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
      // The last three bytes may begin a terminator that the next read completes. With 10 bytes
      // ending in "\r\n\r", the next search starts at 7 and finds it there.
      searched = buf.size() - 3;
    }
    // Reached only after the search failed, so a head that exactly fills the limit still passes.
    // It also keeps the size asked of read_some above zero.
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
  // The read that completed the head may have brought part of the body along.
  std::string body = buf.substr(head_end + 4);
  // The buffer can hold the start of a posted body, so it is cleared once that part is copied out.
  wipe(buf);

  // An oversized body is not read; the request still goes on with `too_large` set, leaving the
  // answer to its handler.
  bool too_large = head.content_length > kMaxBody;
  if (too_large) {
    body.clear();
  } else {
    const size_t want = static_cast<size_t>(head.content_length);
    // The client is told to go on only while part of the body is missing; one that sent it all at
    // once is not waiting.
    if (body.size() < want && head.expect)
      (void)write_bounded(s, "HTTP/1.1 100 Continue\r\n\r\n", deadline);
    if (body.size() > want) body.resize(want);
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

  // From here the request owns the connection, so if it is dropped on any path the client gets
  // 500.
  Request req(std::move(s));
  req.method = std::move(head.method);
  req.target = std::move(head.target);
  req.headers = std::move(head.headers);
  req.body = std::move(body);
  req.too_large = too_large;
  return req;
}

// ---- Listener ---------------------------------------------------------------

std::optional<Listener> Listener::open(std::uint16_t port, int& err) {
  fsutil::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    err = errno;
    return std::nullopt;
  }
  // The inbox closes first, leaving its port in TIME_WAIT; without this an
  // inbox restarted right after serving could not bind. (Never SO_REUSEPORT:
  // two inboxes must not share the port.)
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, which local_port() then reports.
  addr.sin_port = htons(port);
  // Bound to the loopback address, so other machines cannot connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), kBacklog) != 0) {
    // Saved before returning, because closing the descriptor on the way out may change errno.
    err = errno;
    return std::nullopt;
  }
  return Listener(fd.release());
}

std::optional<std::uint16_t> Listener::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  return ntohs(addr.sin_port);
}

// ---- Threads ----------------------------------------------------------------

struct Server::State {
  // Capacity 0 keeps the acceptor waiting until a reader has taken the connection. While all
  // readers are busy, further clients wait in the kernel's backlog.
  Channel<Stream> connections{0};
  // Requests still queued when this state is destroyed are answered with 500 by their destructors.
  Channel<Request> requests{kRequestSlots};
  ReaderAnswer reader_answer;
  // Written by the readers and read by the main loop, hence atomic. It starts at creation time, so
  // idle time counts from then.
  std::atomic<Clock::rep> last_reader_answer{Clock::now().time_since_epoch().count()};
  // Guards `listen_fd` and `stopping`, so that stop() never acts on a descriptor the acceptor has
  // already closed.
  std::mutex listen_m;
  int listen_fd = -1;
  bool stopping = false;
};

namespace {

void reader_loop(std::shared_ptr<Server::State> st) {
  for (;;) {
    std::optional<Stream> conn;
    if (st->connections.receive(conn, std::nullopt) != Channel<Stream>::Got::Item) break;
    try {
      std::optional<Request> req = read_request(std::move(*conn));
      if (!req) continue;
      // Runs on the reader thread, so it can answer while the main loop is busy. Several readers
      // may call it at once, and it must cope with that.
      if (st->reader_answer && st->reader_answer(*req)) {
        st->last_reader_answer.store(Clock::now().time_since_epoch().count());
        continue;
      }
      // Given back: the main loop is gone; releasing it answers 500.
      if (st->requests.send(std::move(*req))) break;
    } catch (...) {
      // One bad connection must not take a reader down with it.
    }
  }
  // Each reader gives up both its ends on leaving. The last one to go unblocks the acceptor and
  // lets the main loop see Closed.
  st->connections.drop_receiver();
  st->requests.drop_sender();
}

void acceptor_loop(std::shared_ptr<Server::State> st) {
  for (;;) {
    int fd;
    {
      std::lock_guard lock(st->listen_m);
      if (st->stopping) break;
      fd = st->listen_fd;
    }
    // Called without the lock, so that stop() can take it while accept blocks. If stop() comes in
    // between, the listener is already shut down and accept fails at once.
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR) continue;
      {
        std::lock_guard lock(st->listen_m);
        if (st->stopping) break;
      }
      std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    if (st->connections.send(Stream(conn))) break;  // no reader left
  }
  {
    std::lock_guard lock(st->listen_m);
    // Closed by the thread that accepts on it, so the descriptor number cannot be reused for
    // something else while accept is using it.
    if (st->listen_fd >= 0) ::close(st->listen_fd);
    st->listen_fd = -1;
  }
  st->connections.drop_sender();
}

// The thread gets its own shared pointer to the state. It is detached and may outlive the Server,
// and the state lasts until the last thread leaves.
void spawn(void (*fn)(std::shared_ptr<Server::State>), const std::shared_ptr<Server::State>& st) {
  try {
    std::thread(fn, st).detach();
  } catch (const std::system_error&) {
    throw Error("failed to spawn thread");
  }
}

}  // namespace

Server::Server(Listener listener, ReaderAnswer reader_answer) : state_(std::make_shared<State>()) {
  state_->reader_answer = std::move(reader_answer);
  state_->listen_fd = listener.release();
  // The main thread keeps only the receiving end of the request channel.
  state_->requests.add_receiver();
  // The acceptor's end is counted before any reader waits on it.
  state_->connections.add_sender();
  auto fail = [&] {
    state_->connections.drop_sender();
    std::lock_guard lock(state_->listen_m);
    state_->stopping = true;
    ::close(state_->listen_fd);
    state_->listen_fd = -1;
  };
  // Both ends are counted before the thread starts. A reader counting itself could come too late,
  // and a channel with a count of zero looks closed to the other side.
  for (int i = 0; i < kReaders; ++i) {
    state_->connections.add_receiver();
    state_->requests.add_sender();
    try {
      spawn(reader_loop, state_);
    } catch (...) {
      // The thread that failed to start cannot give back its own ends. fail() then closes the
      // connection channel, which makes the readers already running leave.
      state_->connections.drop_receiver();
      state_->requests.drop_sender();
      fail();
      state_->requests.drop_receiver();
      throw;
    }
  }
  try {
    spawn(acceptor_loop, state_);
  } catch (...) {
    fail();
    state_->requests.drop_receiver();
    throw;
  }
}

Server::~Server() {
  stop();
  // A reader blocked on a full queue gets its request back and answers 500. The threads are not
  // joined, so they may still be finishing after this returns.
  state_->requests.drop_receiver();
}

void Server::stop() {
  std::lock_guard lock(state_->listen_m);
  state_->stopping = true;
  // Wakes the acceptor from accept(); it closes the listener itself.
  if (state_->listen_fd >= 0) ::shutdown(state_->listen_fd, SHUT_RDWR);
}

Server::Next Server::next(std::chrono::milliseconds timeout, std::optional<Request>& out) {
  switch (state_->requests.receive(out, Clock::now() + timeout)) {
    case Channel<Request>::Got::Item:
      return Next::Request;
    case Channel<Request>::Got::TimedOut:
      return Next::TimedOut;
    case Channel<Request>::Got::Closed:
      return Next::Closed;
  }
  return Next::Closed;
}

Clock::time_point Server::last_reader_answer() const {
  return Clock::time_point(Clock::duration(state_->last_reader_answer.load()));
}

// ---- Main loop --------------------------------------------------------------

int run_loop(Server& server, const LoopOptions& opts, const std::function<void(Request&)>& route,
             const std::function<bool()>& may_exit, std::ostream& err) {
  auto last = Clock::now();
  for (;;) {
    std::optional<Request> req;
    switch (server.next(opts.tick, req)) {
      case Server::Next::Request:
        // Taken before the route runs, so time spent in the route counts towards the idle time.
        last = Clock::now();
        try {
          route(*req);
        } catch (const std::exception& e) {
          err << "inbox: " << e.what() << "\n";
          err.flush();
        }
        // Released here: a request the route left unanswered gets 500.
        req.reset();
        break;
      case Server::Next::TimedOut: {
        if (opts.keep) break;
        // Requests answered on the reader threads never reach this loop, yet they also show that
        // someone is using the inbox.
        last = std::max(last, server.last_reader_answer());
        if (Clock::now() - last <= opts.idle_after) break;
        // Asked only once the idle time is over. A refusal restarts the full wait, so with an
        // idle_after of 60s the next question comes more than 60s later.
        if (may_exit()) return 0;
        last = Clock::now();
        break;
      }
      case Server::Next::Closed:
        // Closed means that all readers have left and the queue is empty, so no further request
        // can arrive.
        err << "inbox: the listener stopped\n";
        err.flush();
        return 1;
    }
  }
}

}  // namespace bramblekey::cmd::inbox
