// The reader's framing over a real pipe, and the loop's wait for the roots
// answer with the lines that arrive meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/core.h>

#include <thread>

#include "cli/cmd/mcp/binding.hpp"
#include "cli/cmd/mcp/serve.hpp"
#include "support/support.hpp"

namespace bramblekey::cli::cmd::mcp {
namespace {

namespace fs = std::filesystem;

// Everything read_lines sends for `input` written to a pipe.
std::vector<Incoming> framed(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    for (size_t done = 0; done < input.size();) {
      ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  Channel ch;
  read_lines(fds[0], ch);
  writer.join();
  ::close(fds[0]);
  std::vector<Incoming> got;
  for (;;) {
    got.push_back(ch.recv());
    if (got.back().kind == Incoming::Kind::End) return got;
  }
}

TEST(Reader, CutsLinesAtTheLimitAndRepairsText) {
  const std::string max(kMaxLine, 'a');
  std::vector<Incoming> got = framed(max + "\n" + max + "b\nnext\r\n\xff\xc3(\n" + "last");
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].kind, Incoming::Kind::Line);
  EXPECT_EQ(got[0].text.size(), kMaxLine + 1);
  EXPECT_EQ(got[1].kind, Incoming::Kind::TooLarge);
  EXPECT_EQ(got[2].text, "next\r\n");
  EXPECT_EQ(got[3].text, "\ufffd\ufffd(\n");
  EXPECT_EQ(got[4].text, "last");
  EXPECT_EQ(got[5].kind, Incoming::Kind::End);

  // An over-long last line without its end, then nothing.
  got = framed(std::string(3 * kMaxLine, 'x'));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, Incoming::Kind::TooLarge);
  EXPECT_EQ(framed("")[0].kind, Incoming::Kind::End);
}

// A server loop in a thread of its own, fed item by item.
class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "home");
    test::write_file(tmp / "home/config.toml", "notifications = false\n");
    here = tmp / "here";
    there = tmp / "there";
    fs::create_directories(here);
    fs::create_directories(there);
    here = fs::canonical(here);
    there = fs::canonical(there);
    old = fs::current_path();
    fs::current_path(here);
    ASSERT_EQ(::pipe(fds), 0);
  }
  // Starts the loop on what the channel holds so far; its wait for the roots
  // answer is `roots_wait`, by default one no test sees pass, so that only
  // an answer, the end or the flood limit ends it.
  void start(std::chrono::milliseconds roots_wait = std::chrono::hours(1)) {
    server = std::thread([this, roots_wait] { code = serve_on(ch, fds[1], roots_wait); });
  }
  void TearDown() override {
    if (server.joinable()) {
      ch.send({Incoming::Kind::End, {}});
      server.join();
    }
    ::close(fds[0]);
    ::close(fds[1]);
    fs::current_path(old);
  }

  void line(const std::string& text) { ch.send({Incoming::Kind::Line, text + "\n"}); }
  // The next answer, or "" when none comes within `seconds`.
  std::string next(int seconds = 60) {
    std::string out;
    char c;
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, seconds * 1000) <= 0) return out;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') return out;
      out += c;
    }
  }
  void ask_roots() {
    line(R"({"id":0,"method":"initialize","params":{"capabilities":{"roots":{}}}})");
    line(R"({"method":"notifications/initialized"})");
  }
  void roots_asked() {
    ASSERT_NE(next().find("\"protocolVersion\""), std::string::npos);
    ASSERT_EQ(next(), R"({"id":"bramblekey-roots-1","jsonrpc":"2.0","method":"roots/list"})");
  }
  void start_roots() {
    start();
    ask_roots();
    roots_asked();
  }
  // A call whose answer names the bound directory.
  void call(int id) {
    line(fmt::format(
        R"({{"id":{},"method":"tools/call","params":{{"name":"task_list","arguments":{{"project":"x"}}}}}})",
        id));
  }
  static std::string bound_to(const fs::path& p) {
    return "(this server is bound to " + p.string() + ")";
  }

  test::TempDir tmp;
  test::ScopedEnv home{"BRAMBLEKEY_HOME", (tmp / "home").string()};
  test::ScopedEnv stash{"BRAMBLEKEY_STASH", "insecure-file"};
  test::ScopedEnv log{"BRAMBLEKEY_MCP_LOG", std::nullopt};
  fs::path here, there, old;
  int fds[2] = {-1, -1};
  Channel ch;
  std::thread server;
  int code = -1;
};

TEST_F(Loop, ACallWaitsForTheRootsThenHandlesTheLinesThatCameMeanwhile) {
  // Everything is there before the loop starts, so the lines after the call
  // are read during its wait for the roots, which then runs out.
  ask_roots();
  call(1);
  line(R"({"id":2,"method":"ping"})");
  line("   ");
  line("not json");
  start(std::chrono::milliseconds(50));
  roots_asked();
  // No answer: after the wait the call binds the working directory.
  std::string first = next();
  EXPECT_NE(first.find(bound_to(here)), std::string::npos) << first;
  EXPECT_EQ(next(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  EXPECT_NE(next().find("-32700"), std::string::npos);
  // A late answer changes nothing.
  line(fmt::format(R"({{"id":"bramblekey-roots-1","result":{{"roots":[{{"uri":"file://{}"}}]}}}})",
                   there.string()));
  call(3);
  EXPECT_NE(next().find(bound_to(here)), std::string::npos);
}

TEST_F(Loop, AnAnswerDuringTheWaitBindsItsRootAfterATooLargeLineIsAnswered) {
  start_roots();
  call(1);
  ch.send({Incoming::Kind::TooLarge, {}});
  line(R"({"id":2,"method":"ping"})");
  line(fmt::format(R"({{"id":"bramblekey-roots-1","result":{{"roots":[{{"uri":"file://{}"}}]}}}})",
                   there.string()));
  EXPECT_EQ(next(),
            R"({"error":{"code":-32600,"message":"request too large"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_NE(next().find(bound_to(there)), std::string::npos);
  EXPECT_EQ(next(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

TEST_F(Loop, EndDuringTheWaitStillWorksOffTheDeferredLines) {
  start_roots();
  call(1);
  line(R"({"id":2,"method":"ping"})");
  ch.send({Incoming::Kind::End, {}});
  line(R"({"id":3,"method":"ping"})");
  EXPECT_NE(next().find(bound_to(here)), std::string::npos);
  EXPECT_EQ(next(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  server.join();
  EXPECT_EQ(code, 0);
  // Nothing after the end is read.
  EXPECT_EQ(next(1), "");
}

}  // namespace
}  // namespace bramblekey::cli::cmd::mcp
