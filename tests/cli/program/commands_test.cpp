#include "cli/program/commands.hpp"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <sstream>

#include "core/error.hpp"
#include "support/support.hpp"

namespace bramblekey::cli::program {
namespace {

struct Outcome {
  int status;
  std::string out, err;
};

Outcome run(const std::vector<Command>& table, std::vector<std::string> args) {
  args.insert(args.begin(), "bramblekey");
  std::vector<const char*> argv;
  for (auto& a : args)
    argv.push_back(a.c_str());
  std::ostringstream out, err;
  int status = dispatch(table, static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

// The options of the sample commands, declared as a command's file does.
struct SampleNeedArgs {
  std::vector<std::string> names;
};
void declare_options(CLI::App& sub, SampleNeedArgs& a) {
  sub.add_option("names", a.names, "Names")->required();
}
struct SampleTrustArgs {};
void declare_options(CLI::App& sub, SampleTrustArgs&) {
  sub.add_subcommand("rm", "Remove")->add_option("path");
}

// A small table standing in for the real commands.
std::vector<Command> sample_table(std::string* seen) {
  return {
      command("need", "Request secrets",
              [seen](SampleNeedArgs a) {
                *seen = "need:" + a.names.front();
                return 10;
              }),
      command(
          "trust", "Deprecated",
          [seen](SampleTrustArgs) {
            *seen = "trust";
            return 0;
          },
          Listing::Hidden),
      command("fail", "Fails", []() -> int { throw sys_error(ENOENT, "reading /nowhere"); }),
  };
}

TEST(Dispatch, HandlerCodesPassThroughAndErrorsBecomeTheErrorLine) {
  std::string seen;
  auto table = sample_table(&seen);
  Outcome o = run(table, {"need", "OPENAI_API_KEY"});
  EXPECT_EQ(o.status, 10);
  EXPECT_EQ(seen, "need:OPENAI_API_KEY");
  EXPECT_EQ(o.out + o.err, "");

  o = run(table, {"fail"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "bramblekey: error: reading /nowhere: No such file or directory (os error 2)\n");
}

// Output that could not be written (a full disk, a closed pipe) fails the
// command whatever its own status, so a caller never takes an unseen report
// for a delivered one.
TEST(Dispatch, OutputThatCannotBeWrittenIsTheErrorLine) {
  struct Full : std::streambuf {
    int overflow(int) override { return traits_type::eof(); }
  } full;
  std::ostream out(&full);
  std::ostringstream err;
  std::vector<Command> table = {command("need", "Request secrets", [&out] {
    out << "\u2713 OPENAI_API_KEY injected\n";
    return 0;
  })};
  const char* argv[] = {"bramblekey", "need"};
  EXPECT_EQ(dispatch(table, 2, argv, out, err), 1);
  EXPECT_EQ(err.str(), "bramblekey: error: writing standard output failed\n");
}

TEST(Dispatch, HiddenCommandRunsButIsNotListed) {
  std::string seen;
  auto table = sample_table(&seen);
  Outcome o = run(table, {"trust", "rm", "/old"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(seen, "trust");
  o = run(table, {"--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("need"), std::string::npos);
  EXPECT_EQ(o.out.find("trust"), std::string::npos);
  EXPECT_NE(o.out.find("Agents run `bramblekey need NAME`."), std::string::npos);
  // -h shows only the short texts.
  o = run(table, {"-h"});
  EXPECT_EQ(o.out.find("Agents run"), std::string::npos);
  EXPECT_NE(o.out.find("Paste a key once."), std::string::npos);
}

TEST(Dispatch, UsageErrorsExitTwo) {
  std::string seen;
  auto table = sample_table(&seen);
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"bogus"}, {"need"}, {"need", "--version"}, {"need", "X", "--nope"}, {"help", "nope"}}) {
    Outcome o = run(table, args);
    EXPECT_EQ(o.status, 2) << args.front();
    EXPECT_FALSE(o.err.empty());
    EXPECT_TRUE(seen.empty());
  }
}

// The first line of a usage error names the word the parser could not place,
// whether or not a command was named before it.
TEST(Dispatch, UsageErrorsNameTheUnknownWord) {
  std::string seen;
  auto table = sample_table(&seen);
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  for (const Case& c : std::vector<Case>{
           {{"foo"}, "error: unrecognized subcommand 'foo'"},
           {{"foo", "need", "X"}, "error: The following argument was not expected: foo"},
           {{"--verbose"}, "error: The following argument was not expected: --verbose"},
           {{"--verbose", "--quiet"},
            "error: The following arguments were not expected: --verbose --quiet"},
           {{"--verbose", "need", "X"},
            "error: The following argument was not expected: --verbose"},
           {{"need", "X", "--nope"}, "error: The following argument was not expected: --nope"},
       }) {
    Outcome o = run(table, c.args);
    EXPECT_EQ(o.status, 2) << c.args.front();
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.first_line);
    EXPECT_TRUE(seen.empty());
  }
}

TEST(Dispatch, HelpCommandShowsTheHelpOfACommand) {
  std::string seen;
  auto table = sample_table(&seen);
  Outcome o = run(table, {"help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("Paste a key once."), std::string::npos);
  o = run(table, {"help", "need"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("Request secrets"), std::string::npos);
  EXPECT_TRUE(seen.empty());
}

TEST(Program, NoArgumentsPrintsHelpOnStandardErrorAndExitsTwo) {
  auto r = test::run_program({});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("Paste a key once."), std::string::npos);
}

TEST(Program, VersionAndUnknownCommand) {
  auto r = test::run_program({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "bramblekey 0.2.0\n");
  r = test::run_program({"-V"});
  EXPECT_EQ(r.out, "bramblekey 0.2.0\n");
  r = test::run_program({"no-such-command"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("error: unrecognized subcommand 'no-such-command'\n", 0), 0u) << r.err;
  r = test::run_program({"--verbose"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("error: The following argument was not expected: --verbose\n", 0), 0u)
      << r.err;
}

// A command left out of the list (trust) still lists its own subcommands,
// as every command with subcommands does, whichever way help is asked for.
TEST(Program, EveryCommandWithSubcommandsListsThemInItsHelp) {
  struct Case {
    const char* command;
    std::vector<const char*> subcommands;
  };
  for (const Case& c : std::vector<Case>{{"trust", {"add", "rm", "list"}},
                                         {"workspaces", {"list", "revoke", "forget"}}}) {
    for (auto args : {std::vector<std::string>{c.command, "--help"},
                      std::vector<std::string>{"help", c.command}}) {
      auto r = test::run_program(args);
      EXPECT_EQ(r.status, 0) << c.command;
      size_t listed = r.out.find("\nSubcommands:\n");
      ASSERT_NE(listed, std::string::npos) << r.out;
      for (const char* sub : c.subcommands)
        EXPECT_NE(r.out.find(std::string("\n  ") + sub + " ", listed), std::string::npos)
            << c.command << " " << sub << ":\n"
            << r.out;
    }
  }
  // Still left out of the program's own list.
  auto r = test::run_program({"--help"});
  EXPECT_EQ(r.out.find("\n  trust "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace bramblekey::cli::program
