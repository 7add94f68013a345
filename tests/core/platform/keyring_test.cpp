// The keyring layer and the keychain stash when the Secret Service is not
// the friendly, unlocked one of the test session: absent, hung, or locked.
// Each case needs a bus of its own, and GLib keeps one session bus per
// process, so each runs again as a fresh child process of this test binary.
#include "core/platform/keyring.hpp"

#include <gio/gio.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/config.hpp"
#include "core/db/db.hpp"
#include "core/stash/keyring.hpp"
#include "core/stash/open.hpp"
#include "core/tasks/store.hpp"
#include "support/foreign_bus.hpp"
#include "support/handshake.hpp"
#include "support/pty.hpp"
#include "support/support.hpp"

namespace bramblekey::platform::keyring {
namespace {

using test::error_of;

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// The fixed verdict, the probe's own error, then what the person can do.
auto KeychainUnavailable() {
  return AllOf(StartsWith("OS keychain unavailable: "),
               EndsWith(std::string(" \u2014 ") + std::string(stash::kKeyringWayOut)));
}

constexpr const char* kChildVar = "BRAMBLEKEY_TEST_CHILD";

std::string this_test() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

bool in_child() {
  const char* v = std::getenv(kChildVar);
  return v && this_test() == v;
}

bool have(const char* program) {
  return test::run_process({"sh", "-c", std::string("command -v ") + program}).status == 0;
}

// Runs the current test again in a child process, under `wrapper` (such as
// dbus-run-session, for a bus of its own), with `env` on top of ours.
void run_in_child(std::vector<std::string> wrapper,
                  std::map<std::string, std::optional<std::string>> env = {}) {
  std::vector<std::string> argv = std::move(wrapper);
  argv.push_back(fs::read_symlink("/proc/self/exe").string());
  argv.push_back("--gtest_filter=" + this_test());
  env[kChildVar] = this_test();
  test::ProcessOptions opts;
  opts.env = std::move(env);
  opts.timeout_seconds = 120;
  test::ProcessResult r = test::run_process(argv, opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("[  PASSED  ] 1 test.")) << r.out << r.err;
}

// A missing tool is a skip on a developer's machine and a failure in the
// test session, which always has them.
#define REQUIRE_TOOLS(...)                                             \
  do {                                                                 \
    for (const char* tool : {__VA_ARGS__}) {                           \
      if (have(tool)) continue;                                        \
      if (std::getenv("BRAMBLEKEY_TEST_KEYRING") || std::getenv("CI")) \
        FAIL() << tool << " is missing; run scripts/setup --tests";    \
      GTEST_SKIP() << tool << " is not installed";                     \
    }                                                                  \
  } while (0)

TEST(KeyringForeignBus, AKeyOnABusServedByAnotherUserIsNeverAskedForAndTheErrorNamesTheBus) {
  auto foreign = test::ForeignBus::start();
  if (!foreign) GTEST_SKIP() << "serving a socket as another user needs root";
  TempDir tmp;
  fs::create_directories(tmp / "user/app");
  test::ProcessOptions o;
  o.env = {{"BRAMBLEKEY_HOME", (tmp / "home").string()},
           {"BRAMBLEKEY_STASH", "keyring"},
           {"HOME", (tmp / "user").string()},
           {"XDG_CONFIG_HOME", std::nullopt},
           {"DBUS_SESSION_BUS_ADDRESS", foreign->address()},
           {"CLAUDECODE", "1"}};
  o.cwd = tmp / "user/app";
  test::ProcessResult r = test::run_program({"need", "OPENAI_API_KEY"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "bramblekey: error: keyring read failed: the session bus at " +
                       foreign->shown() +
                       " is served by another user (uid 65534); not talking to it \u2014 " +
                       std::string(stash::kKeyringWayOut) + "\n");
  std::vector<std::string> heard = foreign->connections();
  ASSERT_FALSE(heard.empty());
  for (const std::string& h : heard)
    EXPECT_EQ(h, "") << "the program sent " << h.size() << " bytes";
}

TEST(KeyringWithoutSecretService, AutoFailsWithTheFixedMessageAndOperationsSayWhatFailed) {
  if (!in_child()) {
    TempDir runtime;
    run_in_child({}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "no-bus").string()},
                      {"XDG_RUNTIME_DIR", runtime.path().string()},
                      {"DISPLAY", std::nullopt},
                      {"BRAMBLEKEY_STASH", std::nullopt}});
    return;
  }
  TempDir dir;
  ScopedEnv home("BRAMBLEKEY_HOME", (dir / "home").string());
  config::Config cfg;
  EXPECT_THAT(error_of([&] { stash::open(cfg, stash::Notices{}); }), KeychainUnavailable());
  EXPECT_THAT(error_of([] { stash::KeyringStash::auto_backend(); }), KeychainUnavailable());
  // Never the plaintext file instead.
  EXPECT_FALSE(fs::exists(dir / "home" / "insecure-stash.json"));
  // "keyring" opens without asking the keyring; its operations then fail.
  ScopedEnv backend("BRAMBLEKEY_STASH", "keyring");
  std::unique_ptr<stash::Stash> k = stash::open(cfg, stash::Notices{});
  EXPECT_THAT(error_of([&] { k->get("A@default"); }), StartsWith("keyring read failed: "));
  auto& backend_itself = dynamic_cast<stash::KeyringStash&>(*k);
  EXPECT_THAT(error_of([&] { backend_itself.set("A@default", Secret("value-1")); }),
              StartsWith("keyring write failed: "));
  EXPECT_THAT(error_of([&] { backend_itself.remove("A@default"); }),
              StartsWith("keyring delete failed: "));
}

