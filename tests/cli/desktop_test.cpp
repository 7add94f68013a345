/*
 * Checks how desktop notifications reach a notification service over D-Bus, using a private bus
 * and a fake service on its own thread. The fixture starts the bus and puts its address in the
 * environment, which must happen before a fake is constructed, because the fake reads the address
 * from there. Each fake then claims the service name, answers calls from its main loop and records
 * them under a mutex. Tests trigger a notification from the main thread and collect the recorded
 * calls with a bounded wait. The last tests cover an unowned service name and the escaping
 * function by itself.
 */
#include "cli/platform/desktop.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/notify.hpp"
#include "support/desktop_bus.hpp"
#include "support/support.hpp"

namespace bramblekey::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

// Holds copies of the text arguments, since the message they come from does not outlive the
// handler. Actions and hints are kept only as counts.
struct NotifyCall {
  std::string app_name;
  guint32 replaces_id = 0;
  std::string icon, summary, body;
  size_t actions = 0, hints = 0;
  gint32 timeout = 0;
};

// GDBus checks incoming calls against this description, so the argument types must agree with the
// format string that on_call() unpacks and with the replies it sends.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// A notification service of the test's own on the session bus: it owns the
// well-known name, advertises `caps` (none: the query fails) and records
// every Notify call.
class FakeNotifications {
 public:
  // Returns only once run() has finished its setup, so the code under test cannot send a call
  // before the service is there. Setup may have failed by then, which is why tests assert
  // owns_name() first.
  explicit FakeNotifications(std::optional<std::vector<std::string>> caps)
      : caps_(std::move(caps)) {
    // The thread starts in the body, not in the initializer list: `thread_` is declared before the
    // mutex, the condition variable and other members that run() uses, and those must be
    // constructed first.
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return ready_; });
  }
  ~FakeNotifications() {
    // The quit request is handed to the loop's own context, so it runs on the service thread
    // between other events. The join then waits until the name is released and the connection
    // closed.
    g_main_context_invoke(
        ctx_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  // Needs no lock: the service thread writes `owned_` before it sets `ready_` under the mutex, and
  // does not change it afterwards.
  bool owns_name() const { return owned_; }

  // Waits (bounded) until `n` calls have arrived; returns what arrived.
  std::vector<NotifyCall> wait_for(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    // On a timeout the result is simply shorter than asked for, so callers assert the size before
    // they index into it.
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
    return calls_;
  }
  int capability_queries() {
    std::lock_guard<std::mutex> l(mu_);
    return capability_queries_;
  }

 private:
  void run() {
    ctx_ = g_main_context_new();
    // This also acquires the context for this thread. A quit request from the destructor is
    // therefore queued, and still works if it arrives before the loop has started to run. Calls to
    // objects registered below are delivered to this context too.
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A connection of its own, not GLib's shared session bus connection, keeps the fake a separate
    // peer from the code under test. Without a connection the setup below is skipped, but `ready_`
    // is still set so the constructor can return.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        addr,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeNotifications::on_call, nullptr, nullptr, {}};
    guint reg = 0;
    if (bus) {
      // The object is registered before the name is requested, so a client that finds the name
      // owned also finds something to answer it.
      reg = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                              info->interfaces[0], &vtable, this, nullptr, nullptr);
      // Flag 4 tells the bus not to queue the request. If another connection already owns the
      // name, the reply is a code other than 1 and `owned_` stays false.
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        owned_ = code == 1;  // primary owner
        g_variant_unref(r);
      }
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (bus) {
      // Released explicitly so the next fake can take the name at once.
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", "org.freedesktop.Notifications"),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      g_dbus_connection_unregister_object(bus, reg);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(info);
    g_main_context_pop_thread_default(ctx_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  // Runs on the service thread, inside the main loop, while tests read the recorded state from
  // theirs. Changes to that state are therefore made under `mu_`.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                      gpointer self_ptr) {
    auto* self = static_cast<FakeNotifications*>(self_ptr);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      {
        std::lock_guard<std::mutex> l(self->mu_);
        // Counted before the failure branch, so a query that is answered with an error counts as
        // well.
        ++self->capability_queries_;
      }
      if (!self->caps_) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed",
                                                   "no capabilities today");
        return;
      }
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& c : *self->caps_)
        g_variant_builder_add(&b, "s", c.c_str());
      // Building the tuple consumes the builder, so there is nothing left to clear.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
      return;
    }
    NotifyCall call;
    const gchar *app, *icon, *summary, *body;
    GVariant *actions, *hints;
    // The `&s` arguments are borrowed from `params` and must be copied before the handler returns.
    // The `@` arguments arrive as new references, which is why `actions` and `hints` are released
    // below.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &call.replaces_id, &icon, &summary, &body,
                  &actions, &hints, &call.timeout);
    call.app_name = app;
    call.icon = icon;
    call.summary = summary;
    call.body = body;
    call.actions = g_variant_n_children(actions);
    call.hints = g_variant_n_children(hints);
    g_variant_unref(actions);
    g_variant_unref(hints);
    {
      std::lock_guard<std::mutex> l(self->mu_);
      self->calls_.push_back(call);
    }
    self->cv_.notify_all();
    // The call is recorded before the reply goes out, so a client that has its answer can rely on
    // the record being there.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
  }

  std::optional<std::vector<std::string>> caps_;
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool owned_ = false;
  // Guards `ready_`, `calls_` and `capability_queries_`.
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::vector<NotifyCall> calls_;
  int capability_queries_ = 0;
};

