// The built program's `inbox` command, run as the detached start would run it.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "cli/cmd/inbox/server.hpp"
#include "cli/inbox_auth.hpp"
#include "cli/notify.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/db/db.hpp"
#include "core/value.hpp"
#include "support/inbox_client.hpp"
#include "support/ports.hpp"
#include "support/support.hpp"

namespace bramblekey {
namespace {

namespace fs = std::filesystem;
using test::http::parse;
using test::http::request;
using test::http::roundtrip;

// Runs the real executable against a throwaway home directory and judges it from outside, by exit
// status, printed output, HTTP replies and the files it leaves. The fixture saves a config there
// and hands child processes the same home, so the test process and the program read and write one
// set of keys, settings and tasks. Tests usually seed a task, start the inbox, then read its token
// files, since those exist only after a start. A configuration change must be saved before the
// program that should see it is launched.
class InboxCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.inbox_port = port_;
    cfg_.notifications = false;
    cfg_.save();
    opts_.env = {{"BRAMBLEKEY_HOME", home_.string()},
                 {"BRAMBLEKEY_STASH", "insecure-file"},
                 {"BRAMBLEKEY_AGENT", std::nullopt}};
  }

  // The inbox, once it has reported the port it serves.
  test::StartedInbox start(std::vector<std::string> args = {}) {
    // The check is EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a
    // value. A failed start therefore comes back with port 0, and tests that depend on the port
    // check it again.
    test::StartedInbox started = test::start_inbox(args, opts_);
    EXPECT_NE(started.port, 0) << started.process->output();
    return started;
  }
  std::string start_line(std::uint16_t port) const {
    return fmt::format("bramblekey inbox → http://127.0.0.1:{}/\n", port);
  }
  std::string session() const {
    // Reads the file afresh on each call, so the result belongs to the latest start. The result is
    // dereferenced unchecked, so an inbox must have written the file first. The bytes are copied
    // into a string before the temporary that owns them goes away.
    return std::string(cli::inbox_auth::read_token_at(home_ / "inbox.session")->view());
  }

  // Members are initialised in this order and depend on it: home_ and env_ need tmp_, and port_
  // needs reserved_. Destruction runs in reverse, so the directory goes last.
  test::TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  test::ScopedEnv env_{"BRAMBLEKEY_HOME", (tmp_ / "home").string()};
  config::Config cfg_;
  // The configured port, held for the inbox started on it.
  test::ReservedPort reserved_;
  std::uint16_t port_ = reserved_.port();
  test::ProcessOptions opts_;
};

TEST_F(InboxCommand, ServesOnTheConfiguredPortAndProvesItself) {
  auto [inbox, reported] = start();
  EXPECT_EQ(reported, port_);
  EXPECT_NE(inbox->output().find(start_line(port_)), std::string::npos) << inbox->output();
  EXPECT_EQ(cli::notify::inbox_state(cfg_), cli::notify::InboxState::Running);
  EXPECT_EQ(test::mode_of(home_ / "inbox.session"), 0600u);
  // The start line carries no token.
  EXPECT_EQ(inbox->output().find(session()), std::string::npos);
  // The session token travels as a cookie here, so the page opens without a token in the address.
  auto r = parse(roundtrip(port_, request("GET", "/", port_, "bramblekey_inbox=" + session())));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("No open tasks."), std::string::npos);

  // A second inbox finds the port taken and leaves quietly.
  auto second = test::run_program({"inbox"}, opts_);
  // Finding its own kind on the port counts as success, unlike a foreign holder, which gives
  // status 1 in the next test.
  EXPECT_EQ(second.status, 0);
  // Only the end of stderr is compared, so earlier output does not matter but this must be the
  // last line.
  EXPECT_TRUE(second.err.ends_with(fmt::format("inbox already running on {}\n", port_)))
      << second.err;
  EXPECT_EQ(cli::notify::inbox_state(cfg_), cli::notify::InboxState::Running);
}

