/*
 * Finds the session bus, connects to its Unix socket and exchanges messages over it without a
 * thread. An address is parsed into endpoints, `open` takes the first that connects and is served
 * by an accepted user, and outgoing messages gather in `out_` until a flush. Incoming bytes gather
 * in `in_`, where `read_until` cuts them into messages and `take` files them as replies by serial
 * or as signals. Nothing is read except while a caller waits for a reply, a signal or the
 * handshake, and that caller's deadline bounds the wait.
 */
#include "dbus.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/secret.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"

namespace bramblekey::platform::dbus {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Deadline::left() const {
  // Rounded up, so that 0.4 ms left counts as 1 ms; rounded down it would read as 0 and end a wait
  // before its deadline.
  auto l = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now());
  return l.count() > 0 ? l : std::chrono::milliseconds{0};
}

namespace {

// The bound as it reads in an error: 1500 ms gives "1.5", 2000 ms gives "2".
std::string seconds(std::chrono::milliseconds bound) {
  return fmt::format("{:g}", std::chrono::duration<double>(bound).count());
}

[[noreturn]] void timed_out(const Deadline& d) {
  throw TimedOut(fmt::format("the bus did not answer within {} s", seconds(d.bound)));
}

// Waits until `fd` is ready for `events`; false once the deadline passes.
bool wait_for(int fd, short events, const Deadline& d) {
  for (;;) {
    auto left = d.left();
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    // The cap keeps the value within poll's int. A longer wait is only split by it, since the loop
    // works out what is left again after each poll that returns without an event, as it does after
    // an interrupting signal.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) throw sys_error(errno, "waiting on the session bus");
  }
}

std::string unescape(std::string_view v, std::string_view address) {
  std::optional<std::string> out = text::percent_decode(v, {.strict = true});
  if (!out)
    throw Error::format("the bus address {} has a malformed %-escape", text::quoted(address));
  // A socket path ends at its first NUL, so a decoded %00 would name another socket than the one
  // the address shows.
  if (out->find('\0') != std::string::npos)
    throw Error::format("the bus address {} holds a NUL character", text::quoted(address));
  return std::move(*out);
}

}  // namespace

std::vector<Endpoint> parse_address(std::string_view address) {
  std::vector<Endpoint> out;
  std::string refused;
  // `start` runs to one past the end, so the last entry needs no semicolon after it. With
  // "unix:path=/a;" (13 characters) the second round starts at 13, finds an empty entry and skips
  // it, and 14 ends the loop. Without a semicolon `semi - start` is huge, and substr stops at the
  // end of the text.
  for (std::size_t start = 0; start <= address.size();) {
    std::size_t semi = address.find(';', start);
    std::string_view entry = address.substr(start, semi - start);
    start = semi == std::string_view::npos ? address.size() + 1 : semi + 1;
    if (entry.empty()) continue;
    std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos || colon == 0)
      throw Error::format("the bus address {} has an entry without a transport",
                          text::quoted(address));
    std::string_view transport = entry.substr(0, colon);
    if (transport != "unix") {
      // The first reason for passing over an entry is kept and told only if no entry turns out
      // usable; a malformed entry, in contrast, refuses the whole address.
      if (refused.empty())
        refused = fmt::format("the {} transport is not supported", text::quoted(transport));
      continue;
    }
    std::optional<std::string> path, abstract;
    std::string_view keys = entry.substr(colon + 1);
    for (std::size_t k = 0; k < keys.size();) {
      std::size_t comma = keys.find(',', k);
      std::string_view pair = keys.substr(k, comma - k);
      k = comma == std::string_view::npos ? keys.size() : comma + 1;
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || eq == 0)
        throw Error::format("the bus address {} has a key without a value", text::quoted(address));
      std::string_view key = pair.substr(0, eq);
      // Decoded before the key is looked at, so a bad escape in an ignored key refuses the address
      // too.
      std::string value = unescape(pair.substr(eq + 1), address);
      if (key != "path" && key != "abstract") continue;  // guid= and the like
      std::optional<std::string>& slot = key == "path" ? path : abstract;
      if (slot)
        throw Error::format("the bus address {} names {} twice", text::quoted(address), key);
      slot = std::move(value);
    }
    if (path && abstract)
      throw Error::format("the bus address {} names both a path and an abstract socket",
                          text::quoted(address));
    if (!path && !abstract) {
      // tmpdir=, dir= and runtime= say where a server listens, not where to
      // connect.
      if (refused.empty()) refused = "a unix entry without path= or abstract= is for servers";
      continue;
    }
    const std::string& name = path ? *path : *abstract;
    constexpr std::size_t room = sizeof(sockaddr_un::sun_path);
    // One byte of sun_path stays free: for the NUL that ends a path, or for the one that starts an
    // abstract name. `connect_to` copies the name without a check of its own and relies on this
    // limit.
    if (name.empty() || name.size() >= room)
      throw Error::format("the bus address {} names a socket {}", text::quoted(address),
                          name.empty() ? "without a name" : "whose name is too long");
    out.push_back({name, abstract.has_value()});
  }
  if (out.empty())
    throw Error::format("the bus address {} has no socket we can connect to{}",
                        text::quoted(address), refused.empty() ? "" : ": " + refused);
  return out;
}