class Desktop : public ::testing::Test {
 protected:
  // Skipping here also keeps the test body from running, so machines without the daemon report a
  // skip instead of failures.
  void SetUp() override {
    if (bus.address().empty()) GTEST_SKIP() << "needs dbus-daemon";
    address = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus.address());
  }
  config::Config cfg(bool on) {
    config::Config c;
    c.notifications = on;
    return c;
  }
  TempDir tmp;
  // Declared after `tmp`, whose path it uses, and before `address`. On destruction the environment
  // is restored first, then the bus goes, then the directory.
  test::PrivateBus bus{tmp.path()};
  std::unique_ptr<ScopedEnv> address;
};

// The title becomes the summary, and the link is appended to the body on a line of its own. The
// service advertises no `body-markup`, so the angle brackets and the ampersand must arrive
// unescaped.
TEST_F(Desktop, HandsTheServiceTheNameTitleBodyLinkAndTimeout) {
  FakeNotifications fake(std::vector<std::string>{"body", "actions"});
  ASSERT_TRUE(fake.owns_name());
  notify::desktop(cfg(true), "Key needed: OPENAI_API_KEY", "An agent in ~/proj <asks> & waits",
                  "http://127.0.0.1:7433/t/t_1a2b3c?t=abc");
  auto calls = fake.wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_name, "bramblekey");
  EXPECT_EQ(calls[0].replaces_id, 0u);
  EXPECT_EQ(calls[0].icon, "");
  EXPECT_EQ(calls[0].summary, "Key needed: OPENAI_API_KEY");
  // A server without markup shows the text as it is.
  EXPECT_EQ(calls[0].body,
            "An agent in ~/proj <asks> & waits\nhttp://127.0.0.1:7433/t/t_1a2b3c?t=abc");
  EXPECT_EQ(calls[0].actions, 0u);
  EXPECT_EQ(calls[0].hints, 0u);
  EXPECT_EQ(calls[0].timeout, 15000);
}

TEST_F(Desktop, EscapesTheBodyForAServerThatReadsMarkup) {
  FakeNotifications fake(std::vector<std::string>{"body", "body-markup"});
  ASSERT_TRUE(fake.owns_name());
  notify::desktop(cfg(true), "<b>title</b>", "<a href='x'>click</a> & go", "");
  auto calls = fake.wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "<b>title</b>");  // the summary is never markup
  // An empty link adds nothing, not even the line end.
  EXPECT_EQ(calls[0].body, "&lt;a href='x'&gt;click&lt;/a&gt; &amp; go");
}

// An error reply to GetCapabilities is treated like a server that reads markup: the body is
// escaped.
TEST_F(Desktop, EscapesTheBodyWhenTheServerDoesNotSayWhatItReads) {
  FakeNotifications fake(std::nullopt);
  ASSERT_TRUE(fake.owns_name());
  notify::desktop(cfg(true), "t", "a <b> & c", "");
  auto calls = fake.wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, "a &lt;b&gt; &amp; c");
}

TEST_F(Desktop, SwitchedOffItTouchesNoService) {
  FakeNotifications fake(std::vector<std::string>{"body"});
  ASSERT_TRUE(fake.owns_name());
  notify::desktop(cfg(false), "silent", "not shown", "http://x");
  // This second note acts as a marker. Once it has arrived, a call sent by the first would have
  // been recorded ahead of it, and a capability query from the first would raise the count to two.
  notify::desktop(cfg(true), "shown", "body", "");
  auto calls = fake.wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "shown");
  EXPECT_EQ(fake.capability_queries(), 1);
}

TEST_F(Desktop, ConnectsOnlyToABusThatIsAlreadyKnown) {
  FakeNotifications fake(std::vector<std::string>{"body"});
  ASSERT_TRUE(fake.owns_name());
  TempDir empty;
  DesktopNote note{"bramblekey", "t", "b", 15000};
  // The fake has already read the address and keeps its connection, so removing the variable
  // affects only the lookup made by show_notification().
  ScopedEnv no_address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  {
    // The directory exists but holds no bus socket, so there is still nothing to connect to.
    ScopedEnv empty_runtime("XDG_RUNTIME_DIR", empty.path().string());
    EXPECT_FALSE(show_notification(note));
  }
  {
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_FALSE(show_notification(note));
    // An `autolaunch:` address asks the D-Bus library to find or start a bus, so it does not count
    // as one that is already known.
    ScopedEnv autolaunch("DBUS_SESSION_BUS_ADDRESS", "autolaunch:");
    EXPECT_FALSE(show_notification(note));
  }
  // The bus socket in the runtime directory is a known bus.
  ScopedEnv with_runtime("XDG_RUNTIME_DIR", tmp.path().string());
  note.title = "via runtime dir";
  EXPECT_TRUE(show_notification(note));
  auto calls = fake.wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "via runtime dir");
}

TEST_F(Desktop, WithoutAServiceNothingFailsAndNothingIsPrinted) {
  // Nobody owns the name: the call goes out and is simply lost.
  ::testing::internal::CaptureStderr();
  // The fixture's bus is running, but no fake was made, so only the service is absent.
  notify::desktop(cfg(true), "t", "b", "l");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Quotes, the apostrophe and the line end pass through unchanged.
TEST(Markup, EscapesExactlyTheThreeSpecialCharacters) {
  EXPECT_EQ(escape_markup("a<b>&c\"d'e\n"), "a&lt;b&gt;&amp;c\"d'e\n");
}

}  // namespace
}  // namespace bramblekey::platform
