// The inbox in a real headless Chromium: the person's full session, an
// agent's one-card links, and what their answers did to the index, the stash
// and the project's env file.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/inbox_auth.hpp"
#include "cli/inbox_http.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/db.hpp"
#include "core/secret.hpp"
#include "core/stash.hpp"
#include "support/support.hpp"

namespace bramblekey {
namespace {

namespace fs = std::filesystem;

bool have_browser() {
  return access("/usr/bin/chromium", X_OK) == 0 && access("/usr/bin/chromedriver", X_OK) == 0 &&
         test::run_process({"/usr/bin/python3", "-c", "import selenium"}).status == 0;
}

TEST(InboxInABrowser, APersonAndAnAgentAnswerCards) {
  // scripts/setup installs them; a machine without them must not pass quietly.
  ASSERT_TRUE(have_browser()) << "chromium, chromedriver or python3-selenium missing";

  test::TempDir tmp;
  fs::path home = tmp / "home";
  fs::path project = tmp / "project";
  fs::create_directories(project);
  test::ScopedEnv env_home("BRAMBLEKEY_HOME", home.string());
  test::ScopedEnv env_stash("BRAMBLEKEY_STASH", "insecure-file");

  int err = 0;
  std::uint16_t port = *cmd::inbox::Listener::open(0, err)->local_port();
  config::Config cfg;
  cfg.inbox_port = port;
  cfg.notifications = false;
  cfg.save();

  // A stored key for the approval card to deliver.
  {
    stash::FileStash store = stash::FileStash::create();
    store.set(stash::stash_key("OTHER_TOKEN", "default"), Secret("other-token-value-1"));
  }
  db::Db db = db::Db::open(config::db_path());
  db::SecretMeta meta;
  meta.name = "OTHER_TOKEN";
  meta.created = now();
  db.upsert_secret(meta);

  auto card = [&](std::string id, db::TaskKind kind, std::string title) {
    db::Task t;
    t.id = std::move(id);
    t.kind = kind;
    t.project = project.string();
    t.agent = "claude-code";
    t.title = std::move(title);
    t.created = now();
    t.deadline = now_plus(3600);
    return t;
  };
  db::Task human = card("h_00aa01", db::TaskKind::Human, "Add the DNS record for the demo");
  human.expects = "text";
  human.steps = {"Open the DNS settings", "Add a TXT record"};
  db::Task paste = card("t_00aa02", db::TaskKind::Secret, "A token for my service");
  paste.name = "MY_SERVICE_TOKEN";
  paste.why = "The demo calls my service";
  paste.url = "https://dash.example.com/tokens";
  db::Task decline = card("t_00aa03", db::TaskKind::Secret, "A token I will not give");
  decline.name = "UNWANTED_TOKEN";
  db::Task approval = card("a_00aa04", db::TaskKind::Approval, "Pair this directory");
  approval.expects = "pairing";
  approval.names = {"OTHER_TOKEN@default"};
  for (const db::Task* t : {&human, &paste, &decline, &approval})
    db.insert_task(*t);

  test::ProcessOptions opts;
  opts.env = {{"BRAMBLEKEY_AGENT", std::nullopt}};
  test::Background inbox({test::program().string(), "inbox", "--keep"}, opts);
  ASSERT_TRUE(inbox.wait_for_output(fmt::format("http://127.0.0.1:{}/\n", port))) << inbox.output();

  std::string session = *inbox_auth::read_session();
  std::string cap_key = inbox_auth::ensure_cap_key();
  auto link = [&](const db::Task& t) {
    return fmt::format("/p/{}?t={}.{}", t.id, t.id, inbox_auth::task_capability(cap_key, t));
  };
  const std::string value = "my-service-token-0123456789";
  fs::path env_file = project / ".env.local";
  fs::path artifacts = fs::current_path() / "browser-artifacts";

  nlohmann::json spec = {
      {"port", port},
      {"session", session},
      {"session_link", fmt::format("http://127.0.0.1:{}/?t={}", port, session)},
      {"artifacts", artifacts.string()},
      {"cards",
       {{"human", {{"id", human.id}, {"title", human.title}, {"note", "done, TXT record added"}}},
        {"paste",
         {{"id", paste.id},
          {"link", link(paste)},
          {"value", value},
          {"message",
           fmt::format("Stored MY_SERVICE_TOKEN and wrote it to {}", env_file.string())}}},
        {"decline", {{"id", decline.id}, {"link", link(decline)}, {"title", decline.title}}},
        {"approval",
         {{"id", approval.id}, {"link", link(approval)}, {"injected", "OTHER_TOKEN"}}}}}};
  test::write_file(tmp / "spec.json", spec.dump());

  test::ProcessOptions driver;
  driver.timeout_seconds = 180;
  auto run = test::run_process(
      {"/usr/bin/python3", std::string(BRAMBLEKEY_SOURCE_DIR) + "/tests/browser/inbox_browser.py",
       (tmp / "spec.json").string()},
      driver);
  ASSERT_EQ(run.status, 0) << run.out << run.err << "\ninbox:\n" << inbox.output();

  auto h = db.get_task(human.id);
  EXPECT_EQ(h->status, db::TaskStatus::Answered);
  EXPECT_EQ(h->note, "done, TXT record added");
  EXPECT_EQ(db.get_task(paste.id)->status, db::TaskStatus::Answered);
  EXPECT_EQ(db.get_task(decline.id)->status, db::TaskStatus::Denied);
  EXPECT_EQ(db.get_task(approval.id)->status, db::TaskStatus::Answered);

  std::string written = test::read_file(env_file);
  EXPECT_NE(written.find("MY_SERVICE_TOKEN=" + value), std::string::npos) << written;
  EXPECT_NE(written.find("OTHER_TOKEN=other-token-value-1"), std::string::npos) << written;
  auto ws = db.find_workspace(project);
  ASSERT_TRUE(ws);
  bool granted = false;
  for (const auto& g : db.grants_for(ws->id))
    granted |= g.name == "OTHER_TOKEN";
  EXPECT_TRUE(granted);

  for (const char* shot : {"index-light.png", "index-dark.png", "card-light.png", "card-dark.png"})
    EXPECT_TRUE(fs::exists(artifacts / shot)) << shot;
  // The inbox itself never logged a value.
  EXPECT_EQ(inbox.output().find(value), std::string::npos);
}

}  // namespace
}  // namespace bramblekey
