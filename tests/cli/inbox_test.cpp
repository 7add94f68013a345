// The built program's `inbox` command, run as the detached start would run it.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "cli/inbox/auth.hpp"
#include "cli/inbox/server.hpp"
#include "cli/notify.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/db/db.hpp"
#include "core/value.hpp"
#include "inbox_client.hpp"
#include "support/support.hpp"

namespace bramblekey {
namespace {

namespace fs = std::filesystem;
using test::http::parse;
using test::http::request;
using test::http::roundtrip;

// The listener is destroyed on return, which releases the port for the program under test. A
// result of 0 means that no port could be opened.
std::uint16_t free_port() {
  int err = 0;
  auto l = inbox::Listener::open(0, err);
  return l ? *l->local_port() : 0;
}

// Runs the program as a child process while the test looks at the same home directory from
// outside. env_ points this process at that directory and opts_ does the same for the child, so
// both see one configuration, one database and one set of token files.
class InboxCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    ASSERT_NE(port_, 0);
    // The child is a separate process, so the chosen port reaches it through the saved
    // configuration, which has to be written before the child starts.
    cfg_.inbox_port = port_;
    cfg_.notifications = false;
    cfg_.save();
    // The insecure-file stash keeps values in a file under the home directory, which lets a test
    // see whether something was stored by checking that the file exists.
    opts_.env = {{"BRAMBLEKEY_HOME", home_.string()},
                 {"BRAMBLEKEY_STASH", "insecure-file"},
                 {"BRAMBLEKEY_AGENT", std::nullopt}};
  }

  std::unique_ptr<test::Background> start(std::vector<std::string> args = {}) {
    std::vector<std::string> argv{test::program().string(), "inbox"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<test::Background>(argv, opts_);
  }
  std::string start_line(std::uint16_t port) const {
    return fmt::format("bramblekey inbox → http://127.0.0.1:{}/\n", port);
  }
  // Reads the file on each call because a restart writes a new token. Call it after the start line
  // has appeared, since the result is dereferenced without a check.
  std::string session() const {
    return std::string(inbox::auth::read_token_at(home_ / "inbox.session")->view());
  }

  // Declared first because members are initialized in declaration order and both home_ and env_
  // are built from it.
  test::TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  test::ScopedEnv env_{"BRAMBLEKEY_HOME", (tmp_ / "home").string()};
  config::Config cfg_;
  std::uint16_t port_ = 0;
  test::ProcessOptions opts_;
};

TEST_F(InboxCommand, ServesOnTheConfiguredPortAndProvesItself) {
  auto inbox = start();
  // The start line is the signal that the port is bound; connecting earlier could be refused.
  ASSERT_TRUE(inbox->wait_for_output(start_line(port_))) << inbox->output();
  EXPECT_EQ(notify::inbox_state(cfg_), notify::InboxState::Running);
  EXPECT_EQ(test::mode_of(home_ / "inbox.session"), 0600u);
  // The start line carries no token.
  EXPECT_EQ(inbox->output().find(session()), std::string::npos);
  auto r = parse(roundtrip(port_, request("GET", "/", port_, "bramblekey_inbox=" + session())));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("No open tasks."), std::string::npos);

  // A second inbox finds the port taken and leaves quietly.
  auto second = test::run_program({"inbox"}, opts_);
  // Finding its own kind on the port counts as success, so the exit status is 0, unlike the
  // foreign process in the next test.
  EXPECT_EQ(second.status, 0);
  EXPECT_TRUE(second.err.ends_with(fmt::format("inbox already running on {}\n", port_)))
      << second.err;
  EXPECT_EQ(notify::inbox_state(cfg_), notify::InboxState::Running);
}

