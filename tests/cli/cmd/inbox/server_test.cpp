#include "cli/cmd/inbox/server.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/handshake.hpp"
#include "support/inbox_client.hpp"
#include "support/support.hpp"

namespace bramblekey::cli::cmd::inbox {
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

// Limits no test sees pass: clients that take their time are still waiting
// long after a normal request has been answered.
Limits patient_limits() {
  Limits l;
  l.silence = std::chrono::hours(1);
  l.request = std::chrono::hours(1);
  return l;
}

// Whether the server has sent anything on `fd` yet (a reply or its close).
bool answered(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A server answering every request 200 under `limits`, with its main loop.
struct Serving {
  explicit Serving(const Limits& limits) {
    int err = 0;
    auto l = Listener::open(0, err);
    if (!l) throw std::runtime_error(std::strerror(err));
    port = *l->local_port();
    server = std::make_unique<Server>(std::move(*l), Server::ReaderAnswer{}, limits);
    loop = answer_every_request(*server);
  }
  ~Serving() {
    server->stop();
    loop.join();
  }
  std::uint16_t port = 0;
  std::unique_ptr<Server> server;
  std::thread loop;
};

// `n` connections to `port`, each sent `first` (nothing when empty).
std::vector<int> clients(std::uint16_t port, int n, std::string_view first) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = test::http::connect_to(port);
    EXPECT_GE(fd, 0);
    if (fd < 0) break;
    if (!first.empty()) {
      EXPECT_GT(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), 0);
    }
    fds.push_back(fd);
  }
  return fds;
}

void close_all(const std::vector<int>& fds) {
  for (int fd : fds)
    close(fd);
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

// The normal request is answered while every idle client is still waiting,
// so it did not wait for any of them.
TEST(Readers, IdleConnectionsDoNotKeepANormalRequestWaiting) {
  {
    Serving s(patient_limits());
    // Far more silent clients than there are readers.
    std::vector<int> idle = clients(s.port, 200, "");
    ASSERT_TRUE(all_accepted(s.port));
    EXPECT_EQ(status_line(roundtrip(s.port, "GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
    for (int fd : idle)
      EXPECT_FALSE(answered(fd));
    close_all(idle);
  }
  // A silent client is still answered 408 once its time is up.
  Limits brief = patient_limits();
  brief.silence = std::chrono::milliseconds(300);
  Serving s(brief);
  std::vector<int> idle = clients(s.port, 200, "");
  ASSERT_TRUE(all_accepted(s.port));
  EXPECT_EQ(status_line(test::http::read_all(idle[0])), "HTTP/1.1 408 Request Timeout");
  close_all(idle);
}

// Clients that send their request a byte at a time take no reader either:
// the acceptor gathers each request whole before handing it on.
TEST(Readers, TricklingClientsDoNotKeepANormalRequestWaiting) {
  const std::string_view head = "GET / HTTP/1.1\r\nX-Slow: ";
  {
    Serving s(patient_limits());
    std::vector<int> slow = clients(s.port, 50, head);
    std::atomic<bool> done{false};
    test::Handshake round;
    std::thread trickle([&] {
      while (!done) {
        for (int fd : slow)
          (void)::send(fd, "a", 1, MSG_NOSIGNAL);
        round.signal();
        // Pacing only: the test waits on the rounds, never on this.
        std::this_thread::sleep_for(100ms);
      }
    });
    // Every slow client is taken and has trickled since.
    EXPECT_TRUE(all_accepted(s.port));
    EXPECT_TRUE(round.wait());
    EXPECT_TRUE(round.wait());
    EXPECT_EQ(status_line(roundtrip(s.port, "GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
    for (int fd : slow)
      EXPECT_FALSE(answered(fd));
    done = true;
    trickle.join();
    close_all(slow);
  }
  // A request that never completes is still answered 408 once its time is up.
  Limits brief = patient_limits();
  brief.request = std::chrono::milliseconds(300);
  Serving s(brief);
  std::vector<int> slow = clients(s.port, 50, head);
  EXPECT_EQ(status_line(test::http::read_all(slow[0])), "HTTP/1.1 408 Request Timeout");
  close_all(slow);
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
  std::atomic<int> idle{0};
  opts.on_idle = [&] { ++idle; };
  std::ostringstream log;
  test::Handshake routed;
  std::thread stopper([&] {
    // Once the loop is seen running, many idle periods pass before the stop:
    // counted as the loop tells them, each longer than `idle_after`.
    (void)roundtrip(port, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(routed.wait());
    const int seen = idle;
    EXPECT_TRUE(test::eventually([&] { return idle >= seen + 20; }));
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
}  // namespace bramblekey::cli::cmd::inbox
