#include "keyring.hpp"

#include <algorithm>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/dbus.hpp"
#include "core/text.hpp"

namespace bramblekey::platform::keyring {
namespace {

using platform::dbus::Message;
using platform::dbus::Value;

// Lookups match this name too, so it must never change. It is kept in the
// item's "xdg:schema" attribute, where other Secret Service clients look.
constexpr const char* kSchemaName = "org.bramblekey.Stash";
constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kDefaultAlias = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kNoPrompt = "/";

std::string seconds(Bound bound) {
  return fmt::format("{:g}", std::chrono::duration<double>(bound).count());
}

// The connection, the Secret Service's unique name on it and the plain
// session are kept for the life of the process: a request for several keys
// pays for them once. A session belongs to the Secret Service that opened
// it, so a new owner of the name, or any failure, drops it; a failed
// connection is dropped too and the next operation opens another.
struct Link {
  std::mutex mutex;
  std::unique_ptr<platform::dbus::Connection> bus;
  std::string owner;
  std::string session;
};

Link& link() {
  static Link* l = new Link;  // never destroyed: a thread may still be in an operation at exit
  return *l;
}

Value str(std::string s) {
  return Value::string(std::move(s));
}
Value path(std::string s) {
  return Value::object_path(std::move(s));
}

// One keyring operation: everything it does, prompts included, ends by its
// deadline. Calls queued before a wait go out in one write.
class Op {
 public:
  explicit Op(Bound bound) : bound_(bound), deadline_(bound), lock_(link().mutex) {}
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;
  ~Op() {
    Link& l = link();
    if (l.bus && session_call_) l.bus->forget(session_call_);
  }

  // Asks who owns the Secret Service's name, so that the replies of the
  // calls queued after it can be checked against their sender, and opens a
  // session first when `want_session` and there is none.
  void begin(bool want_session) {
    guard([&] {
      connection();
      if (!owner_call_)
        owner_call_ = link().bus->queue(Message::call(
            platform::dbus::kBusName, "/org/freedesktop/DBus", platform::dbus::kBusName,
            "GetNameOwner", platform::dbus::values(str(kSecrets))));
      if (want_session && link().session.empty() && !session_call_)
        session_call_ = queue(kServicePath, kServiceIface, "OpenSession",
                              platform::dbus::values(str("plain"), Value::variant(str(""))));
    });
  }

  std::uint32_t queue(std::string at, const char* iface, const char* member,
                      std::vector<Value> body = {},
                      std::uint8_t flags = platform::dbus::kNoAutoStart) {
    return guard([&] {
      Message m = Message::call(kSecrets, std::move(at), iface, member, std::move(body));
      m.flags = flags;
      return connection().queue(std::move(m));
    });
  }

  // The reply to `serial` (a call of `member`), which must be of type `sig`.
  Message wait(std::uint32_t serial, const char* member, std::string_view sig) {
    const std::string& from = owner();
    Message m = guard([&] { return link().bus->reply(serial, from, deadline_); });
    if (m.signature() != sig)
      throw Error::format("the Secret Service answered {} with a reply of type ({}), not ({})",
                          member, m.signature(), sig);
    return m;
  }

  Message call(std::string at, const char* iface, const char* member, std::vector<Value> body,
               std::string_view sig) {
    return wait(queue(std::move(at), iface, member, std::move(body)), member, sig);
  }

  // The Secret Service's unique name; empty when the name has no owner (the
  // bus then answers our calls with an error).
  const std::string& owner() {
    Link& l = link();
    if (std::uint32_t s = std::exchange(owner_call_, 0)) {
      std::string now;
      try {
        Message m = guard([&] { return l.bus->reply(s, platform::dbus::kBusName, deadline_); });
        if (m.signature() == "s") now = m.body[0].as_text();
      } catch (const platform::dbus::RemoteError&) {
      }
      if (now != l.owner) {
        l.owner = now;
        l.session.clear();
      }
    }
    return l.owner;
  }

  const std::string& session() {
    Link& l = link();
    if (l.session.empty() && !session_call_)
      session_call_ = queue(kServicePath, kServiceIface, "OpenSession",
                            platform::dbus::values(str("plain"), Value::variant(str(""))));
    if (std::uint32_t s = std::exchange(session_call_, 0)) {
      Message m = wait(s, "OpenSession", "vo");
      l.session = m.body[1].as_text();
    }
    return l.session;
  }