TEST_F(InboxCommand, APortHeldByAForeignProcessIsNotTakenForARunningInbox) {
  // Something that accepts connections and never answers the proof.
  int err = 0;
  // This listener has no server behind it. The system completes incoming connections by itself, so
  // a connect succeeds but no reply follows, and the ownership check has to fail for lack of an
  // answer.
  auto foreign = inbox::Listener::open(port_, err);
  ASSERT_TRUE(foreign) << err;
  auto r = test::run_program({"inbox"}, opts_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("inbox already running"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(fmt::format("bramblekey: port {} is held by another process — it failed "
                                   "the inbox ownership check",
                                   port_)),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("bramblekey inbox →"), std::string::npos);
}

TEST_F(InboxCommand, PortZeroShowsThePortActuallyBound) {
  auto inbox = start({"--port", "0", "--keep"});
  // The port is not known in advance, so the wait is for the end of the start line instead of its
  // full text.
  ASSERT_TRUE(inbox->wait_for_output("/\n"));
  std::string out = inbox->output();
  size_t at = out.find("http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << out;
  // The prefix is 17 characters long, so the number begins right after its colon, and stoi stops
  // at the slash that follows.
  int shown = std::stoi(out.substr(at + 17));
  EXPECT_GT(shown, 0);
  // The proof is answered without a cookie or token, since a caller uses it to find out who holds
  // the port.
  auto r = parse(roundtrip(static_cast<std::uint16_t>(shown), "GET /verify?c=ab HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(r.status, 200);
}

TEST_F(InboxCommand, ARestartRightAfterTrafficBindsAgainAndEndsTheOldSession) {
  fs::create_directories(tmp_ / "project");
  db::Task card;
  card.id = "h_0a0b0c";
  card.kind = db::TaskKind::Human;
  card.project = (tmp_ / "project").string();
  card.agent = "claude-code";
  card.title = "Add a DNS record";
  card.created = now();
  card.deadline = now_plus(3600);
  // The card goes straight into the shared database, so the inbox finds it there when it starts.
  db::Db::open(config::db_path()).insert_task(card);

  auto inbox = start();
  ASSERT_TRUE(inbox->wait_for_output(start_line(port_))) << inbox->output();
  std::string old_session = session();
  // The link names the card twice: in the path, and before the dot in the token, whose second half
  // is a capability computed from the key file and the card. It is built before the restart so
  // that the old link itself is tried afterwards.
  std::string card_link = "/p/" + card.id + "?t=" + card.id + "." +
                          inbox::auth::task_capability(
                              inbox::auth::read_token_at(home_ / "inbox.cap.key")->view(), card);
  // Five served requests leave closed connections on the port, which is what the second start has
  // to cope with when it binds.
  for (int i = 0; i < 5; ++i) {
    auto r = parse(roundtrip(port_, request("GET", "/", port_, "bramblekey_inbox=" + old_session)));
    EXPECT_EQ(r.status, 200);
  }
  // A process ended by a signal is reported as 128 plus the signal number, here 128 + 15 = 143.
  EXPECT_EQ(inbox->stop(), 128 + SIGTERM);

  auto again = start();
  ASSERT_TRUE(again->wait_for_output(start_line(port_))) << again->output();
  EXPECT_NE(session(), old_session);
  // The old token is tried both as a cookie and as a link. Both give 404, but with different
  // texts: the cookie gets the hint to open the inbox from a terminal, the link is told that it
  // has expired.
  auto r = parse(roundtrip(port_, request("GET", "/", port_, "bramblekey_inbox=" + old_session)));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Open the inbox from a terminal: bramblekey open");
  r = parse(roundtrip(port_, request("GET", "/?t=" + old_session, port_)));
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("This link is no longer valid."), std::string::npos);
  // A one-card link rests on the capability key, which outlives restarts.
  r = parse(roundtrip(port_, request("GET", card_link, port_)));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.header("Set-Cookie"));
}

// A paste the stash could not give back whole is refused on the card's
// page with the rule, through the one-card link and the full inbox alike: a
// %00 is not cut short, and bytes that are not UTF-8 are neither emptied nor
// replaced. Nothing is stored until a paste keeps the rule.
TEST_F(InboxCommand, PastesOutsideTheValueRuleAreRefusedWithTheRule) {
  fs::create_directories(tmp_ / "project");
  db::Task card;
  card.id = "t_0a0b0c";
  card.kind = db::TaskKind::Secret;
  card.project = (tmp_ / "project").string();
  card.agent = "claude-code";
  card.name = "MY_TOKEN";
  card.title = "Provide MY_TOKEN";
  card.created = now();
  card.deadline = now_plus(3600);
  db::Db::open(config::db_path()).insert_task(card);
  auto inbox = start();
  ASSERT_TRUE(inbox->wait_for_output(start_line(port_))) << inbox->output();
  // This token is the card's id, a dot and the capability. The one-card door below uses it as its
  // cookie and again as the form's t field.
  const std::string link = card.id + "." +
                           inbox::auth::task_capability(
                               inbox::auth::read_token_at(home_ / "inbox.cap.key")->view(), card);
  const std::string full = session();
  const std::string rule(value::kRule);
  const std::string control = "value holds a control character (" + rule + "). Not stored.";
  const std::string not_text = "value is not valid UTF-8 text (" + rule + "). Not stored.";
  struct Door {
    std::string target, cookie, token;
  } doors[] = {{"/p/" + card.id, "bramblekey_card=" + link, link},
               {"/t/" + card.id, "bramblekey_inbox=" + full, full}};
  // The forms are sent as written, so the escapes are decoded by the inbox. %1B%5B2J becomes an
  // escape character followed by [2J, while %FF and the raw byte arrive as the same invalid byte
  // and get the same error. The last value is one byte over the limit of 16384.
  struct Paste {
    std::string form, error;
  } pastes[] = {
      {"abc%00defgh", control},
      {"abc%1B%5B2Jdefg", control},
      {"abcdefg%FF", not_text},
      {"abcdefg\xff", not_text},
      {std::string(16385, 'v'), "value is longer than 16384 bytes (" + rule + "). Not stored."},
  };
  for (const Door& door : doors)
    for (const Paste& p : pastes) {
      SCOPED_TRACE(door.target + " " + p.form.substr(0, 20));
      auto r =
          parse(roundtrip(port_, request("POST", door.target, port_, door.cookie,
                                         "t=" + door.token + "&skip_check=1&value=" + p.form)));
      // A refusal shows the card's page again with status 200, so the status alone does not prove
      // it; the error text, the pending card and the absent stash file do. An accepted paste
      // answers 303.
      EXPECT_EQ(r.status, 200);
      EXPECT_NE(r.body.find("<div class=err>" + p.error + "</div>"), std::string::npos) << r.body;
      EXPECT_EQ(db::Db::open(config::db_path()).get_task(card.id)->status, db::TaskStatus::Pending);
      EXPECT_FALSE(fs::exists(home_ / "insecure-stash.json"));
    }

  // This decodes to tok, a tab, then fine value. The tab is a control character that the rule
  // allows, so the paste is stored. It comes last because it answers the card, which the refusals
  // above need pending.
  auto r = parse(roundtrip(port_, request("POST", doors[0].target, port_, doors[0].cookie,
                                          "t=" + link + "&skip_check=1&value=tok%09fine+value")));
  EXPECT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(db::Db::open(config::db_path()).get_task(card.id)->status, db::TaskStatus::Answered);
  EXPECT_TRUE(fs::exists(home_ / "insecure-stash.json"));
}

TEST_F(InboxCommand, StartUpFailuresAreReported) {
  // The session file cannot be written over a directory.
  fs::create_directories(home_ / "inbox.session");
  auto r = test::run_program({"inbox"}, opts_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bramblekey: cannot mint the inbox session: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("bramblekey inbox →"), std::string::npos);
  EXPECT_EQ(notify::inbox_state(cfg_), notify::InboxState::NotRunning);
  // Removing the directory leaves the settings file as the sole cause of the next failure.
  fs::remove(home_ / "inbox.session");

  // Settings that do not load stop it before anything listens.
  test::write_file(home_ / "config.toml", "no_such_key = 1\n");
  r = test::run_program({"inbox"}, opts_);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("bramblekey: error: ")) << r.err;
  // The configuration in memory still holds the valid port, so the state can be asked for although
  // the file on disk no longer loads.
  EXPECT_EQ(notify::inbox_state(cfg_), notify::InboxState::NotRunning);
}

}  // namespace
}  // namespace bramblekey