// Owns `name` on the bus and never answers a call made to it.
// Takes `name` on the session bus and never answers a call to it; each call
// that arrives is said on `called` when one is given.
void become_a_hung_service(const char* name, const test::Handshake* called = nullptr) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  ASSERT_NE(bus, nullptr) << (err ? err->message : "");
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      &err);
  ASSERT_NE(reply, nullptr) << (err ? err->message : "");
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  ASSERT_EQ(result, 1u) << "the name is taken";
  g_dbus_connection_add_filter(
      bus,
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming,
         gpointer called) -> GDBusMessage* {
        if (incoming &&
            g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
          g_object_unref(message);
          if (called) static_cast<const test::Handshake*>(called)->signal();
          return nullptr;  // dropped: the caller waits for ever
        }
        return message;
      },
      const_cast<test::Handshake*>(called), nullptr);
}

// As a Secret Service stuck behind an unlock prompt would.
void become_a_hung_secret_service() {
  become_a_hung_service("org.freedesktop.secrets");
}

TEST(KeyringHungSecretService, ACallThatIsNotAnsweredGivesUpAfterItsBound) {
  if (!in_child()) {
    REQUIRE_TOOLS("dbus-run-session");
    run_in_child({"dbus-run-session", "--"});
    return;
  }
  become_a_hung_secret_service();
  const std::string want = "the Secret Service did not answer within 0.3 s";
  EXPECT_EQ(error_of([] { platform::keyring::lookup("bramblekey-test", "A@default", 300ms); }),
            want);
  EXPECT_EQ(error_of([] {
              platform::keyring::store("bramblekey-test", "A@default", "l", Secret("v"), 300ms);
            }),
            want);
  EXPECT_EQ(error_of([] { platform::keyring::remove("bramblekey-test", "A@default", 300ms); }),
            want);
}

// Whether the Secret Service's name has an owner on the bus; none when the
// bus does not say.
std::optional<bool> secret_service_named(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return std::nullopt;
  gboolean has = FALSE;
  g_variant_get(reply, "(b)", &has);
  g_variant_unref(reply);
  return has == TRUE;
}

// An agent in dir/proj, with the home in dir/bk and the keyring as its stash.
test::ProcessOptions agent_in_project(const TempDir& dir) {
  fs::create_directories(dir / "proj");
  test::ProcessOptions o;
  o.env = {{"BRAMBLEKEY_HOME", (dir / "bk").string()},
           {"BRAMBLEKEY_STASH", "keyring"},
           {"XDG_CONFIG_HOME", std::nullopt},
           {"BRAMBLEKEY_MCP_LOG", std::nullopt},
           {"CLAUDECODE", "1"}};
  o.cwd = dir / "proj";
  return o;
}

