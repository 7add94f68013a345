// The inbox's HTTP/1.1 transport, written by hand on blocking loopback
// sockets: one request per connection, every read and write bounded in size
// and time, and every request that reaches the main loop answered exactly
// once.
//
// The request-head parser is a pure function over the received bytes so that
// it can be tested and fuzzed apart from the sockets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/fsutil.hpp"

namespace bramblekey::cmd::inbox {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kMaxHead = 16384;
inline constexpr size_t kMaxHeaders = 100;
inline constexpr std::uint64_t kMaxBody = 65536;

inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";

// Header name/value pairs in arrival order; names as sent, values trimmed.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header named `lower_name` (ASCII case-insensitive), if any.
std::optional<std::string_view> header(const Headers& headers, std::string_view lower_name);

// ---- The request head, as pure functions ----------------------------------

struct Head {
  std::string method;
  std::string target;
  Headers headers;
  std::uint64_t content_length = 0;
  bool expect = false;
};

// The offset of the first CR LF CR LF in `buf`, or npos.
size_t find_head_end(std::string_view buf);

// Parses the bytes before CR LF CR LF. Gives the head, or the status the
// request must be refused with (400, 411, 417 or 431).
std::variant<Head, std::uint16_t> parse_head(std::string_view head);

// The reason phrase of a status; empty for statuses the inbox never sends.
std::string_view reason_phrase(std::uint16_t status);

// ---- Forms and paths ------------------------------------------------------

// "+" to space, then "%XX" escapes; a "%" without two hex digits stays.
// Empty text when the decoded bytes are not valid UTF-8.
std::string form_decode(std::string_view s);
// URL-encoded pairs; pieces without "=" are ignored; the last repeat wins.
std::map<std::string, std::string> parse_form(std::string_view s);
// Begins with "/", not with "//", and holds no backslash.
bool same_origin_path(std::string_view s);
// Every byte but ASCII letters, digits and "-._~" as "%XX" (uppercase).
std::string percent_encode(std::string_view s);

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

enum class ReadStep { Appended, Closed, TimedOut };
// One bounded read of at most min(max, 4096) bytes, appended to `buf`.
ReadStep read_some(Stream& s, std::string& buf, size_t max, Clock::time_point deadline);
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
  // A moved-from request holds no connection, so it never answers.
  Request(Request&& o) noexcept;
  Request& operator=(Request&& o) noexcept;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  explicit Request(Stream s) : stream_(std::move(s)) {}
  bool answered() const { return !stream_.has_value(); }

  // Answers once (a second answer is a programming error and aborts).
  // Throws Error when the reply could not be delivered, except when the
  // browser simply went away.
  void respond(const Reply& reply);

 private:
  std::optional<Stream> stream_;
};

// A reply with no headers of its own and an empty body, then closes.
void reject(Stream s, std::uint16_t status);
// A page or text reply with the security headers.
void respond(Request& req, std::uint16_t status, std::string_view content_type, std::string body);
// 303 to `location` when it is a same-origin path, else to "/".
void redirect(Request& req, std::string_view location);
// 404, "Cache-Control: no-store", empty body.
void not_found(Request& req);

// Reads and checks one request. Answers malformed, slow and oversized-head
// requests itself; gives none then and when the peer went away.
std::optional<Request> read_request(Stream s);

// ---- The listener, the threads and the main loop --------------------------

class Listener {
 public:
  // Binds 127.0.0.1:`port` and listens; none with the errno in `err`.
  static std::optional<Listener> open(std::uint16_t port, int& err);
  // The port actually bound, when the system tells.
  std::optional<std::uint16_t> local_port() const;
  int release() { return fd_.release(); }

 private:
  explicit Listener(int fd) : fd_(fd) {}
  fsutil::UniqueFd fd_;
};

// The acceptor thread, eight reader threads and the channels between them
// and the caller.
class Server {
 public:
  // A reader may answer a request itself (from any reader thread at once):
  // returns true when it did.
  using ReaderAnswer = std::function<bool(Request&)>;

  // Starts the readers, then the acceptor. Throws Error "failed to spawn
  // thread" when a thread cannot be started.
  explicit Server(Listener listener, ReaderAnswer reader_answer = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes the listener; the threads then wind down by themselves.
  ~Server();

  enum class Next { Request, TimedOut, Closed };
  // Waits up to `timeout` for the next request for the main loop.
  Next next(std::chrono::milliseconds timeout, std::optional<Request>& out);
  // When a reader last answered a request itself.
  Clock::time_point last_reader_answer() const;

  // Stops accepting: the listener closes, the readers end, and `next` then
  // reports Closed.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct LoopOptions {
  bool keep = false;
  Clock::duration idle_after = std::chrono::seconds(1800);
  std::chrono::milliseconds tick = std::chrono::seconds(1);
};

// The main loop: routes each request with `route` (an error is logged as
// "inbox: ..." on `err`); after `idle_after` without activity asks
// `may_exit` and returns 0 when it agrees. Returns 1 when the listener
// stopped.
int run_loop(Server& server, const LoopOptions& opts, const std::function<void(Request&)>& route,
             const std::function<bool()>& may_exit, std::ostream& err);

}  // namespace bramblekey::cmd::inbox
