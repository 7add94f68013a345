// The pending-card notices: the inbox is ensured on every call, each card is
// announced once over its life, and the one notification names the fresh
// cards and links to the first.
#include "cli/announce.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "cli/inbox_auth.hpp"
#include "core/fsutil.hpp"
#include "support/desktop_bus.hpp"
#include "support/ports.hpp"
#include "support/stand_in_inbox.hpp"
#include "support/support.hpp"

namespace bramblekey::cli::announce {
namespace {

using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

using need::Outcome;

Outcome waiting(const std::string& name, const std::string& id) {
  return Outcome::pending(name, "default", id, "title", std::nullopt);
}

class Notices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus.address().empty()) GTEST_SKIP() << "needs dbus-daemon";
    bus_env = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus.address());
    fake = std::make_unique<test::FakeNotifications>(bus.address());
    ASSERT_TRUE(fake->owns_name());
    fs::create_directories(project);
  }

  // The context for an inbox on `port`.
  util::App app_on(std::uint16_t port, bool notifications = true) {
    test::write_file(home / "config.toml",
                     fmt::format("inbox_port = {}\nnotifications = {}\n", port, notifications));
    return util::App::open();
  }

  void file_card(util::App& app, const std::string& id, std::vector<std::string> names = {}) {
    db::Task t;
    t.names = std::move(names);
    t.id = id;
    t.kind = db::TaskKind::parse(id[0] == 'a' ? "approval" : "secret");
    t.project = project.string();
    t.agent = "claude-code";
    t.title = "title";
    t.created = "2025-01-01T00:00:00Z";
    t.deadline = "2999-01-01T00:00:00Z";
    app.db.insert_task(t);
  }

  // Counts the starts and starts nothing: what is on the port decides.
  InboxStarter starter() {
    return [this](const config::Config& cfg) {
      ++starts;
      return notify::ensure_inbox(cfg, std::nullopt, err);
    };
  }

  // Every notification raised so far, once `expected` of them have arrived.
  // Each notification travels on a connection of its own, so arrival order is
  // not sending order: a marker raised last shows that a test expecting none
  // has let everything through, and a count shows the rest.
  std::vector<test::NotifyCall> shown(util::App& app, size_t expected = 0) {
    notify::desktop(app.config, "marker", "", "");
    ++markers;
    auto calls = fake->wait_for(markers + expected);
    std::erase_if(calls, [](const test::NotifyCall& c) { return c.summary == "marker"; });
    return calls;
  }
  size_t markers = 0;

  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path project = tmp / "proj";
  ScopedEnv home_env{"BRAMBLEKEY_HOME", home.string()};
  ScopedEnv stash_env{"BRAMBLEKEY_STASH", "insecure-file"};
  ScopedEnv user_home{"HOME", tmp.path().string()};
  test::PrivateBus bus{tmp.path()};
  std::unique_ptr<ScopedEnv> bus_env;
  std::unique_ptr<test::FakeNotifications> fake;
  std::ostringstream err;
  int starts = 0;
};

TEST_F(Notices, EachCardIsAnnouncedOnceAndTheInboxIsEnsuredEveryTime) {
  test::StandInInbox inbox(home);
  util::App app = app_on(inbox.port());
  fsutil::write_atomic(inbox_auth::session_path(), std::string(64, 'a'), fsutil::kPrivateFile);
  file_card(app, "t_00000a");
  file_card(app, "t_00000b");
  file_card(app, "t_0000dd");
  // Outcomes that are not pending are passed over.
  std::vector<Outcome> outcomes{
      Outcome::injected("DB_URL", "default", (project / ".env.local").string(), false, false),
      waiting("OPENAI_API_KEY", "t_00000a"), Outcome::denied("SMTP_PASSWORD", "t_0000dd"),
      waiting("RESEND_API_KEY", "t_00000b")};

  pending(app, project, "claude-code", outcomes, starter());
  pending(app, project, "claude-code", outcomes, starter());

  auto calls = shown(app, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_name, "bramblekey");
  EXPECT_EQ(calls[0].summary, "~/proj needs OPENAI_API_KEY, RESEND_API_KEY");
  EXPECT_EQ(calls[0].body,
            fmt::format("requested by claude-code\nhttp://127.0.0.1:{}/t/t_00000a?t={}",
                        inbox.port(), std::string(64, 'a')));
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(inbox.probes(), 2);
  EXPECT_TRUE(app.db.mark_notified("t_0000dd"));  // a denial's card is not announced
  EXPECT_EQ(err.str(), "");
}