std::vector<Endpoint> session_bus() {
  if (auto a = sys::env("DBUS_SESSION_BUS_ADDRESS"); a && !a->empty()) {
    // Entries that ask for a bus to be started on demand are left out: we
    // never start one.
    std::string kept;
    for (std::size_t start = 0; start <= a->size();) {
      std::size_t semi = a->find(';', start);
      std::string entry = a->substr(start, semi - start);
      start = semi == std::string::npos ? a->size() + 1 : semi + 1;
      if (entry.empty() || text::starts_with(entry, "autolaunch:")) continue;
      kept += (kept.empty() ? "" : ";") + entry;
    }
    // An address with entries left is final: if none of them is usable, parse_address throws and
    // the runtime directory is not tried. Only an address that is unset, empty or made up of
    // autolaunch entries falls through to it.
    if (!kept.empty()) return parse_address(kept);
  }
  auto runtime = sys::env("XDG_RUNTIME_DIR");
  if (runtime && !runtime->empty() && (*runtime)[0] == '/') {
    std::string socket = *runtime + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        socket.size() < sizeof(sockaddr_un::sun_path))
      return {{socket, false}};
  }
  throw Error(
      "there is no session bus: DBUS_SESSION_BUS_ADDRESS is not set and XDG_RUNTIME_DIR has no "
      "bus socket");
}

// ---- the connection ----

namespace {

std::string shown(const Endpoint& e) {
  return e.abstract ? "@" + e.path : e.path;
}

// A connected, non-blocking socket to `e`, or -1 with `why` set.
int connect_to(const Endpoint& e, const Deadline& d, std::string& why) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw sys_error(errno, "creating a socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract name starts after a zero byte, which `addr{}` has already put there. Its length
  // must be exact, since each byte counts as part of the name, while a path's length includes its
  // closing NUL. With sun_path at offset 2, "/run/bus" gives 2 + 0 + 8 + 1 = 11 and the abstract
  // name "bus" gives 2 + 1 + 3 = 6.
  std::size_t offset = e.abstract ? 1 : 0;
  std::memcpy(addr.sun_path + offset, e.path.data(), e.path.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + e.path.size() +
                                    (e.abstract ? 0 : 1));
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EINPROGRESS) {
      // Running out of time leaves the loop and throws instead of returning -1: the deadline is
      // shared by all endpoints, so none would be left for the next one.
      if (!wait_for(fd, POLLOUT, d)) break;
      // Being writable only means that the attempt has ended; SO_ERROR says how, and 0 is success.
      socklen_t n = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) != 0) err = errno;
      if (err == 0) return fd;
    } else if (err == EAGAIN) {
      // The server's backlog is full: try again shortly.
      if (d.left().count() <= 0) break;
      ::poll(nullptr, 0, 5);
      continue;
    }
    ::close(fd);
    why = fmt::format("cannot connect to the session bus at {}: {}", shown(e), std::strerror(err));
    return -1;
  }
  ::close(fd);
  timed_out(d);
}

// Who serves the socket `fd` is connected to: this user or root, or else
// why not. A bus run by anyone else would receive our keyring session and,
// through it, stored values in the clear; nothing at all is sent to it.
std::optional<std::string> foreign_peer(int fd, const Endpoint& e) {
  ucred peer{};
  socklen_t n = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &n) != 0)
    return fmt::format("cannot tell who serves the session bus at {}: {}", shown(e),
                       std::strerror(errno));
  if (peer.uid == ::getuid() || peer.uid == 0) return std::nullopt;
  return fmt::format("the session bus at {} is served by another user (uid {}); not talking to it",
                     shown(e), peer.uid);
}

}  // namespace