TEST_F(InboxCommand, APortHeldByAForeignProcessIsNotTakenForARunningInbox) {
  // Something that accepts connections and never answers the proof.
  int err = 0;
  // Nothing calls accept on this listener. The kernel still completes connections into its
  // backlog, so a prober connects and then gets no reply. The object must live until the program
  // has exited, or the port would be free to bind.
  auto foreign = cli::cmd::inbox::Listener::open(port_, err);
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

TEST_F(InboxCommand, PortZeroShowsAndReportsThePortActuallyBound) {
  auto [inbox, reported] = start({"--port", "0", "--keep"});
  ASSERT_NE(reported, 0);
  // The option wins over the saved config, which still names port_.
  EXPECT_NE(reported, port_);
  EXPECT_NE(inbox->output().find(start_line(reported)), std::string::npos) << inbox->output();
  auto r = parse(roundtrip(reported, request("GET", "/verify?c=ab", reported)));
  EXPECT_EQ(r.status, 200);
  // The expected proof is recomputed from the key on disk with the bound port, not 0 and not the
  // configured one. The relay test below relies on the port being part of the answer.
  EXPECT_EQ(r.body,
            cli::inbox_auth::verify_response(
                cli::inbox_auth::read_token_at(home_ / "inbox.proof.key")->view(), reported, "ab"));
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
  db::Db::open(config::db_path()).insert_task(card);

  auto inbox = start().process;
  std::string old_session = session();
  // Built after the start because the test itself never writes the capability key. The link has
  // the form /p/h_0a0b0c?t=h_0a0b0c.<capability>, with the id both in the path and before the dot.
  std::string card_link =
      "/p/" + card.id + "?t=" + card.id + "." +
      cli::inbox_auth::task_capability(
          cli::inbox_auth::read_token_at(home_ / "inbox.cap.key")->view(), card);
  // These connections leave recent traffic on the port, which the second start must be able to
  // bind despite.
  for (int i = 0; i < 5; ++i) {
    auto r = parse(roundtrip(port_, request("GET", "/", port_, "bramblekey_inbox=" + old_session)));
    EXPECT_EQ(r.status, 200);
  }
  // The status follows the shell convention for death by signal: SIGTERM is 15, so 143 is
  // expected. Waiting for it also means the old process is gone before the next start.
  EXPECT_EQ(inbox->stop(), 128 + SIGTERM);

  auto [again, reported] = start();
  EXPECT_EQ(reported, port_);
  EXPECT_NE(session(), old_session);
  // The old token is tried both ways it can arrive, first as a cookie and then in the query, and
  // each has its own message.
  auto r = parse(roundtrip(port_, request("GET", "/", port_, "bramblekey_inbox=" + old_session)));
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("<title>Open the inbox · bramblekey</title>"), std::string::npos)
      << r.body;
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
  auto inbox = start().process;
  const std::string link =
      card.id + "." +
      cli::inbox_auth::task_capability(
          cli::inbox_auth::read_token_at(home_ / "inbox.cap.key")->view(), card);
  const std::string full = session();
  const std::string rule(value::kRule);
  const std::string control = "value holds a control character (" + rule + "). Not stored.";
  const std::string not_text = "value is not valid UTF-8 text (" + rule + "). Not stored.";
  // One way to reach the card. The token is sent twice in a post, inside the cookie and as the
  // form field t, and the two must belong to the same door.
  struct Door {
    std::string target, cookie, token;
  } doors[] = {{"/p/" + card.id, "bramblekey_card=" + link, link},
               {"/t/" + card.id, "bramblekey_inbox=" + full, full}};
  // The form text is sent exactly as written, so escapes are decoded by the inbox: %1B%5B2J
  // becomes an escape byte followed by [2J. The raw \xff case skips the escaping, and 16385 bytes
  // is one over the limit.
  struct Paste {
    std::string form, error;
  } pastes[] = {
      {"abc%00defgh", control},
      {"abc%1B%5B2Jdefg", control},
      {"abcdefg%FF", not_text},
      {"abcdefg\xff", not_text},
      {std::string(16385, 'v'), "value is longer than 16384 bytes (" + rule + "). Not stored."},
  };
  // Ten posts go to the same card, which works only because a refusal leaves it pending.
  for (const Door& door : doors)
    for (const Paste& p : pastes) {
      SCOPED_TRACE(door.target + " " + p.form.substr(0, 20));
      auto r =
          parse(roundtrip(port_, request("POST", door.target, port_, door.cookie,
                                         "t=" + door.token + "&skip_check=1&value=" + p.form)));
      // A refusal shows the page again with status 200, so the status alone does not tell it from
      // a normal view. An accepted paste redirects with 303.
      EXPECT_EQ(r.status, 200);
      EXPECT_NE(r.body.find("<div class=err>" + p.error + "</div>"), std::string::npos) << r.body;
      EXPECT_EQ(db::Db::open(config::db_path()).get_task(card.id)->status, db::TaskStatus::Pending);
      // The file's absence shows that no earlier paste in the loop was stored either, so the
      // accepted paste has to come after the loop.
      EXPECT_FALSE(fs::exists(home_ / "insecure-stash.json"));
    }

  // Decodes to tok, a tab, fine, a space and value. The tab is a control character that the rule
  // lets through, so this guards against refusing too much.
  auto r = parse(roundtrip(port_, request("POST", doors[0].target, port_, doors[0].cookie,
                                          "t=" + link + "&skip_check=1&value=tok%09fine+value")));
  EXPECT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(db::Db::open(config::db_path()).get_task(card.id)->status, db::TaskStatus::Answered);
  EXPECT_TRUE(fs::exists(home_ / "insecure-stash.json"));
}

// A relay: listens on a port of its own, which it prints, and passes every
// request it gets on to the port given, as it came ("as-sent") or with the
// Host made that port's ("own-host"), and the reply back.
constexpr const char* kRelay = R"(
import re, socket, sys
target, mode = int(sys.argv[1]), sys.argv[2]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
while True:
    client, _ = listener.accept()
    with client:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(65536)
            if not chunk:
                break
            head += chunk
        if mode == "own-host":
            head = re.sub(rb"(?im)^host:[^\r\n]*", b"Host: 127.0.0.1:%d" % target, head)
        with socket.create_connection(("127.0.0.1", target)) as up:
            up.sendall(head)
            while True:
                chunk = up.recv(65536)
                if not chunk:
                    break
                client.sendall(chunk)
)";

