// One HTTP client for the program's few requests: a provider's liveness check
// and the probe of our own inbox. What may be sent where is the callers'
// policy; this layer only sends, bounded in time and in what it keeps.
//
// Requests to the program's own loopback peers travel on a plain socket
// written by hand; everything else goes through libcurl, which the program
// opens only on its first such request (platform/library.hpp), so a command
// that only probes the inbox never pays for loading it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/secret.hpp"

namespace bramblekey::platform::http {

// The parts of a URL as the sending side parsed it, for a caller's last look
// before anything is sent.
struct UrlParts {
  std::string scheme;
  std::string host;
  bool has_user = false;
  bool has_password = false;
};

struct Request {
  // "GET" or "POST".
  std::string method = "GET";
  // May hold a key (query authentication); never copied into a message.
  Secret url;
  // Sent in order after the transport's own. Values may hold a key.
  std::vector<std::pair<std::string, Secret>> headers;
  // Headers the transport would add by itself that must not be sent.
  std::vector<std::string> omit;
  std::string body;
  std::string user_agent;
  // The whole exchange, connecting included.
  std::chrono::milliseconds limit{0};
  // Connecting alone, when it must give up sooner than the whole exchange.
  std::optional<std::chrono::milliseconds> connect_limit;
  // Body bytes kept; the transfer stops once they are in (0: stop at the
  // first byte of the body, when only the status matters).
  size_t max_body = 65536;
  // Never opens a socket to another machine, whatever the URL resolves to,
  // and never goes through a proxy.
  bool loopback_only = false;
  // "http://127.0.0.1:<port>/..." served by this program: sent on a plain
  // socket without loading libcurl.
  bool own_peer = false;
  // Looked at once the URL is parsed; false refuses the request unsent.
  std::function<bool(const UrlParts&)> allow;
};

struct Response {
  // 0 when the answer carried none.
  int status = 0;
  // The status line and header lines as received, without the blank line.
  std::string head;
  std::string body;
  // Whether the answer went on past `max_body`.
  bool truncated = false;
};

struct Failure {
  enum class Kind {
    Refused,  // `allow` said no
    Connect,  // nothing accepted the connection in time
    Other,    // a URL that does not parse, a transport error, a time-out
  };
  Kind kind = Kind::Other;
  // A fixed description of what went wrong; never holds the URL.
  std::string reason;
};

using Result = std::variant<Response, Failure>;

// Sends `req` and waits at most its limit for the answer. Never throws for
// anything the network does; a libcurl that cannot be loaded is an Error
// ("cannot load libcurl.so.4: ..."), and running out of memory an exception.
Result send(const Request& req);

}  // namespace bramblekey::platform::http
