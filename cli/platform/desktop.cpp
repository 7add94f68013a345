#include "desktop.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <memory>
#include <optional>

#include "core/sys.hpp"
#include "core/text.hpp"

namespace bramblekey::platform {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Asking for the server's capabilities is the only round trip; a server that
// does not answer quickly is not waited for.
constexpr int kCapabilitiesTimeoutMs = 1000;

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// The session bus address, only when one is known: GIO's own lookup would
// fall back to autolaunching a new bus.
std::optional<std::string> session_bus_address() {
  if (auto a = sys::env("DBUS_SESSION_BUS_ADDRESS");
      a && !a->empty() && a->find("autolaunch:") == std::string::npos)
    return *a;
  auto runtime = sys::env("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty() || (*runtime)[0] != '/') return std::nullopt;
  std::string socket = *runtime + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

// D-Bus strings are UTF-8 without NUL bytes.
std::string bus_text(const std::string& s) {
  std::string out = text::lossy_utf8(s);
  std::string clean;
  clean.reserve(out.size());
  for (char c : out) {
    if (c == '\0')
      clean += "\xEF\xBF\xBD";
    else
      clean += c;
  }
  return clean;
}

// What the server makes of the body.
struct BodyFormat {
  bool markup = false;
  bool hyperlinks = false;
};

// Unknown counts as markup without links: an escaped body on a plain server
// only looks odd, an unescaped one on a markup server lets a card's text
// forge links and formatting. A server that follows links reads markup.
BodyFormat body_format(GDBusConnection* bus) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kService, kPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, kCapabilitiesTimeoutMs, nullptr, &raw);
  if (!reply) {
    std::unique_ptr<GError, GErrorFree> err(raw);
    return {true, false};
  }
  BodyFormat format;
  GVariantIter* caps = nullptr;
  g_variant_get(reply, "(as)", &caps);
  const gchar* cap = nullptr;
  while (g_variant_iter_loop(caps, "&s", &cap)) {
    if (g_strcmp0(cap, "body-markup") == 0) format.markup = true;
    if (g_strcmp0(cap, "body-hyperlinks") == 0) format.hyperlinks = format.markup = true;
  }
  g_variant_iter_free(caps);
  g_variant_unref(reply);
  return format;
}

// The body as the server reads it, with the link on a line of its own: an
// anchor where the server follows links, else its text.
std::string format_body(const std::string& body, const std::string& link, BodyFormat format) {
  std::string out = format.markup ? escape_markup(body) : body;
  if (link.empty()) return out;
  out += '\n';
  if (!format.markup) return out + link;
  std::string shown = escape_markup(link);
  if (!format.hyperlinks) return out + shown;
  return out + "<a href=\"" + text::escape_markup(link, true) + "\">" + shown + "</a>";
}

}  // namespace

std::string escape_markup(const std::string& body) {
  return text::escape_markup(body, false);
}

bool show_notification(const DesktopNote& note) {
  auto address = session_bus_address();
  if (!address) return false;

  GError* raw = nullptr;
  GPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  if (!bus) {
    std::unique_ptr<GError, GErrorFree> err(raw);
    return false;
  }

  std::string title = bus_text(note.title);
  std::string body = format_body(bus_text(note.body), bus_text(note.link), body_format(bus.get()));

  GPtr<GDBusMessage> msg(g_dbus_message_new_method_call(kService, kPath, kInterface, "Notify"));
  g_dbus_message_set_body(
      msg.get(), g_variant_new("(susss@as@a{sv}i)", bus_text(note.app_name).c_str(), guint32{0}, "",
                               title.c_str(), body.c_str(),
                               g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0),
                               g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0),
                               gint32{note.timeout_ms}));
  // Fire and forget: the reply (the notification's id) is never read.
  g_dbus_message_set_flags(msg.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  bool sent = g_dbus_connection_send_message(bus.get(), msg.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                             nullptr, &raw) != FALSE;
  if (!sent) {
    std::unique_ptr<GError, GErrorFree> err(raw);
    raw = nullptr;
  } else if (!g_dbus_connection_flush_sync(bus.get(), nullptr, &raw)) {
    std::unique_ptr<GError, GErrorFree> err(raw);
    raw = nullptr;
    sent = false;
  }
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return sent;
}

}  // namespace bramblekey::platform
