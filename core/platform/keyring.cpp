#include "keyring.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"

namespace bramblekey::keyring {
namespace {

using Clock = std::chrono::steady_clock;

// Lookups match this name too, so it must never change. It is kept in the
// item's "xdg:schema" attribute, where other Secret Service clients look.
constexpr const char* kSchemaName = "org.bramblekey.Stash";
constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kDefaultAlias = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
constexpr const char* kNoPrompt = "/";

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

std::string seconds(Bound bound) {
  return fmt::format("{:g}", std::chrono::duration<double>(bound).count());
}

// The connection and the plain session are kept for the life of the
// process: a request for several keys pays for them once. A session belongs
// to the Secret Service that opened it, so any failure drops it and the next
// operation opens a new one.
struct Link {
  std::mutex mutex;
  GDBusConnection* bus = nullptr;
  std::string session;
};

Link& link() {
  static Link* l = new Link;  // never destroyed: GLib may still hold the bus at exit
  return *l;
}

// Cancels a connection attempt once `bound` has passed: connecting has no
// time-out of its own, and a bus that accepts but never answers would hang.
class Watchdog {
 public:
  explicit Watchdog(Clock::duration left) : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this, left] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, left, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// One keyring operation: everything it does, prompts included, ends by its
// deadline.
class Op {
 public:
  explicit Op(Bound bound)
      : bound_(bound),
        deadline_(Clock::now() + bound),
        lock_(link().mutex),
        context_(g_main_context_new()) {
    // Signals (a prompt's Completed) are delivered to the context that was
    // the thread's default when they were subscribed to.
    g_main_context_push_thread_default(context_);
  }
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;
  ~Op() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  GDBusConnection* bus() {
    Link& l = link();
    if (l.bus && g_dbus_connection_is_closed(l.bus)) forget_bus();
    if (l.bus) return l.bus;
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!address) fail(err);
    {
      Watchdog w(left());
      l.bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, w.cancellable(), &err);
    }
    g_free(address);
    if (!l.bus) fail(err);
    // A bus that goes away must fail our calls, not end the program.
    g_dbus_connection_set_exit_on_close(l.bus, FALSE);
    return l.bus;
  }

  const std::string& session() {
    Link& l = link();
    if (!l.session.empty()) return l.session;
    VariantPtr r = call(kServicePath, kServiceIface, "OpenSession",
                        g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    const gchar* path = nullptr;
    g_variant_get_child(r.get(), 1, "&o", &path);
    l.session = path;
    return l.session;
  }

  // A method call on the Secret Service, bounded by what is left of the
  // deadline. Returns the reply of type `reply`.
  VariantPtr call(const char* path, const char* iface, const char* method, GVariant* args,
                  const char* reply) {
    GDBusConnection* b = bus();
    GError* err = nullptr;
    GVariant* r =
        g_dbus_connection_call_sync(b, kBusName, path, iface, method, args, G_VARIANT_TYPE(reply),
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms(), nullptr, &err);
    if (!r) fail(err);
    return VariantPtr(r);
  }

  // The same call sent as a message, for the reply's sender as well.
  VariantPtr call_with_sender(const char* path, const char* iface, const char* method,
                              GVariant* args, std::string& sender) {
    GDBusConnection* b = bus();
    GDBusMessage* m = g_dbus_message_new_method_call(kBusName, path, iface, method);
    g_dbus_message_set_body(m, args);
    GError* err = nullptr;
    GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
        b, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, timeout_ms(), nullptr, nullptr, &err);
    g_object_unref(m);
    if (!reply) fail(err);
    if (!g_dbus_message_to_gerror(reply, &err)) {
      const gchar* s = g_dbus_message_get_sender(reply);
      sender = s ? s : "";
      GVariant* body = g_dbus_message_get_body(reply);
      VariantPtr out(body ? g_variant_ref(body) : nullptr);
      g_object_unref(reply);
      if (!out) throw Error("the Secret Service sent an empty reply");
      return out;
    }
    g_object_unref(reply);
    fail(err);
  }

