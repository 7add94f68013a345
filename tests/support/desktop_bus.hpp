// A message bus of a test's own with a notification service that records
// what it is asked to show, for code that raises desktop notifications
// (including the built program, which finds the bus through the address the
// test sets in its environment).
#pragma once

#include <sys/types.h>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace bramblekey::test {

// A dbus-daemon listening on a socket in `dir`, so parallel tests never meet
// on one well-known name.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir);
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus();
  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

struct NotifyCall {
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string icon, summary, body;
  size_t actions = 0, hints = 0;
  std::int32_t timeout = 0;
};

// Owns org.freedesktop.Notifications on the bus at `address` and records
// every Notify call. It advertises `caps` (none: the query fails); by
// default plain-text bodies, so bodies arrive as the program wrote them.
class FakeNotifications {
 public:
  explicit FakeNotifications(
      const std::string& address,
      std::optional<std::vector<std::string>> caps = std::vector<std::string>{"body"});
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;
  ~FakeNotifications();
  bool owns_name() const { return owned_; }
  // Waits (at most `seconds`) until `n` calls have arrived; returns them all.
  std::vector<NotifyCall> wait_for(size_t n, int seconds = 30);
  std::vector<NotifyCall> calls();
  // How often the program asked what the service can show.
  int capability_queries();

 private:
  void run();
  static void on_call(void* self, const char* method, void* params, void* invocation);

  std::string address_;
  std::optional<std::vector<std::string>> caps_;
  int capability_queries_ = 0;
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool owned_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::vector<NotifyCall> calls_;
};

}  // namespace bramblekey::test
