// `export --from-env DIR` through the built program at a terminal: the
// person's scripted selections, then what the index, the audit log and the
// stash hold, and that no value found in the tree is ever shown.
#include <fmt/core.h>

#include "core/db/db.hpp"
#include "core/stash/file.hpp"
#include "support/pty.hpp"
#include "support/support.hpp"
#include "world.hpp"

namespace bramblekey::e2e {
namespace {

const std::string kOpenAi = "sk-proj-A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6";
const std::string kAnthropic = "sk-ant-api03-Q1w2E3r4T5y6U7i8O9p0A1s2D3f4";
const std::string kLoose = "u7Kp2Qx9Lm4Rt6Vw8Yz1Ab3Cd5Ef7Gh";
const std::string kCommitted = "sk-proj-C0mm1tt3dC0mm1tt3dC0mm1tt3dC0mm";

class Onboard : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path app = world.project("app");
    fs::path web = world.project("web");
    fs::path repo = world.project("repo", true);
    tree = app.parent_path();
    test::write_file(app / ".env",
                     "OPENAI_API_KEY=" + kOpenAi + "\nMY_SECRET_TOKEN=" + kLoose + "\nPORT=3000\n");
    test::write_file(web / ".env.local", "ANTHROPIC_API_KEY=" + kAnthropic + "\n");
    test::write_file(repo / ".env", "OPENAI_API_KEY=" + kCommitted + "\n");
    auto add = test::run_process({"git", "-C", repo.string(), "add", ".env"});
    ASSERT_EQ(add.status, 0) << add.err;
    env_files = {app / ".env", web / ".env.local", repo / ".env"};
    for (const std::string& v : {kOpenAi, kAnthropic, kLoose, kCommitted})
      world.stored(v);
  }

  test::ProcessResult onboard(const std::string& typed) {
    return world.person(world.user(), {"export", "--from-env", tree.string(), "--no-verify"},
                        typed);
  }
  std::optional<std::string> stashed(const std::string& key) {
    stash::FileStash s(world.home() / "insecure-stash.json");
    auto v = s.get(key);
    return v ? std::optional<std::string>(std::string(v->view())) : std::nullopt;
  }
  std::vector<db::AuditRow> imports() {
    db::Db db = db::Db::open(world.home() / "bramblekey.db");
    std::vector<db::AuditRow> rows;
    for (db::AuditRow& r : db.recent_audit(100))
      if (r.action == "import") rows.push_back(std::move(r));
    return rows;
  }

  World world;
  fs::path tree;
  std::vector<fs::path> env_files;
};

TEST_F(Onboard, QuitStoresNothing) {
  auto r = onboard("q\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("ticked by default: 1 2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tracked by git, skipped"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("nothing imported\n")) << r.out;
  EXPECT_FALSE(stashed("ANTHROPIC_API_KEY@default"));
  EXPECT_FALSE(stashed("OPENAI_API_KEY@default"));
  EXPECT_TRUE(imports().empty());
  world.expect_no_value_leaked(env_files);
}

TEST_F(Onboard, TheChosenRowsAreStoredIndexedAndAudited) {
  // Rows: 1 ANTHROPIC_API_KEY, 2 OPENAI_API_KEY (both ticked), 3
  // MY_SECRET_TOKEN. A reversed range and unknown tokens change nothing;
  // "1" unticks the first row and "3" ticks the loose one.
  auto r = onboard("3-1 x 99\n1 3\n\ny\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("  ? x\n  ? 99\n  ticked: 1 2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  ticked: 2 3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\u2713 2 imported."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("verifying against providers"), std::string::npos) << r.out;
  EXPECT_EQ(stashed("OPENAI_API_KEY@default"), kOpenAi);
  EXPECT_EQ(stashed("MY_SECRET_TOKEN@default"), kLoose);
  EXPECT_FALSE(stashed("ANTHROPIC_API_KEY@default"));

  db::Db db = db::Db::open(world.home() / "bramblekey.db");
  auto openai = db.get_secret("OPENAI_API_KEY", "default");
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->provider, "OpenAI");
  EXPECT_TRUE(openai->verify_off);
  EXPECT_FALSE(openai->stale);
  ASSERT_TRUE(db.get_secret("MY_SECRET_TOKEN", "default"));
  EXPECT_FALSE(db.get_secret("ANTHROPIC_API_KEY", "default"));
  std::vector<std::string> details;
  for (const db::AuditRow& a : imports())
    details.push_back(a.name.value_or("") + " " + a.detail.value_or(""));
  std::string from = "from " + (tree / "app/.env").string();
  EXPECT_EQ(details,
            (std::vector<std::string>{"MY_SECRET_TOKEN " + from, "OPENAI_API_KEY " + from}));
  world.expect_no_value_leaked(env_files);
}

// A value longer than the stash takes is never offered: ticked, it could
// only have ended the whole import.
TEST_F(Onboard, AValueTheStashWouldRefuseIsNotOffered) {
  fs::path big = world.project("big");
  const std::string huge = "re_" + std::string(16383, 'x');
  test::write_file(big / ".env", "RESEND_API_KEY=" + huge + "\n");
  env_files.push_back(big / ".env");
  world.stored(huge);
  auto r = onboard("all\n\ny\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("3 distinct values found"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("RESEND_API_KEY"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\u2713 3 imported."), std::string::npos) << r.out;
  EXPECT_FALSE(stashed("RESEND_API_KEY@default"));
  world.expect_no_value_leaked(env_files);
}

