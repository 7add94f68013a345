#include "cli/cmd/inbox/server.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/handshake.hpp"
#include "support/inbox_client.hpp"
#include "support/support.hpp"

namespace bramblekey::cmd::inbox {
namespace {

using namespace std::chrono_literals;

using test::http::roundtrip;
using test::http::status_line;

// The main loop on a thread, answering every request 200 until stopped.
std::thread answer_every_request(Server& server) {
  return std::thread([&server] {
    LoopOptions opts;
    opts.keep = true;
    opts.tick = 20ms;
    std::ostringstream log;
    run_loop(
        server, opts, [](Request& r) { respond(r, 200, "text/plain", "x"); }, [] { return false; },
        log);
  });
}

// How many connections to 127.0.0.1:`port` wait to be accepted: the
// listening socket's receive queue in /proc/net/tcp.
std::optional<long> accept_queue(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state != "0A" || local != fmt::format("0100007F:{:04X}", port)) continue;
    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

// Waits until the server has accepted every connection made to it so far.
bool all_accepted(std::uint16_t port) {
  return test::eventually([&] { return accept_queue(port) == 0; });
}

// Limits under which waiting clients are still waiting while a normal
// request is answered, yet are seen refused soon after.
Limits waiting_limits() {
  Limits l;
  l.silence = 2s;
  l.request = 2s;
  return l;
}

TEST(Listening, ATakenPortIsReportedAndAFreedOneCanBeBoundAgainAtOnce) {
  int err = 0;
  auto first = Listener::open(0, err);
  ASSERT_TRUE(first);
  std::uint16_t port = *first->local_port();
  EXPECT_NE(port, 0);
  EXPECT_FALSE(Listener::open(port, err));
  EXPECT_EQ(err, EADDRINUSE);

  {
    Server server(std::move(*first));
    std::thread loop = answer_every_request(server);
    // The server closes first, so the port now holds TIME_WAIT connections.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(status_line(roundtrip(port, "GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
    server.stop();
    loop.join();
  }
  auto again = Listener::open(port, err);
  EXPECT_TRUE(again) << std::strerror(err);
}

TEST(Readers, IdleConnectionsDoNotKeepANormalRequestWaiting) {
  int err = 0;
  auto l = Listener::open(0, err);
  ASSERT_TRUE(l);
  std::uint16_t port = *l->local_port();
  Server server(std::move(*l), {}, waiting_limits());
  std::thread loop = answer_every_request(server);
  // Far more silent clients than there are readers.
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = test::http::connect_to(port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  ASSERT_TRUE(all_accepted(port));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(status_line(roundtrip(port, "GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // A silent client is still answered 408 once its time is up.
  EXPECT_EQ(status_line(test::http::read_all(idle[0])), "HTTP/1.1 408 Request Timeout");
  for (int fd : idle)
    close(fd);
  server.stop();
  loop.join();
}

// Clients that send their request a byte at a time take no reader either:
// the acceptor gathers each request whole before handing it on.
TEST(Readers, TricklingClientsDoNotKeepANormalRequestWaiting) {
  int err = 0;
  auto l = Listener::open(0, err);
  ASSERT_TRUE(l);
  std::uint16_t port = *l->local_port();
  Server server(std::move(*l), {}, waiting_limits());
  std::thread loop = answer_every_request(server);
  std::vector<int> slow;
  for (int i = 0; i < 50; ++i) {
    int fd = test::http::connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_GT(::send(fd, "GET / HTTP/1.1\r\nX-Slow: ", 24, MSG_NOSIGNAL), 0);
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  test::Handshake round;
  std::thread trickle([&] {
    while (!done) {
      // Refused ones go on being written to: no SIGPIPE for that.
      for (int fd : slow)
        (void)::send(fd, "a", 1, MSG_NOSIGNAL);
      round.signal();
      std::this_thread::sleep_for(100ms);
    }
  });
  // Every slow client is taken and has trickled since.
  EXPECT_TRUE(all_accepted(port));
  EXPECT_TRUE(round.wait());
  EXPECT_TRUE(round.wait());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(status_line(roundtrip(port, "GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  done = true;
  trickle.join();
  // A request that never completes is still answered 408 once its time is up.
  EXPECT_EQ(status_line(test::http::read_all(slow[0])), "HTTP/1.1 408 Request Timeout");
  for (int fd : slow)
    close(fd);
  server.stop();
  loop.join();
}

TEST(MainLoop, StopsWhenTheListenerStops) {
  int err = 0;
  auto l = Listener::open(0, err);
  ASSERT_TRUE(l);
  Server server(std::move(*l));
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
  int asked = 0;
  std::ostringstream log;
  int code = run_loop(
      server, opts, [](Request&) {}, [&] { return ++asked == 3; }, log);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(asked, 3);
}

TEST(MainLoop, KeepNeverAsksToExit) {
  int err = 0;
  auto l = Listener::open(0, err);
  ASSERT_TRUE(l);
  std::uint16_t port = *l->local_port();
  Server server(std::move(*l));
  LoopOptions opts;
  opts.keep = true;
  opts.idle_after = 1ms;
  opts.tick = 5ms;
  std::atomic<bool> asked{false};
  std::ostringstream log;
  test::Handshake routed;
  std::thread stopper([&] {
    // Once the loop is seen running, many idle periods pass before the stop.
    (void)roundtrip(port, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(routed.wait());
    std::this_thread::sleep_for(200ms);
    server.stop();
  });
  int code = run_loop(
      server, opts,
      [&](Request& r) {
        respond(r, 200, "text/plain", "x");
        routed.signal();
      },
      [&] { return asked = true; }, log);
  stopper.join();
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(asked.load());
}

}  // namespace
}  // namespace bramblekey::cmd::inbox
