// The D-Bus client on its own: the wire form of values and messages, what
// the reader refuses, bus addresses, and peers that misbehave in ways the
// real keyring never does.
#include "core/platform/dbus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/text.hpp"
#include "support/desktop_bus.hpp"
#include "support/foreign_bus.hpp"
#include "support/support.hpp"

namespace bramblekey::platform::dbus {
namespace {

using namespace std::chrono_literals;
using test::error_of;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string unhex(std::string_view h) {
  std::string out;
  std::string digits;
  for (char c : h)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

std::string body_of(std::string_view whole) {
  auto n = static_cast<unsigned char>(whole[4]) | static_cast<unsigned char>(whole[5]) << 8 |
           static_cast<unsigned char>(whole[6]) << 16 | static_cast<unsigned char>(whole[7]) << 24;
  return std::string(whole.substr(whole.size() - n));
}

Message reply_to(std::uint32_t serial, std::vector<Value> body) {
  Message m;
  m.type = Type::MethodReturn;
  m.serial = 7;
  m.reply_serial = serial;
  m.body = std::move(body);
  return m;
}

// Each value's bytes as the body of a message (which starts 8-aligned),
// and the value read back from them.
TEST(DbusWire, ValuesAreAlignedAsTheProtocolSaysAndReadBackEqual) {
  struct Case {
    const char* what;
    std::vector<Value> body;
    const char* sig;
    const char* hex;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, std::vector<Value> body, const char* sig, const char* hex) {
    cases.push_back({what, std::move(body), sig, hex});
  };
  add("a uint32 after a byte starts at 4", values(Value::byte(1), Value::uint32(2)), "yu",
      "01000000 02000000");
  add("a uint64 after a byte starts at 8", values(Value::byte(1), Value::uint64(3)), "yt",
      "01000000 00000000 03000000 00000000");
  add("an int16 after a byte starts at 2", values(Value::byte(1), Value::int16(-2)), "yn",
      "0100 feff");
  add("a string is its length, its bytes and a NUL", values(Value::string("ab")), "s",
      "02000000 616200");
  add("a string after a byte", values(Value::byte(7), Value::string("a")), "ys",
      "07000000 01000000 6100");
  add("a signature has a one-byte length", values(Value::signature("a{sv}")), "g",
      "05617b73 767d00");
  add("a boolean is four bytes", values(Value::boolean(true)), "b", "01000000");
  add("a double is its IEEE bits", values(Value::dbl(1.0)), "d", "00000000 0000f03f");
  add("an empty array of structs still pads to its element", values(Value::array("(yy)", {})),
      "a(yy)", "00000000 00000000");
  add("an array's length leaves out the padding before its first element",
      values(Value::byte(1), Value::array("t", values(Value::uint64(5)))), "yat",
      "01000000 08000000 05000000 00000000");
  add("a struct starts at 8", values(Value::byte(1), Value::structure(values(Value::byte(2)))),
      "y(y)", "01000000 00000000 02");
  add("a variant's value is aligned after its signature", values(Value::variant(Value::uint64(9))),
      "v", "01740000 00000000 09000000 00000000");
  add("a dictionary of variants",
      values(Value::array(
          "{sv}", values(Value::entry(Value::string("k"), Value::variant(Value::uint32(1)))))),
      "a{sv}", "10000000 00000000 01000000 6b000175 00000000 01000000");
  add("a byte array", values(Value::bytes(std::string_view("\x01\x02", 2))), "ay", "02000000 0102");
  add("a secret as the keyring sends it",
      values(Value::structure(values(Value::object_path("/s"), Value::bytes(std::string_view()),
                                     Value::bytes(std::string_view("v")), Value::string("t")))),
      "(oayays)", "02000000 2f730000 00000000 01000000 76000000 01000000 7400");
  add("arrays of arrays of structs",
      values(Value::array(
          "a(ys)", values(Value::array("(ys)", values(Value::structure(
                                                   values(Value::byte(3), Value::string("x")))))))),
      "aa(ys)", "0e000000 0a000000 03000000 01000000 7800");

  for (Case& c : cases) {
    Message m = reply_to(1, std::move(c.body));
    EXPECT_EQ(m.signature(), c.sig) << c.what;
    Secret wire = serialize(m);
    EXPECT_EQ(text::hex(body_of(wire.view())), text::hex(unhex(c.hex))) << c.what;
    Message back = parse(wire.view());
    EXPECT_EQ(back.signature(), c.sig) << c.what;
    EXPECT_TRUE(back.body == m.body) << c.what;
  }
}

TEST(DbusWire, EveryHeaderFieldSurvivesTheRoundTrip) {
  Message call = Message::call("org.example.Peer", "/org/example/Obj", "org.example.Iface",
                               "Do_It2", values(Value::int32(-5)));
  call.serial = 41;
  call.flags = kNoAutoStart;
  call.sender = ":1.23";
  Message error;
  error.type = Type::Error;
  error.serial = 3;
  error.reply_serial = 41;
  error.error_name = "org.example.Error.Nope";
  error.destination = ":1.23";
  error.body = values(Value::string("it failed"));
  Message sig;
  sig.type = Type::Signal;
  sig.serial = 9;
  sig.path = "/";
  sig.interface = "org.example.Iface";
  sig.member = "Changed";
  for (const Message* m : {&call, &error, &sig}) {
    Secret wire = serialize(*m);
    EXPECT_EQ(frame_length(wire.view().substr(0, 16)), wire.size());
    Message b = parse(wire.view());
    EXPECT_EQ(b.type, m->type);
    EXPECT_EQ(b.flags, m->flags);
    EXPECT_EQ(b.serial, m->serial);
    EXPECT_EQ(b.reply_serial, m->reply_serial);
    EXPECT_EQ(b.path, m->path);
    EXPECT_EQ(b.interface, m->interface);
    EXPECT_EQ(b.member, m->member);
    EXPECT_EQ(b.error_name, m->error_name);
    EXPECT_EQ(b.destination, m->destination);
    EXPECT_EQ(b.sender, m->sender);
    EXPECT_TRUE(b.body == m->body);
  }
  EXPECT_EQ(parse(serialize(error).view()).error_text(), "it failed");
}

TEST(DbusWire, ABigEndianMessageReadsTheSame) {
  // A reply (serial 2, to 1) with the body "u" 0x01020304, in big-endian form.
  std::string wire = unhex(
      "42 02 00 01  00000004  00000002  0000000f"
      "05 01 75 00  00000001  08 01 67 00 01 75 00 00"
      "01020304");
  Message m = parse(wire);
  EXPECT_EQ(m.reply_serial, 1u);
  ASSERT_EQ(m.signature(), "u");
  EXPECT_EQ(m.body[0].as_uint32(), 0x01020304u);
}

TEST(DbusWire, SignaturesAreCheckedForShapeAndDepth) {
  struct Case {
    std::string sig;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"a{sv}", true},
      {"(ii)aa(oayays)", true},
      {std::string(32, 'a') + "y", true},
      {std::string(33, 'a') + "y", false},
      {std::string(32, '(') + "y" + std::string(32, ')'), true},
      {std::string(33, '(') + "y" + std::string(33, ')'), false},
      {"()", false},
      {"(i", false},
      {"i)", false},
      {"a", false},
      {"{ss}", false},
      {"a{vs}", false},
      {"a{sss}", false},
      {"a{s}", false},
      {"h", false},
      {"z", false},
      {std::string(256, 'y'), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(valid_signature(c.sig), c.valid) << c.sig;
}

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i)
    s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A reply to serial 1 with the body `body` under the signature `sig`,
// written by hand so that it can say what no writer would.
std::string raw_reply(std::string_view sig, std::string_view body) {
  std::string fields = unhex("05 01 75 00 01000000");
  fields += unhex("08 01 67 00");
  fields += static_cast<char>(sig.size());
  fields += sig;
  fields += '\0';
  std::string out("l\x02\x00\x01", 4);
  out += le32(static_cast<std::uint32_t>(body.size())) + le32(2) +
         le32(static_cast<std::uint32_t>(fields.size())) + fields;
  out.resize((out.size() + 7) / 8 * 8, '\0');
  return out + std::string(body);
}

TEST(DbusWire, MalformedMessagesAreRefusedSayingWhy) {
  std::string good = raw_reply("s", unhex("02000000 686900"));
  ASSERT_EQ(parse(good).body[0].as_text(), "hi");
  auto with = [&](size_t at, char c) {
    std::string s = good;
    s[at] = c;
    return s;
  };
  const size_t body = good.size() - 7;
  std::string deep_variants;
  for (int i = 0; i < 70; ++i)
    deep_variants += unhex("017600");
  deep_variants += unhex("017900 05");
  std::string many;
  for (int i = 0; i < 70000; ++i)
    many += unhex("01790005");
  struct Case {
    const char* what;
    std::string bytes;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"an unknown byte order", with(0, 'x'), "an unknown byte order"},
      {"another protocol version", with(3, 2), "an unknown protocol version"},
      {"an unknown message type", with(1, 9), "an unknown message type"},
      {"a serial of 0", good.substr(0, 8) + std::string(4, '\0') + good.substr(12), "serial of 0"},
      {"fewer bytes than the head says", good.substr(0, good.size() - 1), "ends early"},
      {"bytes after the message", good + std::string(8, '\0'), "bytes after its end"},
      {"a string without its NUL", with(good.size() - 1, 'x'), "terminating NUL"},
      {"a string that is not UTF-8", with(body + 4, '\xff'), "not UTF-8"},
      {"a string holding a NUL", with(body + 4, '\0'), "without NUL"},
      {"a string longer than the message", with(body, '\x40'), "ends early"},
      {"non-zero padding before the body", with(body - 1, 1), "padding that is not zero"},
      {"non-zero padding before a uint64",
       raw_reply("yt", unhex("01000100 00000000 05000000 00000000")), "padding that is not zero"},
      {"non-zero padding before an array's first element",
       raw_reply("at", unhex("08000000 00000001 05000000 00000000")), "padding that is not zero"},
      {"non-zero padding in an empty array of structs",
       raw_reply("a(yy)", unhex("00000000 00010000")), "padding that is not zero"},
      {"non-zero padding inside a variant's struct",
       raw_reply("v", unhex("04287974 29000000 07000000 0000ff00 05000000 00000000")),
       "padding that is not zero"},
      {"a header field of the wrong type", with(18, 'i'), "wrong type"},
      {"a reply without its reply serial", with(16, 0), "without its reply serial"},
      {"a boolean of 2", raw_reply("b", unhex("02000000")), "neither 0 nor 1"},
      {"an array longer than the message", raw_reply("ay", unhex("ffffff00 01")), "ends early"},
      {"an array element past the array's end", raw_reply("au", unhex("02000000 01000000")),
       "runs past the array"},
      {"a body that does not match its signature", raw_reply("u", unhex("01000000 02000000")),
       "does not match its signature"},
      {"an invalid object path", raw_reply("o", unhex("04000000 2f612f2f00")),
       "invalid object path"},
      {"an invalid signature in the body", raw_reply("g", unhex("02 28 29 00")),
       "invalid signature"},
      {"a variant holding two types", raw_reply("v", unhex("02 7979 00 05 06")),
       "one complete type"},
      {"variants nested without end", raw_reply("v", deep_variants), "nested too deeply"},
      {"a small message of very many values",
       raw_reply("av", le32(static_cast<std::uint32_t>(many.size())) + many), "too many values"},
      {"file descriptors", raw_reply("", "").replace(16, 1, "\x09"), "file descriptors"},
  };
  for (const Case& c : cases) {
    std::string e = error_of([&] { parse(c.bytes); });
    EXPECT_THAT(e, StartsWith("the peer sent a malformed message: ")) << c.what;
    EXPECT_THAT(e, HasSubstr(c.why)) << c.what;
  }
  // Too large to be read at all: refused from its head alone.
  std::string huge = good;
  huge[7] = 0x7f;
  EXPECT_THAT(error_of([&] { frame_length(huge); }), HasSubstr("too large"));
}

TEST(DbusAddress, UnixSocketsAreFoundAndEverythingElseIsRefused) {
  struct Case {
    std::string address;
    std::vector<Endpoint> endpoints;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unix:path=/run/user/1000/bus", {{"/run/user/1000/bus", false}}, ""},
      {"unix:abstract=/tmp/dbus-XYZ,guid=0123abcd", {{"/tmp/dbus-XYZ", true}}, ""},
      {"unix:guid=0f,path=/tmp/a%20b%2c", {{"/tmp/a b,", false}}, ""},
      {"tcp:host=localhost,port=4;unix:path=/x", {{"/x", false}}, ""},
      {"unix:path=/a;;unix:abstract=b;", {{"/a", false}, {"b", true}}, ""},
      {"tcp:host=localhost,port=4", {}, "the \"tcp\" transport is not supported"},
      {"unix:tmpdir=/tmp", {}, "is for servers"},
      {"unix:path=/a,abstract=b", {}, "both a path and an abstract socket"},
      {"unix:path=/a,path=/b", {}, "names path twice"},
      {"nonsense", {}, "without a transport"},
      {"unix:path=/a%2", {}, "malformed %-escape"},
      {"unix:path=/a%zz", {}, "malformed %-escape"},
      {"unix:path=/a%00b", {}, "NUL character"},
      {"unix:path", {}, "a key without a value"},
      {"unix:path=", {}, "without a name"},
      {"unix:path=/" + std::string(120, 'x'), {}, "too long"},
      {"", {}, "no socket we can connect to"},
  };
  for (const Case& c : cases) {
    std::vector<Endpoint> got;
    std::string e = error_of([&] { got = parse_address(c.address); });
    if (c.error.empty()) {
      EXPECT_EQ(e, "(no error)") << c.address;
      EXPECT_EQ(got, c.endpoints) << c.address;
    } else {
      EXPECT_THAT(e, HasSubstr(c.error)) << c.address;
    }
  }
}

TEST(DbusAddress, TheSessionBusIsTheAddressGivenElseTheRuntimeSocketAndNeverOneStarted) {
  test::TempDir run;
  std::string socket = (run / "bus").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  test::TempDir empty;
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<Endpoint> endpoints;  // none: refused
  };
  const std::vector<Case> cases = {
      {{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/elsewhere"},
        {"XDG_RUNTIME_DIR", run.path().string()}},
       {{"/elsewhere", false}}},
      {{{"XDG_RUNTIME_DIR", run.path().string()}}, {{socket, false}}},
      {{{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", run.path().string()}},
       {{socket, false}}},
      {{{"DBUS_SESSION_BUS_ADDRESS", "autolaunch:"}, {"XDG_RUNTIME_DIR", run.path().string()}},
       {{socket, false}}},
      {{{"DBUS_SESSION_BUS_ADDRESS", "autolaunch:;unix:path=/x"}}, {{"/x", false}}},
      {{{"DBUS_SESSION_BUS_ADDRESS", "autolaunch:"}}, {}},
      {{{"XDG_RUNTIME_DIR", empty.path().string()}}, {}},
      {{{"XDG_RUNTIME_DIR", "relative"}}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    test::FakeEnv env(c.env);
    std::vector<Endpoint> got;
    std::string e = error_of([&] { got = session_bus(); });
    if (c.endpoints.empty()) {
      EXPECT_THAT(e, StartsWith("there is no session bus")) << testing::PrintToString(c.env);
    } else {
      EXPECT_EQ(got, c.endpoints) << testing::PrintToString(c.env);
    }
  }
  ::close(fd);
}

// A peer on a socket of the test's own that answers the client's
// handshake with `script` once it has seen BEGIN, then holds the connection
// open until the client goes.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::string script) : script_(std::move(script)) {
    path_ = (dir_ / "peer").string();
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4))
      throw std::runtime_error("cannot listen");
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  std::vector<Endpoint> endpoints() const { return {{path_, false}}; }
  // What the client sent, and what its first write brought.
  std::string heard() {
    std::lock_guard l(mu_);
    return heard_;
  }
  std::string first_read() {
    std::lock_guard l(mu_);
    return first_;
  }

