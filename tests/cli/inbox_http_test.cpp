/*
 * Checks HTTP handling first as pure functions fed with strings, then as a server reached through
 * real sockets. In the socket tests a request passes from a reader, which parses it and may answer
 * it at once, to run_loop on another thread, which hands it to the route callback. The fixture
 * shares a counter and a log between that loop and the test body. The server has to be stopped
 * before its loop thread is joined, and joined before the server is destroyed. The last tests call
 * run_loop on the test's own thread to pin down its exit codes.
 */
#include "cli/inbox_http.hpp"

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

#include "core/error.hpp"
#include "inbox_client.hpp"

namespace bramblekey::cmd::inbox {
namespace {

using namespace std::chrono_literals;

// ---- The pure parts ---------------------------------------------------------

std::string head_of(std::string_view request_line, const std::vector<std::string>& lines = {}) {
  std::string h(request_line);
  // CRLF goes before each header and none follows the last, so the result is the head without its
  // closing blank line, which is the form parse_head is given here.
  for (const auto& l : lines)
    h += "\r\n" + l;
  return h;
}

// parse_head returns a variant holding either a parsed Head or the status to refuse with. Folding
// the Head case into 0 lets one table cover accepted and refused input.
int status_of(const std::string& head) {
  auto r = parse_head(head);
  if (auto* s = std::get_if<std::uint16_t>(&r)) return *s;
  return 0;
}

TEST(HeadParser, RefusesMalformedRequestLinesAndHeaders) {
  struct Case {
    const char* what;
    std::string head;
    int status;  // 0: accepted
  };
  std::string many(1, 'x');
  // Several rows fix which fault wins when there are two: headers are judged in order, so a bad
  // Content-Length before Transfer-Encoding gives 400 and the reverse order gives 411. Repeated
  // lengths are compared as numbers, so 7 and 007 agree. The largest accepted length is the
  // unsigned 64-bit maximum; one more is refused instead of wrapping to 0.
  std::vector<Case> cases = {
      {"plain GET", head_of("GET / HTTP/1.1", {"Host: a"}), 0},
      {"lowercase method, HTTP/1.0", head_of("get /x?y=1 HTTP/1.0"), 0},
      {"request line only", "GET / HTTP/1.1", 0},
      {"doubled space", head_of("GET  / HTTP/1.1"), 400},
      {"trailing space", head_of("GET / HTTP/1.1 "), 400},
      {"lowercase version", head_of("GET / http/1.1"), 400},
      {"HTTP/2", head_of("GET / HTTP/2"), 400},
      {"two parts", head_of("GET /"), 400},
      {"target with two slashes", head_of("GET //evil HTTP/1.1"), 400},
      {"target with backslash", head_of("GET /a\\b HTTP/1.1"), 400},
      {"asterisk target", head_of("OPTIONS * HTTP/1.1"), 400},
      {"absolute target", head_of("GET http://x/ HTTP/1.1"), 400},
      {"method with hyphen", head_of("M-SEARCH / HTTP/1.1"), 400},
      {"empty method", head_of(" / HTTP/1.1"), 400},
      {"control byte in request line", head_of("GET /\x01 HTTP/1.1"), 400},
      {"DEL in request line", head_of("GET /\x7f HTTP/1.1"), 400},
      {"bare LF in request line", "GET / HTTP/1.1\nHost: a", 400},
      {"invalid UTF-8", head_of("GET /\xff HTTP/1.1"), 400},
      {"header starting with space", head_of("GET / HTTP/1.1", {"Host: a", " folded"}), 400},
      {"header starting with tab", head_of("GET / HTTP/1.1", {"\tX: a"}), 400},
      {"header without colon", head_of("GET / HTTP/1.1", {"NoColon"}), 400},
      {"header starting with colon", head_of("GET / HTTP/1.1", {": v"}), 400},
      {"space before colon", head_of("GET / HTTP/1.1", {"X : v"}), 400},
      {"non-ASCII name", head_of("GET / HTTP/1.1", {"X\xc3\xa9: v"}), 400},
      {"control byte in value", head_of("GET / HTTP/1.1", {"X: a\x01"}), 400},
      {"DEL in value", head_of("GET / HTTP/1.1", {"X: a\x7f"}), 400},
      {"tab inside value", head_of("GET / HTTP/1.1", {"X: a\tb"}), 0},
      {"two Host headers", head_of("GET / HTTP/1.1", {"Host: a", "HOST: a"}), 400},
      {"two Expect headers",
       head_of("GET / HTTP/1.1", {"Expect: 100-continue", "expect: 100-continue"}), 400},
      {"equal Content-Lengths",
       head_of("POST / HTTP/1.1", {"Content-Length: 3", "content-length: 3"}), 0},
      {"equal numbers, different text",
       head_of("POST / HTTP/1.1", {"Content-Length: 7", "Content-Length: 007"}), 0},
      {"different Content-Lengths",
       head_of("POST / HTTP/1.1", {"Content-Length: 3", "Content-Length: 4"}), 400},
      {"Content-Length with plus", head_of("POST / HTTP/1.1", {"Content-Length: +3"}), 400},
      {"empty Content-Length", head_of("POST / HTTP/1.1", {"Content-Length:"}), 400},
      {"Content-Length 2^64-1",
       head_of("POST / HTTP/1.1", {"Content-Length: 18446744073709551615"}), 0},
      {"Content-Length 2^64", head_of("POST / HTTP/1.1", {"Content-Length: 18446744073709551616"}),
       400},
      {"Transfer-Encoding", head_of("POST / HTTP/1.1", {"Transfer-Encoding: identity"}), 411},
      {"Transfer-Encoding, any case, empty", head_of("POST / HTTP/1.1", {"TRANSFER-ENCODING:"}),
       411},
      {"bad length before Transfer-Encoding",
       head_of("POST / HTTP/1.1", {"Content-Length: x", "Transfer-Encoding: chunked"}), 400},
      {"Transfer-Encoding before bad length",
       head_of("POST / HTTP/1.1", {"Transfer-Encoding: chunked", "Content-Length: x"}), 411},
      {"Expect 100-continue, any case", head_of("POST / HTTP/1.1", {"Expect: 100-Continue"}), 0},
      {"Expect something else", head_of("POST / HTTP/1.1", {"Expect: 100-continue, x"}), 417},
      {"Expect empty", head_of("POST / HTTP/1.1", {"Expect:"}), 417},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports the label of each failing
  // row.
  for (const auto& c : cases)
    EXPECT_EQ(status_of(c.head), c.status) << c.what;
}

// The count is checked before the syntax of the next line. After 100 good headers, a line starting
// with a space gives 431, although the same line within the limit would give 400.
TEST(HeadParser, HundredHeadersAreTheLimitEvenWhenTheNextIsMalformed) {
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i)
    lines.push_back("X-" + std::to_string(i) + ": v");
  EXPECT_EQ(status_of(head_of("GET / HTTP/1.1", lines)), 0);
  // The copy is taken before the malformed line is added, so both variants hold exactly 101 lines
  // and differ in the last one alone.
  auto more = lines;
  more.push_back("X-100: v");
  EXPECT_EQ(status_of(head_of("GET / HTTP/1.1", more)), 431);
  lines.push_back(" malformed");
  EXPECT_EQ(status_of(head_of("GET / HTTP/1.1", lines)), 431);
}

TEST(HeadParser, KeepsNamesAsSentAndTrimsValues) {
  auto r =
      parse_head(head_of("PoSt /a?b HTTP/1.1", {"X-Mixed:   two  words \t", "content-LENGTH: 12",
                                                "Expect: 100-continue"}));
  // std::get throws when the variant holds the status instead, so the test has to end here if
  // parsing failed.
  ASSERT_TRUE(std::holds_alternative<Head>(r));
  const Head& h = std::get<Head>(r);
  EXPECT_EQ(h.method, "PoSt");
  EXPECT_EQ(h.target, "/a?b");
  // Content-Length and Expect stay in the header list even though they also fill fields of their
  // own, hence three entries.
  ASSERT_EQ(h.headers.size(), 3u);
  EXPECT_EQ(h.headers[0].first, "X-Mixed");
  // Trimming takes blanks and tabs off the ends of the value; the doubled space between the words
  // is content and survives.
  EXPECT_EQ(h.headers[0].second, "two  words");
  EXPECT_EQ(h.content_length, 12u);
  EXPECT_TRUE(h.expect);
  // Lookup ignores case while the stored name keeps its spelling, so x-mixed finds X-Mixed.
  EXPECT_EQ(header(h.headers, "x-mixed").value_or("none"), "two  words");
  EXPECT_FALSE(header(h.headers, "host").has_value());
}

TEST(Forms, DecodeParseEncode) {
  EXPECT_EQ(form_decode("a+b%20c"), "a b c");
  EXPECT_EQ(form_decode("%2b%2B"), "++");
  // A percent sign without two hex digits after it is kept literally. In %zz%4 the first escape
  // has wrong digits and the second is cut off, so the text comes back unchanged.
  EXPECT_EQ(form_decode("100%"), "100%");
  EXPECT_EQ(form_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(form_decode("%C3%A9"), "\xc3\xa9");
  // One byte that breaks UTF-8 empties the whole result, including the valid text on both sides of
  // it.
  EXPECT_EQ(form_decode("ok%FFno"), "");

  // Splitting at & gives seven pieces. The empty piece and flag have no equals sign and are
  // skipped, and the second a replaces the first, which leaves the four keys a, b, the empty name
  // and c.
  auto f = parse_form("a=1&&b=x%3Dy&flag&a=2&=empty&c=");
  EXPECT_EQ(f.size(), 4u);
  EXPECT_EQ(f["a"], "2");
  EXPECT_EQ(f["b"], "x=y");
  EXPECT_EQ(f[""], "empty");
  EXPECT_EQ(f["c"], "");
  EXPECT_FALSE(f.count("flag"));

  // Letters, hyphen, underscore, dot and tilde pass through. A space becomes %20, not a plus, and
  // the accented letter is escaped byte by byte as its two UTF-8 bytes.
  EXPECT_EQ(percent_encode("Done: a/b ~x_y-z.é"), "Done%3A%20a%2Fb%20~x_y-z.%C3%A9");

  // A path has to start with a single slash. Browsers read a second slash, or a backslash in its
  // place, as the start of a host name, so both would lead to another site.
  EXPECT_TRUE(same_origin_path("/"));
  EXPECT_TRUE(same_origin_path("/p/a?m=x"));
  EXPECT_FALSE(same_origin_path(""));
  EXPECT_FALSE(same_origin_path("//evil.example/"));
  EXPECT_FALSE(same_origin_path("/\\evil.example"));
  EXPECT_FALSE(same_origin_path("https://evil.example/"));
}

TEST(Replies, SerializeWithFixedTrailerAndReasonPhrases) {
  Reply r;
  r.status = 200;
  r.with("Content-Type", "text/plain").with("X-A", "b");
  r.body = "hello";
  EXPECT_EQ(serialize(r, false),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A: b\r\nContent-Length: 5\r\n"
            "Connection: close\r\n\r\nhello");
  // The second argument drops the body but keeps Content-Length at 5, as a HEAD reply describes
  // the body that a GET would have carried.
  EXPECT_EQ(serialize(r, true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A: b\r\nContent-Length: 5\r\n"
            "Connection: close\r\n\r\n");
  // A status without a known phrase still gets the space after its number, because the status line
  // syntax requires that separator even before an empty phrase.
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
using test::http::send_all;

// Sends one request and reads until the server closes, which works because replies carry
// Connection: close. The descriptor is checked with EXPECT_GE since the ASSERT macros need a
// function returning void.
std::string roundtrip(std::uint16_t port, std::string_view request) {
  int fd = connect_to(port);
  EXPECT_GE(fd, 0);
  send_all(fd, request);
  std::string reply = read_all(fd);
  close(fd);
  return reply;
}

// Without a CRLF, find returns npos and substr gives back the whole text, so an empty or broken
// reply shows up in the failing comparison.
std::string status_line(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n"));
}

// An in-process server with a small route table, its main loop on a thread.
class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    int err = 0;
    auto l = Listener::open(0, err);
    ASSERT_TRUE(l) << err;
    // Port 0 lets the system pick a free port. The number has to be read here, before the listener
    // is moved into the server.
    port_ = *l->local_port();
    // This callback runs on the reader's side. Returning true means the request has been answered;
    // returning false passes it on to the main loop, where route takes it.
    server_ = std::make_unique<Server>(std::move(*l), [](Request& r) {
      if (r.target != "/early") return false;
      respond(r, 200, "text/plain", "from a reader");
      return true;
    });
    loop_ = std::thread([this] {
      LoopOptions opts;
      // With keep set, the loop does not end for idleness, so a slow test such as the trickling
      // client still finds it running.
      opts.keep = true;
      opts.tick = 50ms;
      code_ = run_loop(
          *server_, opts, [this](Request& r) { route(r); }, [] { return false; }, log_);
    });
  }
  // stop makes run_loop return, which lets join finish. The loop uses the server, the log and this
  // fixture, so nothing may be destroyed before the join.
  void TearDown() override {
    server_->stop();
    loop_.join();
    server_.reset();
  }

  // Runs on the loop thread. The count goes up before the target is looked at, so a request that
  // fails or is not found is counted as well.
  void route(Request& r) {
    ++routed_;
    if (r.target == "/page") return respond(r, 200, "text/html; charset=utf-8", "<p>page</p>");
    if (r.target == "/echo") {
      std::string b = fmt::format("{}|{}|{}", r.method, r.too_large ? "large" : "ok", r.body);
      return respond(r, 200, "text/plain", b);
    }
    // Throws before any response is made, leaving run_loop to find the request unanswered.
    if (r.target == "/fail") throw Error("the route failed", "a cause");
    // This target has the form same_origin_path refuses; the test below expects the redirect to
    // lead to / instead.
    if (r.target == "/go") return redirect(r, "//elsewhere");
    not_found(r);
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread loop_;
  std::ostringstream log_;
  // Atomic because the loop thread increments it while the test body reads it.
  std::atomic<int> routed_{0};
  int code_ = -1;
};

TEST_F(Transport, PageRepliesCarryTheSecurityHeadersAndHeadLeavesTheBodyOut) {
  std::string get = roundtrip(port_, "GET /page HTTP/1.1\r\nHost: x\r\n\r\n");
  // Comparing the complete text pins the order of the headers as well as their values. The body is
  // 11 bytes long, the number used below to cut it off.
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
  // Removing the last 11 bytes of the GET reply leaves its head, still with Content-Length: 11,
  // and the HEAD reply has to match that exactly.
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
  // The start is 14 bytes of request line, 2 of CRLF and 3 of header name, colon and space. Those
  // 19 plus the filler have to reach the limit exactly for this to test the boundary.
  ASSERT_EQ(big.size(), kMaxHead);
  EXPECT_EQ(status_line(roundtrip(port_, big)), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(routed_.load(), 0) << "no rejected request reaches the main loop";
}

TEST_F(Transport, AHeadEndingWithinTheLimitIsAccepted) {
  std::string start = "GET /page HTTP/1.1\r\nX: ";
  // The four bytes of the closing blank line count towards the limit, so they are subtracted from
  // the filler too. This head is as long as the refused one above but is complete.
  std::string head = start + std::string(kMaxHead - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(head.size(), kMaxHead);
  EXPECT_EQ(status_line(roundtrip(port_, head)), "HTTP/1.1 200 OK");
}

TEST_F(Transport, ASilentClientGets408AfterTheSocketTimeout) {
  int fd = connect_to(port_);
  // Nothing is sent, so the reply can come only from the server giving up. read_all has to wait
  // longer than the server's socket timeout to see it.
  std::string reply = read_all(fd);
  close(fd);
  EXPECT_EQ(reply,
            "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(Transport, ATricklingClientGets408AtTheRequestDeadline) {
  int fd = connect_to(port_);
  std::string reply;
  std::thread trickle([&] {
    // A byte every second: each read succeeds, the whole request never ends.
    for (int i = 0; i < 14; ++i) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would kill the test process. That error ends the loop early.
      if (send(fd, "G", 1, MSG_NOSIGNAL) <= 0) break;
      std::this_thread::sleep_for(1s);
    }
  });
  // Reading runs beside the sender and allows 16 seconds, more than the roughly 14 the trickle can
  // last. The join comes before close so that the sender cannot use a closed descriptor.
  reply = read_all(fd, 16s);
  trickle.join();
  close(fd);
  EXPECT_EQ(status_line(reply), "HTTP/1.1 408 Request Timeout");
}

TEST_F(Transport, BodiesAreReadToTheirLengthAndSurplusBytesAreDropped) {
  std::string reply = roundtrip(
      port_, "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /page HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "POST|ok|hello");
  // The surplus bytes form a valid second request. A count of one shows that they were dropped and
  // not served as a pipelined request.
  EXPECT_EQ(routed_.load(), 1);

  // A body of exactly kMaxBody bytes is still accepted whole, so the limit is inclusive.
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
  // An interim 100 would invite the client to send a body that the server does not intend to read.
  EXPECT_EQ(reply.find("100 Continue"), std::string::npos);
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "POST|large|");
}

TEST_F(Transport, ContinueIsSentOnlyWhenTheBodyIsStillToCome) {
  int fd = connect_to(port_);
  send_all(fd, "POST /echo HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  std::string interim;
  char buf[256];
  // recv may return part of the interim reply, so reading goes on to the blank line. A result of 0
  // or less means the connection closed or failed, and the assertion then stops what would be an
  // endless loop.
  while (interim.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    interim.append(buf, static_cast<size_t>(n));
  }
  // The body has not been sent yet, so the server cannot have added the final reply, and the text
  // has to be the interim reply alone.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  send_all(fd, "body");
  std::string reply = read_all(fd);
  close(fd);
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "POST|ok|body");

  // Head and body go out together here, so the server already holds the body and has no reason to
  // ask for it.
  reply = roundtrip(port_,
                    "POST /echo HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\nbody");
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.find("100 Continue"), std::string::npos);
}

TEST_F(Transport, ARouteThatFailsWithoutAnsweringLeavesA500AndOneLogLine) {
  // The client gets the bare status; the error's message and cause go to the log, joined by a
  // colon.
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
  // The two counts check different things: 40 good replies show that no client was left out, and
  // 40 routed requests show that none was dispatched twice.
  EXPECT_EQ(ok.load(), 40);
  EXPECT_EQ(routed_.load(), 40);
}

TEST(Listening, ATakenPortIsReportedAndAFreedOneCanBeBoundAgainAtOnce) {
  int err = 0;
  auto first = Listener::open(0, err);
  ASSERT_TRUE(first);
  std::uint16_t port = *first->local_port();
  EXPECT_NE(port, 0);
  // The first listener still holds the port, so this open has to fail and leave the reason in err.
  EXPECT_FALSE(Listener::open(port, err));
  EXPECT_EQ(err, EADDRINUSE);

  {
    // The server takes over the listening socket. The enclosing block destroys it before the port
    // is opened again; otherwise the last check would meet a live listener.
    Server server(std::move(*first));
    std::thread loop([&] {
      LoopOptions opts;
      opts.keep = true;
      opts.tick = 20ms;
      std::ostringstream log;
      run_loop(
          server, opts, [](Request& r) { respond(r, 200, "text/plain", "x"); },
          [] { return false; }, log);
    });
    // The server closes first, so the port now holds TIME_WAIT connections.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(status_line(roundtrip(port, "GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
    server.stop();
    loop.join();
  }
  // Without address reuse on the listening socket, the connections left in TIME_WAIT could make
  // this bind fail with EADDRINUSE.
  auto again = Listener::open(port, err);
  EXPECT_TRUE(again) << std::strerror(err);
}

TEST(MainLoop, StopsWhenTheListenerStops) {
  int err = 0;
  auto l = Listener::open(0, err);
  ASSERT_TRUE(l);
  Server server(std::move(*l));
  // Stopping before the loop starts shows that an earlier stop is still noticed. The exit callback
  // would agree to an idle exit, which returns 0, so the code 1 identifies the listener as the
  // cause.
  server.stop();
  std::ostringstream log;
  int code = run_loop(
      server, LoopOptions{}, [](Request&) {}, [] { return true; }, log);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(log.str(), "inbox: the listener stopped\n");
}

TEST(MainLoop, IdleExitAsksAndWaitsAnotherPeriodWhenRefused) {
  int err = 0;
  auto l = Listener::open(0, err);
  ASSERT_TRUE(l);
  Server server(std::move(*l));
  LoopOptions opts;
  opts.idle_after = 100ms;
  opts.tick = 10ms;
  // A plain int is enough, since run_loop calls the callback on this same thread.
  int asked = 0;
  std::ostringstream log;
  // The callback refuses twice and agrees the third time. A refusal starts a new idle period, so
  // the loop ends after about three periods of 100 ms.
  int code = run_loop(
      server, opts, [](Request&) {}, [&] { return ++asked == 3; }, log);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(asked, 3);
}

TEST(MainLoop, KeepNeverAsksToExit) {
  int err = 0;
  auto l = Listener::open(0, err);
  ASSERT_TRUE(l);
  Server server(std::move(*l));
  LoopOptions opts;
  opts.keep = true;
  opts.idle_after = 1ms;
  opts.tick = 5ms;
  std::atomic<bool> asked{false};
  std::ostringstream log;
  // With keep set the loop would not end by itself, so another thread has to stop it. The 200 ms
  // cover many 1 ms idle periods and 5 ms ticks, ample time for a wrong question to be asked.
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    server.stop();
  });
  int code = run_loop(
      server, opts, [](Request&) {}, [&] { return asked = true; }, log);
  stopper.join();
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(asked.load());
}

}  // namespace
}  // namespace bramblekey::cmd::inbox