Connection::Connection(int fd) : fd_(fd) {}

Connection::~Connection() {
  ::close(fd_);
}

std::unique_ptr<Connection> Connection::open(const std::vector<Endpoint>& endpoints,
                                             const Deadline& deadline) {
  // Holds the latest failure, which is what gets thrown when no endpoint will do; this first text
  // stands for an empty list.
  std::string why = "there is no session bus to connect to";
  for (const Endpoint& e : endpoints) {
    int fd = connect_to(e, deadline, why);
    if (fd < 0) continue;
    if (std::optional<std::string> foreign = foreign_peer(fd, e)) {
      ::close(fd);
      why = std::move(*foreign);
      continue;
    }
    std::unique_ptr<Connection> c(new Connection(fd));
    // The whole handshake goes out with the first calls: the server reads
    // BEGIN and the messages after it once it has accepted us, and a
    // refusal shows in the first line it sends back.
    std::string uid = std::to_string(::getuid());
    // The length is given because the text starts with a NUL, where a plain C string would end: 1
    // + 14 characters make 15. The uid follows as the hex of its decimal digits, so 1000 is sent
    // as 31303030.
    c->out_.append(std::string_view("\0AUTH EXTERNAL ", 15));
    c->out_.append(text::hex(uid));
    c->out_.append("\r\nBEGIN\r\n");
    // Queued before the caller can queue anything, because a bus expects Hello as the first
    // message on a connection.
    c->hello_ = c->queue(Message::call(kBusName, "/org/freedesktop/DBus", kBusName, "Hello"));
    return c;
  }
  throw Error(why);
}

std::uint32_t Connection::queue(Message m) {
  m.serial = next_serial_++;
  // Serial 0 is not valid in D-Bus, so the count goes from its highest value back to 1.
  if (next_serial_ == 0) next_serial_ = 1;
  if (m.type == Type::MethodCall && !(m.flags & kNoReplyExpected)) {
    // Calls given up on after an error are never waited for again; the
    // oldest of them make room on a connection kept for a long time.
    if (replies_.size() >= 4096) replies_.erase(replies_.begin());
    // Creates an empty slot, which marks the serial as waited for; `take` drops replies that have
    // no slot.
    replies_[m.serial];
  }
  out_.append(serialize(m).view());
  return m.serial;
}

void Connection::flush(const Deadline& deadline) {
  while (out_.size() > 0) {
    // MSG_NOSIGNAL makes a closed peer show as an error here instead of a SIGPIPE that would end
    // the process.
    ssize_t n = ::send(fd_, out_.view().data(), out_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // The socket may accept only part of the bytes. What is left stays in `out_`, also when the
      // deadline passes, so that a later flush goes on at the right byte.
      drop_front(out_, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd_, POLLOUT, deadline)) timed_out(deadline);
      continue;
    }
    throw sys_error(errno, "writing to the session bus");
  }
}

void Connection::take(Message m) {
  switch (m.type) {
    case Type::MethodReturn:
    case Type::Error: {
      auto it = replies_.find(m.reply_serial);
      // Only as many as a confused or hostile peer could add before the
      // right one arrives.
      if (it != replies_.end() && it->second.size() < 8) it->second.push_back(std::move(m));
      return;
    }
    case Type::Signal:
      // NameAcquired and the like arrive unasked; only the latest few are
      // kept for whoever waits on a signal.
      if (signals_.size() >= 32) signals_.pop_front();
      signals_.push_back(std::move(m));
      return;
    case Type::MethodCall:
      return;  // we offer no objects
  }
}

