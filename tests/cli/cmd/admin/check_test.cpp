// `check`: the person's sweep through the built program, its JSON form, and
// the two person tests it has.
#include "cli/cmd/admin/check.hpp"

#include <gmock/gmock.h>

#include "admin.hpp"
#include "core/validate/validate.hpp"
#include "support/http_server.hpp"
#include "support/ports.hpp"

namespace bramblekey::cli::cmd::admin {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Covers who may run the key check and what it then shows. Most tests run the built program and
// compare the end of its terminal output, since the plaintext stash's warning comes first; the
// last one calls check_with in the test process, where the probe can be pointed at a local server.
// Keys go in through the fixture's store, which skips the provider check, so a verdict shown here
// comes from the check under test. The refusal texts differ by --json, by terminal or pipe, and by
// agent or person.
constexpr const char* kJsonRefusal =
    "bramblekey: error: `bramblekey check` is for a person at a terminal, not an agent. Run it "
    "yourself.\n";
// Without --json the agent is also told why the command is kept for a person; the JSON form leaves
// that reason out.
constexpr const char* kRefusal =
    "bramblekey: error: `bramblekey check` is for a person at a terminal, not an agent: it sends "
    "every key to its provider and lists what you have. Run it yourself.\n";
// An agent's variable at a terminal is named: nothing else made it an agent.
constexpr const char* kJsonRefusalOnPty =
    "bramblekey: error: `bramblekey check` is for a person at a terminal, not an agent: it was "
    "taken for an agent because CODEX_SANDBOX is set in its environment. Run it yourself.\n";
// Both reasons appear here, the command's own first and the variable after the semicolon.
constexpr const char* kRefusalOnPty =
    "bramblekey: error: `bramblekey check` is for a person at a terminal, not an agent: it sends "
    "every key to its provider and lists what you have; it was taken for an agent because "
    "CODEX_SANDBOX is set in its environment. Run it yourself.\n";
// A person whose input is a pipe is told so, with or without --json.
constexpr const char* kPipedRefusal =
    "bramblekey: error: `bramblekey check` is for a person at a terminal: it sends every key to "
    "its provider and lists what you have, and its standard input is not a terminal. Run it at "
    "your terminal, with no pipe or file on its standard input.\n";

class Check : public test::AdminTest {
 protected:
  // The base class is built before this member, so world is ready when the initializer uses it.
  std::filesystem::path app_dir = world.project("app", true);
};

TEST_F(Check, APersonAtATerminalGetsTheTableOrTheRows) {
  auto r = world.person(app_dir, {"check"});
  EXPECT_EQ(r.status, 0);
  // With no keys stored the table gives way to a sentence, while the JSON form stays an array that
  // a reader can parse.
  EXPECT_THAT(r.out, EndsWith("stash (plaintext, 0600). For CI/tests only.\nnothing to check\n"));
  r = world.person(app_dir, {"check", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, EndsWith("For CI/tests only.\n[]\n"));

  // Keys without a check are never sent anywhere, named or not.
  store(app_dir, "ACME_API_KEY", "acme-checked-10203040");
  store(app_dir, "TWILIO_AUTH_TOKEN", "twilio-checked-50607080", "work");
  // Names narrow the sweep: ACME_API_KEY is stored but not named, so it has no row, and NOT_STORED
  // is passed over without changing the status.
  r = world.person(app_dir, {"check", "TWILIO_AUTH_TOKEN", "NOT_STORED"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, EndsWith("For CI/tests only.\n"
                              "NAME                                 IDENTITY   RESULT\n"
                              "TWILIO_AUTH_TOKEN                    work       no check\n"));

  // The JSON may go into a pipe as long as the one asking is at a terminal.
  auto o = world.base(app_dir);
  // The shell's terminal is still the standard input of check; only its output goes into cat.
  // Standard error is dropped to keep the stash's warning out, so the whole output can be compared
  // below.
  test::PtyProcess sh({"sh", "-c", test::program().string() + " check --json 2>/dev/null | cat"},
                      o);
  EXPECT_EQ(sh.wait(), 0);
  EXPECT_EQ(sh.output(),
            "[\n"
            "  {\n    \"identity\": \"default\",\n    \"name\": \"ACME_API_KEY\",\n    \"result\": "
            "\"no check\",\n    \"stale\": false\n  },\n"
            "  {\n    \"identity\": \"work\",\n    \"name\": \"TWILIO_AUTH_TOKEN\",\n    "
            "\"result\": \"no check\",\n    \"stale\": false\n  }\n"
            "]\n");
  // This process was started directly and not through world, so its output is handed over before
  // the leak check.
  world.keep_output(sh.output());
  world.expect_no_value_leaked({app_dir / ".env.local"});
}

// A generated key's identity (the project's name and a hash) is longer than
// the usual labels: the column grows with it, and every result starts in one
// column.
TEST_F(Check, TheIdentityColumnIsAsWideAsTheLongestIdentityShown) {
  store(app_dir, "ACME_API_KEY", "acme-checked-10203040");
  store(app_dir, "TWILIO_AUTH_TOKEN", "twilio-checked-50607080", "mcpproj-7706a4");
  auto r = world.person(app_dir, {"check"});
  EXPECT_EQ(r.status, 0);
  // With short labels the column is 10 wide, as in the test above. Here mcpproj-7706a4 has 14
  // characters, so the header and default are padded to 14 as well, and each result starts after
  // one more blank.
  EXPECT_THAT(r.out, EndsWith("For CI/tests only.\n"
                              "NAME                                 IDENTITY       RESULT\n"
                              "ACME_API_KEY                         default        no check\n"
                              "TWILIO_AUTH_TOKEN                    mcpproj-7706a4 no check\n"));
  world.expect_no_value_leaked({app_dir / ".env.local"});
}

// A provider that cannot be reached (here the proxy every request goes
// through refuses the connection): the table and the JSON row give the
// library's whole reason.
TEST_F(Check, AnUnreachableProviderIsShownWithTheWholeReason) {
  store(app_dir, "OPENAI_API_KEY", "sk-unreachable-77778888");
  // Declared for the whole test, so the port stays reserved through both runs.
  test::ReservedPort refused;
  auto o = world.base(app_dir);
  for (const char* var : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    o.env[var] = fmt::format("http://127.0.0.1:{}", refused.port());
  // An exception inherited from the environment could let the request go round the proxy and reach
  // the real provider.
  for (const char* var : {"NO_PROXY", "no_proxy"})
    o.env[var] = std::nullopt;
  const std::string reason = "unknown (provider check failed: Couldn't connect to server)";
  auto r = world.keep(test::run_program_on_pty({"check"}, o));
  // A verdict of unknown is a result like the others, not a failure of the command.
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, EndsWith("OPENAI_API_KEY                       default    " + reason + "\n"));
  r = world.keep(test::run_program_on_pty({"check", "--json"}, o));
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("\"result\": \"" + reason + "\""));
  world.expect_no_value_leaked({app_dir / ".env.local"});
}

TEST_F(Check, AgentsAndPipesAreRefusedEitherWay) {
  auto agent_env = world.base(app_dir);
  agent_env.env["CODEX_SANDBOX"] = "1";
  // The one combination left out, a person at a terminal, is the one that is let in.
  struct Case {
    std::vector<std::string> args;
    bool pty;
    bool agent;
    std::string shown;
  } cases[] = {
      {{"check"}, false, false, kPipedRefusal},
      {{"check"}, false, true, kRefusal},
      {{"check"}, true, true, kRefusalOnPty},
      {{"check", "--json"}, false, false, kPipedRefusal},
      {{"check", "--json"}, false, true, kJsonRefusal},
      {{"check", "--json"}, true, true, kJsonRefusalOnPty},
  };
  for (const Case& c : cases) {
    auto o = c.agent ? agent_env : world.base(app_dir);
    auto r = c.pty ? test::run_program_on_pty(c.args, o) : test::run_program(c.args, o);
    EXPECT_EQ(r.status, 1);
    // A terminal carries both streams as one, so the refusal is looked for in out there and in err
    // with pipes.
    EXPECT_EQ(c.pty ? r.out : r.err, c.shown);
  }
  // No key is stored in this test, so a missing database shows that the refusal comes before the
  // index is opened.
  EXPECT_FALSE(std::filesystem::exists(world.home() / "bramblekey.db"));
}

TEST_F(Check, AFailingStashEndsTheCheckWithTheErrorAlone) {
  store(app_dir, "OPENAI_API_KEY", "sk-broken-stash-1234");
  // The key has to be stored first: with an empty index the command would have nothing to look up
  // in the broken stash.
  test::write_file(world.home() / "insecure-stash.json", "{broken");
  auto r = world.person(app_dir, {"check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("bramblekey: error: "));
  // The table's header must not appear either, so the stash has to fail before any of the table is
  // written.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("NAME ")));
}

TEST_F(Check, TheJsonRowsCarryEachVerdict) {
  store(app_dir, "OPENAI_API_KEY", "sk-json-rejected-5555");
  test::HttpServer provider;
  provider.reply_with({401, "Unauthorized", {}, "{}"});
  // Only the address of the registered check is changed, on a copy; the request and the reading of
  // the reply are still those of validate::liveness. The lambda holds provider by reference, so
  // the server has to outlive the probe.
  tasks::Probe there(tasks::Probe::Custom{
      [&](const registry::Check& c, const Secret& v, std::chrono::milliseconds limit) {
        registry::Check local = c;
        local.url = provider.url("/v1/models");
        return std::optional(validate::liveness(local, v, limit));
      }});
  // The fixture's environment points this process at the homes where store put the key, so the
  // handler finds it there.
  util::App app = util::App::open();
  test::CaptureOut out;
  // No names are given, so every stored key is checked. A rejected key still ends with status 0.
  EXPECT_EQ(check_with(app, {{}, false, true}, there), 0);
  EXPECT_EQ(out.text(),
            "[\n  {\n    \"identity\": \"default\",\n    \"name\": \"OPENAI_API_KEY\",\n    "
            "\"result\": \"REJECTED (HTTP 401) \u2192 stale\",\n    \"stale\": true\n  }\n]\n");
  // The rows come oldest first, so back() is the one this check has just written.
  EXPECT_EQ(audit_rows().back().action, "check.rejected");
  // The handler ran in this process, so its captured text is wrapped as a run's result for the
  // leak check to cover.
  world.keep(test::ProcessResult{0, out.text(), {}});
  world.expect_no_value_leaked({app_dir / ".env.local"});
}

}  // namespace
}  // namespace bramblekey::cli::cmd::admin
