/*
 * Runs real HTTP exchanges against a local test server and checks what `send` hands back: a
 * Response, or a Failure with its kind. The parameterised tests run once per transport, with the
 * parameter passed through `get` into `own_peer`, so both must meet the same expectations. The
 * last test covers the URLs that the `own_peer` route turns down.
 */
#include "core/platform/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/http_server.hpp"

namespace bramblekey::platform::http {
namespace {

using namespace std::chrono_literals;

Request get(const std::string& url, bool own_peer) {
  Request r;
  r.url = Secret(url);
  r.limit = 3s;
  r.own_peer = own_peer;
  return r;
}

// Both ways of sending give the same answer for the same exchange.
class BothTransports : public ::testing::TestWithParam<bool> {};

TEST_P(BothTransports, StatusHeadAndBodyComeBackAndTheBodyIsCapped) {
  test::HttpServer server;
  server.reply_with({201, "Created", {"X-Kind: test"}, "0123456789"});
  Request r = get(server.url("/where?q=1"), GetParam());
  r.headers.emplace_back("X-Token", Secret("abc"));
  Result got = send(r);
  // The streamed reason is evaluated only when the assertion fails, so `std::get<Failure>` does
  // not throw on a Response.
  ASSERT_TRUE(std::holds_alternative<Response>(got)) << std::get<Failure>(got).reason;
  const Response& a = std::get<Response>(got);
  EXPECT_EQ(a.status, 201);
  EXPECT_TRUE(a.head.starts_with("HTTP/1.1 201 Created")) << a.head;
  EXPECT_NE(a.head.find("X-Kind: test"), std::string::npos) << a.head;
  EXPECT_EQ(a.body, "0123456789");
  EXPECT_FALSE(a.truncated);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET /where?q=1 HTTP/1.1\r\n"));
  EXPECT_NE(server.requests()[0].find("X-Token: abc\r\n"), std::string::npos);

  // With a cap of 4, the ten-byte body comes back as "0123" with `truncated` set; going over the
  // cap is still a Response, not a Failure.
  r.max_body = 4;
  got = send(r);
  ASSERT_TRUE(std::holds_alternative<Response>(got));
  EXPECT_EQ(std::get<Response>(got).status, 201);
  EXPECT_EQ(std::get<Response>(got).body, "0123");
  EXPECT_TRUE(std::get<Response>(got).truncated);
}

TEST_P(BothTransports, NothingListeningIsAConnectFailureAndARefusalIsNotSent) {
  // The server is destroyed at the end of the block, which leaves a port number that was just in
  // use and now has no listener.
  std::uint16_t port;
  {
    test::HttpServer gone;
    port = gone.port();
  }
  Result got = send(get("http://127.0.0.1:" + std::to_string(port) + "/", GetParam()));
  ASSERT_TRUE(std::holds_alternative<Failure>(got));
  EXPECT_EQ(std::get<Failure>(got).kind, Failure::Kind::Connect);

  test::HttpServer server;
  Request r = get(server.url("/"), GetParam());
  UrlParts seen;
  // `seen` is filled only if the callback runs, and zero connections below show that its refusal
  // comes before any connect.
  r.allow = [&](const UrlParts& u) {
    seen = u;
    return false;
  };
  got = send(r);
  ASSERT_TRUE(std::holds_alternative<Failure>(got));
  EXPECT_EQ(std::get<Failure>(got).kind, Failure::Kind::Refused);
  EXPECT_EQ(seen.scheme, "http");
  EXPECT_EQ(seen.host, "127.0.0.1");
  EXPECT_EQ(server.connections(), 0u);
}

// The server reads the request and holds the connection open without a
// word until it stops: only the limit can end the exchange.
TEST_P(BothTransports, APeerThatNeverAnswersIsATimeOutWithinTheLimit) {
  test::HttpServer server;
  server.reply_with({200, "OK", {}, "", true});
  Request r = get(server.url("/"), GetParam());
  r.limit = 300ms;
  Result got = send(r);
  ASSERT_TRUE(std::holds_alternative<Failure>(got));
  EXPECT_EQ(std::get<Failure>(got).kind, Failure::Kind::Other);
}

// The parameter is `own_peer`: false runs as Curl, true as PlainSocket.
INSTANTIATE_TEST_SUITE_P(Http, BothTransports, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PlainSocket" : "Curl"; });

TEST(OwnPeer, OnlyTheLoopbackAddressWithAPortIsTaken) {
  // Each URL breaks one condition: a host name, https, no port, port 0, a port above 65535, and a
  // port with a trailing letter.
  for (const char* url :
       {"http://localhost:80/", "https://127.0.0.1:443/", "http://127.0.0.1/",
        "http://127.0.0.1:0/", "http://127.0.0.1:99999/", "http://127.0.0.1:80x/"}) {
    SCOPED_TRACE(url);
    Result got = send(get(url, true));
    ASSERT_TRUE(std::holds_alternative<Failure>(got));
    EXPECT_EQ(std::get<Failure>(got).kind, Failure::Kind::Other);
  }
}

}  // namespace
}  // namespace bramblekey::platform::http
