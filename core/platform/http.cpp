/*
 * Sends one HTTP request and returns either the answer or a failure with its kind. send() turns
 * away a spent time limit and then takes one of two routes: libcurl, whose functions are bound at
 * the first use, or a small HTTP/1.1 exchange over a socket to 127.0.0.1. Both routes show the
 * target to the request's `allow` check, if there is one, before they connect, and both limit how
 * much of the answer they keep. With libcurl the callbacks fill the Response while the transfer
 * runs; on the plain route the whole reply is read first and then split into head and body.
 */
#include "http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/core.h>

#include "core/fsutil.hpp"
#include "core/platform/library.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"

namespace bramblekey::platform::http {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// take_head stops adding lines at this size, and send_plain adds it to the body limit to get the
// most it will read.
constexpr size_t kMaxHead = 16384;

Failure failure(std::string reason, Failure::Kind kind = Failure::Kind::Other) {
  return Failure{kind, std::move(reason)};
}

// ---- libcurl ----------------------------------------------------------------

// The libcurl functions this module calls, typed by libcurl's header.
struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_free) free;
};

// Loaded by the first request that goes out through libcurl.
const Curl& curl() {
  static Curl fns;
  static std::once_flag loaded;
  // If loading throws, the flag stays unset and the next call tries again. The global
  // initialisation runs in here too, so it is done before any caller gets the table, as libcurl
  // needs.
  std::call_once(loaded, [] {
    platform::Library lib(BRAMBLEKEY_CURL_LIBRARY);
    lib.bind(fns.global_init, "curl_global_init");
    lib.bind(fns.easy_init, "curl_easy_init");
    lib.bind(fns.easy_setopt, "curl_easy_setopt");
    lib.bind(fns.easy_perform, "curl_easy_perform");
    lib.bind(fns.easy_getinfo, "curl_easy_getinfo");
    lib.bind(fns.easy_strerror, "curl_easy_strerror");
    lib.bind(fns.easy_cleanup, "curl_easy_cleanup");
    lib.bind(fns.url, "curl_url");
    lib.bind(fns.url_set, "curl_url_set");
    lib.bind(fns.url_get, "curl_url_get");
    lib.bind(fns.url_strerror, "curl_url_strerror");
    lib.bind(fns.url_cleanup, "curl_url_cleanup");
    lib.bind(fns.slist_append, "curl_slist_append");
    lib.bind(fns.slist_free_all, "curl_slist_free_all");
    lib.bind(fns.free, "curl_free");
    lib.keep();
    fns.global_init(CURL_GLOBAL_DEFAULT);
  });
  return fns;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
  void operator()(CURLU* u) const { curl().url_cleanup(u); }
};

// Header lines may hold a key: they are wiped before curl frees them.
class HeaderLines {
 public:
  HeaderLines() = default;
  HeaderLines(const HeaderLines&) = delete;
  HeaderLines& operator=(const HeaderLines&) = delete;
  ~HeaderLines() {
    // The list holds its own copies of the lines, made by curl_slist_append, so wiping the Secret
    // they were built in does not reach them.
    for (curl_slist* n = list_; n; n = n->next)
      wipe(n->data, std::strlen(n->data));
    curl().slist_free_all(list_);
  }
  // Appends "name: value" (the line is built in a wiping holder); an empty
  // value is sent as an empty header.
  void add(std::string_view name, std::string_view value) {
    Secret line(name);
    // libcurl reads "Name:" with nothing after it as an order to remove the header. "Name;" is its
    // notation for sending one without a value.
    line.append(value.empty() ? ";" : ": ");
    line.append(value);
    append(line);
  }
  // Stops curl from sending a header of its own under `name`.
  void drop(std::string_view name) {
    Secret line(name);
    line.push_back(':');
    append(line);
  }
  curl_slist* get() const { return list_; }

 private:
  void append(Secret& line) {
    // libcurl expects a C string, and the view alone has no terminator.
    line.push_back('\0');
    curl_slist* next = curl().slist_append(list_, line.view().data());
    // On failure the old list is still intact and still in `list_`, so the destructor wipes and
    // frees it.
    if (!next) throw std::bad_alloc();
    list_ = next;
  }
  curl_slist* list_ = nullptr;
};

// A loopback-only request may only reach this machine: whatever the URL
// said, a socket to any other address is never opened.
curl_socket_t open_loopback_only(void*, curlsocktype purpose, struct curl_sockaddr* a) {
  // Stays false for every family other than IPv4 and IPv6, so those are refused as well.
  bool loopback = false;
  if (a->family == AF_INET && a->addrlen >= sizeof(sockaddr_in)) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
    loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  } else if (a->family == AF_INET6 && a->addrlen >= sizeof(sockaddr_in6)) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  if (purpose != CURLSOCKTYPE_IPCXN || !loopback) return CURL_SOCKET_BAD;
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// Handed to both callbacks. It borrows the Response, so both must live until the transfer has
// ended.
struct Sink {
  Response* r;
  size_t max_body;
};