void Connection::read_until(const std::function<bool()>& done, const Deadline& deadline) {
  char buf[16384];
  for (;;) {
    if (!authenticated_) {
      std::string_view in = in_.view();
      std::size_t end = in.find("\r\n");
      if (end == std::string_view::npos) {
        if (in.size() > 512) throw Error("the session bus sent an overlong authentication line");
      } else {
        std::string_view line = in.substr(0, end);
        // "OK " and 32 hex digits, the bus's id, make 35 characters.
        bool ok = text::starts_with(line, "OK ") && line.size() == 35;
        for (std::size_t i = 3; ok && i < line.size(); ++i)
          ok = text::hex_value(line[i]) >= 0;
        if (!ok)
          throw Error::format("the session bus refused the connection: {}", text::quoted(line));
        guid_ = std::string(line.substr(3));
        authenticated_ = true;
        // `line` points into `in_`, so the id has to be copied out before these bytes are dropped.
        // What follows the line may already be the start of a message.
        drop_front(in_, end + 2);
      }
    }
    // The first 16 bytes are enough to tell the whole length. If they announce 48 bytes and 40
    // have come, the loop stops and the rest is read first; several whole messages are all taken
    // in one go.
    while (authenticated_ && in_.size() >= 16) {
      std::size_t n = frame_length(in_.view());
      if (in_.size() < n) break;
      Message m = parse(in_.view().substr(0, n));
      drop_front(in_, n);
      take(std::move(m));
    }
    // Asked before waiting, so that something already received is found without a read, even when
    // the deadline has passed.
    if (done()) return;
    if (!wait_for(fd_, POLLIN, deadline)) timed_out(deadline);
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(std::string_view(buf, static_cast<std::size_t>(n)));
      // The bytes may hold a stored value, so no copy of them is left on the stack.
      wipe(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      throw Error("the session bus closed the connection");
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      throw sys_error(errno, "reading from the session bus");
    }
  }
}

Message Connection::take_reply(std::uint32_t serial,
                               const std::function<bool(const Message&)>& believed,
                               const Deadline& deadline) {
  // The iterator stays valid while reading: `take` only adds to existing slots, and a map keeps
  // its iterators when other entries change.
  auto it = replies_.find(serial);
  if (it == replies_.end()) throw Error("no call is waiting for that reply");
  flush(deadline);
  std::optional<Message> got;
  read_until(
      [&] {
        for (Message& m : it->second)
          if (believed(m)) {
            got = std::move(m);
            return true;
          }
        it->second.clear();  // from anyone else: dropped
        return false;
      },
      deadline);
  // Reached only with a believed reply. After a timeout the slot remains, so the caller can ask
  // again or call `forget`; once taken, a reply cannot be asked for a second time, and that holds
  // for an error reply too.
  replies_.erase(it);
  if (got->type == Type::Error) throw RemoteError(got->error_name, got->error_text());
  return std::move(*got);
}

Message Connection::reply(std::uint32_t serial, std::string_view from, const Deadline& deadline) {
  return take_reply(
      serial,
      [&](const Message& m) {
        // An empty `from` must match no one; compared plainly, it would equal the sender of a
        // message that names none.
        return (!from.empty() && m.sender == from) ||
               (m.type == Type::Error && m.sender == kBusName);
      },
      deadline);
}

Message Connection::reply_from_anyone(std::uint32_t serial, const Deadline& deadline) {
  return take_reply(
      serial, [](const Message&) { return true; }, deadline);
}

Message Connection::signal(const std::function<bool(const Message&)>& wanted,
                           const Deadline& deadline) {
  flush(deadline);
  std::optional<Message> got;
  read_until(
      [&] {
        // Signals that are not wanted stay queued for a later caller, and the search starts again
        // from the oldest after each read.
        for (auto it = signals_.begin(); it != signals_.end(); ++it)
          if (wanted(*it)) {
            got = std::move(*it);
            signals_.erase(it);
            return true;
          }
        return false;
      },
      deadline);
  return std::move(*got);
}

void Connection::forget(std::uint32_t serial) {
  replies_.erase(serial);
}

const std::string& Connection::guid(const Deadline& deadline) {
  // The handshake itself may still be waiting in `out_`, and without it the bus would have nothing
  // to answer.
  flush(deadline);
  read_until([&] { return authenticated_; }, deadline);
  return guid_;
}

const std::string& Connection::unique_name(const Deadline& deadline) {
  // Kept after the first call, because Hello's reply can be taken only once.
  if (unique_name_.empty()) {
    Message m = reply(hello_, kBusName, deadline);
    // The signature "s" means exactly one value, a string, which is what makes `body[0]` and its
    // text available below.
    if (m.signature() != "s") throw Error("the bus answered Hello with an unexpected reply");
    unique_name_ = m.body[0].as_text();
  }
  return unique_name_;
}

}  // namespace bramblekey::platform::dbus