// The crawl's open of one directory or env file fails as a failing disk (or
// a mode that shuts the user out) makes it fail. A tree that cannot be read
// is an error naming it, never "nothing that looks like a key"; a folder or
// an env file below it that cannot be read is named, and the summary says
// that keys there were not looked for.
TEST_F(Onboard, ADirectoryThatCannotBeReadIsNeverANothingFound) {
  if (test::run_process({"strace", "-qq", "true"}).status != 0)
    GTEST_SKIP() << "strace cannot trace here (scripts/setup --tests installs it)";
  const fs::path root = fs::canonical(tree);
  struct Case {
    fs::path refused;
    const char* error;
    int status;
    std::vector<std::string> shown;
  } cases[] = {
      {root,
       "EIO",
       1,
       {"bramblekey: error: reading " + root.string() + ": Input/output error (os error 5)\n"}},
      {root / "web",
       "ENOSPC",
       0,
       {"  note: " + (root / "web").string() + " \u2014 unreadable directory\n",
        "scanned 1 env files; 2 distinct values found (1 directory could not be read, see the "
        "notes above: keys there were not looked for)\n",
        "nothing imported\n"}},
      // An env file that cannot be opened is named with its reason, and
      // counted as the folder is.
      {root / "app/.env",
       "EACCES",
       0,
       {"  note: " + (root / "app/.env").string() +
            " \u2014 unreadable file: Permission denied (os error 13)\n",
        "scanned 1 env files; 1 distinct values found (1 env file could not be read, see the "
        "notes above: keys there were not looked for)\n"}},
      {root / "app/.env",
       "EIO",
       0,
       {"  note: " + (root / "app/.env").string() +
        " \u2014 unreadable file: Input/output error (os error 5)\n"}},
  };
  test::ProcessOptions o = world.base(world.user());
  // LeakSanitizer cannot run in a traced process.
  if (test::kSanitized) o.env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused.string());
    test::PtyProcess run({"strace", "-qq", "-o", "/dev/null", "-P", c.refused.string(), "-e",
                          "trace=openat", "-e", fmt::format("inject=openat:error={}", c.error),
                          test::program().string(), "export", "--from-env", tree.string(),
                          "--no-verify"},
                         o);
    run.type("q\n");
    EXPECT_EQ(run.wait(), c.status) << run.output();
    world.keep_output(run.output());
    for (const std::string& line : c.shown)
      EXPECT_NE(run.output().find(line), std::string::npos) << line << "---\n" << run.output();
    EXPECT_EQ(run.output().find("nothing that looks like a key"), std::string::npos)
        << run.output();
  }
  EXPECT_TRUE(imports().empty());
  world.expect_no_value_leaked(env_files);
}

}  // namespace
}  // namespace bramblekey::e2e
