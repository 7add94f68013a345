/*
 * Checks how an inbox reply becomes bytes, then how the server treats clients that connect over
 * real sockets. A request is first read by one of the server's readers, which may refuse it,
 * answer it through the callback given to the Server, or pass it on to run_loop, which calls the
 * fixture's route on a second thread. The routed_ counter tells the two sides apart: a request
 * answered by a reader leaves it at 0. Limits are handed over when SetUp builds the Server, so a
 * fixture that shortens one must do it in its constructor.
 */
#include "cli/cmd/inbox/stream.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "cli/cmd/inbox/server.hpp"
#include "core/error.hpp"
#include "support/inbox_client.hpp"
#include "support/support.hpp"

namespace bramblekey::cli::cmd::inbox {
namespace {

using namespace std::chrono_literals;

TEST(Replies, SerializeWithFixedTrailerAndReasonPhrases) {
  Reply r;
  r.status = 200;
  r.with("Content-Type", "text/plain").with("X-A", "b");
  r.body = "hello";
  EXPECT_EQ(serialize(r, false),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A: b\r\nContent-Length: 5\r\n"
            "Connection: close\r\n\r\nhello");
  // With true, as for a HEAD request, the body is left out but Content-Length still says 5, the
  // size the body would have had.
  EXPECT_EQ(serialize(r, true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A: b\r\nContent-Length: 5\r\n"
            "Connection: close\r\n\r\n");
  // A status without a known phrase keeps the space after its number, because an HTTP status line
  // has that space even when the phrase is empty.
  Reply odd;
  odd.status = 418;
  EXPECT_EQ(serialize(odd, false),
            "HTTP/1.1 418 \r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reason_phrase(413), "Content Too Large");
  EXPECT_EQ(reason_phrase(431), "Request Header Fields Too Large");
}

// ---- The transport over real sockets ---------------------------------------

using test::http::connect_to;
using test::http::read_all;
using test::http::roundtrip;
using test::http::send_all;
using test::http::status_line;

// An in-process server with a small route table, its main loop on a thread.
class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    int err = 0;
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide; the
    // number it picked is read back for the clients.
    auto l = Listener::open(0, err);
    ASSERT_TRUE(l) << err;
    port_ = *l->local_port();
    server_ = std::make_unique<Server>(
        std::move(*l),
        [](Request& r) {
          // False hands the request on to the main loop; true says that it has been answered here
          // and must not be routed.
          if (r.target != "/early") return false;
          respond(r, 200, "text/plain", "from a reader");
          return true;
        },
        limits_);
    loop_ = std::thread([this] {
      LoopOptions opts;
      opts.keep = true;
      opts.tick = 50ms;
      code_ = run_loop(
          *server_, opts, [this](Request& r) { route(r); }, [] { return false; }, log_);
    });
  }
  void TearDown() override {
    // The order matters: the loop is told to stop, or join would wait on it for good, and the
    // server is destroyed only once the thread that uses it has ended.
    server_->stop();
    loop_.join();
    server_.reset();
  }

  void route(Request& r) {
    ++routed_;
    if (r.target == "/page") return respond(r, 200, "text/html; charset=utf-8", "<p>page</p>");
    if (r.target == "/echo") {
      // The reply spells out what the route was given, so that a POST with the body hello comes
      // back as POST|ok|hello.
      std::string b = fmt::format("{}|{}|{}", r.method, r.too_large ? "large" : "ok", r.body);
      return respond(r, 200, "text/plain", b);
    }
    if (r.target == "/fail") throw Error("the route failed", "a cause");
    // 32 << 20 is 33,554,432 bytes, 32 MiB, meant to be more than the socket buffers can take in
    // for a client that does not read.
    if (r.target == "/huge") return respond(r, 200, "text/plain", std::string(32 << 20, 'h'));
    // A browser would take a target starting with two slashes as another host; the test below
    // expects Location to be / instead.
    if (r.target == "/go") return redirect(r, "//elsewhere");
    not_found(r);
  }

  // The inbox's own limits, unless a test's fixture makes them short.
  Limits limits_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread loop_;
  // Written by the loop's thread without a lock, so a test reads it only after receiving a reply
  // that was sent later than the line it looks for.
  std::ostringstream log_;
  // Atomic because the loop's thread counts while the test's thread reads.
  std::atomic<int> routed_{0};
  int code_ = -1;
};

TEST_F(Transport, PageRepliesCarryTheSecurityHeadersAndHeadLeavesTheBodyOut) {
  std::string get = roundtrip(port_, "GET /page HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(get,
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Cache-Control: no-store\r\n"
            "X-Frame-Options: DENY\r\n"
            "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
            "form-action 'self'; base-uri 'none'; frame-ancestors 'none'\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "Content-Length: 11\r\n"
            "Connection: close\r\n\r\n"
            "<p>page</p>");
  std::string head = roundtrip(port_, "HEAD /page HTTP/1.1\r\n\r\n");
  // The 11 bytes cut off are the body, <p>page</p>; the headers must match to the byte,
  // Content-Length: 11 included.
  EXPECT_EQ(head, get.substr(0, get.size() - 11));
  // Only the exact method name leaves the body out.
  EXPECT_NE(roundtrip(port_, "head /page HTTP/1.1\r\n\r\n").find("<p>page</p>"), std::string::npos);

  EXPECT_EQ(roundtrip(port_, "GET /nothing HTTP/1.0\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\nCache-Control: no-store\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(
      roundtrip(port_, "GET /go HTTP/1.1\r\n\r\n"),
      "HTTP/1.1 303 See Other\r\nLocation: /\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(Transport, MalformedRequestsAreAnsweredByTheReaderWithABareStatus) {
  struct Case {
    std::string request;
    std::string status;
  };
  // In turn: two spaces in the request line, a chunked body, which is refused for want of a
  // Content-Length, and an Expect value other than 100-continue.
  std::vector<Case> cases = {
      {"GET  / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 411 Length Required"},
      {"POST /echo HTTP/1.1\r\nExpect: later\r\n\r\n", "HTTP/1.1 417 Expectation Failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundtrip(port_, c.request),
              c.status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        << c.request;
  }
  // 16,384 bytes without the end of a head.
  std::string big = "GET / HTTP/1.1\r\nX: " + std::string(kMaxHead - 19, 'a');
  // The request line with its break is 16 bytes and "X: " is 3, hence the 19 taken off the filler.
  ASSERT_EQ(big.size(), kMaxHead);
  EXPECT_EQ(status_line(roundtrip(port_, big)), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(routed_.load(), 0) << "no rejected request reaches the main loop";
}

TEST_F(Transport, AHeadEndingWithinTheLimitIsAccepted) {
  std::string start = "GET /page HTTP/1.1\r\nX: ";
  // The start is 23 bytes and the closing breaks are 4, so the filler is 16,357 bytes and the head
  // ends exactly on the limit. One that reaches the limit without ending gets 431 in the test
  // above.
  std::string head = start + std::string(kMaxHead - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(head.size(), kMaxHead);
  EXPECT_EQ(status_line(roundtrip(port_, head)), "HTTP/1.1 200 OK");
}

// The same server with one limit short enough to be seen passing, the
// others as the inbox has them.
class SilenceLimit : public Transport {
 protected:
  SilenceLimit() { limits_.silence = 300ms; }
};
class RequestLimit : public Transport {
 protected:
  RequestLimit() { limits_.request = 600ms; }
};
class ReplyLimit : public Transport {
 protected:
  ReplyLimit() { limits_.reply = 300ms; }
};

TEST_F(SilenceLimit, ASilentClientGets408WhenItsSilenceIsUp) {
  // Taken before connecting, so the time measured cannot be shorter than the silence the server
  // waited out.
  const auto started = std::chrono::steady_clock::now();
  int fd = connect_to(port_);
  std::string reply = read_all(fd);
  close(fd);
  EXPECT_EQ(reply,
            "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - started, limits_.silence);
}

TEST_F(RequestLimit, ATricklingClientGets408AtTheRequestDeadline) {
  int fd = connect_to(port_);
  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    // Each byte arrives in time; the whole request never does.
    for (int i = 0; i < 400 && !answered; ++i) {
      // Without MSG_NOSIGNAL, a send after the server has closed the connection would raise
      // SIGPIPE and end the whole test program.
      if (send(fd, "G", 1, MSG_NOSIGNAL) <= 0) break;
      std::this_thread::sleep_for(25ms);
    }
  });
  std::string reply = read_all(fd);
  answered = true;
  // Joined before the descriptor is closed, so the thread cannot send on a number that has been
  // given to another socket.
  trickle.join();
  close(fd);
  EXPECT_EQ(status_line(reply), "HTTP/1.1 408 Request Timeout");
}

// A client that does not take its reply ties the main loop up for the
// reply's limit at most, and is logged.
TEST_F(ReplyLimit, AReplyNotTakenIsDroppedAtItsDeadlineAndLogged) {
  int fd = connect_to(port_);
  send_all(fd, "GET /huge HTTP/1.1\r\n\r\n");
  // Never read: the reply outgrows every socket buffer on the way.
  EXPECT_TRUE(test::eventually([&] { return routed_.load() == 1; }));
  // Routed once that reply was given up on. Making and giving up a reply
  // that large takes the loop a while of its own, which a loaded machine
  // stretches: the answer is read until it comes, never against a clock.
  int next = connect_to(port_);
  send_all(next, "GET /page HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(read_all(next, std::chrono::hours(1))), "HTTP/1.1 200 OK");
  close(next);
  // The comparison is with the whole log, so the page request served afterwards must not have
  // added a line.
  EXPECT_EQ(log_.str(), "inbox: a client did not take its response within 300ms; dropped it\n");
  close(fd);
}

TEST_F(Transport, BodiesAreReadToTheirLengthAndSurplusBytesAreDropped) {
  std::string reply = roundtrip(
      port_, "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /page HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "POST|ok|hello");
  // The second request followed the five body bytes on the same connection; a count of 1 shows
  // that it was not served.
  EXPECT_EQ(routed_.load(), 1);

  // A body of exactly kMaxBody bytes is still read whole and marked ok.
  std::string full(kMaxBody, 'b');
  reply = roundtrip(
      port_, fmt::format("POST /echo HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}", full.size(), full));
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "POST|ok|" + full);
}

TEST_F(Transport, ABodyDeclaredTooLargeIsNeverReadAndGoesOnMarked) {
  // Only the head is sent: the answer must come without the body.
  std::string reply = roundtrip(
      port_, "POST /echo HTTP/1.1\r\nContent-Length: 65537\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  // An interim reply would invite the client to send the body that the server has decided not to
  // read.
  EXPECT_EQ(reply.find("100 Continue"), std::string::npos);
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "POST|large|");
}

TEST_F(Transport, ContinueIsSentOnlyWhenTheBodyIsStillToCome) {
  int fd = connect_to(port_);
  send_all(fd, "POST /echo HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  std::string interim;
  char buf[256];
  // Read by hand up to the blank line: the connection stays open for the body, so there is no end
  // of stream to wait for yet.
  while (interim.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    interim.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  send_all(fd, "body");
  std::string reply = read_all(fd);
  close(fd);
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "POST|ok|body");

  // Here the body comes along with the head, so there is nothing left to invite and the final
  // reply is the first one sent.
  reply = roundtrip(port_,
                    "POST /echo HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\nbody");
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.find("100 Continue"), std::string::npos);
}

TEST_F(Transport, ARouteThatFailsWithoutAnsweringLeavesA500AndOneLogLine) {
  EXPECT_EQ(roundtrip(port_, "GET /fail HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The log line is written before the request is released.
  EXPECT_EQ(log_.str(), "inbox: the route failed: a cause\n");
}

TEST_F(Transport, AReaderMayAnswerARequestItself) {
  std::string reply = roundtrip(port_, "GET /early HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "from a reader");
  EXPECT_EQ(routed_.load(), 0);
}

TEST_F(Transport, ManyClientsAtOnceAreEachAnsweredOnce) {
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 40; ++i) {
    clients.emplace_back([&] {
      if (status_line(roundtrip(port_, "GET /page HTTP/1.1\r\n\r\n")) == "HTTP/1.1 200 OK") ++ok;
    });
  }
  for (auto& t : clients)
    t.join();
  EXPECT_EQ(ok.load(), 40);
  // Together the two counts show that no client was missed and no request was routed twice.
  EXPECT_EQ(routed_.load(), 40);
}

}  // namespace
}  // namespace bramblekey::cli::cmd::inbox