  // Waits for the prompt at `at` to complete, at most until the deadline.
  // True when it was answered (not dismissed); `result` is its result. One
  // left unanswered is dismissed without waiting to hear that it was.
  bool prompt(const std::string& at, std::optional<Value>* result) {
    // The match is in place before the prompt is shown: the bus handles our
    // messages in order.
    std::string rule =
        fmt::format("type='signal',sender='{}',path='{}',interface='{}',member='Completed'",
                    owner(), at, kPromptIface);
    std::uint32_t match = guard([&] {
      return connection().queue(Message::call(platform::dbus::kBusName, "/org/freedesktop/DBus",
                                              platform::dbus::kBusName, "AddMatch",
                                              platform::dbus::values(str(rule))));
    });
    std::uint32_t shown = queue(at, kPromptIface, "Prompt", platform::dbus::values(str("")));
    const std::string& from = owner();
    // A prompt that failed to show, or whose showing was not confirmed in
    // time, is taken down before the connection goes.
    try {
      link().bus->reply(match, platform::dbus::kBusName, deadline_);
      link().bus->reply(shown, from, deadline_);
    } catch (const platform::dbus::RemoteError&) {
      dismiss(at);
      link().session.clear();
      throw;
    } catch (const platform::dbus::TimedOut&) {
      dismiss(at);
      drop();
      throw Error::format("the Secret Service did not answer within {} s", seconds(bound_));
    } catch (const Error&) {
      drop();
      throw;
    }
    std::optional<Message> done;
    try {
      done = link().bus->signal(
          [&](const Message& m) {
            return m.sender == from && m.path == at && m.interface == kPromptIface &&
                   m.member == "Completed" && m.signature() == "bv";
          },
          deadline_);
    } catch (const platform::dbus::TimedOut&) {
      dismiss(at);
      throw Error::format("the unlock prompt was not answered within {} s", seconds(bound_));
    } catch (const Error&) {
      drop();
      throw;
    }
    Message stop =
        Message::call(platform::dbus::kBusName, "/org/freedesktop/DBus", platform::dbus::kBusName,
                      "RemoveMatch", platform::dbus::values(str(rule)));
    stop.flags = platform::dbus::kNoReplyExpected;
    guard([&] { link().bus->queue(std::move(stop)); });
    if (result) *result = done->body[1].inner().clone();
    return !done->body[0].as_bool();
  }

  // Answers the prompt that a reply names in `v`, if any; `refused` is the
  // error when it is dismissed.
  void settle(const Value& v, const char* refused) {
    const std::string& p = v.as_text();
    if (p == kNoPrompt) return;
    if (!prompt(p, nullptr)) throw Error(refused);
  }

  // Unlocks `objects`, through a prompt when the Secret Service asks for one.
  // The paths that are unlocked afterwards.
  std::vector<std::string> unlock(const std::vector<std::string>& objects) {
    std::vector<Value> list;
    for (const std::string& o : objects)
      list.push_back(path(o));
    Message r = call(kServicePath, kServiceIface, "Unlock",
                     platform::dbus::values(Value::array("o", std::move(list))), "aoo");
    std::vector<std::string> done = paths(r.body[0]);
    const std::string& p = r.body[1].as_text();
    if (p != kNoPrompt) {
      std::optional<Value> result;
      if (prompt(p, &result) && result && result->type() == "ao") {
        for (std::string& o : paths(*result))
          done.push_back(std::move(o));
      }
    }
    return done;
  }

  static std::vector<std::string> paths(const Value& list) {
    std::vector<std::string> out;
    for (const Value& o : list.items())
      out.push_back(o.as_text());
    return out;
  }

 private:
  platform::dbus::Connection& connection() {
    Link& l = link();
    if (!l.bus) {
      l.bus = platform::dbus::Connection::open(platform::dbus::session_bus(), deadline_);
      l.owner.clear();
      l.session.clear();
      owner_call_ = session_call_ = 0;
    }
    return *l.bus;
  }

  void drop() {
    Link& l = link();
    l.bus.reset();
    l.owner.clear();
    l.session.clear();
    owner_call_ = session_call_ = 0;
  }

  // Tells the Secret Service to take its prompt down, without waiting for
  // it to say so.
  void dismiss(const std::string& at) {
    Link& l = link();
    if (!l.bus) return;
    try {
      Message m = Message::call(kSecrets, at, kPromptIface, "Dismiss");
      m.flags = platform::dbus::kNoReplyExpected | platform::dbus::kNoAutoStart;
      l.bus->queue(std::move(m));
      l.bus->flush(platform::dbus::Deadline(std::chrono::milliseconds(250)));
    } catch (const Error&) {
      drop();
    }
  }