  // Waits for the prompt at `path` to complete, at most until the deadline.
  // True when it was answered (not dismissed); `result` is its result. One
  // left unanswered is dismissed without waiting to hear that it was.
  bool prompt(const char* path, VariantPtr* result) {
    struct Wait {
      bool done = false;
      bool dismissed = true;
      VariantPtr result;
    } wait;
    GDBusConnection* b = bus();
    guint id = g_dbus_connection_signal_subscribe(
        b, nullptr, kPromptIface, "Completed", path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(bv)"))) return;
          gboolean dismissed = TRUE;
          GVariant* v = nullptr;
          g_variant_get(params, "(bv)", &dismissed, &v);
          w->dismissed = dismissed;
          w->result.reset(v);
          w->done = true;
        },
        &wait, nullptr);
    struct Unsubscribe {
      GDBusConnection* b;
      guint id;
      ~Unsubscribe() { g_dbus_connection_signal_unsubscribe(b, id); }
    } unsubscribe{b, id};
    auto dismiss = [&] {
      g_dbus_connection_call(b, kBusName, path, kPromptIface, "Dismiss", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
      g_dbus_connection_flush_sync(b, nullptr, nullptr);
    };
    try {
      call(path, kPromptIface, "Prompt", g_variant_new("(s)", ""), "()");
    } catch (const Error&) {
      dismiss();
      throw;
    }
    while (!wait.done) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (ms.count() <= 0) break;
      GSource* timer = g_timeout_source_new(static_cast<guint>(ms.count()) + 1);
      g_source_set_callback(
          timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(timer, context_);
      g_main_context_iteration(context_, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    if (!wait.done) {
      dismiss();
      throw Error::format("the unlock prompt was not answered within {} s", seconds(bound_));
    }
    if (result) *result = std::move(wait.result);
    return !wait.dismissed;
  }

  // Answers the prompt that a reply names at `index`, if any; `refused` is
  // the error when it is dismissed.
  void settle(GVariant* reply, gsize index, const char* refused) {
    const gchar* p = nullptr;
    g_variant_get_child(reply, index, "&o", &p);
    if (std::string_view(p) == kNoPrompt) return;
    std::string path = p;
    if (!prompt(path.c_str(), nullptr)) throw Error(refused);
  }

  // Unlocks `objects`, through a prompt when the Secret Service asks for one.
  // The paths that are unlocked afterwards.
  std::vector<std::string> unlock(const std::vector<std::string>& objects) {
    VariantPtr r = call(kServicePath, kServiceIface, "Unlock",
                        g_variant_new("(^ao)", as_strv(objects).data()), "(aoo)");
    std::vector<std::string> done = paths(r.get(), 0);
    const gchar* p = nullptr;
    g_variant_get_child(r.get(), 1, "&o", &p);
    if (std::string_view(p) != kNoPrompt) {
      std::string prompt_path = p;
      VariantPtr result;
      if (prompt(prompt_path.c_str(), &result) && result &&
          g_variant_is_of_type(result.get(), G_VARIANT_TYPE("ao")))
        append_paths(result.get(), done);
    }
    return done;
  }

  [[noreturn]] void fail(GError* err) {
    // The session may be gone with the service; the next operation opens
    // another one.
    link().session.clear();
    bool timed_out = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    bool cancelled = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    std::string message;
    if (err) {
      g_dbus_error_strip_remote_error(err);
      message = err->message ? err->message : "";
      g_error_free(err);
    }
    if (timed_out || cancelled)
      throw Error::format("the Secret Service did not answer within {} s", seconds(bound_));
    if (message.empty()) message = "the Secret Service call failed without saying why";
    throw Error(std::move(message));
  }

  // The object paths of the "ao" at `index` of a reply.
  static std::vector<std::string> paths(GVariant* tuple, gsize index) {
    std::vector<std::string> out;
    VariantPtr list(g_variant_get_child_value(tuple, index));
    append_paths(list.get(), out);
    return out;
  }
  static void append_paths(GVariant* list, std::vector<std::string>& out) {
    GVariantIter it;
    g_variant_iter_init(&it, list);
    const gchar* o = nullptr;
    while (g_variant_iter_next(&it, "&o", &o))
      out.emplace_back(o);
  }

  static std::vector<const gchar*> as_strv(const std::vector<std::string>& v) {
    std::vector<const gchar*> out;
    for (const std::string& s : v)
      out.push_back(s.c_str());
    out.push_back(nullptr);
    return out;
  }

 private:
  Clock::duration left() const {
    auto l = deadline_ - Clock::now();
    return l > Clock::duration::zero() ? l : Clock::duration::zero();
  }
  int timeout_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left()).count();
    if (ms <= 0) fail(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "timed out"));
    return static_cast<int>(ms);
  }
  void forget_bus() {
    Link& l = link();
    g_object_unref(l.bus);
    l.bus = nullptr;
    l.session.clear();
  }

  Bound bound_;
  Clock::time_point deadline_;
  std::lock_guard<std::mutex> lock_;
  GMainContext* context_;
};

// libsecret refuses such attributes with a warning and no error, and a NUL
// would silently name a different item.
void check_addressable(std::string_view service, std::string_view account) {
  auto ok = [](std::string_view s) {
    return text::valid_utf8(s) && s.find('\0') == std::string_view::npos;
  };
  if (!ok(service) || !ok(account))
    throw Unaddressable(
        "the keyring cannot address an item whose service or account is not UTF-8 text or "
        "holds a NUL character");
}

GVariant* attributes(std::string_view service, std::string_view account) {
  std::string s(service), a(account);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&b, "{ss}", "service", s.c_str());
  g_variant_builder_add(&b, "{ss}", "account", a.c_str());
  g_variant_builder_add(&b, "{ss}", "xdg:schema", kSchemaName);
  return g_variant_builder_end(&b);
}

struct Found {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
};

