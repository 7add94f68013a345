/*
 * Runs a throwaway dbus-daemon and, on it, a notification service that records the calls it gets.
 * The daemon is a child process that reports its address through a pipe, and that address is what
 * a notification service connects to, so the bus must be up first. The service lives on its own
 * thread with its own GLib main context. Its handler appends to state shared with the test thread
 * under one mutex, and a condition variable wakes whoever waits for startup or for more calls.
 */
#include "desktop_bus.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support.hpp"

namespace bramblekey::test {
namespace {

// GDBus checks incoming calls against these signatures before the handler runs, so the Notify
// arguments here must stay in step with the format string that on_call() unpacks them with.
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

}  // namespace

PrivateBus::PrivateBus(const std::filesystem::path& dir) {
  std::filesystem::path socket = dir / "bus";
  std::filesystem::path conf = dir / "bus.conf";
  write_file(conf,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
             "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
             "busconfig.dtd\">\n<busconfig><type>session</type><listen>unix:path=" +
                 socket.string() +
                 "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  int ready[2];
  // Plain pipe() leaves the write end open across exec, which the daemon needs: it gets the
  // descriptor's number in --print-address and writes its address there. With no pipe, pid_ stays
  // -1 and the destructor has nothing to stop.
  if (pipe(ready) != 0) return;
  std::string conf_arg = "--config-file=" + conf.string();
  std::string fd_arg = "--print-address=" + std::to_string(ready[1]);
  pid_ = fork();
  if (pid_ == 0) {
    // A test killed before its destructors run takes its bus along.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(ready[0]);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    // --nofork keeps the daemon in this very process, so pid_ is the one to signal and reap.
    execlp("dbus-daemon", "dbus-daemon", "--nofork", conf_arg.c_str(), fd_arg.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's copy of the write end closed, a daemon that exits early brings end of file
  // below, and address_ stays empty instead of the read blocking for good.
  close(ready[1]);
  // The daemon prints its address once it accepts connections.
  char buf[512];
  for (ssize_t n; (n = read(ready[0], buf, sizeof buf)) > 0;) {
    address_.append(buf, static_cast<size_t>(n));
    if (address_.find('\n') != std::string::npos) break;
  }
  close(ready[0]);
  if (auto nl = address_.find('\n'); nl != std::string::npos) address_.resize(nl);
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

FakeNotifications::FakeNotifications(const std::string& address,
                                     std::optional<std::vector<std::string>> caps)
    : address_(address), caps_(std::move(caps)) {
  // Started in the body rather than the initializer list because thread_ is declared before mu_,
  // cv_ and calls_, which run() uses and which must be constructed by then.
  thread_ = std::thread([this] { run(); });
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return ready_; });
}

FakeNotifications::~FakeNotifications() {
  // The service thread has owned ctx_ since it pushed it, so the quit is queued there and runs
  // from inside the loop. It therefore takes effect even if this destructor gets here before
  // g_main_loop_run() has begun.
  g_main_context_invoke(
      ctx_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
}

std::vector<NotifyCall> FakeNotifications::wait_for(size_t n, int seconds) {
  std::unique_lock<std::mutex> l(mu_);
  // On timeout the calls so far are returned, possibly fewer than `n`, so a test has to check the
  // size.
  cv_.wait_for(l, std::chrono::seconds(seconds), [&] { return calls_.size() >= n; });
  return calls_;
}

std::vector<NotifyCall> FakeNotifications::calls() {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

int FakeNotifications::capability_queries() {
  std::lock_guard<std::mutex> l(mu_);
  return capability_queries_;
}

void FakeNotifications::run() {
  ctx_ = g_main_context_new();
  // Must come before the object is registered: GDBus delivers method calls to the context that is
  // the thread's default at registration, and this makes on_call() run on this thread's loop.
  g_main_context_push_thread_default(ctx_);
  loop_ = g_main_loop_new(ctx_, FALSE);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
         GVariant* params, GDBusMethodInvocation* inv,
         gpointer self) { on_call(self, method, params, inv); },
      nullptr,
      nullptr,
      {}};
  guint reg = 0;
  if (bus) {
    // Registered before the name is requested, so a client that sees the name owned also finds the
    // object behind it.
    reg = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                            info->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) {
      guint32 code = 0;
      g_variant_get(r, "(u)", &code);
      owned_ = code == 1;  // primary owner
      g_variant_unref(r);
    }
  }
  {
    // Reached without a connection or the name too, so the constructor returns and owns_name()
    // tells the outcome. ctx_, loop_ and owned_ are written before this point, which lets the test
    // thread read them without the lock once the constructor is done.
    std::lock_guard<std::mutex> l(mu_);
    ready_ = true;
  }
  cv_.notify_all();
  g_main_loop_run(loop_);
  if (bus) {
    g_dbus_connection_unregister_object(bus, reg);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_dbus_node_info_unref(info);
  g_main_context_pop_thread_default(ctx_);
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

void FakeNotifications::on_call(void* self_ptr, const char* method, void* params_ptr,
                                void* invocation) {
  auto* self = static_cast<FakeNotifications*>(self_ptr);
  auto* params = static_cast<GVariant*>(params_ptr);
  auto* inv = static_cast<GDBusMethodInvocation*>(invocation);
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    {
      std::lock_guard<std::mutex> l(self->mu_);
      ++self->capability_queries_;
    }
    // The query has been counted already, so refused ones show in capability_queries() as well.
    // caps_ does not change after construction and is read without the lock.
    if (!self->caps_) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed",
                                                 "no capabilities today");
      return;
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& c : *self->caps_)
      g_variant_builder_add(&b, "s", c.c_str());
    g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    return;
  }
  NotifyCall call;
  const gchar *app, *icon, *summary, *body;
  GVariant *actions, *hints;
  // "&s" lends pointers into `params`, so the strings are copied into `call` before the reply
  // gives up the invocation. "@" hands out new references to the two containers, which are
  // released below once counted.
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
    // Recorded before the reply goes out: a program that has its answer to Notify is sure to be in
    // calls() already. Each call is answered with id 1, whatever replaces_id it carried.
    std::lock_guard<std::mutex> l(self->mu_);
    self->calls_.push_back(call);
  }
  self->cv_.notify_all();
  g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
}

}  // namespace bramblekey::test