  // Runs one exchange with the bus. An error reply leaves the connection as
  // it was (the session may be gone with the service, so it is opened
  // afresh); any other failure drops the connection.
  template <typename F>
  auto guard(F&& f) -> std::invoke_result_t<F> {
    try {
      return std::forward<F>(f)();
    } catch (const platform::dbus::RemoteError&) {
      link().session.clear();
      throw;
    } catch (const platform::dbus::TimedOut&) {
      drop();
      throw Error::format("the Secret Service did not answer within {} s", seconds(bound_));
    } catch (const Error&) {
      drop();
      throw;
    }
  }

  Bound bound_;
  platform::dbus::Deadline deadline_;
  std::lock_guard<std::mutex> lock_;
  std::uint32_t owner_call_ = 0;
  std::uint32_t session_call_ = 0;
};

// Items whose attributes other clients refuse, and a NUL would silently
// name a different item.
void check_addressable(std::string_view service, std::string_view account) {
  auto ok = [](std::string_view s) {
    return text::valid_utf8(s) && s.find('\0') == std::string_view::npos;
  };
  if (!ok(service) || !ok(account))
    throw Unaddressable(
        "the keyring cannot address an item whose service or account is not UTF-8 text or "
        "holds a NUL character");
}

// The attributes that name an item; without an account, every item of the
// service.
Value attributes(std::string_view service, std::optional<std::string_view> account) {
  std::vector<Value> a;
  a.push_back(Value::entry(str("service"), str(std::string(service))));
  if (account) a.push_back(Value::entry(str("account"), str(std::string(*account))));
  a.push_back(Value::entry(str("xdg:schema"), str(kSchemaName)));
  return Value::array("{ss}", std::move(a));
}

struct Found {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
  // Nothing was found because the default collection, where our items are
  // made, is locked and stayed so: whether it holds the item is unknown.
  bool unknown = false;
};

// Whether the default collection is there and locked. Asked only after a
// search found nothing, so a value found costs no more than before.
bool default_locked(Op& op) {
  try {
    Message r = op.call(kDefaultAlias, kProperties, "Get",
                        platform::dbus::values(str(kCollectionIface), str("Locked")), "v");
    const Value& v = r.body[0].inner();
    return v.kind() == Value::Kind::Bool && v.as_bool();
  } catch (const platform::dbus::RemoteError&) {
    // No default collection: the first store makes it, and nothing is in it.
    return false;
  }
}

// False when the default collection stays locked.
bool unlock_default(Op& op) {
  // Asked together: whether there is a default collection, and whether it
  // is locked (through its alias, which names it when there is one).
  std::uint32_t alias =
      op.queue(kServicePath, kServiceIface, "ReadAlias", platform::dbus::values(str("default")));
  std::uint32_t state = op.queue(kDefaultAlias, kProperties, "Get",
                                 platform::dbus::values(str(kCollectionIface), str("Locked")));
  Message a = op.wait(alias, "ReadAlias", "o");
  std::optional<Message> locked;
  try {
    locked = op.wait(state, "Get", "v");
  } catch (const platform::dbus::RemoteError&) {
  }
  std::string collection = a.body[0].as_text();
  // No default collection yet: the first store creates it.
  if (collection == kNoPrompt) return true;
  if (!locked)
    locked = op.call(collection, kProperties, "Get",
                     platform::dbus::values(str(kCollectionIface), str("Locked")), "v");
  const Value& v = locked->body[0].inner();
  if (v.kind() != Value::Kind::Bool || !v.as_bool()) return true;
  return !op.unlock({collection}).empty();
}

Found search_once(Op& op, std::string_view service, std::optional<std::string_view> account) {
  Message r = op.call(kServicePath, kServiceIface, "SearchItems",
                      platform::dbus::values(attributes(service, account)), "aoao");
  return {Op::paths(r.body[0]), Op::paths(r.body[1])};
}

// Every item under the attributes, in any collection; locked ones are
// unlocked first where the Secret Service allows it. A keyring loaded
// locked (gnome-keyring started without the login password) matches no
// attributes of a locked collection's items at all, not even as locked
// ones: an empty answer while the default collection is locked is that
// collection's to give, once it is unlocked.
Found search(Op& op, std::string_view service, std::optional<std::string_view> account) {
  Found f = search_once(op, service, account);
  if (f.unlocked.empty() && f.locked.empty()) {
    // Another locked collection is left alone: we make no items there, and
    // a locked keyring of the person's own must not stand for every key.
    if (!default_locked(op)) return f;
    if (!unlock_default(op)) {
      f.unknown = true;
      return f;
    }
    f = search_once(op, service, account);
  }
  if (f.locked.empty()) return f;
  std::vector<std::string> opened = op.unlock(f.locked);
  std::vector<std::string> still;
  for (const std::string& p : f.locked) {
    bool now = false;
    for (const std::string& o : opened)
      now = now || o == p;
    (now ? f.unlocked : still).push_back(p);
  }
  f.locked = std::move(still);
  return f;
}

constexpr const char* kLocked = "the item is locked and the keyring was not unlocked";

}  // namespace

namespace {

// The values of the unlocked items `wanted` (paths, none repeated), by path.
std::vector<std::pair<std::string, Secret>> secrets_of(Op& op,
                                                       const std::vector<std::string>& wanted) {
  auto get = [&] {
    std::string session = op.session();
    std::vector<Value> items;
    for (const std::string& w : wanted)
      items.push_back(path(w));
    return op.call(kServicePath, kServiceIface, "GetSecrets",
                   platform::dbus::values(Value::array("o", std::move(items)), path(session)),
                   "a{o(oayays)}");
  };
  std::optional<Message> r;
  try {
    r = get();
  } catch (const Error&) {
    // The session kept from an earlier operation may belong to a Secret
    // Service that has since been restarted; a fresh one settles it.
    op.begin(false);
    r = get();
  }
  std::vector<std::pair<std::string, Secret>> out;
  for (const Value& entry : r->body[0].items()) {
    const Value& secret = entry.items()[1];
    Secret value(secret.items()[2].as_bytes());
    out.emplace_back(entry.items()[0].as_text(), std::move(value));
  }
  return out;
}

// The session's answer came before the searches': kept, it spares the Secret
// Service another session on the next look-up.
void keep_session(Op& op) {
  try {
    op.session();
  } catch (const Error&) {
  }
}

}  // namespace

std::optional<Secret> lookup(std::string_view service, std::string_view account, Bound bound) {
  check_addressable(service, account);
  Op op(bound);
  // The session goes out with the search, so that a value found costs one
  // more round trip, not two.
  op.begin(true);
  Found f = search(op, service, account);
  if (f.unlocked.empty()) {
    keep_session(op);
    if (f.unknown) throw Error(kKeyringLocked);
    if (f.locked.empty()) return std::nullopt;
    throw Error(kLocked);
  }
  std::vector<std::pair<std::string, Secret>> got = secrets_of(op, {f.unlocked.front()});
  if (got.empty()) throw Error("the keyring returned no value for the item");
  return std::move(got.front().second);
}

std::optional<std::vector<std::optional<Secret>>> lookup_all(
    std::string_view service, const std::vector<std::string>& accounts, Bound bound) {
  for (const std::string& a : accounts) {
    try {
      check_addressable(service, a);
    } catch (const Unaddressable&) {
      return std::nullopt;
    }
  }
  Op op(bound);
  op.begin(true);
  std::vector<std::uint32_t> searches;
  for (const std::string& a : accounts)
    searches.push_back(op.queue(kServicePath, kServiceIface, "SearchItems",
                                platform::dbus::values(attributes(service, a))));
  // The first unlocked item of each account, as lookup takes it.
  std::vector<std::string> first(accounts.size());
  bool locked = false;
  bool none = false;
  for (std::size_t i = 0; i < searches.size(); ++i) {
    Message r = op.wait(searches[i], "SearchItems", "aoao");
    std::vector<std::string> unlocked = Op::paths(r.body[0]);
    if (!unlocked.empty()) first[i] = unlocked.front();
    // lookup would ask to unlock it, prompt and all.
    if (!r.body[1].items().empty()) locked = true;
    none = none || (unlocked.empty() && r.body[1].items().empty());
  }
  // A key found nowhere may be one a locked collection keeps from the
  // search: lookup asks to unlock it, as for a locked item.
  if (!locked && none) locked = default_locked(op);
  if (locked) {
    keep_session(op);
    return std::nullopt;
  }
  std::vector<std::string> wanted;
  for (const std::string& p : first) {
    if (!p.empty() && std::find(wanted.begin(), wanted.end(), p) == wanted.end())
      wanted.push_back(p);
  }
  std::vector<std::optional<Secret>> out(accounts.size());
  if (wanted.empty()) {
    keep_session(op);
    return out;
  }
  std::vector<std::pair<std::string, Secret>> got = secrets_of(op, wanted);
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i].empty()) continue;
    auto it =
        std::find_if(got.begin(), got.end(), [&](const auto& g) { return g.first == first[i]; });
    if (it == got.end()) throw Error("the keyring returned no value for the item");
    out[i] = it->second.clone();
  }
  return out;
}

