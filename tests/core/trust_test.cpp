#include "core/trust.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <map>

#include "core/db/db.hpp"
#include "core/sys.hpp"
#include "support/support.hpp"

namespace bramblekey::trust {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The environment a case sees (HOME, XDG_CONFIG_HOME, BRAMBLEKEY_HOME), and
// no password-database home behind it.
class FakeEnv {
 public:
  explicit FakeEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {
    sys::testing::set({[this](const char* name) -> std::optional<std::string> {
                         auto it = vars_.find(name);
                         if (it == vars_.end()) return std::nullopt;
                         return it->second;
                       },
                       [] { return std::optional<std::string>(); }});
  }
  ~FakeEnv() { sys::testing::reset(); }

 private:
  std::map<std::string, std::string> vars_;
};

constexpr const char* kShared = "a shared temporary directory";
constexpr const char* kHome = "your home directory";
constexpr const char* kTool = "a tool or credential directory";
constexpr const char* kContains = "a directory containing the bramblekey home";

TEST(RefusedRoot, SystemAndHomeDirectories) {
  TempDir d;
  fs::path home = d / "home";
  for (const char* sub : {"code/app", ".ssh", ".aws/sub", ".config", ".local/share", ".vscode-x"})
    fs::create_directories(home / sub);
  fs::create_directory_symlink(home, d / "homelink");
  fs::create_directories(d / "plain");
  FakeEnv env({{"HOME", home.string()}, {"XDG_CONFIG_HOME", (d / "xdg").string()}});

  struct Case {
    fs::path dir;
    std::optional<std::string> want;
  } cases[] = {
      {"/", "the filesystem root"},
      {"/tmp", kShared},
      {"/tmp/", kShared},
      {"/var/tmp", kShared},
      {"/private/tmp", kShared},
      {"/dev/shm", kShared},
      {d / "plain", std::nullopt},  // a subdirectory of /tmp is fine
      {d.path(), kContains},        // it holds the default home
      {home, kHome},
      {d / "homelink", kHome},
      {home / "code/app", std::nullopt},
      {home / ".ssh", kTool},
      {home / ".aws/sub", kTool},
      {home / ".local/share", kTool},
      {home / ".vscode-x", std::nullopt},
      {home / ".config", std::nullopt},
      {home / ".kube/not-created", kTool},
      // The default home is d/xdg/bramblekey: it and every ancestor below "/".
      {d / "xdg/bramblekey", kContains},
      {d / "xdg", kContains},
      {"/nonexistent/somewhere", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refused_root(c.dir), c.want) << c.dir;
}

TEST(RefusedRoot, EveryDirectoryHoldingTheProgramsHome) {
  TempDir d;
  fs::create_directories(d / "work/state");
  fs::create_directories(d / "work/project");
  fs::path home = d / "home";
  fs::create_directories(home / ".config/bramblekey");

  {
    FakeEnv env({{"HOME", home.string()}, {"BRAMBLEKEY_HOME", (d / "work/state").string()}});
    EXPECT_EQ(refused_root(d / "work/state"), kContains);
    EXPECT_EQ(refused_root(d / "work"), kContains);
    EXPECT_EQ(refused_root(d.path()), kContains);
    EXPECT_EQ(refused_root(d / "work/project"), std::nullopt);
    // The default home (under .config, no XDG_CONFIG_HOME) still counts.
    EXPECT_EQ(refused_root(home / ".config/bramblekey"), kContains);
    EXPECT_EQ(refused_root(home / ".config"), kContains);
    EXPECT_EQ(refused_root(home), kHome);  // the home's own entry comes first
  }
  {
    // A relative program home is resolved against the working directory.
    auto old = fs::current_path();
    fs::current_path(d / "work");
    {
      FakeEnv env(std::map<std::string, std::string>{{"BRAMBLEKEY_HOME", "state"}});
      EXPECT_EQ(refused_root(d / "work/state"), kContains);
      EXPECT_EQ(refused_root(d / "work"), std::nullopt);  // "state" has no parent to list
    }
    fs::current_path(old);
  }
}

TEST(RefusedRoot, UnknownHomeLeavesItsEntriesOut) {
  TempDir d;
  fs::create_directories(d / "u/.ssh");
  FakeEnv env({{"BRAMBLEKEY_HOME", (d / "bk").string()}});
  EXPECT_EQ(refused_root(d / "u/.ssh"), std::nullopt);
  EXPECT_EQ(refused_root("/tmp"), kShared);
  EXPECT_EQ(refused_root(d / "bk"), kContains);
}

// --- The grant decision ---

class GrantDecision : public ::testing::Test {
 protected:
  TempDir d;
  fs::path proj = d / "proj";
  std::optional<db::Db> db;
  void SetUp() override {
    fs::create_directories(proj);
    db.emplace(db::Db::open(d / "bramblekey.db"));
  }
};

TEST_F(GrantDecision, KeyGrantsCoverAnythingBroadGrantsOnlyKnownNonSensitiveKeys) {
  db::Workspace ws = db->workspace_for(proj);
  db->grant(ws.id, "PASTED_KEY", "default", "key", "paste");
  db->grant(ws.id, "PAIRED_KEY", "work", "key", "pairing");
  db->grant(ws.id, "*", "default", "broad", "pairing");

  struct Case {
    const char* name;
    const char* identity;
    bool sensitive;
    bool known;
    Gate want;
  } cases[] = {
      {"PASTED_KEY", "default", true, true, Gate::granted("paste")},
      {"PASTED_KEY", "default", false, false, Gate::granted("paste")},
      {"PAIRED_KEY", "work", false, true, Gate::granted("pairing")},
      // A key grant is for its identity only; the broad grant here is not.
      {"PAIRED_KEY", "default", false, true, Gate::granted("broad")},
      {"PASTED_KEY", "work", false, true, Gate::ask(false)},
      {"OTHER_KEY", "default", false, true, Gate::granted("broad")},
      {"OTHER_KEY", "work", false, true, Gate::ask(false)},
      {"OTHER_KEY", "default", true, true, Gate::ask(true)},
      {"OTHER_KEY", "default", false, false, Gate::ask(true)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gate(*db, ws, c.name, c.identity, c.sensitive, c.known), c.want)
        << c.name << "@" << c.identity << " sensitive=" << c.sensitive << " known=" << c.known;
}

TEST_F(GrantDecision, ARecreatedDirectoryInheritsNoGrant) {
  db::Workspace ws = db->workspace_for(proj);
  db->grant(ws.id, "PASTED_KEY", "default", "key", "paste");
  db->grant(ws.id, "*", "default", "broad", "pairing");
  // A new directory at the same path, made before the old one goes so the
  // two never share an inode.
  fs::create_directory(d / "proj.new");
  fs::remove_all(proj);
  fs::rename(d / "proj.new", proj);

  db::Workspace now = db->workspace_for(proj);
  ASSERT_FALSE(now.same_dir);
  EXPECT_EQ(gate(*db, now, "PASTED_KEY", "default", false, true), Gate::ask(false));
  EXPECT_EQ(gate(*db, now, "PASTED_KEY", "default", true, true), Gate::ask(true));
  EXPECT_EQ(gate(*db, now, "OTHER_KEY", "default", false, false), Gate::ask(true));
}

// --- The env file already holding the value ---

class OnDisk : public ::testing::Test {
 protected:
  TempDir d;
  test::ScopedEnv home{"BRAMBLEKEY_HOME", (d / "bk").string()};
  fs::path proj = d / "proj";
  void SetUp() override { fs::create_directories(proj); }
  bool same(std::string_view value, std::string_view env_file = ".env.local") {
    return on_disk_equivalent(proj, env_file, "API_KEY", Secret(value));
  }
  void git(std::vector<std::string> args) {
    std::vector<std::string> argv = {"git", "-C", proj.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::run_process(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST_F(OnDisk, TheLastLineForTheNameMustHoldExactlyTheValue) {
  struct Case {
    const char* content;
    const char* stored;
    bool want;
  } cases[] = {
      {"API_KEY=abc123\n", "abc123", true},
      {"API_KEY=\"abc123\"\n", "abc123", true},
      {"API_KEY='abc123'\n", "abc123", true},
      {"  export API_KEY=abc123   # the key\n", "abc123", true},
      {"API_KEY=\"a b\\\"c\"", "a b\"c", true},
      {"API_KEY=abc123\r\nOTHER=x\r\n", "abc123", true},
      {"API_KEY=abc1234\n", "abc123", false},
      {"API_KEY=abc12\n", "abc123", false},
      {"API_KEY=old\nAPI_KEY=abc123\n", "abc123", true},
      {"API_KEY=abc123\nAPI_KEY=old\n", "abc123", false},
      // An unreadable later line leaves the answer of the earlier one.
      {"API_KEY=abc123\nAPI_KEY=\"unterminated\n", "abc123", true},
      {"OTHER=abc123\n", "abc123", false},
      {"# API_KEY=abc123\n", "abc123", false},
      {"API_KEY=\n", "", true},
      {"", "", false},
  };
  for (const Case& c : cases) {
    test::write_file(proj / ".env.local", c.content);
    EXPECT_EQ(same(c.stored), c.want) << c.content;
  }
}

TEST_F(OnDisk, AnythingButOurOwnUntrackedRegularFileIsNotComparable) {
  EXPECT_FALSE(same("abc123"));  // no file

  test::write_file(d / "elsewhere", "API_KEY=abc123\n");
  fs::create_symlink(d / "elsewhere", proj / ".env.local");
  EXPECT_FALSE(same("abc123"));
  fs::remove(proj / ".env.local");

  fs::create_directory(proj / ".env.local");
  EXPECT_FALSE(same("abc123"));
  fs::remove(proj / ".env.local");

  test::write_file(proj / ".env.local", "API_KEY=abc123\n\xff\n");
  EXPECT_FALSE(same("abc123"));

  test::write_file(proj / ".env.local", "API_KEY=abc123\n");
  EXPECT_TRUE(same("abc123"));
  // A setting that leaves the project, or is no path at all.
  test::write_file(d / "outside.env", "API_KEY=abc123\n");
  EXPECT_FALSE(same("abc123", "../outside.env"));
  EXPECT_FALSE(same("abc123", (d / "outside.env").string()));
  EXPECT_FALSE(same("abc123", ""));

  if (::geteuid() == 0) {
    if (passwd* pw = ::getpwnam("nobody")) {
      ASSERT_EQ(::chown((proj / ".env.local").c_str(), pw->pw_uid, pw->pw_gid), 0);
      EXPECT_FALSE(same("abc123"));
      ASSERT_EQ(::chown((proj / ".env.local").c_str(), 0, 0), 0);
    }
  }

  // In a checkout: an untracked file counts, a tracked one does not.
  git({"init", "-q"});
  EXPECT_TRUE(same("abc123"));
  git({"add", "-f", ".env.local"});
  EXPECT_FALSE(same("abc123"));
}

}  // namespace
}  // namespace bramblekey::trust
