#include "cli/platform/terminal.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace bramblekey::cli::platform::terminal {
namespace {

// Reads what the pseudo-terminal shows until `want` appears (or 30 s pass: a
// sanitizer build on two busy processors can take seconds to reach its prompt).
std::string read_until(int master, const std::string& want) {
  std::string seen;
  for (int i = 0; i < 300 && seen.find(want) == std::string::npos; ++i) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen;
}

bool echo_on(int master) {
  termios t{};
  tcgetattr(master, &t);
  return (t.c_lflag & ECHO) != 0;
}

// Waits (up to 30 s) for the terminal's echo to be `want`, and says whether it
// got there: the reader changes it from its own process, on its own time.
bool echo_becomes(int master, bool want) {
  for (int i = 0; i < 1500; ++i) {
    if (echo_on(master) == want) return true;
    usleep(20000);
  }
  return false;
}

struct Child {
  pid_t pid;
  int master;
  int result;  // read end of the pipe the child reports on
};

// A child on a fresh pseudo-terminal that runs `read` and reports what it
// made of the input over a pipe.
template <class Read>
Child start_child(Read read) {
  int p[2];
  if (pipe(p) != 0) abort();
  int master;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    close(p[0]);
    std::string out = read();
    (void)!write(p[1], out.data(), out.size());
    _exit(0);
  }
  close(p[1]);
  return {pid, master, p[0]};
}

// A child that reads one hidden line and reports it as "[text]".
Child start_reader() {
  return start_child([] {
    Secret s = read_hidden("Paste KEY (input hidden): ");
    return "[" + std::string(s.view()) + "]";
  });
}