// Starts a gnome-keyring of this process's own (on its own bus), unlocked.
void start_private_keyring(const TempDir& dir) {
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "home" / "data").c_str(), 1);
  test::ProcessOptions opts;
  opts.input = "throw-away\n";
  test::ProcessResult r =
      test::run_process({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) setenv(line.substr(0, eq).c_str(), line.c_str() + eq + 1, 1);
  }
  // The daemon takes its name on the bus a moment after it starts; a call
  // before that would have the bus start a second, locked one.
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  ASSERT_NE(bus, nullptr) << (err ? err->message : "");
  bool owned = test::eventually([&] { return secret_service_named(bus) == true; });
  ASSERT_TRUE(owned) << "gnome-keyring-daemon did not take its name on the bus";
}

// Locks the keyring's collection the way a screen locker would.
void lock_the_collection() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  ASSERT_NE(bus, nullptr);
  const gchar* login[] = {"/org/freedesktop/secrets/collection/login", nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "Lock", g_variant_new("(^ao)", login), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  ASSERT_NE(reply, nullptr) << (err ? err->message : "");
  g_variant_unref(reply);
}

TEST(KeyringLockedCollection, ALockedValueIsAFailureNeverAbsent) {
  if (!in_child()) {
    REQUIRE_TOOLS("dbus-run-session", "gnome-keyring-daemon");
    run_in_child({"dbus-run-session", "--"}, {{"DISPLAY", std::nullopt}});
    return;
  }
  TempDir dir;
  start_private_keyring(dir);
  ScopedEnv home("BRAMBLEKEY_HOME", (dir / "bk").string());
  stash::KeyringStash k;
  k.set("A@default", Secret("value-1"));
  ASSERT_EQ(k.get("A@default")->view(), "value-1");

  lock_the_collection();
  // A locked item is left to the one-by-one look-up, which asks to unlock it.
  EXPECT_EQ(k.get_together({"A@default", "B@default"}), std::nullopt);
  // Nobody can answer the unlock prompt here.
  EXPECT_THAT(error_of([&] { k.get("A@default"); }), StartsWith("keyring read failed: "));
  EXPECT_THAT(error_of([&] { k.remove("A@default"); }), StartsWith("keyring delete failed: "));
  EXPECT_THAT(error_of([] { stash::KeyringStash::auto_backend(); }), KeychainUnavailable());
}

// Whichever door an agent asks by, the locked keyring's error comes with
// what the person can do about it, said once, for the agent to pass on.
TEST(KeyringLockedCollection, EveryFrontEndGivesTheWayOutWithTheError) {
  if (!in_child()) {
    REQUIRE_TOOLS("dbus-run-session", "gnome-keyring-daemon");
    run_in_child({"dbus-run-session", "--"}, {{"DISPLAY", std::nullopt}});
    return;
  }
  TempDir dir;
  start_private_keyring(dir);
  test::ProcessOptions o = agent_in_project(dir);
  // A value in the keyring, then the keyring locked with nobody to unlock it.
  test::ProcessResult made = test::run_program({"need", "JWT_SECRET"}, o);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  fs::remove(dir / "proj" / ".env.local");
  lock_the_collection();

  const std::string locked =
      "keyring read failed: the item is locked and the keyring was not unlocked \u2014 " +
      std::string(stash::kKeyringWayOut);
  test::ProcessResult need = test::run_program({"need", "JWT_SECRET"}, o);
  EXPECT_EQ(need.status, 1);
  EXPECT_EQ(need.err, "bramblekey: error: " + locked + "\n");

  o.input =
      R"({"id":1,"method":"tools/call","params":{"name":"secrets_request","arguments":{"secrets":[{"name":"JWT_SECRET"}]}}})"
      "\n";
  test::ProcessResult tool = test::run_program({"mcp"}, o);
  EXPECT_EQ(tool.status, 0) << tool.err;
  nlohmann::json reply = nlohmann::json::parse(tool.out)["result"]["structuredContent"];
  EXPECT_EQ(reply["error"], locked) << tool.out;
  o.input.clear();

  test::ProcessResult run =
      test::run_program({"run", "--", "sh", "-c", "echo 'JWT_SECRET is not set' >&2; exit 3"}, o);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, EndsWith("bramblekey: error: JWT_SECRET was not provided; not "
                                "restarting: " +
                                locked + "\n"));

  // Asked to prove the keyring, the program says the way out once.
  o.env["BRAMBLEKEY_STASH"] = std::nullopt;
  test::ProcessResult proving = test::run_program({"need", "JWT_SECRET"}, o);
  EXPECT_EQ(proving.status, 1);
  EXPECT_EQ(proving.err,
            "bramblekey: error: OS keychain unavailable: keyring write failed: the keyring is "
            "locked and was not unlocked \u2014 " +
                std::string(stash::kKeyringWayOut) + "\n");
}

