// `run` through the built program, as an agent runs it: what the program's
// output shows, the request for a key it names, the restart, and how `run`
// ends.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <regex>

#include "core/stash/file.hpp"
#include "core/value.hpp"
#include "e2e/world.hpp"
#include "support/support.hpp"

namespace bramblekey::e2e {
namespace {

// Fails naming OPENAI_API_KEY until it is given one, then shows its length.
const std::string kNeedsKey =
    "if [ -n \"$OPENAI_API_KEY\" ]; then echo \"got $OPENAI_API_KEY (${#OPENAI_API_KEY})\"; "
    "exit 0; fi; echo \"Error: OPENAI_API_KEY is not set\" >&2; exit 4";

class Run : public ::testing::Test {
 protected:
  void SetUp() override { p = world.project("app"); }

  // As an agent tool runs it, with `env` on top.
  test::ProcessOptions as_agent(std::map<std::string, std::optional<std::string>> env = {}) {
    test::ProcessOptions o = world.base(p);
    o.env["CLAUDECODE"] = "1";
    o.env["OPENAI_API_KEY"] = std::nullopt;
    for (auto& [k, v] : env)
      o.env[k] = v;
    return o;
  }
  test::ProcessResult run(const std::vector<std::string>& args,
                          std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> all{"run"};
    all.insert(all.end(), args.begin(), args.end());
    return world.keep(test::run_program(all, as_agent(std::move(env))));
  }
  std::unique_ptr<test::Background> start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{test::program().string(), "run"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<test::Background>(argv, as_agent());
  }

  // Runs kNeedsKey and, once run's wait has said `said`, pastes `value` on
  // the card as the agent; what run showed, once it ended after the restart.
  std::string pasted_while_run_waits(const std::string& said, const std::string& value) {
    auto bg = start({"--", "sh", "-c", kNeedsKey});
    EXPECT_TRUE(bg->wait_for_output(said)) << bg->output();
    auto a = world.agent(p, {"answer", "--stdin", "--skip-check"}, value + "\n");
    EXPECT_EQ(a.status, 0) << a.out << a.err;
    EXPECT_EQ(bg->wait(60), 0) << bg->output();
    std::string out = bg->output();
    world.keep_output(out);
    return out;
  }

  // A value stored for NAME as an earlier build could leave it: holding a
  // control character, outside the value rule.
  void store_unusable(const std::string& name) {
    const std::string marker = "spoiled-" + name;
    stash::FileStash(world.home() / "insecure-stash.json")
        .set(stash::stash_key(name, "default"), Secret(marker));
    fs::path file = world.home() / "insecure-stash.json";
    std::string text = test::read_file(file);
    size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    test::write_file(file, text.replace(at, marker.size(), "abc\\u0001def"));
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  }

