#include "cli/util.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "cli/inbox/auth.hpp"
#include "core/error.hpp"
#include "core/sys.hpp"
#include "support/support.hpp"

namespace bramblekey::util {
namespace {

using notify::InboxState;

// Runs `probe` in a child whose standard streams are a fresh pseudo-terminal
// and whose environment holds only `env`; returns the child's exit status.
int on_terminal(std::map<std::string, std::string> env, bool (*probe)()) {
  int master;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    sys::testing::set({[env](const char* n) -> std::optional<std::string> {
                         auto it = env.find(n);
                         if (it == env.end()) return std::nullopt;
                         return it->second;
                       },
                       nullptr});
    _exit(probe() ? 1 : 0);
  }
  int st;
  waitpid(pid, &st, 0);
  close(master);
  return WEXITSTATUS(st);
}

TEST(PersonTest, APersonAtATerminalPassesAndAgentsOrPipesDoNot) {
  EXPECT_EQ(on_terminal({}, looks_human), 1);
  EXPECT_EQ(on_terminal({{"CLAUDECODE", "1"}}, looks_human), 0);
  EXPECT_EQ(on_terminal({{"BRAMBLEKEY_AGENT", "my-bot"}}, looks_human), 0);
  // Under the test runner standard output is a pipe.
  sys::testing::set(
      {[](const char*) -> std::optional<std::string> { return std::nullopt; }, nullptr});
  EXPECT_FALSE(looks_human());
  try {
    require_human("export", "it writes every secret to a file");
    ADD_FAILURE() << "allowed";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "`bramblekey export` is for a person at a terminal, not an agent: it writes every "
                 "secret to a file. Run it yourself.");
  }
  sys::testing::reset();
}

TEST(ApprovalNames, DropsWildcardsAndTheDefaultIdentity) {
  EXPECT_EQ(approval_names({"*", "API_KEY@default", "DB_URL@work", "X@defaults", "@default"}),
            (std::vector<std::string>{"API_KEY", "DB_URL@work", "X@defaults", ""}));
}

class Links : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv home{"BRAMBLEKEY_HOME", dir.path().string()};
  config::Config cfg;
  void SetUp() override { cfg.inbox_port = 7999; }
};

TEST_F(Links, PersonLinksCarryTheSessionOnlyWhileTheInboxRuns) {
  EXPECT_EQ(inbox_url_human(cfg, std::nullopt, InboxState::Running), "http://127.0.0.1:7999/");
  std::string session(64, 'a');
  test::write_file(inbox::auth::session_path(), session + "\n");
  EXPECT_EQ(inbox_url_human(cfg, "t_abc123", InboxState::Running),
            "http://127.0.0.1:7999/t/t_abc123?t=" + session);
  EXPECT_EQ(inbox_url_human(cfg, "t_abc123", InboxState::NotRunning),
            "http://127.0.0.1:7999/t/t_abc123");
  EXPECT_EQ(inbox_notice(cfg, std::nullopt, InboxState::NotRunning),
            "bramblekey: the inbox is not running; start it with `bramblekey open`.");
  EXPECT_EQ(inbox_notice(cfg, std::nullopt, InboxState::HeldByOther),
            "bramblekey: port 7999 is held by another process (often a bramblekey inbox started "
            "under a different BRAMBLEKEY_HOME); not sending you there. Stop it, free the port, "
            "or change inbox_port in " +
                config::config_path().string() + ".");
}

TEST_F(Links, AgentLinksNeverCarryTheSession) {
  test::write_file(inbox::auth::session_path(), std::string(64, 'a') + "\n");
  db::Db db = db::Db::open_default();
  // No such card: the plain card link; no card id: the bare root.
  EXPECT_EQ(inbox_url_agent(cfg, &db, "t_000000", InboxState::Running),
            "http://127.0.0.1:7999/t/t_000000");
  EXPECT_EQ(inbox_url_agent(cfg, &db, std::nullopt, InboxState::Running), "http://127.0.0.1:7999/");
  EXPECT_EQ(inbox_url_agent(cfg, &db, "t_000000", InboxState::NotRunning),
            "bramblekey: the inbox is not running; start it with `bramblekey open`.");
}

TEST_F(Links, OpeningTheContextWarnsOnceAboutFullLinks) {
  test::ScopedEnv stash("BRAMBLEKEY_STASH", "insecure-file");
  cfg.inbox_links = "full";
  cfg.save();
  std::ostringstream err;
  auto* old = std::cerr.rdbuf(err.rdbuf());
  {
    App app = App::open();
    EXPECT_EQ(app.config.inbox_links, "full");
  }
  std::cerr.rdbuf(old);
  const std::string notice =
      "bramblekey: inbox_links = \"full\" is deprecated and ignored \u2014 links printed to "
      "agents are scoped to one card; the full inbox is `bramblekey open` or the desktop "
      "notification\n";
  EXPECT_EQ(err.str().find(notice), 0u) << err.str();
  EXPECT_EQ(err.str().find(notice, 1), std::string::npos);
}

}  // namespace
}  // namespace bramblekey::util
