#include "keyring.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/text.hpp"

namespace bramblekey::keyring {
namespace {

// Lookups match this name too, so it must never change.
constexpr const char* kSchemaName = "org.bramblekey.Stash";

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = kSchemaName;
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

// Cancels the call in flight once `bound` has passed. libsecret's blocking
// calls wait without limit for prompts; cancelling is the only way out, and
// g_cancellable_cancel may be called from any thread.
class Watchdog {
 public:
  explicit Watchdog(Bound bound) : bound_(bound), cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, bound_, [this] { return done_; })) {
        fired_ = true;
        g_cancellable_cancel(cancellable_);
      }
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

  // Throws the error for a failed call: the time-out when the watchdog cut
  // it short, else the Secret Service's own message.
  [[noreturn]] void fail(GError* err) {
    bool fired;
    {
      std::lock_guard lock(mutex_);
      fired = fired_;
    }
    std::string message;
    if (err) {
      g_dbus_error_strip_remote_error(err);
      message = err->message ? err->message : "";
      g_error_free(err);
    }
    if (fired) {
      throw Error::format("the Secret Service did not answer within {:g} s",
                          std::chrono::duration<double>(bound_).count());
    }
    if (message.empty()) message = "the Secret Service call failed without saying why";
    throw Error(std::move(message));
  }

 private:
  Bound bound_;
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

struct ItemList {
  GList* head = nullptr;
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { g_list_free_full(head, g_object_unref); }
};

struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

// The two attributes, as C strings that outlive the table.
class Attributes {
 public:
  Attributes(std::string_view service, std::string_view account)
      : service_(service), account_(account), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    if (!ok(service) || !ok(account)) {
      throw Unaddressable(
          "the keyring cannot address an item whose service or account is not UTF-8 text or "
          "holds a NUL character");
    }
    g_hash_table_insert(table_.get(), const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_.get(), const_cast<char*>("account"), account_.data());
  }
  GHashTable* get() const { return table_.get(); }

 private:
  // libsecret refuses such attributes with a warning and no error, and a NUL
  // would silently name a different item.
  static bool ok(std::string_view s) {
    return text::valid_utf8(s) && s.find('\0') == std::string_view::npos;
  }
  std::string service_;
  std::string account_;
  std::unique_ptr<GHashTable, HashUnref> table_;
};

ServicePtr connect(Watchdog& w) {
  GError* err = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, w.cancellable(), &err);
  if (!s) w.fail(err);
  return ServicePtr(s);
}

// Every item under the attributes, in any collection; locked ones are
// unlocked first where the Secret Service allows it.
void search(Watchdog& w, SecretService* service, const Attributes& attrs, int flags,
            ItemList& out) {
  GError* err = nullptr;
  out.head = secret_service_search_sync(
      service, schema(), attrs.get(),
      static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
      w.cancellable(), &err);
  if (err) w.fail(err);
}

}  // namespace

std::optional<Secret> lookup(std::string_view service, std::string_view account, Bound bound) {
  Attributes attrs(service, account);
  Watchdog w(bound);
  ServicePtr svc = connect(w);
  ItemList items;
  search(w, svc.get(), attrs, SECRET_SEARCH_LOAD_SECRETS, items);
  if (!items.head) return std::nullopt;

  SecretItem* item = nullptr;
  for (GList* l = items.head; l; l = l->next) {
    if (!secret_item_get_locked(SECRET_ITEM(l->data))) {
      item = SECRET_ITEM(l->data);
      break;
    }
  }
  if (!item) throw Error("the item is locked and the keyring was not unlocked");

  SecretValue* value = secret_item_get_secret(item);
  if (!value) {
    GError* err = nullptr;
    if (!secret_item_load_secret_sync(item, w.cancellable(), &err)) w.fail(err);
    value = secret_item_get_secret(item);
    if (!value) throw Error("the keyring returned no value for the item");
  }
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  Secret out(std::string_view(data, len));
  secret_value_unref(value);
  if (!text::valid_utf8(out.view())) throw Error("the stored value is not UTF-8 text");
  return out;
}

void store(std::string_view service, std::string_view account, std::string_view label,
           const Secret& value, Bound bound) {
  Attributes attrs(service, account);
  std::string label_text(label);
  Watchdog w(bound);
  ServicePtr svc = connect(w);
  const gchar* bytes = value.empty() ? "" : value.view().data();
  SecretValue* v = secret_value_new(bytes, static_cast<gssize>(value.size()), "text/plain");
  GError* err = nullptr;
  gboolean ok =
      secret_service_store_sync(svc.get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                label_text.c_str(), v, w.cancellable(), &err);
  secret_value_unref(v);
  if (!ok) w.fail(err);
}

bool remove(std::string_view service, std::string_view account, Bound bound) {
  Attributes attrs(service, account);
  Watchdog w(bound);
  ServicePtr svc = connect(w);
  ItemList items;
  search(w, svc.get(), attrs, 0, items);
  if (!items.head) return false;
  // A locked item is a value we cannot delete, not a missing one.
  for (GList* l = items.head; l; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data)))
      throw Error("the item is locked and the keyring was not unlocked");
  }
  for (GList* l = items.head; l; l = l->next) {
    GError* err = nullptr;
    if (!secret_item_delete_sync(SECRET_ITEM(l->data), w.cancellable(), &err)) w.fail(err);
  }
  return true;
}

}  // namespace bramblekey::keyring
