#include "cli/notify.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/inbox_auth.hpp"
#include "core/fsutil.hpp"
#include "core/platform/process.hpp"
#include "support/ports.hpp"
#include "support/support.hpp"

namespace bramblekey::cli::notify {

void PrintTo(InboxState s, std::ostream* os) {
  *os << (s == InboxState::Running       ? "Running"
          : s == InboxState::HeldByOther ? "HeldByOther"
                                         : "NotRunning");
}

namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Reads one request head (or whatever arrives before the peer closes).
std::string read_head(int fd) {
  std::string got;
  char buf[1024];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void send_text(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

int listen_loopback(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The challenge in a probe's request line.
std::string challenge_of(const std::string& request) {
  std::smatch m;
  if (std::regex_search(request, m, std::regex("^GET /verify\\?c=([0-9a-f]*) "))) return m[1];
  return {};
}

// The answer of this home's inbox listening where connection `fd` arrived.
std::string right_answer(int fd, const std::string& request) {
  auto key = cli::inbox_auth::read_token_at(cli::inbox_auth::proof_key_path());
  auto body =
      cli::inbox_auth::answer_challenge(key ? key->view() : "", port_of(fd), challenge_of(request));
  return body.value_or("");
}

// A loopback listener on a thread: every connection gets its request head
// read and recorded, then `reply` writes whatever the case needs.
class Listener {
 public:
  using Reply = std::function<void(int fd, const std::string& request)>;
  explicit Listener(Reply reply) : reply_(std::move(reply)) {
    fd_ = listen_loopback(0);
    port_ = port_of(fd_);
    thread_ = std::thread([this] { serve(); });
  }
  ~Listener() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::string req = read_head(c);
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(req);
      }
      reply_(c, req);
      close(c);
    }
  }

  Reply reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

Listener::Reply answer_with(std::function<std::string(int fd, const std::string&)> make) {
  return [make](int fd, const std::string& req) { send_text(fd, make(fd, req)); };
}

std::string ok(const std::string& body, const std::string& status = "HTTP/1.1 200 OK") {
  return status + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class Probe : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp / "home";
  ScopedEnv env{"BRAMBLEKEY_HOME", home.string()};

  config::Config at(std::uint16_t port) {
    config::Config c;
    c.inbox_port = port;
    return c;
  }
};

// A probe's wait for an answer that no test sees pass: what a listener that
// answers (or closes) says decides, however long it takes to say it.
constexpr std::chrono::milliseconds kPatient = std::chrono::hours(1);

TEST_F(Probe, TellsThisHomesInboxFromEverythingElseOnThePort) {
  const std::string other_key(64, 'e');
  struct Case {
    const char* what;
    Listener::Reply reply;
    InboxState want;
    std::chrono::milliseconds read_wait = kPatient;
  } cases[] = {
      {"the right answer", answer_with([](int fd, auto& r) { return ok(right_answer(fd, r)); }),
       InboxState::Running},
      {"the right answer and a line end",
       answer_with([](int fd, auto& r) { return ok(right_answer(fd, r) + "\r\n"); }),
       InboxState::Running},
      // What this home's inbox on another port says, passed on by whatever
      // holds this one.
      {"this home's answer for another port", answer_with([](int fd, auto& r) {
         auto key = cli::inbox_auth::read_token_at(cli::inbox_auth::proof_key_path());
         return ok(cli::inbox_auth::verify_response(
             key ? key->view() : "", static_cast<std::uint16_t>(port_of(fd) + 1), challenge_of(r)));
       }),
       InboxState::HeldByOther},
      {"an answer under another home's key", answer_with([&](int fd, auto& r) {
         return ok(cli::inbox_auth::verify_response(other_key, port_of(fd), challenge_of(r)));
       }),
       InboxState::HeldByOther},
      {"a 404", answer_with([](int, auto&) { return ok("not found", "HTTP/1.1 404 Not Found"); }),
       InboxState::HeldByOther},
      {"HTTP/1.0 with the right answer",
       answer_with([](int fd, auto& r) { return ok(right_answer(fd, r), "HTTP/1.0 200 OK"); }),
       InboxState::HeldByOther},
      {"no end of head",
       answer_with([](int fd, auto& r) { return "HTTP/1.1 200 OK\r\n" + right_answer(fd, r); }),
       InboxState::HeldByOther},
      {"invalid UTF-8",
       answer_with([](int fd, auto& r) { return ok(right_answer(fd, r) + "\xff"); }),
       InboxState::HeldByOther},
      {"a close without a reply", [](int, const std::string&) {}, InboxState::HeldByOther},
      // Holds the connection open until the prober gives up and closes it,
      // which only a wait the test sees pass can end.
      {"silence",
       [](int fd, const std::string&) {
         char b;
         while (recv(fd, &b, 1, 0) > 0) {
         }
       },
       InboxState::HeldByOther, std::chrono::milliseconds(200)},
  };
  for (auto& c : cases) {
    Listener l(c.reply);
    EXPECT_EQ(inbox_state(at(l.port()), c.read_wait), c.want) << c.what;
    ASSERT_EQ(l.requests().size(), 1u) << c.what;
  }
}

TEST_F(Probe, SendsOneChallengeRequestAndCreatesTheProofKey) {
  Listener l(answer_with([](int fd, auto& r) { return ok(right_answer(fd, r)); }));
  ASSERT_EQ(inbox_state(at(l.port()), kPatient), InboxState::Running);
  EXPECT_TRUE(cli::inbox_auth::read_token_at(home / "inbox.proof.key").has_value());
  auto reqs = l.requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::string c = challenge_of(reqs[0]);
  EXPECT_EQ(c.size(), 32u);
  EXPECT_EQ(reqs[0], "GET /verify?c=" + c + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                         std::to_string(l.port()) + "\r\nConnection: close\r\n\r\n");
  // A fresh challenge every time.
  ASSERT_EQ(inbox_state(at(l.port()), kPatient), InboxState::Running);
  EXPECT_NE(challenge_of(l.requests().at(1)), c);
}

TEST_F(Probe, ASilentPortCostsOneProbePerCommand) {
  Listener l([](int fd, const std::string&) {
    char b;
    while (recv(fd, &b, 1, 0) > 0) {
    }
  });
  std::ostringstream err;
  // The first look waits out a short read; the later ones, which would wait
  // the whole default, are answered from what it learned.
  EXPECT_EQ(inbox_state(at(l.port()), std::chrono::milliseconds(200)), InboxState::HeldByOther);
  EXPECT_EQ(ensure_inbox(at(l.port()), std::nullopt, err), InboxState::HeldByOther);
  EXPECT_EQ(inbox_state(at(l.port())), InboxState::HeldByOther);
  // The listener records what it was sent on a thread of its own.
  EXPECT_TRUE(test::eventually([&] { return !l.requests().empty(); }));
  EXPECT_EQ(l.requests().size(), 1u);
  EXPECT_NE(err.str().find("failed the inbox ownership check"), std::string::npos);
}

TEST_F(Probe, NothingListeningOrNoProofKeyMeansNotRunning) {
  test::ReservedPort nothing;
  EXPECT_EQ(inbox_state(at(nothing.port())), InboxState::NotRunning);

  Listener l(answer_with([](int fd, auto& r) { return ok(right_answer(fd, r)); }));
  write_file(tmp / "file", "x");
  ScopedEnv no_home("BRAMBLEKEY_HOME", (tmp / "file" / "home").string());
  EXPECT_EQ(inbox_state(at(l.port())), InboxState::NotRunning);
  EXPECT_TRUE(l.requests().empty());
}

class Ensure : public Probe {
 protected:
  std::ostringstream err;
  fs::path missing = tmp / "no-such-program";
};

TEST_F(Ensure, LeavesARunningInboxAlone) {
  Listener l(answer_with([](int fd, auto& r) { return ok(right_answer(fd, r)); }));
  EXPECT_EQ(ensure_inbox(at(l.port()), missing, err), InboxState::Running);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(l.requests().size(), 1u);
}

TEST_F(Ensure, APortHeldByAnotherProcessGetsOnlyTheChallengeAndAWarning) {
  Listener l(answer_with([](int, auto&) { return ok(std::string(64, '0')); }));
  EXPECT_EQ(ensure_inbox(at(l.port()), missing, err), InboxState::HeldByOther);
  EXPECT_EQ(err.str(), "bramblekey: port " + std::to_string(l.port()) +
                           " is held by another process — it failed the inbox ownership check, "
                           "so nothing was sent to it.\nStop that process or set inbox_port in " +
                           (home / "config.toml").string() + ".\n");
  ASSERT_EQ(l.requests().size(), 1u);
  EXPECT_EQ(challenge_of(l.requests()[0]).size(), 32u);
}

TEST_F(Ensure, ReportsAProgramThatCannotBeStarted) {
  write_file(tmp / "not-executable", "#!/bin/sh\n");
  struct Case {
    std::optional<fs::path> exe;
    std::string message;
  } cases[] = {
      {std::nullopt, ""},
      {missing, "bramblekey: could not start the inbox (No such file or directory (os error 2))\n"},
      {tmp / "not-executable",
       "bramblekey: could not start the inbox (Permission denied (os error 13))\n"},
  };
  test::ReservedPort nothing;
  for (const auto& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(ensure_inbox(at(nothing.port()), c.exe, out), InboxState::NotRunning);
    EXPECT_EQ(out.str(), c.message);
  }
}

TEST_F(Ensure, GivesUpOnAnInboxThatNeverAnswers) {
  test::ReservedPort reserved;
  const std::uint16_t port = reserved.port();
  EXPECT_EQ(ensure_inbox(at(port), fs::path("/bin/true"), err), InboxState::NotRunning);
  EXPECT_EQ(err.str(),
            "bramblekey: the inbox did not come up on port " + std::to_string(port) + "\n");
  // The start left this process no child to reap.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// How long these tests wait for the stand-in they start: this test program
// itself, which on a busy machine (and a sanitizer build) takes longer to
// start than the inbox would. Long enough never to be seen passing.
constexpr std::chrono::milliseconds kStartWait{120000};

// What the stand-in inbox found about itself once it was started.
std::map<std::string, std::string> read_facts(const fs::path& p) {
  std::map<std::string, std::string> facts;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return facts;
}

TEST_F(Ensure, WaitsForAStartedInboxThatIsSlowToComeUp) {
  test::ReservedPort reserved;
  const std::uint16_t port = reserved.port();
  write_file(home / "config.toml", "inbox_port = " + std::to_string(port) + "\n");
  ScopedEnv slow("STAND_IN_DELAY_MS", "3000");
  auto self = bramblekey::platform::process::self_executable();
  ASSERT_TRUE(self);
  EXPECT_EQ(ensure_inbox(at(port), *self, err, kStartWait), InboxState::Running);
  EXPECT_EQ(err.str(), "");
  auto facts = read_facts(home / "stand-in.facts");
  ASSERT_FALSE(facts["pid"].empty());
  kill(static_cast<pid_t>(std::stol(facts["pid"])), SIGTERM);
}

TEST_F(Ensure, StartsTheInboxDetachedAndWaitsForItsAnswer) {
  test::ReservedPort reserved;
  const std::uint16_t port = reserved.port();
  write_file(home / "config.toml", "inbox_port = " + std::to_string(port) + "\n");
  // A descriptor the caller forgot to mark close-on-exec must not reach it.
  int leak[2];
  ASSERT_EQ(pipe(leak), 0);
  auto self = bramblekey::platform::process::self_executable();
  ASSERT_TRUE(self);

  EXPECT_EQ(ensure_inbox(at(port), *self, err, kStartWait), InboxState::Running);
  EXPECT_EQ(err.str(), "");
  close(leak[0]);
  close(leak[1]);

  auto facts = read_facts(home / "stand-in.facts");
  ASSERT_FALSE(facts.empty());
  pid_t pid = static_cast<pid_t>(std::stol(facts["pid"]));
  EXPECT_NE(pid, getpid());
  EXPECT_EQ(facts["pgid"], facts["pid"]);     // a process group of its own
  EXPECT_EQ(facts["null_streams"], "0,1,2");  // all three on the null device
  EXPECT_EQ(facts["other_fds"], "");          // nothing else inherited
  EXPECT_EQ(facts["cwd"], fs::current_path().string());
  EXPECT_EQ(facts["args"], "inbox");
  EXPECT_EQ(facts["ready_fd"], "3");  // where it tells the start that it listens
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  kill(pid, SIGTERM);
}

}  // namespace
}  // namespace bramblekey::cli::notify

// When ensure_inbox starts this test program with the `inbox` command, it
// stands in for the real inbox: it notes how it was started, then answers
// the ownership challenge on the configured port. It takes over before any
// test runs, so no test ever runs in that process.
namespace bramblekey {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> own_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');)
    args.push_back(a);
  return args;
}

std::string facts_about_self(const std::vector<std::string>& args) {
  struct stat null_st {};
  stat("/dev/null", &null_st);
  std::string null_streams, other;
  for (int fd = 0; fd < 3; ++fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null_st.st_rdev)
      null_streams += (null_streams.empty() ? "" : ",") + std::to_string(fd);
  }
  std::error_code ec;
  std::vector<int> fds;
  for (auto& e : fs::directory_iterator("/proc/self/fd", ec))
    fds.push_back(std::atoi(e.path().filename().c_str()));
  // The descriptor the start passes on for the report is expected.
  const char* ready = std::getenv("BRAMBLEKEY_INBOX_READY_FD");
  const int ready_fd = ready ? std::atoi(ready) : -1;
  for (int fd : fds) {
    // The listing's own descriptor is gone by now.
    if (fd >= 3 && fd != ready_fd && fcntl(fd, F_GETFD) >= 0)
      other += (other.empty() ? "" : ",") + std::to_string(fd);
  }
  std::string out;
  out += "pid=" + std::to_string(getpid()) + "\n";
  out += "pgid=" + std::to_string(getpgrp()) + "\n";
  out += "null_streams=" + null_streams + "\n";
  out += "other_fds=" + other + "\n";
  out += "cwd=" + fs::current_path(ec).string() + "\n";
  out += "args=" + (args.size() > 1 ? args[1] : "") + "\n";
  out += "ready_fd=" + std::string(ready ? ready : "") + "\n";
  return out;
}

