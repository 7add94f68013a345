// A small D-Bus client over the session bus's Unix socket, for the keyring
// and desktop notifications. It speaks only what those need: method calls,
// their replies and errors, and signals, with no main loop and no thread of
// its own. Calls are queued and go out together on the next flush, so that a
// whole exchange costs as few round trips as the protocol lets.
//
// The reader is strict: every length is checked against the bytes received,
// messages and nesting are bounded, and anything malformed is refused (the
// connection is then unusable and its owner drops it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/secret.hpp"

namespace bramblekey::platform::dbus {

// Far above anything the keyring or the notification service sends; a peer
// that sends more is refused before anything is allocated for it.
inline constexpr std::size_t kMaxMessage = 8u << 20;
// Values in one message, so that a small message cannot expand into a huge
// tree (an array of one-byte variants, say).
inline constexpr std::size_t kMaxValues = 65536;
// Containers (arrays, structs, dict entries, variants) nested in one value.
inline constexpr int kMaxDepth = 64;

// A point in time that every wait ends by, with the bound it came from for
// the error that says so.
struct Deadline {
  explicit Deadline(std::chrono::milliseconds bound)
      : bound(bound), at(std::chrono::steady_clock::now() + bound) {}
  std::chrono::milliseconds bound;
  std::chrono::steady_clock::time_point at;
  // What is left, never negative.
  std::chrono::milliseconds left() const;
};

// The peer did not answer by the deadline.
class TimedOut : public Error {
 public:
  using Error::Error;
};

// The peer answered with an error reply.
class RemoteError : public Error {
 public:
  RemoteError(std::string name, std::string text)
      : Error(std::move(text)), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// One value of any type we marshal. Byte arrays are held in a wiping holder:
// they carry the keyring's values.
class Value {
 public:
  enum class Kind : char {
    Byte = 'y',
    Bool = 'b',
    Int16 = 'n',
    Uint16 = 'q',
    Int32 = 'i',
    Uint32 = 'u',
    Int64 = 'x',
    Uint64 = 't',
    Double = 'd',
    String = 's',
    ObjectPath = 'o',
    Signature = 'g',
    Variant = 'v',
    Array = 'a',
    Struct = '(',
    DictEntry = '{',
  };

  static Value byte(std::uint8_t v);
  static Value boolean(bool v);
  static Value int16(std::int16_t v);
  static Value uint16(std::uint16_t v);
  static Value int32(std::int32_t v);
  static Value uint32(std::uint32_t v);
  static Value int64(std::int64_t v);
  static Value uint64(std::uint64_t v);
  static Value dbl(double v);
  static Value string(std::string v);
  static Value object_path(std::string v);
  static Value signature(std::string v);
  static Value variant(Value inner);
  // An array whose elements have the single complete type `element`.
  static Value array(std::string element, std::vector<Value> items);
  static Value bytes(std::string_view v);
  static Value bytes(Secret v);
  static Value structure(std::vector<Value> fields);
  static Value entry(Value key, Value value);

  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  Value clone() const;

  Kind kind() const { return kind_; }
  // The value's complete type, as in a message's signature.
  std::string type() const;

  // Each throws a refusal naming the type found when the value is not of
  // the kind asked for: a peer that sends another type is refused, never
  // misread.
  bool as_bool() const;
  std::uint32_t as_uint32() const;
  std::uint8_t as_byte() const;
  // The text of a string, object path or signature.
  const std::string& as_text() const;
  // The content of a variant.
  const Value& inner() const;
  // The elements of an array (not of a byte array), or a struct's fields, or
  // a dict entry's key and value.
  const std::vector<Value>& items() const;
  // The bytes of a byte array.
  std::string_view as_bytes() const;

  bool operator==(const Value& other) const;

  // The raw bits of a fixed-size number (used by the marshaller).
  std::uint64_t bits() const { return bits_; }

 private:
  explicit Value(Kind k) : kind_(k) {}
  static Value fixed(Kind k, std::uint64_t bits);
  static Value text(Kind k, std::string v);
  Kind kind_;
  std::uint64_t bits_ = 0;
  std::string text_;  // s, o, g; the element type of an array
  std::vector<Value> items_;
  Secret bytes_;  // the content of an "ay"
};

// A body or a struct's fields from values, which are moved in (a braced
// list would copy them, and values holding bytes cannot be copied).
template <typename... V>
std::vector<Value> values(V&&... v) {
  std::vector<Value> out;
  out.reserve(sizeof...(v));
  (out.push_back(std::forward<V>(v)), ...);
  return out;
}

enum class Type : std::uint8_t { MethodCall = 1, MethodReturn = 2, Error = 3, Signal = 4 };

inline constexpr std::uint8_t kNoReplyExpected = 0x1;
inline constexpr std::uint8_t kNoAutoStart = 0x2;

struct Message {
  Type type = Type::MethodCall;
  std::uint8_t flags = 0;
  std::uint32_t serial = 0;
  std::uint32_t reply_serial = 0;  // 0: none
  std::string path, interface, member, error_name, destination, sender;
  std::vector<Value> body;

