#include "desktop.hpp"

#include <optional>

#include "core/platform/dbus.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::platform::desktop {
namespace {

using bramblekey::platform::dbus::Message;
using bramblekey::platform::dbus::Value;

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

Message owner_query() {
  return Message::call(bramblekey::platform::dbus::kBusName, "/org/freedesktop/DBus",
                       bramblekey::platform::dbus::kBusName, "GetNameOwner", [] {
                         std::vector<Value> b;
                         b.push_back(Value::string(kService));
                         return b;
                       }());
}

// The unique name that owns the service's name now; empty when none does.
std::string owner_of(bramblekey::platform::dbus::Connection& bus, std::uint32_t query,
                     const bramblekey::platform::dbus::Deadline& d) {
  try {
    Message m = bus.reply(query, bramblekey::platform::dbus::kBusName, d);
    return m.signature() == "s" ? m.body[0].as_text() : "";
  } catch (const bramblekey::platform::dbus::RemoteError&) {
    return "";
  }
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
BodyFormat body_format(bramblekey::platform::dbus::Connection& bus, std::uint32_t owner_call,
                       std::uint32_t caps_call, const bramblekey::platform::dbus::Deadline& d) {
  constexpr BodyFormat unknown{true, false};
  std::optional<Message> reply;
  try {
    std::string owner = owner_of(bus, owner_call, d);
    if (!owner.empty()) {
      reply = bus.reply(caps_call, owner, d);
    } else {
      // The bus may be starting the service for our call: its answer is
      // believed only from whoever owns the name once it has come.
      reply = bus.reply_from_anyone(caps_call, d);
      if (reply->sender != owner_of(bus, bus.queue(owner_query()), d)) return unknown;
    }
  } catch (const bramblekey::platform::dbus::RemoteError&) {
    return unknown;
  } catch (const bramblekey::platform::dbus::TimedOut&) {
    return unknown;
  }
  if (reply->signature() != "as") return unknown;
  BodyFormat format;
  for (const Value& cap : reply->body[0].items()) {
    if (cap.as_text() == "body-markup") format.markup = true;
    if (cap.as_text() == "body-hyperlinks") format.hyperlinks = format.markup = true;
  }
  return format;
}

// The body as the server reads it, with the link on a line of its own: an
// anchor where the server follows links, else its text.
std::string format_body(const std::string& body, const std::string& link, BodyFormat format) {
  std::string out = format.markup ? text::escape_markup(body, false) : body;
  if (link.empty()) return out;
  out += '\n';
  if (!format.markup) return out + link;
  std::string shown = text::escape_markup(link, false);
  if (!format.hyperlinks) return out + shown;
  return out + "<a href=\"" + text::escape_markup(link, true) + "\">" + shown + "</a>";
}

}  // namespace

bool show_notification(const DesktopNote& note, std::chrono::milliseconds wait) {
  try {
    bramblekey::platform::dbus::Deadline asking(wait);
    auto bus = bramblekey::platform::dbus::Connection::open(
        bramblekey::platform::dbus::session_bus(), asking);
    // Sent with the handshake: whose answer to believe, and the question.
    std::uint32_t owner_call = bus->queue(owner_query());
    std::uint32_t caps_call =
        bus->queue(Message::call(kService, kPath, kInterface, "GetCapabilities"));
    BodyFormat format = body_format(*bus, owner_call, caps_call, asking);

    std::vector<Value> body = bramblekey::platform::dbus::values(
        Value::string(bus_text(note.app_name)), Value::uint32(0), Value::string(""),
        Value::string(bus_text(note.title)),
        Value::string(format_body(bus_text(note.body), bus_text(note.link), format)),
        Value::array("s", {}), Value::array("{sv}", {}), Value::int32(note.timeout_ms));
    Message notify = Message::call(kService, kPath, kInterface, "Notify", std::move(body));
    // Fire and forget: the reply (the notification's id) is never read.
    notify.flags = bramblekey::platform::dbus::kNoReplyExpected;
    bus->queue(std::move(notify));
    bus->flush(bramblekey::platform::dbus::Deadline(wait));
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace bramblekey::cli::platform::desktop