[[noreturn]] void stand_in_inbox(const std::vector<std::string>& args) {
  alarm(60);  // never outlive a test run
  // Stands in for an inbox slow to come up, as on a loaded machine.
  if (const char* delay = std::getenv("STAND_IN_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  std::string facts = facts_about_self(args);
  auto cfg = config::Config::load({});
  auto key = cli::inbox_auth::read_token_at(cli::inbox_auth::proof_key_path());
  int fd = bramblekey::cli::notify::listen_loopback(cfg.inbox_port);
  if (fd < 0 || !key) _exit(1);
  fsutil::write_atomic(config::config_dir() / "stand-in.facts", facts, fsutil::kPrivateFile);
  bramblekey::cli::notify::report_listening(cfg.inbox_port);
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string req = bramblekey::cli::notify::read_head(c);
    auto body = cli::inbox_auth::answer_challenge(key->view(), cfg.inbox_port,
                                                  bramblekey::cli::notify::challenge_of(req));
    bramblekey::cli::notify::send_text(
        c, body ? bramblekey::cli::notify::ok(*body) : "HTTP/1.1 404 Not Found\r\n\r\n");
    close(c);
  }
}

class StandIn : public ::testing::Environment {
 public:
  void SetUp() override {
    auto args = own_args();
    if (args.size() == 2 && args[1] == "inbox") stand_in_inbox(args);
  }
};

[[maybe_unused]] ::testing::Environment* const kStandIn =
    ::testing::AddGlobalTestEnvironment(new StandIn);

}  // namespace
}  // namespace bramblekey