  // The body's signature: its values' types in order.
  std::string signature() const;
  // The first string of an error reply's body, else its error name.
  std::string error_text() const;

  static Message call(std::string destination, std::string path, std::string interface,
                      std::string member, std::vector<Value> body = {});
};

// A whole message in wire form. `m.serial` must be set. The bytes are held
// in a wiping holder: a message may carry a value.
Secret serialize(const Message& m);
// Drops the first `n` bytes of `bytes`, wiping them.
void drop_front(Secret& bytes, std::size_t n);

// The whole length of the message whose first 16 bytes are `head`, checked
// against kMaxMessage; throws when the head is refused.
std::size_t frame_length(std::string_view head);
// The message `bytes` holds, exactly (nothing may follow it); throws an
// Error saying what is wrong when it is refused.
Message parse(std::string_view bytes);
// Whether `s` is a valid signature of zero or more complete types.
bool valid_signature(std::string_view s);
bool valid_object_path(std::string_view s);

// Where a bus listens: a socket path, or a name in the abstract namespace.
struct Endpoint {
  std::string path;
  bool abstract = false;
  bool operator==(const Endpoint&) const = default;
};

// The endpoints of a bus address ("unix:path=...;unix:abstract=..."), in
// order. Throws, saying why, when the address has none we can use: another
// transport, a malformed entry, a path too long for a socket.
std::vector<Endpoint> parse_address(std::string_view address);

// The session bus: $DBUS_SESSION_BUS_ADDRESS, else the "bus" socket in
// $XDG_RUNTIME_DIR when there is one. An address that asks for a bus to be
// started on demand counts as none: we never start one. Throws when there is
// no session bus to reach.
std::vector<Endpoint> session_bus();

inline constexpr const char* kBusName = "org.freedesktop.DBus";

// A connection to a message bus. The authentication and the Hello call are
// queued when it opens and go out with the first flush, together with
// whatever has been queued by then.
class Connection {
 public:
  // Connects to the first endpoint that accepts, within `deadline`, and is
  // served by this user or root: nothing is ever sent to anyone else's.
  static std::unique_ptr<Connection> open(const std::vector<Endpoint>& endpoints,
                                          const Deadline& deadline);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Gives `m` the next serial and queues it; returns the serial. A call
  // whose reply is wanted is remembered until the reply is taken.
  std::uint32_t queue(Message m);
  // Writes everything queued.
  void flush(const Deadline& deadline);
  // The reply to the call `serial`, believed only from `from` (the unique
  // name that owns the call's destination, or the bus itself; empty: no
  // one): a reply from
  // anyone else is dropped. Error replies from the bus itself count too (it
  // answers for a destination that has no owner). Throws RemoteError for an
  // error reply. Flushes first.
  Message reply(std::uint32_t serial, std::string_view from, const Deadline& deadline);
  // The reply to `serial` from whoever sent it, for a call whose
  // destination had no owner when it was asked for (the bus may be starting
  // one): the caller must check the sender against the owner afterwards.
  Message reply_from_anyone(std::uint32_t serial, const Deadline& deadline);
  // No longer waits for the reply to `serial`: it is dropped when it comes.
  void forget(std::uint32_t serial);
  // The next signal that `wanted` accepts (checked in arrival order, queued
  // ones first). Flushes first.
  Message signal(const std::function<bool(const Message&)>& wanted, const Deadline& deadline);

  // The bus's id from the handshake, and our unique name from Hello's
  // reply; each waits for its answer.
  const std::string& guid(const Deadline& deadline);
  const std::string& unique_name(const Deadline& deadline);

 private:
  explicit Connection(int fd);
  Message take_reply(std::uint32_t serial, const std::function<bool(const Message&)>& believed,
                     const Deadline& deadline);
  // Reads what arrives until `done` holds or the deadline passes.
  void read_until(const std::function<bool()>& done, const Deadline& deadline);
  void take(Message m);

  int fd_;
  Secret out_;
  Secret in_;
  bool authenticated_ = false;
  std::string guid_;
  std::string unique_name_;
  std::uint32_t hello_ = 0;
  std::uint32_t next_serial_ = 1;
  // Replies to calls still waited on, by serial; every reply that names the
  // serial is kept until the one from the right sender is taken.
  std::map<std::uint32_t, std::vector<Message>> replies_;
  std::deque<Message> signals_;
};

}  // namespace bramblekey::platform::dbus