void store(std::string_view service, std::string_view account, std::string_view label,
           const Secret& value, Bound bound) {
  check_addressable(service, account);
  Op op(bound);
  op.begin(true);
  auto create = [&] {
    std::string session = op.session();
    std::vector<Value> props;
    props.push_back(Value::entry(str("org.freedesktop.Secret.Item.Label"),
                                 Value::variant(str(std::string(label)))));
    props.push_back(Value::entry(str("org.freedesktop.Secret.Item.Attributes"),
                                 Value::variant(attributes(service, account))));
    Value secret =
        Value::structure(platform::dbus::values(path(session), Value::bytes(std::string_view()),
                                                Value::bytes(value.clone()), str("text/plain")));
    return op.call(kDefaultAlias, kCollectionIface, "CreateItem",
                   platform::dbus::values(Value::array("{sv}", std::move(props)), std::move(secret),
                                          Value::boolean(true)),
                   "oo");
  };
  std::optional<Message> r;
  try {
    r = create();
  } catch (const Error&) {
    // A locked default collection refuses the item until it is unlocked.
    op.begin(false);
    if (!unlock_default(op)) throw Error(kKeyringLocked);
    r = create();
  }
  op.settle(r->body[1], "the keyring did not allow the item to be stored");
}

bool remove(std::string_view service, std::string_view account, Bound bound) {
  check_addressable(service, account);
  Op op(bound);
  op.begin(false);
  Found f = search(op, service, account);
  if (f.unknown) throw Error(kKeyringLocked);
  if (f.unlocked.empty() && f.locked.empty()) return false;
  // A locked item is a value we cannot delete, not a missing one.
  if (!f.locked.empty()) throw Error(kLocked);
  std::vector<std::uint32_t> calls;
  for (const std::string& item : f.unlocked)
    calls.push_back(op.queue(item, kItemIface, "Delete"));
  for (std::uint32_t c : calls) {
    Message r = op.wait(c, "Delete", "o");
    op.settle(r.body[0], "the keyring did not allow the item to be deleted");
  }
  return true;
}

