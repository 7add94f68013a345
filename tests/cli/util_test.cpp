/*
 * Checks who may run a command meant for a person, how approval names are shortened, and which
 * inbox links and notices people and agents are given. The person test needs real terminals, so a
 * helper forks a child onto a pseudo-terminal, runs the check there and sends the outcome back
 * through a pipe. The link tests share a fixture that points BRAMBLEKEY_HOME at a temporary
 * directory and fixes the port, so session and config files written by a test are the ones the
 * code under test reads. Such files have to be written before the call that depends on them.
 */
#include "cli/util.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "cli/inbox_auth.hpp"
#include "core/error.hpp"
#include "core/sys.hpp"
#include "support/support.hpp"

namespace bramblekey::cli::util {
namespace {

using notify::InboxState;

// Runs the person test for `streams` in a child whose standard streams are a
// fresh pseudo-terminal, except those named in `not_tty` ("0", "1", "2"),
// which are /dev/null, and whose environment holds only `env`. Returns the
// refusal of `require_human("export", ...)`, or "person" when it passes.
std::string person_test_on_terminal(std::map<std::string, std::string> env, std::string not_tty,
                                    Streams streams) {
  // The outcome travels on its own pipe because descriptors 0 to 2 are what is being tested and
  // may be /dev/null in the child.
  int report[2];
  if (pipe(report) != 0) return "(no pipe)";
  int master;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    close(report[0]);
    // Each character is a descriptor digit, so '1' - '0' gives 1 and standard output is replaced.
    // The terminal already occupies 0 to 2, so open returns a higher number and closing it
    // afterwards leaves the replaced stream in place.
    for (char fd : not_tty) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, fd - '0');
      close(null);
    }
    // Environment lookups are answered from `env` alone, so variables set where the tests run,
    // such as an agent's own, cannot change the outcome. The map is captured by value, and the
    // override needs no undoing because it lives only in the child.
    sys::testing::set({[env](const char* n) -> std::optional<std::string> {
                         auto it = env.find(n);
                         if (it == env.end()) return std::nullopt;
                         return it->second;
                       },
                       nullptr});
    std::string out = "person";
    try {
      require_human("export", "it writes every secret to a file", streams);
    } catch (const Error& e) {
      out = e.what();
    }
    (void)!write(report[1], out.data(), out.size());
    // Leaves without running exit handlers or flushing stdio buffers inherited from the parent,
    // and keeps the child from returning into the test runner.
    _exit(0);
  }
  // The parent has to drop its own write end, or the read loop below would never see end of file.
  close(report[1]);
  std::string got;
  char buf[512];
  // Reads until the child's exit closes the last write end. Draining before waitpid means a
  // message larger than the pipe's buffer could not leave both processes waiting for each other.
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  waitpid(pid, nullptr, 0);
  close(report[0]);
  // The master side stays open until the child has been reaped, since closing it earlier would
  // hang up the child's terminal.
  close(master);
  return got;
}

// Who is taken for the person, and what the others are told: an agent in
// the uniform words (its variable named when the streams would have
// passed), a person the stream that is not a terminal.
TEST(PersonTest, TheRefusalNamesWhatMadeTheCallerNoPersonAtATerminal) {
  const std::string agent =
      "`bramblekey export` is for a person at a terminal, not an agent: it writes every secret to "
      "a file";
  const std::string person = "`bramblekey export` is for a person at a terminal: it writes every "
                             "secret to a file, and ";
  const std::string input =
      person +
      "its standard input is not a terminal. Run it at your terminal, with no pipe or file on its "
      "standard input.";
  const std::string output =
      person +
      "its standard output is not a terminal. Run it at your terminal, with no pipe or file on "
      "its standard output.";
  // The rows also fix the precedence. An agent variable outweighs the streams, and standard input
  // is judged before standard output, so "01" reports the input. OutputOrError ignores input and
  // needs just one of the other two: "01" passes through standard error, "02" through standard
  // output, and "012" fails.
  struct Case {
    std::map<std::string, std::string> env;
    std::string not_tty;
    Streams streams;
    std::string told;
  } cases[] = {
      {{}, "", Streams::InputAndOutput, "person"},
      {{{"CLAUDECODE", "1"}}, "", Streams::InputAndOutput,
       agent + "; it was taken for an agent because CLAUDECODE is set in its environment. Run it "
               "yourself."},
      {{{"BRAMBLEKEY_AGENT", "my-bot"}}, "1", Streams::InputAndOutput,
       agent + ". Run it yourself."},
      {{}, "0", Streams::InputAndOutput, input},
      {{}, "1", Streams::InputAndOutput, output},
      {{}, "01", Streams::InputAndOutput, input},
      {{}, "1", Streams::Input, "person"},
      {{}, "0", Streams::Input, input},
      {{}, "01", Streams::OutputOrError, "person"},
      {{}, "02", Streams::OutputOrError, "person"},
      {{}, "012", Streams::OutputOrError,
       person + "neither its standard output nor its standard error is a terminal. Run it at your "
                "terminal, with no pipe or file on its standard output."},
      {{{"CODEX_CI", "1"}}, "0", Streams::OutputOrError,
       agent + "; it was taken for an agent because CODEX_CI is set in its environment. Run it "
               "yourself."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.not_tty);
    EXPECT_EQ(person_test_on_terminal(c.env, c.not_tty, c.streams), c.told);
  }
}