// A process of another user holds the configured port and passes each
// challenge on to this home's inbox on a port of its own: it is told apart
// from the inbox, so the person is never sent there.
TEST_F(InboxCommand, AnotherUsersRelayToTheInboxFailsTheOwnershipCheck) {
  // The inbox gets its own port through the option, leaving the configured port to be pointed at
  // the relay later.
  auto [inbox, inbox_port] = start({"--port", "0", "--keep"});
  ASSERT_NE(inbox_port, 0);
  const std::string key(cli::inbox_auth::read_token_at(home_ / "inbox.proof.key")->view());
  fs::create_directories(tmp_ / "project");
  std::vector<std::string> as_other_user;
  // Changing user needs root. Otherwise the prefix stays empty and the relay runs as the current
  // user, which still exercises the port binding of the proof.
  if (::getuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "no unprivileged user to run the relay as";
    as_other_user = {"/usr/bin/setpriv", fmt::format("--reuid={}", nobody->pw_uid),
                     fmt::format("--regid={}", nobody->pw_gid), "--clear-groups", "--"};
  }
  for (std::string mode : {"as-sent", "own-host"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> argv = as_other_user;
    for (std::string a : {std::string("/usr/bin/python3"), std::string("-c"), std::string(kRelay),
                          std::to_string(inbox_port), mode})
      argv.push_back(a);
    test::ProcessOptions relay_opts;
    relay_opts.cwd = "/";
    test::Background relay(argv, relay_opts);
    ASSERT_TRUE(relay.wait_for_output("\n")) << relay.output();
    // The relay prints just its port and a newline. Waiting for the newline means the number is
    // complete, and stoi stops there.
    const auto relay_port = static_cast<std::uint16_t>(std::stoi(relay.output()));
    // Saved once the relay's port is known and before need and doctor run, since they look for the
    // inbox on the configured port.
    cfg_.inbox_port = relay_port;
    cfg_.save();

    // The relay does reach the inbox: what it passes on is answered.
    const std::string c = cli::inbox_auth::challenge();
    auto through = parse(roundtrip(relay_port, request("GET", "/verify?c=" + c, relay_port)));
    // As sent, the Host names the relay's port and the inbox answers 404. With the Host rewritten
    // it answers, but the proof is made for inbox_port, so it does not match what a client expects
    // from relay_port.
    if (mode == "own-host") {
      EXPECT_EQ(through.status, 200);
      EXPECT_EQ(through.body, cli::inbox_auth::verify_response(key, inbox_port, c));
    } else {
      EXPECT_EQ(through.status, 404);
    }

    const std::string held = fmt::format(
        "bramblekey: port {} is held by another process — it failed the inbox ownership check",
        relay_port);
    // A copy, so the agent variable and working directory do not leak into the doctor run below.
    test::ProcessOptions agent = opts_;
    agent.env["BRAMBLEKEY_AGENT"] = "claude-code";
    agent.cwd = tmp_ / "project";
    auto need = test::run_program({"need", "OPENAI_API_KEY"}, agent);
    EXPECT_EQ(need.status, 10) << need.err;
    EXPECT_NE(need.err.find(held), std::string::npos) << need.err;
    const std::string link = fmt::format("http://127.0.0.1:{}/", relay_port);
    // Both streams are searched, because a link printed on either would lead the person to the
    // relay.
    EXPECT_EQ(need.out.find(link), std::string::npos) << need.out;
    EXPECT_EQ(need.err.find(link), std::string::npos) << need.err;

    auto doctor = test::run_program({"doctor"}, opts_);
    EXPECT_EQ(doctor.status, 1) << doctor.out;
    EXPECT_NE(doctor.out.find("✗ inbox"), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find("PORT HELD BY ANOTHER PROCESS"), std::string::npos) << doctor.out;
  }
}

TEST_F(InboxCommand, StartUpFailuresAreReported) {
  // The session file cannot be written over a directory.
  fs::create_directories(home_ / "inbox.session");
  auto r = test::run_program({"inbox"}, opts_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bramblekey: cannot mint the inbox session: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("bramblekey inbox →"), std::string::npos);
  EXPECT_EQ(cli::notify::inbox_state(cfg_), cli::notify::InboxState::NotRunning);
  // Clears the first failure, so the next run can fail only on its settings. The directory is
  // empty, which is what lets a plain remove delete it.
  fs::remove(home_ / "inbox.session");

  // Settings that do not load stop it before anything listens.
  test::write_file(home_ / "config.toml", "no_such_key = 1\n");
  r = test::run_program({"inbox"}, opts_);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("bramblekey: error: ")) << r.err;
  // cfg_ in memory still holds the good settings, so the port asked about is still port_.
  EXPECT_EQ(cli::notify::inbox_state(cfg_), cli::notify::InboxState::NotRunning);
}

}  // namespace
}  // namespace bramblekey