TEST_F(Notices, OnlyNewCardsAreNamedAndAnApprovalCardByEveryKeyItHolds) {
  test::StandInInbox inbox(home);
  util::App app = app_on(inbox.port());
  file_card(app, "t_00000a");
  // It holds a key of an earlier request as well, filed without a notice.
  file_card(app, "a_00000c", {"STRIPE_SECRET_KEY@work", "DB_URL@default", "REDIS_URL@default"});
  pending(app, project, "codex", {waiting("OPENAI_API_KEY", "t_00000a")}, starter());
  // One approval card groups two stored keys; the secret card was announced.
  pending(app, project, "codex",
          {waiting("OPENAI_API_KEY", "t_00000a"), waiting("DB_URL", "a_00000c"),
           waiting("REDIS_URL", "a_00000c")},
          starter());

  auto calls = shown(app, 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].summary, "~/proj needs STRIPE_SECRET_KEY@work, DB_URL, REDIS_URL");
  // No session file: the person's link to the card without a token.
  EXPECT_EQ(calls[1].body,
            fmt::format("requested by codex\nhttp://127.0.0.1:{}/t/a_00000c", inbox.port()));
}

TEST_F(Notices, NothingPendingStillEnsuresTheInboxButRaisesNothing) {
  test::StandInInbox inbox(home);
  util::App app = app_on(inbox.port());
  pending(app, project, "codex", {}, starter());
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(inbox.probes(), 1);
  EXPECT_TRUE(shown(app).empty());
}

TEST_F(Notices, WithoutAnInboxTheNoticeStandsInPlaceOfTheLink) {
  test::StandInInbox foreign(home, test::StandInInbox::Kind::Foreign);
  test::ReservedPort unanswered;
  std::uint16_t nothing = unanswered.port();
  struct Case {
    std::uint16_t port;
    std::string warning;
    std::string notice;
  } cases[] = {
      {foreign.port(),
       fmt::format("bramblekey: port {} is held by another process — it failed the inbox "
                   "ownership check, so nothing was sent to it.\nStop that process or set "
                   "inbox_port in {}.\n",
                   foreign.port(), (home / "config.toml").string()),
       fmt::format("bramblekey: port {} is held by another process (often a bramblekey inbox "
                   "started under a different BRAMBLEKEY_HOME); not sending you there. Stop it, "
                   "free the port, or change inbox_port in {}.",
                   foreign.port(), (home / "config.toml").string())},
      {nothing, "", "bramblekey: the inbox is not running; start it with `bramblekey open`."},
  };
  int n = 0;
  for (const Case& c : cases) {
    err.str("");
    util::App app = app_on(c.port);
    std::string id = fmt::format("t_00000{}", n++);
    file_card(app, id);
    pending(app, project, "codex", {waiting("OPENAI_API_KEY", id)}, starter());
    EXPECT_EQ(err.str(), c.warning);
    auto calls = shown(app, static_cast<size_t>(n));
    ASSERT_EQ(calls.size(), static_cast<size_t>(n));
    EXPECT_EQ(calls.back().body, "requested by codex\n" + c.notice);
  }
}

TEST_F(Notices, SwitchedOffTheCardsAreStillMarkedAndTheInboxEnsured) {
  test::StandInInbox inbox(home);
  util::App app = app_on(inbox.port(), false);
  file_card(app, "t_00000a");
  pending(app, project, "codex", {waiting("OPENAI_API_KEY", "t_00000a")}, starter());
  EXPECT_EQ(starts, 1);
  EXPECT_FALSE(app.db.mark_notified("t_00000a"));
  app.config.notifications = true;
  EXPECT_TRUE(shown(app).empty());
}

TEST_F(Notices, AMarkThatFailsCountsAsAFirstNotice) {
  test::StandInInbox inbox(home);
  util::App app = app_on(inbox.port());
  app.db.exec("DROP TABLE tasks");
  pending(app, project, "codex", {waiting("OPENAI_API_KEY", "t_00000a")}, starter());
  pending(app, project, "codex", {waiting("OPENAI_API_KEY", "t_00000a")}, starter());
  auto calls = shown(app, 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].summary, "~/proj needs OPENAI_API_KEY");
}

}  // namespace
}  // namespace bramblekey::cli::announce