// Keeps at most `max_body` bytes, then stops the transfer.
size_t take_body(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t got = size * n;
  // The inner min keeps the subtraction from wrapping. With a limit of 10 and 8 bytes held, a
  // block of 5 finds room for 2: those are kept and the answer is marked as truncated. A body of
  // exactly 10 is not.
  size_t room = s->max_body - std::min(s->max_body, s->r->body.size());
  s->r->body.append(data, std::min(got, room));
  if (got <= room) return got;
  s->r->truncated = true;
  // Returning fewer bytes than were given makes libcurl stop with CURLE_WRITE_ERROR, which
  // send_curl accepts when `truncated` is set.
  return 0;
}

// The head of the last answer (an interim "100 Continue" is replaced).
size_t take_head(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) s->r->head.clear();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  // A line that does not fit is left out, but its full size is still returned, so the transfer
  // goes on. The blank line that ends the head is skipped, and the lines are joined without a
  // trailing break.
  if (!line.empty() && s->r->head.size() + line.size() + 2 <= kMaxHead) {
    if (!s->r->head.empty()) s->r->head += "\r\n";
    s->r->head.append(line);
  }
  return size * n;
}

Result send_curl(const Request& req) {
  const Curl& api = curl();

  HeaderLines headers;
  for (const auto& [name, value] : req.headers)
    headers.add(name, value.view());
  for (const std::string& name : req.omit)
    headers.drop(name);

  // The URL is parsed once, by the library that sends it, and the caller
  // looks at the parts it will use.
  std::unique_ptr<CURLU, CurlDeleter> parsed(api.url());
  if (!parsed) return failure("out of memory");
  Secret url(req.url.view());
  url.push_back('\0');
  if (CURLUcode uc = api.url_set(parsed.get(), CURLUPART_URL, url.view().data(), 0);
      uc != CURLUE_OK) {
    return failure(api.url_strerror(uc));
  }
  if (req.allow) {
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
      char* out = nullptr;
      // A part that the URL lacks gives an error code and so nullopt, which is how has_user and
      // has_password are found. The string belongs to libcurl and is released with its own free
      // function.
      if (api.url_get(parsed.get(), which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
      std::string s(out);
      api.free(out);
      return s;
    };
    UrlParts parts;
    parts.scheme = part(CURLUPART_SCHEME).value_or("");
    parts.host = part(CURLUPART_HOST).value_or("");
    parts.has_user = part(CURLUPART_USER).has_value();
    parts.has_password = part(CURLUPART_PASSWORD).has_value();
    if (!req.allow(parts)) return failure("", Failure::Kind::Refused);
  }

  // Declared after `headers` and `parsed`, so it is destroyed before them. libcurl keeps pointers
  // to both and does not copy them.
  std::unique_ptr<CURL, CurlDeleter> h(api.easy_init());
  if (!h) return failure("out of memory");
  CURL* c = h.get();
  Response r;
  Sink sink{&r, req.max_body};
  api.easy_setopt(c, CURLOPT_CURLU, parsed.get());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect would lead to a URL that `allow` has not seen, so a 3xx answer is returned as it
  // is.
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which would be a hazard in a program with
  // several threads.
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.limit.count()));
  if (req.connect_limit)
    api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_limit->count()));
  if (!req.user_agent.empty()) api.easy_setopt(c, CURLOPT_USERAGENT, req.user_agent.c_str());
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate matches the host name; the option above checks the
  // chain of trust.
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, take_body);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, take_head);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (req.method == "POST") {
    api.easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so `req` must stay unchanged until the transfer ends. The
    // explicit size lets it contain NUL bytes.
    api.easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
  } else {
    api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (req.loopback_only) {
    // A proxy from the environment would carry the request off the machine.
    api.easy_setopt(c, CURLOPT_PROXY, "");
    api.easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_loopback_only);
  }

  CURLcode rc = api.easy_perform(c);
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  r.status = static_cast<int>(status);
  // A write error that take_body caused by reaching the limit still counts as an answer, provided
  // a status has arrived.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && r.truncated && status > 0)) {
    // Only the library's fixed description of the code: its error buffer
    // and verbose output may name the URL, which may hold a key.
    return failure(api.easy_strerror(rc),
                   rc == CURLE_COULDNT_CONNECT ? Failure::Kind::Connect : Failure::Kind::Other);
  }
  return r;
}

// ---- A plain loopback socket ----------------------------------------------

// "http://127.0.0.1:<port><path>": the port and the path ("/" when none).
std::optional<std::pair<std::uint16_t, std::string>> own_peer_url(std::string_view url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return std::nullopt;
  url.remove_prefix(prefix.size());
  size_t digits = 0;
  unsigned port = 0;
  // Five digits at most, so the number cannot overflow. In ":655350/x" the sixth digit is left
  // over and fails the test for a slash below.
  while (digits < url.size() && digits < 5 && url[digits] >= '0' && url[digits] <= '9')
    port = port * 10 + static_cast<unsigned>(url[digits++] - '0');
  if (digits == 0 || port == 0 || port > 65535) return std::nullopt;
  url.remove_prefix(digits);
  if (!url.empty() && url.front() != '/') return std::nullopt;
  return std::make_pair(static_cast<std::uint16_t>(port),
                        url.empty() ? std::string("/") : std::string(url));
}