std::vector<Item> items(std::string_view service, Bound bound) {
  check_addressable(service, "");
  Op op(bound);
  op.begin(true);
  Found f = search(op, service, std::nullopt);
  if (f.unlocked.empty()) {
    keep_session(op);
    return {};
  }
  // Each item's attributes tell its account; asked together, with the values.
  std::vector<std::uint32_t> asks;
  for (const std::string& item : f.unlocked)
    asks.push_back(op.queue(item, kProperties, "Get",
                            platform::dbus::values(str(kItemIface), str("Attributes"))));
  std::vector<std::pair<std::string, Secret>> got = secrets_of(op, f.unlocked);
  std::vector<Item> out;
  for (std::size_t i = 0; i < asks.size(); ++i) {
    Message r = op.wait(asks[i], "Get", "v");
    std::string account;
    for (const Value& e : r.body[0].inner().items())
      if (e.items()[0].as_text() == "account") account = e.items()[1].as_text();
    auto it = std::find_if(got.begin(), got.end(),
                           [&](const auto& g) { return g.first == f.unlocked[i]; });
    if (it == got.end()) continue;
    out.push_back({std::move(account), std::move(it->second)});
  }
  return out;
}

void ready(Bound bound) {
  Op op(bound);
  op.begin(false);
  if (!unlock_default(op)) throw Error("the keyring stayed locked");
}

std::optional<Presence> presence(Bound bound) {
  Op op(bound);
  op.begin(false);
  Message r = op.call(kDefaultAlias, kProperties, "Get",
                      platform::dbus::values(str(kCollectionIface), str("Locked")), "v");
  const Value& v = r.body[0].inner();
  if (v.kind() != Value::Kind::Bool || v.as_bool()) return std::nullopt;
  // The reply was believed only from the name's owner, so it is the owner.
  return Presence{link().bus->guid(platform::dbus::Deadline(bound)), r.sender};
}

}  // namespace bramblekey::platform::keyring
