/*
 * Exercises two things: the guess whether a text looks like a secret, and the liveness check,
 * which presents a key to a provider's URL and turns the outcome into live, rejected or unknown.
 * The guess runs through a table of texts. The liveness tests mostly talk to a local HTTP server:
 * they build a check with check_for, call liveness, then read the raw requests the server
 * recorded. Where nothing may leave the machine, they count connections instead, since a
 * connection shows up even if no request follows. Servers are not shared between tests, so their
 * counts start at zero.
 */
#include "core/validate/validate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/error.hpp"
#include "support/http_server.hpp"
#include "support/support.hpp"

namespace bramblekey::validate {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using ::testing::HasSubstr;
using ::testing::Not;

// The expected reason for a refused URL, wrapped in Liveness::unknown: refusing the URL says
// nothing about whether the key works.
constexpr const char* kRefused = "provider check URL is not https; refusing to send the key";

// The rows sit in pairs on both sides of a limit, so moving a rule by one character fails a row.
// Blank text includes the non-ASCII spaces U+00A0 and U+3000. Spaces around a single 30-letter
// word do not turn it into several words. An @ or a :// alone is fine, but both in one text count
// as credentials in a link, even in separate words.
TEST(LooksLikeSecret, Cases) {
  struct Case {
    std::string text;
    bool secret;
  } cases[] = {
      {"", false},
      {" \t\n\u00a0\u3000", false},
      {"the DNS record is added", false},
      // Through the registry patterns, on the whole text or on one word.
      {"here it is: sk-proj-abc", true},
      {"ACME Corp approved it", true},
      {"ghp_x", true},
      // A long word with a digit and a letter.
      {"token abcdefghijklmnopqrstuvw1", true},  // 24 characters
      {"token abcdefghijklmnopqrstuv1", false},  // 23 characters
      // Counted in characters, not bytes.
      {"token ééééééééééééééééééééééa1", true},  // 24 characters, 46 bytes
      {"token éééééééééééééééééééééa1", false},  // 23 characters, 44 bytes
      // Long words without digits are fine when there are several.
      {"abcdefghijklmnopqrstuvwxyzabcd abcdefghijklmnopqrstuvwxyzabcd", false},
      // One long word alone is suspicious, unless it is a path or a link.
      {"abcdefghijklmnopqrstuvwxyzabcd", true},
      {"~/abcdefghijklmnopqrstuvwxyzabcd", false},
      {"/abcdefghijklmnopqrstuvwxyzabcd", false},
      {"./abcdefghijklmnopqrstuvwxyzabcd", false},
      {"../abcdefghijklmnopqrstuvwxyzabcd", false},
      {"https://docs.example.com/setup-guide", false},
      {"  abcdefghijklmnopqrstuvwxyzabcd  ", true},
      // Credentials in a link.
      {"see scheme://user@host", true},
      {"mail me@example.com about http://example.com", true},
      {"mail me@example.com", false},
  };
  for (const Case& c : cases) {
    // Both sides of the comparison are booleans, so the trace has to say which row failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(looks_like_secret(c.text), c.secret);
  }
}

// ---- liveness ----

registry::Check check_for(const std::string& url, std::string auth = "bearer") {
  // Sets just the URL and the credential kind. The method, extra headers and reject_status keep
  // their defaults; tests that vary them assign them on the returned check.
  registry::Check c;
  c.url = url;
  c.auth = std::move(auth);
  return c;
}

// The header lines of a raw request, lower-cased names, as "name: value".
std::vector<std::string> header_lines(const std::string& request) {
  std::vector<std::string> out;
  // The request must hold a complete header block. For "GET / HTTP/1.1\r\nA: b\r\n\r\n", pos
  // starts at 16, behind the request line, and end is 20. The break found after "A: b" is also at
  // 20, so pos becomes 22 and the loop stops before the empty line. Without headers pos already
  // lies beyond end and the result is empty.
  size_t end = request.find("\r\n\r\n");
  size_t pos = request.find("\r\n") + 2;
  while (pos < end) {
    size_t next = request.find("\r\n", pos);
    std::string line = request.substr(pos, next - pos);
    size_t colon = line.find(':');
    // Header names compare without regard to case, but the value behind the colon keeps its
    // letters, because a changed key would be a different key.
    for (size_t i = 0; i < colon; ++i)
      line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
    out.push_back(line);
    pos = next + 2;
  }
  return out;
}

std::string request_line(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

std::string body_of(const std::string& request) {
  // Skips the four characters of the empty line. A request without a body yields "", as substr
  // accepts a start equal to the length.
  return request.substr(request.find("\r\n\r\n") + 4);
}

// Covers each credential kind with its exact request line. The two query rows show the separator:
// "?" when the path has no query yet, "&" when it has one. The oauth row expects a request without
// the key.
TEST(Liveness, EachAuthenticationKindPresentsTheKeyAsDocumented) {
  HttpServer server;
  Secret key("sk_test_abc");
  struct Case {
    std::string auth;
    std::string path;    // the check URL's path and query
    std::string line;    // the request line sent
    std::string header;  // the credential header sent, if any
  } cases[] = {
      {"bearer", "/v1/models", "GET /v1/models HTTP/1.1", "authorization: Bearer sk_test_abc"},
      {"basic-user", "/v1/balance", "GET /v1/balance HTTP/1.1",
       "authorization: Basic c2tfdGVzdF9hYmM6"},
      {"header:X-Api-Key", "/k", "GET /k HTTP/1.1", "x-api-key: sk_test_abc"},
      {"prefix:Token", "/k", "GET /k HTTP/1.1", "authorization: Token sk_test_abc"},
      {"query:key", "/models", "GET /models?key=sk_test_abc HTTP/1.1", ""},
      {"query:key", "/models?pageSize=1", "GET /models?pageSize=1&key=sk_test_abc HTTP/1.1", ""},
      {"oauth", "/k", "GET /k HTTP/1.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth + " " + c.path);
    // The server keeps the requests of earlier rows, so each row measures its own growth.
    size_t before = server.requests().size();
    EXPECT_EQ(liveness(check_for(server.url(c.path), c.auth), key, 5s), Liveness::live());
    std::vector<std::string> reqs = server.requests();
    // Has to stop the test on a mismatch: back() would otherwise return the previous row's
    // request, or read an empty list.
    ASSERT_EQ(reqs.size(), before + 1);
    const std::string& req = reqs.back();
    EXPECT_EQ(request_line(req), c.line);
    std::vector<std::string> headers = header_lines(req);
    EXPECT_THAT(headers, ::testing::Contains("user-agent: bramblekey-liveness/0.2.0"));
    if (!c.header.empty()) {
      EXPECT_THAT(headers, ::testing::Contains(c.header));
    }
    // A key sent in the query, in a named header or not at all must not turn up under
    // Authorization as well. This searches the raw request, where names still have their capitals.
    if (c.header.empty() || c.auth.starts_with("header:")) {
      EXPECT_THAT(req, Not(HasSubstr("Authorization")));
    }
    EXPECT_EQ(body_of(req), "");
  }
}

// Reserved characters in the key are escaped: "+" becomes %2B, "/" %2F, a space %20 and "%" itself
// %25, while "~", "_", "." and "-" stay. A bare "+" could be read as a space by the receiver,
// which would then see another key.
TEST(Liveness, QueryKeysArePercentEncodedAndTheNameIsNot) {
  HttpServer server;
  Secret key("a+b/c d~e_f.g-h%");
  liveness(check_for(server.url("/m?x=1"), "query:api_key"), key, 5s);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(request_line(server.requests()[0]),
            "GET /m?x=1&api_key=a%2Bb%2Fc%20d~e_f.g-h%25 HTTP/1.1");
}

TEST(Liveness, CheckHeadersAreSentAfterTheCredential) {
  HttpServer server;
  registry::Check c = check_for(server.url("/v1/models"), "header:x-api-key");
  // The second header has an empty value and must still go out, as a name and a colon, instead of
  // being dropped.
  c.headers = {{"anthropic-version", "2023-06-01"}, {"X-Empty", ""}};
  liveness(c, Secret("k-123"), 5s);
  std::vector<std::string> headers = header_lines(server.requests().at(0));
  // Wants these three lines among the headers, in any order, leaving room for the client's own
  // such as user-agent.
  EXPECT_THAT(headers, ::testing::IsSupersetOf(
                           {"x-api-key: k-123", "anthropic-version: 2023-06-01", "x-empty:"}));
}

TEST(Liveness, APostInAnyLetterCaseCarriesTheTwoCharacterBodyAndNoContentType) {
  HttpServer server;
  // The method is matched without regard to case but sent in capitals, so all three spellings give
  // the same request line.
  for (const char* method : {"post", "POST", "PoSt"}) {
    SCOPED_TRACE(method);
    registry::Check c = check_for(server.url("/check"));
    c.method = method;
    EXPECT_EQ(liveness(c, Secret("key-1"), 5s), Liveness::live());
    const std::string req = server.requests().back();
    EXPECT_EQ(request_line(req), "POST /check HTTP/1.1");
    EXPECT_EQ(body_of(req), "{}");
    EXPECT_THAT(header_lines(req), ::testing::Contains("content-length: 2"));
    EXPECT_THAT(req, Not(HasSubstr("Content-Type")));
  }
  // A method other than POST falls back to GET; PUT is not passed through.
  registry::Check put = check_for(server.url("/check"));
  put.method = "PUT";
  liveness(put, Secret("key-1"), 5s);
  EXPECT_EQ(request_line(server.requests().back()), "GET /check HTTP/1.1");
}

// With no reject list, 401 is rejected, while redirects, 403, 429 and 5xx leave the key undecided;
// 400 and 404 count as live. A listed status is rejected whatever its default: 403 is unknown with
// {} and rejected with {403}. A list adds to the 401 rule and does not replace it, as 401 with
// {400} shows.
TEST(Liveness, TheVerdictRestsOnTheStatus) {
  HttpServer server;
  struct Case {
    int status;
    std::vector<std::uint16_t> reject;
    Liveness want;
  } cases[] = {
      {200, {}, Liveness::live()},
      {204, {}, Liveness::live()},
      {302, {}, Liveness::unknown("HTTP 302")},
      {304, {}, Liveness::unknown("HTTP 304")},
      {400, {}, Liveness::live()},
      {404, {}, Liveness::live()},
      {400, {400}, Liveness::rejected(400)},
      {422, {422}, Liveness::rejected(422)},
      {401, {}, Liveness::rejected(401)},
      {401, {400}, Liveness::rejected(401)},
      {403, {}, Liveness::unknown("HTTP 403")},
      {403, {403}, Liveness::rejected(403)},
      {429, {}, Liveness::unknown("HTTP 429")},
      {500, {}, Liveness::unknown("HTTP 500")},
      {503, {}, Liveness::unknown("HTTP 503")},
      {503, {503}, Liveness::rejected(503)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    HttpServer::Reply reply;
    reply.status = c.status;
    // The same meaningless phrase for each status, so the verdict can't come from the wording.
    reply.reason = "Whatever";
    reply.body = std::string(100000, 'x');  // never read
    // Points back at this server, so that a followed redirect would be recorded here as an extra
    // request.
    if (c.status == 302) reply.headers = {"Location: " + server.url("/elsewhere")};
    server.reply_with(reply);
    registry::Check check = check_for(server.url("/v2/user"));
    check.reject_status = c.reject;
    EXPECT_EQ(liveness(check, Secret("key-1"), 5s), c.want);
  }
  // The redirect was not followed: one request per case, none to /elsewhere.
  EXPECT_EQ(server.requests().size(), std::size(cases));
  for (const std::string& r : server.requests())
    EXPECT_THAT(r, Not(HasSubstr("/elsewhere")));
}

TEST(Liveness, OnlyHttpsOrPlainHttpToThisMachineIsAllowed) {
  HttpServer server;
  std::string port = std::to_string(server.port());
  // Allowed: the request reaches the server.
  for (std::string url :
       std::vector<std::string>{server.url("/a"), "HTTP://127.0.0.1:" + port + "/a",
                                "http://localhost:" + port + "/a", "http://LOCALHOST:" + port}) {
    SCOPED_TRACE(url);
    // Counting connections shows that the verdict came from the server and not from a shortcut.
    size_t before = server.connections();
    EXPECT_EQ(liveness(check_for(url), Secret("key-1"), 5s), Liveness::live());
    EXPECT_EQ(server.connections(), before + 1);
  }
  // Refused before any connection is made. 0.0.0.0 would reach the server.
  for (std::string url : std::vector<std::string>{
           "http://0.0.0.0:" + port + "/a", "http://127.0.0.2:" + port + "/a",
           "http://localhost.example:" + port + "/a", "ftp://127.0.0.1:" + port + "/a",
           "127.0.0.1:" + port + "/a", "//127.0.0.1:" + port + "/a", "", "http://[::1]/a",
           // A host name that passes a reading of the text but
           // is not where the library would connect.
           "http://localhost:1@0.0.0.0/a", "http://user@127.0.0.1:" + port + "/a"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(liveness(check_for(url), Secret("key-1"), 5s), Liveness::unknown(kRefused));
  }
  // One connection for each of the four allowed URLs; the refused ones added none.
  EXPECT_EQ(server.connections(), 4u);
}

TEST(Liveness, PlainHttpToTheIpv6LoopbackIsAllowed) {
  std::unique_ptr<HttpServer> server;
  try {
    server = std::make_unique<HttpServer>("::1");
  } catch (const std::exception&) {
    // The server's constructor throws when it can't listen on ::1. That depends on the machine, so
    // the test is skipped, not failed.
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  EXPECT_EQ(liveness(check_for(server->url("/a")), Secret("key-1"), 5s), Liveness::live());
  EXPECT_EQ(server->connections(), 1u);
}

TEST(Liveness, HttpsIsAllowedInAnyLetterCase) {
  // A TLS handshake with a plain-HTTP server fails: the check was allowed and
  // went out over TLS, and the failure is a transport one, not a verdict.
  HttpServer server;
  std::string url = "HTTPS://127.0.0.1:" + std::to_string(server.port()) + "/a";
  Liveness got = liveness(check_for(url), Secret("key-1"), 1s);
  EXPECT_EQ(got.kind, Liveness::Kind::Unknown);
  // Just the prefix is compared, since the rest depends on how the handshake ends. Together with
  // the connection count it tells this outcome from a refused URL, which is Unknown too.
  EXPECT_THAT(got.reason, ::testing::StartsWith("provider check failed: "));
  EXPECT_EQ(server.connections(), 1u);
}

// A TLS server with a certificate no public root vouches for: openssl's own
// test server, run as a real process.
class UntrustedTlsServer {
 public:
  explicit UntrustedTlsServer(const test::TempDir& dir) {
    std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    // The certificate signs itself and names localhost, the host the test connects to, so the
    // missing trust is what fails and not the name. -nodes leaves the key unencrypted, so the
    // server starts without asking for a passphrase.
    auto made =
        test::run_process({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                           "/CN=localhost", "-days", "1", "-keyout", key, "-out", cert});
    if (made.status != 0) throw std::runtime_error("openssl req failed: " + made.err);
    {
      // The inner block closes the probe before the child starts; otherwise its port would still
      // be taken.
      HttpServer probe;  // an ephemeral port that was free a moment ago
      port_ = probe.port();
    }
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      // Keeps the server's output out of the test's and gives it no terminal to read from.
      dup2(devnull, 0), dup2(devnull, 1), dup2(devnull, 2);
      std::string accept = "127.0.0.1:" + std::to_string(port_);
      // The first "openssl" is looked up in PATH, the second is the program's own argv[0]. The
      // list is variadic, so the closing null needs the cast to be passed as a pointer.
      execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-cert",
             cert.c_str(), "-key", key.c_str(), static_cast<char*>(nullptr));
      // Reached only if execlp failed. _exit ends the child without running the exit handlers or
      // flushing the buffers it inherited from the test process.
      _exit(127);
    }
    // Wait until it accepts connections.
    bool up = test::eventually([&] {
      // Each try takes a new socket and closes it whatever the result, as one whose connect failed
      // can't be relied on for another.
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      return accepted;
    });
    if (up) return;
    throw std::runtime_error("openssl s_server did not start");
  }
  // Waiting after the signal reaps the child, so no zombie stays behind and the port is free again
  // on return.
  ~UntrustedTlsServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(Liveness, AServerWhoseCertificateIsNotTrustedGetsNoKeyAndGivesNoVerdict) {
  if (test::run_process({"sh", "-c", "command -v openssl"}).status != 0)
    GTEST_SKIP() << "openssl is not installed";
  // Declared before the server so that it is destroyed after it: the key and certificate files
  // outlast the process using them.
  test::TempDir dir;
  UntrustedTlsServer server(dir);
  std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
  // Only the refused certificate may end the exchange: a limit no test sees
  // pass, or a slow handshake would read as a time-out.
  Liveness got = liveness(check_for(url), Secret("key-1"), std::chrono::hours(1));
  EXPECT_EQ(got.kind, Liveness::Kind::Unknown);
  EXPECT_THAT(got.reason, HasSubstr("certificate"));
}

TEST(Liveness, NoAnswerInTimeIsNoVerdictAndNamesNeitherTheUrlNorTheKey) {
  HttpServer server;
  HttpServer::Reply hang;
  hang.hang = true;
  server.reply_with(hang);
  Secret key("sk-secret-value");
  // A query credential puts the key into the URL itself, so the exact reason compared below shows
  // that neither is repeated. The connection count then shows the time ran out after connecting.
  Liveness got = liveness(check_for(server.url("/slow"), "query:key"), key, 300ms);
  EXPECT_EQ(got, Liveness::unknown("provider check failed: Timeout was reached"));
  EXPECT_EQ(server.connections(), 1u);
}

TEST(Liveness, ATransportFailureIsNamedByItsClassOnly) {
  // A port nobody listens on (the server is gone).
  std::string url;
  {
    // Leaving the block destroys the server and frees its port, while the URL built from it
    // remains.
    HttpServer gone;
    url = gone.url("/v1/models");
  }
  Liveness got = liveness(check_for(url, "query:key"), Secret("sk-secret-value"), 5s);
  EXPECT_EQ(got, Liveness::unknown("provider check failed: Couldn't connect to server"));
}

TEST(Liveness, NothingIsSentWithoutTimeLeft) {
  HttpServer server;
  // Zero means no time left, not no limit; a negative limit is treated alike.
  for (auto limit : {0ms, -5ms}) {
    Liveness got = liveness(check_for(server.url("/a")), Secret("key-1"), limit);
    EXPECT_EQ(got.kind, Liveness::Kind::Unknown);
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST(Liveness, AKeyWithALineBreakIsNotSentInAHeader) {
  HttpServer server;
  for (const char* auth : {"bearer", "header:X-Key", "prefix:Token"}) {
    SCOPED_TRACE(auth);
    // Sent unchanged in a header, this key would end its line at \r\n and add X-Injected as a
    // header of its own.
    Liveness got = liveness(check_for(server.url("/a"), auth), Secret("key\r\nX-Injected: 1"), 5s);
    EXPECT_EQ(got.kind, Liveness::Kind::Unknown);
  }
  EXPECT_EQ(server.connections(), 0u);
  // In a query it is encoded and harmless.
  EXPECT_EQ(liveness(check_for(server.url("/a"), "query:k"), Secret("a\r\nb"), 5s),
            Liveness::live());
  // Index 0 is the query request, because the three header attempts never reached the server.
  EXPECT_EQ(request_line(server.requests().at(0)), "GET /a?k=a%0D%0Ab HTTP/1.1");
}

}  // namespace
}  // namespace bramblekey::validate