// A non-blocking connect bounded by `deadline`, then back to blocking.
bool connect_loopback(int fd, std::uint16_t port, Clock::time_point deadline) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // On a non-blocking socket this only means that the connection is under way. Any other error
    // is final.
    if (errno != EINPROGRESS) return false;
    for (;;) {
      // Worked out anew in each round, so that a signal interrupting poll does not extend the
      // wait.
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      break;
    }
    // A writable socket shows only that the attempt has ended. Whether it succeeded is in
    // SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  return true;
}

// Clears the O_NONBLOCK that connect_loopback needed, so that send_all and read_to_close can
// simply wait in the kernel. 2500 ms becomes 2 s and 500,000 µs.
bool set_blocking_with_timeouts(int fd, milliseconds timeout) {
  // A zero time-out means "block forever" to the kernel: never set one.
  if (timeout.count() < 1) timeout = milliseconds(1);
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
    // The kernel may take only part of the data, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes, keeping at most `limit` bytes; none on error.
std::optional<std::string> read_to_close(int fd, size_t limit, bool& full) {
  std::string reply;
  char buf[4096];
  while (reply.size() < limit) {
    size_t want = std::min(sizeof buf, limit - reply.size());
    ssize_t n = ::recv(fd, buf, want, 0);
    if (n < 0 && errno == EINTR) continue;
    // An expired receive time-out arrives here as an error too, and what was read so far is
    // dropped.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  // Also true when the reply has exactly `limit` bytes, because it is then not known whether more
  // would follow.
  full = reply.size() >= limit;
  return reply;
}

Result send_plain(const Request& req) {
  auto target = own_peer_url(req.url.view());
  if (!target) return failure("URL not supported for a local peer");
  auto [port, path] = *target;
  // The values are constants because own_peer_url accepts only this scheme and host, and no user
  // or password.
  if (req.allow && !req.allow(UrlParts{"http", "127.0.0.1", false, false}))
    return failure("", Failure::Kind::Refused);

  const auto start = Clock::now();
  const auto deadline = start + req.limit;
  fsutil::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return failure(std::strerror(errno), Failure::Kind::Connect);
  if (!connect_loopback(sock.get(), port, start + req.connect_limit.value_or(req.limit)))
    return failure("could not connect", Failure::Kind::Connect);

  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  if (!set_blocking_with_timeouts(sock.get(), left)) return failure("could not set up the socket");
  // Built in a Secret because the header values may hold a key.
  Secret bytes(req.method);
  bytes.push_back(' ');
  bytes.append(path);
  bytes.append(fmt::format(" HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port));
  if (!req.user_agent.empty()) bytes.append(fmt::format("User-Agent: {}\r\n", req.user_agent));
  for (const auto& [name, value] : req.headers) {
    bytes.append(name);
    bytes.append(": ");
    bytes.append(value.view());
    bytes.append("\r\n");
  }
  if (req.method == "POST") bytes.append(fmt::format("Content-Length: {}\r\n", req.body.size()));
  // The end of the answer is recognised by the peer closing the connection, so it has to be asked
  // to do so.
  bytes.append("Connection: close\r\n\r\n");
  bytes.append(req.body);
  if (!send_all(sock.get(), bytes.view())) return failure("could not send the request");

  bool full = false;
  auto reply = read_to_close(sock.get(), kMaxHead + req.max_body, full);
  if (!reply) return failure("no complete answer in time");
  size_t sep = reply->find("\r\n\r\n");
  if (sep == std::string::npos) return failure("no HTTP head in the answer");
  Response r;
  r.head = reply->substr(0, sep);
  r.body = reply->substr(sep + 4);
  r.truncated = full;
  // The read limit covers head and body together, so a short head leaves room for too much body.
  // With max_body 1000 and a head of 200 bytes, up to 17,180 bytes of body may be here.
  if (r.body.size() > req.max_body) {
    r.body.resize(req.max_body);
    r.truncated = true;
  }
  // "HTTP/1.x NNN ..."
  if (r.head.size() >= 12 && r.head.starts_with("HTTP/") && r.head[8] == ' ') {
    int status = 0;
    for (size_t i = 9; i < 12 && r.head[i] >= '0' && r.head[i] <= '9'; ++i)
      status = status * 10 + (r.head[i] - '0');
    if (status >= 100) r.status = status;
  }
  return r;
}

}  // namespace

Result send(const Request& req) {
  // libcurl reads a time limit of zero as "no limit"; a spent budget means
  // there is no time to ask at all.
  if (req.limit.count() <= 0) return failure("no time left");
  return req.own_peer ? send_plain(req) : send_curl(req);
}

}  // namespace bramblekey::platform::http