// An unlock prompt that nobody answers is waited on before the index's write
// lock is taken, so other processes' index writes go on meanwhile.
TEST(KeyringLockedCollection, AStoreWaitingOnAnUnlockHoldsNoIndexLock) {
  if (!in_child()) {
    REQUIRE_TOOLS("dbus-run-session", "gnome-keyring-daemon");
    run_in_child({"dbus-run-session", "--"}, {{"DISPLAY", std::nullopt}});
    return;
  }
  TempDir dir;
  start_private_keyring(dir);
  // The unlock prompt goes to a prompter that never answers, and says when
  // the keyring asks it: the store is then waiting on the prompt. Static, as
  // the bus's filter thread may still use it after the test.
  static const test::Handshake prompting;
  become_a_hung_service("org.gnome.keyring.SystemPrompter", &prompting);
  become_a_hung_service("org.gnome.keyring.PrivatePrompter", &prompting);
  ScopedEnv home("BRAMBLEKEY_HOME", (dir / "bk").string());
  fs::create_directories(dir / "bk");
  fs::create_directories(dir / "proj");
  lock_the_collection();

  config::Config cfg;
  db::Db db = db::Db::open(config::db_path());
  stash::KeyringStash k;
  // The prompt is given up on well before the program would; the other
  // process's write below does not wait on the index's lock, so it fails at
  // once if the store holds it while the prompt is waited on.
  tasks::Ctx c{tasks::Probe::Skip{}, cfg, db, k, {.unlock = std::chrono::seconds(2)}};
  std::string store_error;
  std::thread store([&] {
    store_error = error_of([&] {
      tasks::store_and_inject(c,
                              {.name = "JWT_SECRET",
                               .identity = "default",
                               .provider = "local",
                               .project = dir / "proj",
                               .agent = "agent",
                               .grant = "generated"},
                              Secret("value-123456"));
    });
  });
  EXPECT_TRUE(prompting.wait()) << "the store never asked for the keyring to be unlocked";
  // Another process's write, while the store waits on the prompt.
  db::Db other = db::Db::open(config::db_path());
  other.exec("PRAGMA busy_timeout = 0");
  std::string other_error = error_of([&] {
    other.exec("BEGIN IMMEDIATE");
    other.exec("COMMIT");
  });
  store.join();
  EXPECT_EQ(other_error, "(no error)");
  EXPECT_THAT(store_error, StartsWith("storing the value: keyring unavailable: "));
  EXPECT_FALSE(db.in_transaction());
  EXPECT_FALSE(db.get_secret("JWT_SECRET", "default"));
}

// Stops the private keyring and waits until its name on the bus is free, so
// that the next one cannot be mistaken for it.
void stop_private_keyring() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  ASSERT_NE(reply, nullptr) << (err ? err->message : "");
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  ASSERT_GT(pid, 0u);
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  bool gone = test::eventually([&] { return secret_service_named(bus) == false; });
  ASSERT_TRUE(gone) << "gnome-keyring-daemon kept its name on the bus";
}

std::string proof_of(const fs::path& record) {
  return fs::exists(record) ? test::read_file(record) : "(none)";
}