  World world;
  fs::path p;
};

TEST_F(Run, StoredValuesNeverReachTheOutput) {
  world.stored("env-file-secret-123");
  world.stored("ghp_inheritedtoken456");
  test::write_file(p / ".env.local", "APP_SECRET=env-file-secret-123\n");
  auto r = run({"--", "sh", "-c",
                "echo \"out $APP_SECRET and $GITHUB_TOKEN\"; "
                "echo \"err ${APP_SECRET}x $GITHUB_TOKEN\" >&2; "
                "printf 'dos\\r\\nlast %s' \"$APP_SECRET\"; exit 3"},
               {{"GITHUB_TOKEN", "ghp_inheritedtoken456"}});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "out [redacted] and [redacted]\ndos\nlast [redacted]\n");
  EXPECT_NE(r.err.find("err [redacted]x [redacted]\n"), std::string::npos) << r.err;
  // Nothing was requested: no name the output gave is missing.
  EXPECT_TRUE(world.open_cards().empty());
  world.expect_no_value_leaked({p / ".env.local"});
}

// An app that reads the env file itself prints what it holds where the
// agent reads it: whatever the file is, its values are hidden, or nothing
// starts.
TEST_F(Run, AnEnvFileThatIsThereIsHiddenWhateverItHoldsOrNothingStarts) {
  world.stored("MARKERvalue1");
  const std::string latin1 = "# caf\xe9\nB_K=MARKERvalue1\n";
  fs::create_directories(p / "config");
  test::write_file(p / "config/shared.env", latin1);
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a Latin-1 comment", [&] { test::write_file(p / ".env.local", latin1); }},
      {"a symbolic link", [&] { fs::create_symlink(p / "config/shared.env", p / ".env.local"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(p / ".env.local");
    c.make();
    auto r = run({"--", "sh", "-c", "cat .env.local; echo \"given $B_K\""});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "# caf\xe9\nB_K=[redacted]\ngiven [redacted]\n");
  }
  // A quoted value over several lines is no variable to our line reader, but
  // an app's own dotenv reader takes it whole (a PEM key, say).
  fs::remove(p / ".env.local");
  test::write_file(p / ".env.local",
                   "PEM_KEY=\"-----BEGIN KEY-----\nMARKERvalue1\n-----END KEY-----\"\nA=1\n");
  auto r = run({"--", "sh", "-c", "cat .env.local; sed -n 2p .env.local"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "PEM_KEY=\"[redacted]\n[redacted]\n[redacted]\"\nA=[redacted]\n[redacted]\n");
  // One that never closes spans nothing: the lines after it are variables.
  test::write_file(p / ".env.local", "PEM_KEY=\"-----BEGIN KEY-----\nB_K=MARKERvalue1\n");
  r = run({"--", "sh", "-c", "echo \"given $B_K\""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "given [redacted]\n");
  world.expect_no_value_leaked({p / ".env.local", p / "config/shared.env"});

  // Root reads any mode, so something no one reads takes the file's place.
  struct Unreadable {
    const char* what;
    const char* reason;
    std::function<void()> make;
  } unreadable[] = {
      {"a directory", "it is a directory, not a regular file",
       [&] { fs::create_directories(p / ".env.local"); }},
      {"a FIFO", "it is a FIFO, not a regular file",
       [&] { ASSERT_EQ(::mkfifo((p / ".env.local").c_str(), 0600), 0); }},
  };
  for (const Unreadable& u : unreadable) {
    SCOPED_TRACE(u.what);
    fs::remove_all(p / ".env.local");
    u.make();
    auto r = run({"--", "touch", "started"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(fmt::format(
        "bramblekey: error: cannot read {} to hide its values from the program's output, so the "
        "program was not started: {}\n",
        (p / ".env.local").string(), u.reason)))
        << r.err;
    EXPECT_FALSE(fs::exists(p / "started"));
  }
}

TEST_F(Run, EveryWordAfterTheDashesReachesTheProgram) {
  auto r = run({"--", "printf", "[%s]", "--port", "3000", "-x", "--retries", "[a,b]", "--"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[--port][3000][-x][--retries][[a,b]][--]\n");
}

TEST_F(Run, AKeyTheProgramNamesIsRequestedAndTheProgramRestartedWithIt) {
  const std::string value = "sk-test-0123456789abcdef";
  world.stored(value);
  auto bg = start({"--", "sh", "-c", kNeedsKey});
  ASSERT_TRUE(bg->wait_for_output("bramblekey: waiting for you \u2192 ")) << bg->output();
  ASSERT_EQ(world.open_cards().size(), 1u);
  db::Task card = world.open_cards().front();
  EXPECT_EQ(card.why, "`sh` exited 4 and its output named this variable");
  auto a = world.agent(p, {"answer", "--stdin", "--skip-check"}, value + "\n");
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  ASSERT_EQ(bg->wait(60), 0) << bg->output();
  std::string out = bg->output();
  world.keep_output(out);
  // A missing key is pasted, through the card's own link, as `need` gives it.
  std::regex asked(fmt::format(
      "Error: OPENAI_API_KEY is not set\n\nbramblekey: command failed and mentioned "
      "OPENAI_API_KEY \u2014 asking you to paste it\nbramblekey: waiting for you \u2192 "
      "http://127\\.0\\.0\\.1:{}/p/{}\\?t={}\\.[0-9a-f]{{64}}\n",
      world.port(), card.id, card.id));
  EXPECT_TRUE(std::regex_search(out, asked)) << out;
  // Nothing was approved: the restart says what the person did.
  EXPECT_NE(out.find("bramblekey: pasted and injected, restarting\n\ngot [redacted] (24)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("approved"), std::string::npos) << out;
  // An agent never gets the session that can approve cards.
  std::string session = test::read_file(world.home() / "inbox.session");
  ASSERT_EQ(session.size(), 64u);
  EXPECT_EQ(out.find(session), std::string::npos) << out;
  world.expect_no_value_leaked({p / ".env.local"});
}

// A stored key the directory may not have yet is approved, which no link an
// agent holds can do: the wait says where the person does it, naming the
// desktop notification only while notifications are shown.
TEST_F(Run, AStoredKeyIsApprovedAndTheWaitSaysWhere) {
  const std::string value = "sk-test-0123456789abcdef";
  world.stored(value);
  fs::path other = world.project("other");
  ASSERT_EQ(world.agent(other, {"need", "OPENAI_API_KEY"}).status, 10);
  ASSERT_EQ(world.agent(other, {"answer", "--stdin", "--skip-check"}, value + "\n").status, 0);

  struct Case {
    bool notifications;
    const char* where;
  } cases[] = {
      {true, "click the desktop notification, or run `bramblekey open` in a terminal"},
      {false, "run `bramblekey open` in a terminal"},
  };
  std::vector<fs::path> given{other / ".env.local"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notifications ? "notifications on" : "notifications off");
    test::write_file(
        world.home() / "config.toml",
        fmt::format("inbox_port = {}\nnotifications = {}\n", world.port(), c.notifications));
    p = world.project(c.notifications ? "app-notified" : "app-quiet");
    given.push_back(p / ".env.local");
    auto bg = start({"--", "sh", "-c", kNeedsKey});
    ASSERT_TRUE(bg->wait_for_output("bramblekey: waiting for you \u2192 ")) << bg->output();
    ASSERT_EQ(world.open_cards().size(), 1u);
    db::Task card = world.open_cards().front();
    EXPECT_EQ(card.kind, db::TaskKind::Approval);
    auto allowed = world.person(p, {"answer", card.id, "--allow"});
    ASSERT_EQ(allowed.status, 0) << allowed.out;
    ASSERT_EQ(bg->wait(60), 0) << bg->output();
    std::string out = bg->output();
    world.keep_output(out);
    EXPECT_NE(out.find(fmt::format(
                  "bramblekey: command failed and mentioned OPENAI_API_KEY \u2014 asking you "
                  "to approve it\nbramblekey: waiting for you \u2192 {}\n",
                  c.where)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("bramblekey: approved and injected, restarting\n\ngot [redacted] (24)\n"),
              std::string::npos)
        << out;
    if (!c.notifications) {
      EXPECT_EQ(out.find("notification"), std::string::npos) << out;
    }
  }
  world.expect_no_value_leaked(given);
}

// With another process on the inbox port no link leads to the card, and
// `bramblekey open` would meet the same port: the wait says what works, and
// answering at a terminal does.
TEST_F(Run, APortHeldByAnotherProcessLeavesTheWaitSayingWhatWorks) {
  test::StandInInbox stranger(world.home(), test::StandInInbox::Kind::Foreign);
  const std::string settings = (world.home() / "config.toml").string();
  test::write_file(settings, fmt::format("inbox_port = {}\n", stranger.port()));
  const std::string value = "sk-test-0123456789abcdef";
  world.stored(value);
  std::string out = pasted_while_run_waits("`bramblekey answer`\n", value);
  EXPECT_NE(
      out.find(fmt::format(
          "bramblekey: command failed and mentioned OPENAI_API_KEY \u2014 asking you to paste "
          "it\nbramblekey: port {} is held by another process \u2014 it failed the inbox "
          "ownership check, so nothing was sent to it.\nStop that process or set inbox_port in "
          "{}.\nbramblekey: waiting for you with no inbox link, as another process holds the "
          "inbox port (see above): stop that process or change inbox_port in {}; until then you "
          "can answer in a terminal with `bramblekey answer`\n",
          stranger.port(), settings, settings)),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("restarting\n\ngot [redacted] (24)\n"), std::string::npos) << out;
  world.expect_no_value_leaked({p / ".env.local"});
}

TEST_F(Run, AKeyThePersonDeclinesEndsRunWithoutARestart) {
  auto bg = start({"--", "sh", "-c", kNeedsKey});
  ASSERT_TRUE(bg->wait_for_output("bramblekey: waiting for you")) << bg->output();
  auto d = world.agent(p, {"answer", "--deny"});
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_EQ(bg->wait(60), 1);
  std::string out = bg->output();
  EXPECT_NE(out.find("bramblekey: error: OPENAI_API_KEY was not provided (denied); not "
                     "restarting\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("restarting\n\n"), std::string::npos) << out;
}

TEST_F(Run, AnUnansweredCardEndsRunOnceTheWaitIsOver) {
  auto r = run({"--timeout", "0", "--", "sh", "-c", kNeedsKey});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(
      "bramblekey: error: OPENAI_API_KEY was not provided (pending); not restarting\n"))
      << r.err;
}

// One key approved and one pasted: the restart says which was which.
TEST_F(Run, ARestartSaysWhatThePersonDidForEachKey) {
  const std::string stored = "sk-test-0123456789abcdef", pasted = "gsk_test0123456789abcdef";
  world.stored(stored);
  world.stored(pasted);
  fs::path other = world.project("other");
  ASSERT_EQ(world.agent(other, {"need", "OPENAI_API_KEY"}).status, 10);
  ASSERT_EQ(world.agent(other, {"answer", "--stdin", "--skip-check"}, stored + "\n").status, 0);
  auto bg = start({"--", "sh", "-c",
                   "if [ -n \"$OPENAI_API_KEY\" ] && [ -n \"$GROQ_API_KEY\" ]; then echo both; "
                   "exit 0; fi; echo 'OPENAI_API_KEY and GROQ_API_KEY are not set' >&2; exit 4"});
  ASSERT_TRUE(bg->wait_for_output("bramblekey: waiting for you (")) << bg->output();
  std::vector<db::Task> cards = world.open_cards();
  ASSERT_EQ(cards.size(), 2u);
  for (const db::Task& card : cards) {
    auto a = card.kind == db::TaskKind::Approval
                 ? world.person(p, {"answer", card.id, "--allow"})
                 : world.agent(p, {"answer", card.id, "--stdin", "--skip-check"}, pasted + "\n");
    ASSERT_EQ(a.status, 0) << a.out << a.err;
  }
  ASSERT_EQ(bg->wait(60), 0) << bg->output();
  std::string out = bg->output();
  world.keep_output(out);
  EXPECT_NE(out.find("bramblekey: OPENAI_API_KEY approved and GROQ_API_KEY pasted; injected, "
                     "restarting\n\nboth\n"),
            std::string::npos)
      << out;
  world.expect_no_value_leaked({p / ".env.local", other / ".env.local"});
}

// Every key that did not arrive is named, by its state, not the first alone.
TEST_F(Run, EveryKeyNotProvidedIsNamedWithItsState) {
  fs::path declined = world.project("declined");
  ASSERT_EQ(world.agent(declined, {"need", "OPENAI_API_KEY"}).status, 10);
  ASSERT_EQ(world.agent(declined, {"answer", "--deny"}).status, 0);
  struct Case {
    fs::path dir;
    const char* names;
    const char* error;
  } cases[] = {
      {world.project("three"), "GROQ_API_KEY, MISTRAL_API_KEY, COHERE_API_KEY",
       "GROQ_API_KEY, MISTRAL_API_KEY, COHERE_API_KEY were not provided (pending); not "
       "restarting"},
      {declined, "OPENAI_API_KEY, GROQ_API_KEY, MISTRAL_API_KEY",
       "OPENAI_API_KEY was not provided (denied), nor GROQ_API_KEY, MISTRAL_API_KEY (pending); "
       "not restarting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    p = c.dir;
    auto r = run({"--timeout", "0", "--", "sh", "-c",
                  fmt::format("echo '{} are not set' >&2; exit 4", c.names)});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(fmt::format("bramblekey: error: {}\n", c.error))) << r.err;
  }
}

// A stored value outside the value rule holds up none of the other keys the
// program named: their cards are announced and waited on, and run ends
// naming the unusable one, its error last.
TEST_F(Run, AnUnusableStoredValueHoldsUpNoneOfTheOtherKeys) {
  store_unusable("GROQ_API_KEY");
  const std::string value = "mistral-value-0123456789";
  world.stored(value);
  auto bg = start(
      {"--", "sh", "-c", "echo \"GROQ_API_KEY and MISTRAL_API_KEY are not set\" >&2; exit 4"});
  ASSERT_TRUE(bg->wait_for_output("bramblekey: waiting for you \u2192 ")) << bg->output();
  std::vector<db::Task> cards = world.open_cards();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].name, "MISTRAL_API_KEY");
  {
    db::Db db = db::Db::open(world.home() / "bramblekey.db");
    EXPECT_FALSE(db.mark_notified(cards[0].id)) << "the card was not announced";
  }
  auto a = world.agent(p, {"answer", cards[0].id, "--stdin", "--skip-check"}, value + "\n");
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  ASSERT_EQ(bg->wait(60), 1) << bg->output();
  std::string out = bg->output();
  world.keep_output(out);
  EXPECT_NE(out.find("bramblekey: command failed and mentioned GROQ_API_KEY, MISTRAL_API_KEY "
                     "\u2014 asking you to paste MISTRAL_API_KEY\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with(fmt::format(
      "bramblekey: error: GROQ_API_KEY was not provided; not restarting: the value stored for "
      "GROQ_API_KEY@default cannot be used: value holds a control character ({}); `bramblekey "
      "forget GROQ_API_KEY` removes it, and the key can then be stored again\n",
      value::kRule)))
      << out;
  // The wait delivered the key it was waiting on.
  EXPECT_EQ(test::read_file(p / ".env.local"), "MISTRAL_API_KEY=" + value + "\n");
  world.expect_no_value_leaked({p / ".env.local"});
}

// The announcement's words follow the names it gives: "it" or "them" when
// each is asked for, else the ones that are, by name and by what is asked.
TEST_F(Run, TheAnnouncementSaysWhichOfTheNamesItGivesAreAskedFor) {
  store_unusable("GROQ_API_KEY");
  // A stored key this directory has not received yet: run asks to approve it.
  const std::string value = "sk-test-0123456789abcdef";
  world.stored(value);
  fs::path other = world.project("other");
  ASSERT_EQ(world.agent(other, {"need", "OPENAI_API_KEY"}).status, 10);
  ASSERT_EQ(world.agent(other, {"answer", "--stdin", "--skip-check"}, value + "\n").status, 0);
  struct Case {
    const char* names;
    const char* asked;
  } cases[] = {
      {"ANTHROPIC_API_KEY, COHERE_API_KEY", "paste them"},
      {"GROQ_API_KEY, MISTRAL_API_KEY", "paste MISTRAL_API_KEY"},
      {"OPENAI_API_KEY, GROQ_API_KEY, DEEPSEEK_API_KEY",
       "paste DEEPSEEK_API_KEY and approve OPENAI_API_KEY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    auto r = run({"--timeout", "0", "--", "sh", "-c",
                  fmt::format("echo '{} are not set' >&2; exit 4", c.names)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(fmt::format(
                  "bramblekey: command failed and mentioned {} \u2014 asking you to {}\n", c.names,
                  c.asked)),
              std::string::npos)
        << r.err;
  }
  world.expect_no_value_leaked({other / ".env.local"});
}

// A key in the env file goes to the program though its delivery could not
// be recorded; run says both before it restarts.
TEST_F(Run, AKeyWrittenButNotRecordedIsSaidAndTheProgramRestarted) {
  const std::string value = "sk-test-0123456789abcdef";
  world.stored(value);
  {
    // The person's paste is recorded; the delivery run's wait makes is not.
    db::Db db = db::Db::open(world.home() / "bramblekey.db");
    db.exec(
        "CREATE TRIGGER no_room BEFORE INSERT ON audit WHEN NEW.action = 'inject' AND "
        "NEW.detail = 'after-answer' BEGIN SELECT RAISE(ABORT, 'no room for this row'); END");
  }
  std::string out = pasted_while_run_waits("bramblekey: waiting for you \u2192 ", value);
  std::string written = fmt::format(
      "bramblekey: OPENAI_API_KEY was written to {}, but the delivery could not be recorded: ",
      (p / ".env.local").string());
  size_t at = out.find(written);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find("no room for this row", at), std::string::npos) << out;
  EXPECT_NE(out.find("bramblekey: pasted and injected, restarting\n\ngot [redacted] (24)\n", at),
            std::string::npos)
      << out;
  world.expect_no_value_leaked({p / ".env.local"});
}

TEST_F(Run, TheProgramsOwnStatusIsReturnedWhenNothingIsRequested) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int status;
  } cases[] = {
      {{"--retries", "0", "--", "sh", "-c", kNeedsKey}, {}, 4},
      // Present, though empty: not missing.
      {{"--", "sh", "-c", "echo OPENAI_API_KEY missing; exit 5"}, {{"OPENAI_API_KEY", ""}}, 5},
      {{"--", "sh", "-c", "echo MY_APP_SETTING APIKEY missing >&2; exit 6"}, {}, 6},
      // Killed by a signal.
      {{"--", "sh", "-c", "kill -9 $$"}, {}, 1},
      {{"--", "true"}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.find("asking you"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(world.open_cards().empty());
}

TEST_F(Run, AProgramThatIsNotFoundIsAnErrorNamingIt) {
  for (const char* program : {"no-such-program-here", "/nonexistent/prog"}) {
    auto r = run({"--", program});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(fmt::format(
        "bramblekey: error: starting {}: No such file or directory (os error 2)\n", program)))
        << r.err;
  }
}

TEST_F(Run, ABackgroundProcessHoldingTheOutputDoesNotKeepRunWaiting) {
  world.stored("env-file-secret-123");
  test::write_file(p / ".env.local", "APP_SECRET=env-file-secret-123\n");
  // What the program wrote before it ended is all shown, redacted; what is
  // left behind holds both pipes open, idle or writing without pause (and
  // deaf to the broken pipe once run stops reading, so that it is still
  // there to be seen when run has returned).
  const std::string tail =
      " echo \"started $!\"; echo \"err $APP_SECRET\" >&2; seq 1 20000; echo \"$APP_SECRET\"; "
      "exit 3";
  for (const std::string& left :
       {std::string("sleep 300 &"), std::string("(trap '' PIPE; while :; do echo spam >&2; done) &")}) {
    SCOPED_TRACE(left);
    auto r = world.keep(test::run_program({"run", "--", "bash", "-c", left + tail}, as_agent()));
    size_t at = r.out.find("started ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // run ended while what holds its pipes still runs: it did not wait for it.
    pid_t holder = std::stoi(r.out.substr(at + 8));
    EXPECT_EQ(::kill(holder, 0), 0) << "the process holding the output was gone";
    ::kill(holder, SIGKILL);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.out.find("\n19999\n20000\n[redacted]\n"), std::string::npos)
        << r.out.substr(0, 200);
    EXPECT_NE(r.err.find("err [redacted]\n"), std::string::npos) << r.err.substr(0, 200);
  }
  world.expect_no_value_leaked({p / ".env.local"});
}

TEST_F(Run, TerminationSentToRunReachesTheProgram) {
  auto bg = start({"--", "sh", "-c",
                   "trap 'echo got TERM; exit 7' TERM; echo ready; while :; do sleep 0.1; done"});
  ASSERT_TRUE(bg->wait_for_output("ready\n")) << bg->output();
  EXPECT_EQ(bg->stop(), 7) << bg->output();
  EXPECT_NE(bg->output().find("got TERM\n"), std::string::npos) << bg->output();
}

TEST_F(Run, TheProgramGetsThePersonsCoreLimitAndCanBeDumpedWhileRunCannot) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &was), 0);
  if (was.rlim_max == 0) GTEST_SKIP() << "core files are forbidden here; no limit to give back";
  rlimit mine = was;
  mine.rlim_cur = std::min<rlim_t>(8 << 20, was.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &mine), 0);
  // The address sanitizer turns core files off before the program starts.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = std::string(asan ? asan : "") + ":disable_coredump=0";
  auto r =
      run({"--", "/usr/bin/python3", "-c",
           "import ctypes, os, resource\n"
           "print('dumpable', ctypes.CDLL(None).prctl(3, 0, 0, 0, 0))\n"
           "print('core', resource.getrlimit(resource.RLIMIT_CORE)[0])\n"
           "with open(f'/proc/{os.getppid()}/limits') as f:\n"
           "    print('run core', [l for l in f if l.startswith('Max core')][0].split()[4])\n"},
          {{"ASAN_OPTIONS", options}});
  ::setrlimit(RLIMIT_CORE, &was);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("dumpable 1\ncore {}\nrun core 0\n", mine.rlim_cur)) << r.err;
}

}  // namespace
}  // namespace bramblekey::e2e