// Every item under the attributes, in any collection; locked ones are
// unlocked first where the Secret Service allows it.
Found search(Op& op, std::string_view service, std::string_view account) {
  VariantPtr r = op.call(kServicePath, kServiceIface, "SearchItems",
                         g_variant_new("(@a{ss})", attributes(service, account)), "(aoao)");
  Found f{Op::paths(r.get(), 0), Op::paths(r.get(), 1)};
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

// False when the default collection stays locked.
bool unlock_default(Op& op) {
  VariantPtr alias =
      op.call(kServicePath, kServiceIface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
  const gchar* path = nullptr;
  g_variant_get_child(alias.get(), 0, "&o", &path);
  // No default collection yet: the first store creates it.
  if (std::string_view(path) == kNoPrompt) return true;
  std::string collection = path;
  VariantPtr r = op.call(collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kCollectionIface, "Locked"), "(v)");
  VariantPtr v(g_variant_get_child_value(r.get(), 0));
  VariantPtr locked(g_variant_get_variant(v.get()));
  if (!g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN) ||
      !g_variant_get_boolean(locked.get()))
    return true;
  return !op.unlock({collection}).empty();
}

constexpr const char* kLocked = "the item is locked and the keyring was not unlocked";

}  // namespace

std::optional<Secret> lookup(std::string_view service, std::string_view account, Bound bound) {
  check_addressable(service, account);
  Op op(bound);
  Found f = search(op, service, account);
  if (f.unlocked.empty()) {
    if (f.locked.empty()) return std::nullopt;
    throw Error(kLocked);
  }
  const gchar* items[] = {f.unlocked.front().c_str(), nullptr};
  auto get = [&] {
    std::string session = op.session();
    return op.call(kServicePath, kServiceIface, "GetSecrets",
                   g_variant_new("(^aoo)", items, session.c_str()), "(a{o(oayays)})");
  };
  VariantPtr r;
  try {
    r = get();
  } catch (const Error&) {
    // The session kept from an earlier operation may belong to a Secret
    // Service that has since been restarted; a fresh one settles it.
    r = get();
  }
  VariantPtr map(g_variant_get_child_value(r.get(), 0));
  if (g_variant_n_children(map.get()) == 0)
    throw Error("the keyring returned no value for the item");
  VariantPtr entry(g_variant_get_child_value(map.get(), 0));
  VariantPtr secret(g_variant_get_child_value(entry.get(), 1));
  VariantPtr bytes(g_variant_get_child_value(secret.get(), 2));
  gsize len = 0;
  const void* data = g_variant_get_fixed_array(bytes.get(), &len, 1);
  Secret out(std::string_view(static_cast<const char*>(data), len));
  if (!text::valid_utf8(out.view())) throw Error("the stored value is not UTF-8 text");
  return out;
}

void store(std::string_view service, std::string_view account, std::string_view label,
           const Secret& value, Bound bound) {
  check_addressable(service, account);
  std::string label_text(label);
  Op op(bound);
  auto create = [&] {
    std::string session = op.session();
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string(label_text.c_str()));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          attributes(service, account));
    // The value's bytes are lent, not copied: the holder wipes them.
    GVariant* bytes =
        g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, value.empty() ? "" : value.view().data(),
                                value.size(), TRUE, nullptr, nullptr);
    GVariant* secret = g_variant_new("(o@ay@ays)", session.c_str(),
                                     g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                     bytes, "text/plain");
    return op.call(kDefaultAlias, kCollectionIface, "CreateItem",
                   g_variant_new("(@a{sv}@(oayays)b)", g_variant_builder_end(&props), secret, TRUE),
                   "(oo)");
  };
  VariantPtr r;
  try {
    r = create();
  } catch (const Error&) {
    // A locked default collection refuses the item until it is unlocked.
    if (!unlock_default(op)) throw Error("the keyring is locked and was not unlocked");
    r = create();
  }
  op.settle(r.get(), 1, "the keyring did not allow the item to be stored");
}

bool remove(std::string_view service, std::string_view account, Bound bound) {
  check_addressable(service, account);
  Op op(bound);
  Found f = search(op, service, account);
  if (f.unlocked.empty() && f.locked.empty()) return false;
  // A locked item is a value we cannot delete, not a missing one.
  if (!f.locked.empty()) throw Error(kLocked);
  for (const std::string& item : f.unlocked) {
    VariantPtr r = op.call(item.c_str(), kItemIface, "Delete", nullptr, "(o)");
    op.settle(r.get(), 0, "the keyring did not allow the item to be deleted");
  }
  return true;
}

void ready(Bound bound) {
  Op op(bound);
  if (!unlock_default(op)) throw Error("the keyring stayed locked");
}

std::optional<Presence> presence(Bound bound) {
  Op op(bound);
  std::string sender;
  VariantPtr r = op.call_with_sender(kDefaultAlias, "org.freedesktop.DBus.Properties", "Get",
                                     g_variant_new("(ss)", kCollectionIface, "Locked"), sender);
  if (!g_variant_is_of_type(r.get(), G_VARIANT_TYPE("(v)"))) return std::nullopt;
  VariantPtr v;
  {
    GVariant* inner = nullptr;
    g_variant_get(r.get(), "(v)", &inner);
    v.reset(inner);
  }
  if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(v.get()))
    return std::nullopt;
  GDBusConnection* b = op.bus();
  const gchar* address = g_dbus_connection_get_guid(b);
  return Presence{address ? address : "", sender};
}

}  // namespace bramblekey::keyring
