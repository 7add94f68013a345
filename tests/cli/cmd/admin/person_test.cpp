// A person at their own terminal who pipes a person-only command is refused
// as a person: told which stream is not a terminal and what works instead,
// never taken for an agent. An agent is refused as it always was.
#include <fmt/core.h>

#include "admin.hpp"
#include "support/pty.hpp"

namespace bramblekey::cli::cmd::admin {
namespace {

class PipedAtATerminal : public test::AdminTest {
 protected:
  std::filesystem::path app_dir = world.project("app", true);

  // `command` run by bash on a terminal of its own, `bramblekey` standing
  // for the built program; its status (a pipeline's failing part's) and
  // everything it showed.
  test::ProcessResult at_terminal(const std::string& command, bool agent) {
    std::string line = command;
    const std::string program = "'" + test::program().string() + "'";
    for (size_t at = 0; (at = line.find("bramblekey", at)) != std::string::npos;
         at += program.size())
      line.replace(at, 10, program);
    test::ProcessOptions o = world.base(app_dir);
    if (agent) o.env["CLAUDECODE"] = "1";
    test::PtyProcess t({"/bin/bash", "--norc", "--noprofile", "-o", "pipefail", "-c", line}, o);
    test::ProcessResult r;
    r.status = t.wait();
    r.out = t.output();
    return world.keep(r);
  }
};

constexpr const char* kListReason = "it is an inventory of every key you hold";
constexpr const char* kAuditReason = "it lists every directory and key";
constexpr const char* kCheckReason = "it sends every key to its provider and lists what you have";
constexpr const char* kOnItsOutput =
    "Run it at your terminal, with no pipe or file on its standard output";
constexpr const char* kOnItsInput =
    "Run it at your terminal, with no pipe or file on its standard input";

TEST_F(PipedAtATerminal, TheRefusalNamesTheStreamAndWhatWorks) {
  struct Case {
    std::string typed, command, reason, stream, instead;
  } cases[] = {
      {"bramblekey list | cat", "list", kListReason, "standard output", kOnItsOutput},
      {"bramblekey audit --json | cat", "audit", kAuditReason, "standard output", kOnItsOutput},
      {"echo y | bramblekey check", "check", kCheckReason, "standard input", kOnItsInput},
      {"echo y | bramblekey check --json", "check", kCheckReason, "standard input", kOnItsInput},
      {"bramblekey check | cat", "check", kCheckReason, "standard output",
       std::string(kOnItsOutput) + ", or pipe `bramblekey check --json` instead"},
      {"bramblekey workspaces < /dev/null", "workspaces",
       "it lists and revokes every directory you have paired", "standard input", kOnItsInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    auto r = at_terminal(c.typed, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, fmt::format("bramblekey: error: `bramblekey {}` is for a person at a "
                                 "terminal: {}, and its {} is not a terminal. {}.\n",
                                 c.command, c.reason, c.stream, c.instead));
  }
  // Nothing was opened for any of them.
  EXPECT_FALSE(std::filesystem::exists(world.home() / "bramblekey.db"));
}

TEST_F(PipedAtATerminal, AnAgentIsRefusedInTheUniformWords) {
  struct Case {
    std::string typed, refusal;
  } cases[] = {
      {"bramblekey list | cat",
       fmt::format("`bramblekey list` is for a person at a terminal, not an agent: {}. Run it "
                   "yourself.",
                   kListReason)},
      {"echo y | bramblekey check",
       fmt::format("`bramblekey check` is for a person at a terminal, not an agent: {}. Run it "
                   "yourself.",
                   kCheckReason)},
      {"echo y | bramblekey check --json",
       "`bramblekey check` is for a person at a terminal, not an agent. Run it yourself."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    auto r = at_terminal(c.typed, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "bramblekey: error: " + c.refusal + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(world.home() / "bramblekey.db"));
}

}  // namespace
}  // namespace bramblekey::cli::cmd::admin