// The suffix has to be exactly `@default`: "X@defaults" stays whole, while "@default" loses
// everything and leaves an empty name. The order of the remaining names is kept.
TEST(ApprovalNames, DropsWildcardsAndTheDefaultIdentity) {
  EXPECT_EQ(approval_names({"*", "API_KEY@default", "DB_URL@work", "X@defaults", "@default"}),
            (std::vector<std::string>{"API_KEY", "DB_URL@work", "X@defaults", ""}));
}

// Members are built in declaration order, so `dir` must come before `home`, which takes its path.
// Destruction runs the other way, and the variable's guard goes before the directory does.
class Links : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv home{"BRAMBLEKEY_HOME", dir.path().string()};
  config::Config cfg;
  void SetUp() override { cfg.inbox_port = 7999; }
};

TEST_F(Links, PersonLinksCarryTheSessionOnlyWhileTheInboxRuns) {
  // No session file has been written yet, so even a running inbox gets the plain root address.
  EXPECT_EQ(inbox_url_human(cfg, std::nullopt, InboxState::Running), "http://127.0.0.1:7999/");
  std::string session(64, 'a');
  // The file ends in a newline, and the link expected below shows that it is stripped from the
  // session.
  test::write_file(inbox_auth::session_path(), session + "\n");
  EXPECT_EQ(inbox_url_human(cfg, "t_abc123", InboxState::Running),
            "http://127.0.0.1:7999/t/t_abc123?t=" + session);
  // The session file is still there, so it is the inbox state alone that removes the `?t=` part.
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
  // A session is put in place first. Without one, its absence from the agent links would prove
  // nothing.
  test::write_file(inbox_auth::session_path(), std::string(64, 'a') + "\n");
  db::Db db = db::Db::open_default();
  // No such card: the plain card link; no card id: the bare root.
  EXPECT_EQ(inbox_url_agent(cfg, &db, "t_000000", InboxState::Running),
            "http://127.0.0.1:7999/t/t_000000");
  EXPECT_EQ(inbox_url_agent(cfg, &db, std::nullopt, InboxState::Running), "http://127.0.0.1:7999/");
  // With the inbox down, an agent gets the notice in place of a link, even though a card id was
  // given.
  EXPECT_EQ(inbox_url_agent(cfg, &db, "t_000000", InboxState::NotRunning),
            "bramblekey: the inbox is not running; start it with `bramblekey open`.");
}

TEST_F(Links, OpeningTheContextWarnsOnceAboutFullLinks) {
  test::ScopedEnv stash("BRAMBLEKEY_STASH", "insecure-file");
  cfg.inbox_links = "full";
  // App::open loads its config from disk, so the changed setting has to be saved before it is
  // called.
  cfg.save();
  std::ostringstream err;
  // Standard error is redirected into a local stream. The old buffer must be put back before that
  // stream is destroyed, or std::cerr would keep a dangling pointer.
  auto* old = std::cerr.rdbuf(err.rdbuf());
  {
    App app = App::open();
    // The deprecated value is still loaded as written, so ignoring it does not mean rewriting it.
    EXPECT_EQ(app.config.inbox_links, "full");
  }
  std::cerr.rdbuf(old);
  const std::string notice =
      "bramblekey: inbox_links = \"full\" is deprecated and ignored \u2014 links printed to "
      "agents are scoped to one card; the full inbox is `bramblekey open` or the desktop "
      "notification\n";
  // Position 0 means nothing was printed ahead of the notice, and the second search, starting at
  // 1, rules out a repeat.
  EXPECT_EQ(err.str().find(notice), 0u) << err.str();
  EXPECT_EQ(err.str().find(notice, 1), std::string::npos);

  // With no notification shown, the notice names only the way there is.
  cfg.notifications = false;
  cfg.save();
  std::ostringstream quiet;
  old = std::cerr.rdbuf(quiet.rdbuf());
  { App app = App::open(); }
  std::cerr.rdbuf(old);
  // The newline directly after `bramblekey open` is part of the match, so a notice that still went
  // on to mention the desktop notification would fail here.
  EXPECT_EQ(quiet.str().find(
                "bramblekey: inbox_links = \"full\" is deprecated and ignored \u2014 links printed "
                "to agents are scoped to one card; the full inbox is `bramblekey open`\n"),
            0u)
      << quiet.str();
}

}  // namespace
}  // namespace bramblekey::cli::util