 private:
  void serve() {
    pollfd p{listen_, POLLIN, 0};
    while (!stop_ && ::poll(&p, 1, 50) == 0) {
    }
    if (stop_) return;
    int fd = ::accept(listen_, nullptr, nullptr);
    std::string in;
    char buf[4096];
    bool sent = false;
    for (;;) {
      pollfd q{fd, POLLIN, 0};
      int r = ::poll(&q, 1, 50);
      if (stop_) break;
      if (r <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      {
        std::lock_guard l(mu_);
        if (heard_.empty()) first_ = in;
        heard_ = in;
      }
      if (!sent && in.find("BEGIN\r\n") != std::string::npos) {
        sent = true;
        if (script_ == "close") break;
        if (::write(fd, script_.data(), script_.size()) < 0) break;
      }
    }
    ::close(fd);
  }

  test::TempDir dir_;
  std::string path_;
  std::string script_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string heard_;
  std::string first_;
};

const std::string kOk = "OK 0123456789abcdef0123456789abcdef\r\n";

std::string wire(Message m) {
  Secret b = serialize(m);
  return std::string(b.view());
}

Message from(const std::string& sender, std::uint32_t serial, std::vector<Value> body) {
  Message m = reply_to(serial, std::move(body));
  m.sender = sender;
  return m;
}

TEST(DbusPeer, TheHandshakeGoesOutInOneWriteWithTheFirstCalls) {
  ScriptedPeer peer(kOk + wire(from(kBusName, 1, values(Value::string(":1.5")))) +
                    wire(from(":1.9", 2, values(Value::uint32(4)))));
  auto c = Connection::open(peer.endpoints(), Deadline(10s));
  std::uint32_t serial = c->queue(Message::call("org.example.Svc", "/", "org.example.I", "Get"));
  EXPECT_EQ(serial, 2u);
  EXPECT_EQ(c->reply(serial, ":1.9", Deadline(10s)).body[0].as_uint32(), 4u);
  EXPECT_EQ(c->guid(Deadline(10s)), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(c->unique_name(Deadline(10s)), ":1.5");
  std::string heard = peer.first_read();
  EXPECT_EQ(heard, peer.heard());
  std::string uid = text::hex(std::to_string(::getuid()));
  EXPECT_THAT(heard, StartsWith(std::string("\0AUTH EXTERNAL ", 15) + uid + "\r\nBEGIN\r\n"));
  // Hello and the call came with it.
  std::string messages = heard.substr(heard.find("BEGIN\r\n") + 7);
  size_t first = frame_length(messages);
  EXPECT_EQ(parse(messages.substr(0, first)).member, "Hello");
  EXPECT_EQ(parse(messages.substr(first)).member, "Get");
}

TEST(DbusPeer, AReplyFromAnyoneButTheOwnerIsIgnored) {
  // The forged reply comes first; only the owner's is believed.
  ScriptedPeer peer(kOk + wire(from(kBusName, 1, values(Value::string(":1.5")))) +
                    wire(from(":1.66", 2, values(Value::string("forged")))) +
                    wire(from(":1.9", 2, values(Value::string("real")))) +
                    wire(from(":1.66", 3, values(Value::string("forged")))));
  auto c = Connection::open(peer.endpoints(), Deadline(10s));
  std::uint32_t a = c->queue(Message::call("org.example.Svc", "/", "org.example.I", "Get"));
  std::uint32_t b = c->queue(Message::call("org.example.Svc", "/", "org.example.I", "Get"));
  EXPECT_EQ(c->reply(a, ":1.9", Deadline(10s)).body[0].as_text(), "real");
  // The peer holds the connection open until we go: only the deadline can
  // end this wait, and the error names it.
  std::string e = error_of([&] { c->reply(b, ":1.9", Deadline(300ms)); });
  EXPECT_EQ(e, "the bus did not answer within 0.3 s");
}

TEST(DbusPeer, ABrokenOrSilentPeerIsAnErrorNeverAHang) {
  // A peer that says something is given a deadline no test sees pass, so
  // that its own words end the exchange; a silent one a short deadline,
  // which alone can end the wait (the peer holds the connection open until
  // we go) and which its error names.
  struct Case {
    const char* what;
    std::string script;
    std::string error;
    std::chrono::milliseconds deadline = 60s;
  };
  std::string bad_body = raw_reply("b", unhex("02000000"));
  const std::vector<Case> cases = {
      {"refuses the authentication", "REJECTED EXTERNAL\r\n",
       "the session bus refused the connection: \"REJECTED EXTERNAL\""},
      {"answers with a malformed guid", "OK 12345\r\n", "refused the connection"},
      {"sends an endless line", std::string(600, 'x'), "overlong authentication line"},
      {"sends a malformed message", kOk + bad_body, "the peer sent a malformed message"},
      {"closes the connection", "close", "closed the connection"},
      {"never answers", "", "the bus did not answer within 0.3 s", 300ms},
      {"accepts us and then says nothing", kOk, "the bus did not answer within 0.3 s", 300ms},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer(c.script);
    std::string e = error_of([&] {
      auto conn = Connection::open(peer.endpoints(), Deadline(c.deadline));
      conn->unique_name(Deadline(c.deadline));
    });
    EXPECT_THAT(e, HasSubstr(c.error)) << c.what;
  }
  test::TempDir dir;
  EXPECT_THAT(error_of([&] {
                Connection::open({{(dir / "none").string(), false}}, Deadline(1s));
              }),
              StartsWith("cannot connect to the session bus at "));
}

TEST(DbusPeer, ABusServedByAnotherUserIsRefusedBeforeAnythingIsSent) {
  auto foreign = test::ForeignBus::start();
  if (!foreign) GTEST_SKIP() << "serving a socket as another user needs root";
  std::string e = error_of([&] {
    auto c = Connection::open(parse_address(foreign->address()), Deadline(1s));
    c->queue(Message::call("org.freedesktop.secrets", "/org/freedesktop/secrets",
                           "org.freedesktop.Secret.Service", "OpenSession"));
    c->unique_name(Deadline(1s));
  });
  EXPECT_EQ(e, "the session bus at " + foreign->shown() +
                   " is served by another user (uid 65534); not talking to it");
  EXPECT_EQ(foreign->connections(), std::vector<std::string>{""});
  // A later endpoint of the address that is ours is still used.
  ScriptedPeer peer(kOk + wire(from(kBusName, 1, values(Value::string(":1.5")))));
  std::vector<Endpoint> both = parse_address(foreign->address());
  both.push_back(peer.endpoints().front());
  EXPECT_EQ(Connection::open(both, Deadline(10s))->unique_name(Deadline(10s)), ":1.5");
}

TEST(DbusBus, ARealBusAnswersPipelinedCallsAndErrors) {
  test::TempDir dir;
  test::PrivateBus bus(dir.path());
  if (bus.address().empty()) GTEST_SKIP() << "needs dbus-daemon";
  auto c = Connection::open(parse_address(bus.address()), Deadline(10s));
  auto bus_call = [](const char* member, std::vector<Value> body = {}) {
    return Message::call(kBusName, "/org/freedesktop/DBus", kBusName, member, std::move(body));
  };
  std::uint32_t id = c->queue(bus_call("GetId"));
  std::uint32_t owner = c->queue(bus_call("GetNameOwner", values(Value::string(kBusName))));
  std::uint32_t missing =
      c->queue(bus_call("GetNameOwner", values(Value::string("org.example.No"))));
  Message nobody = Message::call("org.example.No", "/", "org.example.I", "Get");
  nobody.flags = kNoAutoStart;
  std::uint32_t unrouted = c->queue(std::move(nobody));
  EXPECT_EQ(c->reply(id, kBusName, Deadline(10s)).body[0].as_text().size(), 32u);
  EXPECT_EQ(c->guid(Deadline(10s)).size(), 32u);
  EXPECT_EQ(c->reply(owner, kBusName, Deadline(10s)).body[0].as_text(), kBusName);
  try {
    c->reply(missing, kBusName, Deadline(10s));
    ADD_FAILURE() << "a name without an owner has one";
  } catch (const RemoteError& e) {
    EXPECT_EQ(e.name(), "org.freedesktop.DBus.Error.NameHasNoOwner");
  }
  // The bus answers for a destination nobody owns, whoever we expected.
  try {
    c->reply(unrouted, ":1.12345", Deadline(10s));
    ADD_FAILURE() << "a call to nobody was answered";
  } catch (const RemoteError& e) {
    EXPECT_EQ(e.name(), "org.freedesktop.DBus.Error.NameHasNoOwner");
  }
  EXPECT_THAT(c->unique_name(Deadline(10s)), StartsWith(":"));

  // A signal sent to ourselves comes back through signal().
  Message s;
  s.type = Type::Signal;
  s.path = "/org/example";
  s.interface = "org.example.I";
  s.member = "Ping";
  s.destination = c->unique_name(Deadline(10s));
  s.body = values(Value::string("hello"));
  c->queue(std::move(s));
  Message got = c->signal([](const Message& m) { return m.member == "Ping"; }, Deadline(10s));
  EXPECT_EQ(got.sender, c->unique_name(Deadline(10s)));
  EXPECT_EQ(got.body[0].as_text(), "hello");
}

}  // namespace
}  // namespace bramblekey::platform::dbus