// A command trusts an earlier probe only while the same keyring, unlocked,
// still answers for it; any change is noticed by the next command.
TEST(KeyringProof, AKeyringLockedRestartedOrReplacedAfterAProbeIsNoticedByTheNextOpen) {
  if (!in_child()) {
    REQUIRE_TOOLS("dbus-run-session", "gnome-keyring-daemon");
    run_in_child({"dbus-run-session", "--"}, {{"DISPLAY", std::nullopt}});
    return;
  }
  TempDir dir;
  start_private_keyring(dir);
  ScopedEnv home("BRAMBLEKEY_HOME", (dir / "bk").string());
  ScopedEnv backend("BRAMBLEKEY_STASH", std::nullopt);
  config::Config cfg;
  const fs::path record = dir / "run" / ("bramblekey-keyring-" + stash::service());
  auto open = [&] { return error_of([&] { stash::open(cfg, stash::Notices{})->get("A@default"); }); };

  ASSERT_EQ(open(), "(no error)");
  const std::string first = proof_of(record);
  EXPECT_THAT(first, StartsWith("service=" + stash::service() + "\n"));
  EXPECT_EQ(fs::status(record).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Proven: the next command neither probes nor rewrites the record.
  const auto inode = test::run_process({"stat", "-c", "%i", record.string()}).out;
  ASSERT_EQ(open(), "(no error)");
  EXPECT_EQ(test::run_process({"stat", "-c", "%i", record.string()}).out, inode);

  // Locked (nobody can answer the unlock prompt here).
  lock_the_collection();
  EXPECT_THAT(open(), KeychainUnavailable());
  EXPECT_EQ(proof_of(record), "(none)");

  // Restarted: a new daemon, unlocked again, has another name on the bus.
  stop_private_keyring();
  start_private_keyring(dir);
  ASSERT_EQ(open(), "(no error)");
  const std::string second = proof_of(record);
  EXPECT_THAT(second, StartsWith("service="));
  EXPECT_NE(second, first);

  // Replaced by one that is locked: the record of the one before is not
  // taken for it.
  stop_private_keyring();
  test::ProcessResult r = test::run_process({"gnome-keyring-daemon", "--components=secrets"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) setenv(line.substr(0, eq).c_str(), line.c_str() + eq + 1, 1);
  }
  // Only once it answers for the keyring is it the one that replaced it.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  ASSERT_TRUE(test::eventually([&] { return secret_service_named(bus) == true; }))
      << "the locked gnome-keyring-daemon did not take its name on the bus";
  EXPECT_THAT(open(), KeychainUnavailable());
  EXPECT_EQ(proof_of(record), "(none)");

  // A failed operation withdraws the proof as well.
  stop_private_keyring();
  start_private_keyring(dir);
  ASSERT_EQ(open(), "(no error)");
  stash::KeyringStash k;
  k.set("A@default", Secret("value-1"));
  ASSERT_NE(proof_of(record), "(none)");
  lock_the_collection();
  EXPECT_THAT(error_of([&] { k.get("A@default"); }), StartsWith("keyring read failed: "));
  EXPECT_EQ(proof_of(record), "(none)");
  stop_private_keyring();
}

// Whether the default collection of the keyring on the bus is locked; none
// while nothing answers for it.
std::optional<bool> default_collection_locked() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets/aliases/default",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
  if (!reply) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  std::optional<bool> locked;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) locked = g_variant_get_boolean(inner);
  g_variant_unref(inner);
  g_variant_unref(reply);
  return locked;
}

// Stops whatever keyring answers on the bus when the test ends, passed or
// not, so that none outlives it.
struct KeyringStopper {
  ~KeyringStopper() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
  }
};