TEST(HiddenPrompt, ReadsOneLineWithoutEchoAndRestoresTheTerminal) {
  Child c = start_reader();
  std::string shown = read_until(c.master, "(input hidden): ");
  EXPECT_NE(shown.find("Paste KEY (input hidden): "), std::string::npos);
  EXPECT_FALSE(echo_on(c.master));
  const std::string line = "sk-not-shown-123\r";
  ASSERT_EQ(write(c.master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  int st;
  waitpid(c.pid, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  char buf[128];
  ssize_t n = read(c.result, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "[sk-not-shown-123]");
  std::string after = read_until(c.master, "\n");
  EXPECT_EQ((shown + after).find("sk-not-shown"), std::string::npos);
  close(c.master);
  close(c.result);
}

// What the child reported, or "(no report)" when it reported nothing within
// 30 s (it was still waiting for the line to end); the child is gone after.
std::string report_of(Child& c) {
  std::string got;
  pollfd p{c.result, POLLIN, 0};
  if (poll(&p, 1, 30000) > 0) {
    char buf[256];
    for (ssize_t n; (n = read(c.result, buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
  }
  kill(c.pid, SIGKILL);
  waitpid(c.pid, nullptr, 0);
  close(c.master);
  close(c.result);
  return got.empty() ? "(no report)" : got;
}

// A passphrase ends at Enter, whether the terminal turns a carriage return
// into a line feed or not (`stty -icrnl`), and the line end is no part of it.
TEST(HiddenPrompt, EnterEndsTheLineWhateverTheTerminalMapsItTo) {
  struct Case {
    const char* what;
    bool maps_cr;
    std::string typed;
  } cases[] = {
      {"a carriage return, mapped", true, "pass-phrase-1\r"},
      {"a carriage return, not mapped", false, "pass-phrase-1\r"},
      {"a carriage return and a line feed, not mapped", false, "pass-phrase-1\r\n"},
      {"a line feed, not mapped", false, "pass-phrase-1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool maps_cr = c.maps_cr;
    Child child = start_child([maps_cr] {
      termios t{};
      tcgetattr(0, &t);
      if (!maps_cr) t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
      tcsetattr(0, TCSANOW, &t);
      Secret s = read_hidden("passphrase: ");
      return "[" + std::string(s.view()) + "]";
    });
    read_until(child.master, "passphrase: ");
    ASSERT_EQ(write(child.master, c.typed.data(), c.typed.size()),
              static_cast<ssize_t>(c.typed.size()));
    EXPECT_EQ(report_of(child), "[pass-phrase-1]");
  }
}

TEST(HiddenPrompt, CtrlCRestoresEcho) {
  Child c = start_reader();
  read_until(c.master, "(input hidden): ");
  EXPECT_FALSE(echo_on(c.master));
  char intr = 3;  // the terminal's interrupt character
  ASSERT_EQ(write(c.master, &intr, 1), 1);
  int st;
  waitpid(c.pid, &st, 0);
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGINT);
  EXPECT_TRUE(echo_on(c.master));
  close(c.master);
  close(c.result);
}

// Ctrl-Z stops the reader with the terminal as it was, so the shell the
// person returns to echoes again; once continued it asks again with echo off,
// and what was typed before the stop is gone. The reader runs in a process
// group of its own under a stand-in shell, as a shell runs a job: the terminal
// would not stop a group without a parent in its session.
TEST(HiddenPrompt, CtrlZStopsWithEchoAndAsksAgainWhenContinued) {
  int result[2], go[2], stops[2];
  ASSERT_EQ(pipe(result), 0);
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(stops), 0);
  int master;
  pid_t shell = forkpty(&master, nullptr, nullptr, nullptr);
  if (shell == 0) {
    close(result[0]);
    close(stops[0]);
    pid_t job = fork();
    if (job == 0) {
      // A job still in the background when it sets up the terminal would be
      // stopped by the terminal itself: start only once in the foreground.
      close(go[1]);
      char ready;
      if (read(go[0], &ready, 1) != 1) _exit(98);
      Secret s = read_hidden("Paste KEY (input hidden): ");
      std::string out = "[" + std::string(s.view()) + "]";
      (void)!write(result[1], out.data(), out.size());
      _exit(0);
    }
    close(go[0]);
    setpgid(job, job);
    signal(SIGTTOU, SIG_IGN);
    tcsetpgrp(0, job);
    (void)!write(go[1], "g", 1);
    (void)!write(stops[1], &job, sizeof job);
    int st = 0;
    while (waitpid(job, &st, WUNTRACED) == job && WIFSTOPPED(st)) {
      (void)!write(stops[1], "s", 1);  // tells the test the job is stopped
    }
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 99);
  }
  close(result[1]);
  close(go[0]);
  close(go[1]);
  close(stops[1]);
  pid_t job = 0;
  ASSERT_EQ(read(stops[0], &job, sizeof job), static_cast<ssize_t>(sizeof job));

  std::string shown = read_until(master, "(input hidden): ");
  EXPECT_TRUE(echo_becomes(master, false));
  const std::string early = "sk-half-typed";
  ASSERT_EQ(write(master, early.data(), early.size()), static_cast<ssize_t>(early.size()));
  char susp = 26;  // the terminal's suspend character, Ctrl-Z
  ASSERT_EQ(write(master, &susp, 1), 1);
  // Continuing the job before it has stopped would leave it stopped for good.
  char stopped = 0;
  ASSERT_EQ(read(stops[0], &stopped, 1), 1);
  EXPECT_EQ(stopped, 's');
  EXPECT_TRUE(echo_on(master));

  kill(job, SIGCONT);
  shown += read_until(master, "(input hidden): ");
  EXPECT_TRUE(echo_becomes(master, false));
  const std::string line = "sk-typed-after-123\r";
  ASSERT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  int st;
  waitpid(shell, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  char buf[128];
  ssize_t n = read(result[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "[sk-typed-after-123]");
  shown += read_until(master, "\n");
  EXPECT_EQ(shown.find("sk-"), std::string::npos) << shown;
  close(master);
  close(result[0]);
  close(stops[0]);
}

// A reader whose terminal refuses to turn echo off would show the key as it
// is typed: it must fail before it prompts or reads, with its signal handlers
// as they were. The terminal refuses every change of settings to a process
// group in the background that no shell watches over (an orphaned one).
TEST(HiddenPrompt, ATerminalThatCannotTurnOffEchoIsNotRead) {
  int result[2], hold[2];
  ASSERT_EQ(pipe(result), 0);
  ASSERT_EQ(pipe(hold), 0);
  int master;
  pid_t leader = forkpty(&master, nullptr, nullptr, nullptr);
  if (leader == 0) {
    close(result[0]);
    close(hold[1]);
    pid_t group = fork();
    if (group == 0) {
      close(hold[0]);
      setpgid(0, 0);
      pid_t founder = getpid();
      if (fork() == 0) {
        // Orphaned once the founder of the group is gone.
        while (getppid() == founder)
          usleep(1000);
        signal(SIGINT, SIG_IGN);
        std::string out;
        try {
          read_hidden("Paste KEY (input hidden): ");
          out = "[read]";
        } catch (const std::exception& e) {
          out = std::string("[") + e.what() + "]";
        }
        struct sigaction now {};
        sigaction(SIGINT, nullptr, &now);
        out += now.sa_handler == SIG_IGN ? " handlers restored" : " handlers left";
        (void)!write(result[1], out.data(), out.size());
        _exit(0);
      }
      _exit(0);
    }
    waitpid(group, nullptr, 0);
    // The session, and with it the terminal, lasts until the test is done.
    char done;
    (void)!read(hold[0], &done, 1);
    _exit(0);
  }
  close(result[1]);
  close(hold[0]);
  std::string got;
  for (int i = 0; i < 300 && got.find("handlers") == std::string::npos; ++i) {
    pollfd p{result[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(result[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got,
            "[cannot turn off echo on the terminal: Input/output error (os error 5)] handlers "
            "restored");
  // Whatever the reader wrote is on the terminal by the time it reported.
  std::string shown;
  for (pollfd p{master, POLLIN, 0}; poll(&p, 1, 200) > 0;) {
    char buf[256];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(shown, "");
  close(hold[1]);
  waitpid(leader, nullptr, 0);
  close(master);
  close(result[0]);
}

// A child that reads a value at the paste prompt and reports what it got:
// "[text]", then " several" or " cut" when the prompt said so.
Child start_paste_reader() {
  return start_child([] {
    Paste got = read_paste("Paste KEY (input hidden): ");
    std::string out = "[" + std::string(got.text.view()) + "]";
    if (got.several_lines) out += " several";
    if (got.maybe_cut) out += " cut";
    return out;
  });
}

// What the terminal sends, as it sends it (a line break as a carriage
// return), and what the prompt makes of it: a marked paste whole, with the
// Enter it carries or the one after it; unmarked lines after the first, or
// a first line that opens a block, refused; a second Enter is no second line.
TEST(PastePrompt, CarriesAMarkedPasteAndRefusesUnmarkedLines) {
  struct Case {
    const char* what;
    std::string typed, reported;
  } cases[] = {
      {"typed", "sk-typed-123\r", "[sk-typed-123]"},
      {"a marked line, then Enter", "\x1b[200~sk-one-123\x1b[201~\r", "[sk-one-123]"},
      {"marked lines ending with a line break", "\x1b[200~line one\rline two\r\x1b[201~",
       "[line one\nline two\n]"},
      {"marked lines, then Enter", "\x1b[200~line one\rline~two\x1b[201~\r",
       "[line one\nline~two]"},
      {"typed before a marked paste", "ab\x1b[200~cd\ref\x1b[201~\r", "[abcd\nef]"},
      // A CRLF text passed as it is: each "\r\n" is one line break.
      {"marked CRLF lines, then Enter", "\x1b[200~line-one\r\nline-two\x1b[201~\r",
       "[line-one\nline-two]"},
      {"marked CRLF lines ending with a line break", "\x1b[200~line-one\r\nline-two\r\n\x1b[201~",
       "[line-one\nline-two\n]"},
      // A CRLF text from a terminal that sends each "\n" as "\r": every line
      // end is a pair, one line break each.
      {"marked CRLF lines sent as carriage returns", "\x1b[200~line-one\r\rline-two\r\r\x1b[201~",
       "[line-one\nline-two\n]"},
      {"marked CRLF lines sent as carriage returns around a blank one",
       "\x1b[200~line-one\r\r\r\rline-three\x1b[201~\r", "[line-one\n\nline-three]"},
      // Beside single line breaks, two in a row are a blank line of the text.
      {"marked lines around a blank one", "\x1b[200~line one\rline two\r\rline four\x1b[201~\r",
       "[line one\nline two\n\nline four]"},
      {"unmarked lines", "line one\rline two\r", "[] several"},
      {"unmarked lines, the last not ended", "line one\rline two", "[] several"},
      {"the first line of a block alone", "-----BEGIN PRIVATE KEY-----\r", "[] several"},
      {"a line and a second Enter", "sk-typed-123\r\r", "[sk-typed-123]"},
      {"a line the terminal may have cut", std::string(5000, 'v') + "\r",
       "[" + std::string(kMaxLineBytes, 'v') + "] cut"},
      // The terminal drops the end mark with the rest of the line.
      {"a marked line the terminal may have cut",
       "\x1b[200~" + std::string(5000, 'v') + "\x1b[201~\r", "[] cut"},
      {"a marked line the terminal may have cut, then more lines",
       "\x1b[200~" + std::string(5000, 'v') + "\rline two\rline three\r\x1b[201~", "[] cut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Child child = start_paste_reader();
    std::string shown = read_until(child.master, "(input hidden): ");
    EXPECT_NE(shown.find("\x1b[?2004hPaste KEY (input hidden): "), std::string::npos) << shown;
    EXPECT_FALSE(echo_on(child.master));
    ASSERT_EQ(write(child.master, c.typed.data(), c.typed.size()),
              static_cast<ssize_t>(c.typed.size()));
    std::string got;
    for (char buf[256]; got.size() < c.reported.size() + 16;) {
      ssize_t n = read(child.result, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    int st;
    waitpid(child.pid, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(got, c.reported);
    // Marks are asked for only while the prompt reads.
    std::string after = read_until(child.master, "\x1b[?2004l");
    EXPECT_NE(after.find("\x1b[?2004l"), std::string::npos) << after;
    EXPECT_TRUE(echo_on(child.master));
    close(child.master);
    close(child.result);
  }
}

TEST(PastePrompt, CtrlCStopsTheMarksAndRestoresEcho) {
  Child c = start_paste_reader();
  read_until(c.master, "(input hidden): ");
  char intr = 3;
  ASSERT_EQ(write(c.master, &intr, 1), 1);
  int st;
  waitpid(c.pid, &st, 0);
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_NE(read_until(c.master, "\x1b[?2004l").find("\x1b[?2004l"), std::string::npos);
  EXPECT_TRUE(echo_on(c.master));
  close(c.master);
  close(c.result);
}

TEST(HiddenPrompt, NoControllingTerminalIsAnError) {
  pid_t pid = fork();
  if (pid == 0) {
    setsid();  // a new session has no controlling terminal
    try {
      read_hidden("x: ");
    } catch (const std::exception&) {
      _exit(7);
    }
    _exit(0);
  }
  int st;
  waitpid(pid, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 7);
}

}  // namespace
}  // namespace bramblekey::cli::platform::terminal
