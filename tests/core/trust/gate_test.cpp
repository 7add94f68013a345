#include "core/trust/gate.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "core/db/db.hpp"
#include "core/sys.hpp"
#include "support/support.hpp"

namespace bramblekey::trust {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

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

  // A line in another encoding is the person's, and hides nothing else.
  test::write_file(proj / ".env.local", "API_KEY=abc123\n\xff\n");
  EXPECT_TRUE(same("abc123"));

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

TEST_F(OnDisk, AFifoNamedLikeTheEnvFileIsNotWaitedOn) {
  ASSERT_EQ(::mkfifo((proj / ".env.local").c_str(), 0600), 0);
  EXPECT_TRUE(test::holds_in_time([&] { return !same("abc123"); }));
}

}  // namespace
}  // namespace bramblekey::trust