// gnome-keyring started again without the login password loads the keyring
// locked, and then matches no item of it to a search, not even as a locked
// one: a stored key looks absent. Every door says the keyring is locked,
// files nothing, and delivers once it is unlocked.
TEST(KeyringRestartedLocked, AStoredKeyIsNeverTakenForMissingAndArrivesOnceUnlocked) {
  if (!in_child()) {
    REQUIRE_TOOLS("dbus-run-session", "gnome-keyring-daemon");
    run_in_child({"dbus-run-session", "--"}, {{"DISPLAY", std::nullopt}});
    return;
  }
  TempDir dir;
  KeyringStopper stopper;
  start_private_keyring(dir);
  test::ProcessOptions o = agent_in_project(dir);
  const std::string value = "postgres://locked.example/app";
  const fs::path env_file = dir / "proj" / ".env.local";
  // Stored through its card and granted here.
  test::ProcessResult asked = test::run_program({"need", "DATABASE_URL"}, o);
  ASSERT_EQ(asked.status, 10) << asked.out << asked.err;
  o.input = value + "\n";
  test::ProcessResult pasted = test::run_program({"answer", "--stdin"}, o);
  ASSERT_EQ(pasted.status, 0) << pasted.out << pasted.err;
  o.input.clear();
  ASSERT_EQ(test::read_file(env_file), "DATABASE_URL=" + value + "\n");
  fs::remove(env_file);
  // Another directory's request waits for the person's yes.
  test::ProcessOptions other = o;
  other.cwd = dir / "other";
  fs::create_directories(*other.cwd);
  ASSERT_EQ(test::run_program({"need", "DATABASE_URL"}, other).status, 10);
  std::string approval;
  {
    ScopedEnv home("BRAMBLEKEY_HOME", (dir / "bk").string());
    db::Db db = db::Db::open(config::db_path());
    std::vector<db::Task> open = db.list_tasks(std::nullopt, true);
    ASSERT_EQ(open.size(), 1u);
    approval = open[0].id;
  }

  stop_private_keyring();
  test::ProcessResult locked_start =
      test::run_process({"gnome-keyring-daemon", "--components=secrets", "--daemonize"});
  ASSERT_EQ(locked_start.status, 0) << locked_start.err;
  ASSERT_TRUE(test::eventually([] { return default_collection_locked() == true; }))
      << "the restarted gnome-keyring-daemon did not answer with its keyring locked";

  const std::string locked =
      "keyring read failed: the keyring is locked and was not unlocked \u2014 " +
      std::string(stash::kKeyringWayOut);
  test::ProcessResult need = test::run_program({"need", "DATABASE_URL"}, o);
  EXPECT_EQ(need.status, 1);
  EXPECT_EQ(need.out, "");
  EXPECT_EQ(need.err, "bramblekey: error: " + locked + "\n");

  o.input =
      R"({"id":1,"method":"tools/call","params":{"name":"secrets_request","arguments":{"secrets":[{"name":"DATABASE_URL"}]}}})"
      "\n";
  test::ProcessResult tool = test::run_program({"mcp"}, o);
  o.input.clear();
  EXPECT_EQ(tool.status, 0) << tool.err;
  nlohmann::json reply = nlohmann::json::parse(tool.out)["result"]["structuredContent"];
  EXPECT_EQ(reply["error"], locked) << tool.out;
  EXPECT_EQ(reply["results"], nlohmann::json::array()) << tool.out;

  test::ProcessResult run =
      test::run_program({"run", "--", "sh", "-c", "echo 'DATABASE_URL is not set' >&2; exit 3"}, o);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, EndsWith("bramblekey: error: DATABASE_URL was not provided; not "
                                "restarting: " +
                                locked + "\n"));
  EXPECT_THAT(run.err, Not(HasSubstr("asking you to paste it")));

  // The person's yes stands, and says why nothing came of it yet.
  test::ProcessOptions person = other;
  person.env["CLAUDECODE"] = std::nullopt;
  test::ProcessResult allowed = test::run_program_on_pty({"answer", approval, "--allow"}, person);
  EXPECT_EQ(allowed.status, 1);
  EXPECT_THAT(allowed.out, HasSubstr("bramblekey: error: approval recorded, but injection failed "
                                     "for DATABASE_URL: " +
                                     locked + ". Re-run `need`"))
      << allowed.out;

  {
    ScopedEnv home("BRAMBLEKEY_HOME", (dir / "bk").string());
    db::Db db = db::Db::open(config::db_path());
    EXPECT_EQ(db.list_tasks(std::nullopt, true).size(), 0u) << "a card was filed";
  }
  EXPECT_FALSE(fs::exists(env_file));
  EXPECT_FALSE(fs::exists(dir / "other" / ".env.local"));

  // Unlocked with the login password, as a login session does.
  test::ProcessOptions unlock;
  unlock.input = "throw-away\n";
  test::ProcessResult unlocked = test::run_process(
      {"gnome-keyring-daemon", "--replace", "--unlock", "--components=secrets"}, unlock);
  ASSERT_EQ(unlocked.status, 0) << unlocked.err;
  ASSERT_TRUE(test::eventually([] { return default_collection_locked() == false; }))
      << "the keyring stayed locked";
  for (const test::ProcessOptions& at : {o, other}) {
    test::ProcessResult delivered = test::run_program({"need", "DATABASE_URL"}, at);
    EXPECT_EQ(delivered.status, 0) << delivered.out << delivered.err;
    EXPECT_EQ(test::read_file(*at.cwd / ".env.local"), "DATABASE_URL=" + value + "\n");
  }
}

}  // namespace
}  // namespace bramblekey::platform::keyring
