// Registering with the agent tools: the JSON and TOML merges, finding the
// `claude` program, and which of its command lines runs for each state of
// its registration and of the record.
#include "cli/cmd/init/registrations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "core/error.hpp"
#include "support/support.hpp"

namespace bramblekey::cli::cmd::init {
namespace {

using test::error_of;
using test::TempDir;

// Collects what is written to std::cout while the object lives. The text has to be read before the
// object goes out of scope.
class Captured {
 public:
  Captured() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
  // This runs before buf_ is destroyed, so std::cout does not keep a pointer to a dead buffer.
  ~Captured() { std::cout.rdbuf(old_); }
  std::string text() const { return buf_.str(); }

 private:
  // It must stay declared before old_, whose initialiser already hands this stream's buffer to
  // std::cout.
  std::ostringstream buf_;
  std::streambuf* old_;
};

// The output is sorted by key at every level, while arrays keep their order: "a" comes before
// "mcpServers" and "z", but [true, null] stays as it is. An old bramblekey entry is replaced
// whole, so its member "old" does not survive.
TEST(JsonMerge, AddsTheServerAndKeepsEveryOtherMemberSorted) {
  TempDir d;
  fs::path f = d / "sub/dir/settings.json";
  const std::string bk = R"({"args":["mcp"],"command":"/bin/bk"})";
  struct Case {
    const char* name;
    // No value means that there is no file. The merge then has to make the missing folders as
    // well.
    std::optional<std::string> before;
    bool typed;
    std::optional<std::string> home;
    std::string after;
  } cases[] = {
      {"no file", std::nullopt, false, std::nullopt,
       "{\n  \"mcpServers\": {\n    \"bramblekey\": {\n      \"args\": [\n        \"mcp\"\n      "
       "],\n"
       "      \"command\": \"/bin/bk\"\n    }\n  }\n}"},
      {"blank file, typed, with home", " \n\t", true, "/h",
       "{\n  \"mcpServers\": {\n    \"bramblekey\": {\n      \"args\": [\n        \"mcp\"\n      "
       "],\n"
       "      \"command\": \"/bin/bk\",\n      \"env\": {\n        \"BRAMBLEKEY_HOME\": \"/h\"\n"
       "      },\n      \"type\": \"stdio\"\n    }\n  }\n}"},
      {"others kept, old entry replaced",
       R"({"z":{"b":1,"a":[true,null]},"mcpServers":{"x":{"command":"y"},"bramblekey":{"old":1}},"a":"é"})",
       false, std::nullopt,
       "{\n  \"a\": \"é\",\n  \"mcpServers\": {\n    \"bramblekey\": {\n      \"args\": [\n"
       "        \"mcp\"\n      ],\n      \"command\": \"/bin/bk\"\n    },\n    \"x\": {\n"
       "      \"command\": \"y\"\n    }\n  },\n  \"z\": {\n    \"a\": [\n      true,\n      null\n"
       "    ],\n    \"b\": 1\n  }\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the folder gives each case a fresh start, so the file left by the previous one is
    // not merged again.
    fs::remove_all(d / "sub");
    if (c.before) test::write_file(f, *c.before);
    merge_mcp_json_typed(f, "/bin/bk", c.typed, c.home);
    EXPECT_EQ(test::read_file(f), c.after);
  }
}

// A null mcpServers is refused just like an array. Putting an object in its place would throw away
// something the user wrote.
TEST(JsonMerge, RefusesFilesItWouldHaveToGuessAbout) {
  TempDir d;
  fs::path f = d / "mcp.json";
  struct Case {
    const char* body;
    std::string error;
  } cases[] = {
      {"[1]", f.string() + " root is not a JSON object"},
      {R"({"mcpServers":null})", f.string() + " has a non-object mcpServers"},
      {R"({"mcpServers":[]})", f.string() + " has a non-object mcpServers"},
      {"{\"a\":1,}", f.string() + " is not valid JSON ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    test::write_file(f, c.body);
    std::string e = error_of([&] { merge_mcp_json_typed(f, "/bin/bk", false, std::nullopt); });
    // Only the start is compared, because the JSON parser's own words follow the opening bracket.
    EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
    EXPECT_EQ(test::read_file(f), c.body);
  }
  // The file still holds the broken JSON of the last case, so this checks the end of that same
  // message.
  EXPECT_NE(error_of([&] {
              merge_mcp_json_typed(f, "/bk", false, {});
            }).find("); fix it or add the MCP server by hand"),
            std::string::npos);
}

// Replacing the path itself would turn the link into a plain file and leave the linked file
// without the new entry. The merge has to write to the link's target.
TEST(JsonMerge, WritesThroughALinkAndKeepsTheFilesMode) {
  TempDir d;
  test::write_file(d / "dotfiles/claude.json", "{}");
  ::chmod((d / "dotfiles/claude.json").c_str(), 0600);
  fs::create_symlink(d / "dotfiles/claude.json", d / ".claude.json");
  merge_mcp_json_typed(d / ".claude.json", "/bin/bk", true, std::nullopt);
  EXPECT_TRUE(fs::is_symlink(d / ".claude.json"));
  EXPECT_NE(test::read_file(d / "dotfiles/claude.json").find("\"stdio\""), std::string::npos);
  EXPECT_EQ(test::mode_of(d / "dotfiles/claude.json"), 0600u);
}

TEST(CodexMerge, SetsTheTableAndRefusesWhatItCannotPlace) {
  TempDir d;
  fs::path f = d / ".codex/config.toml";
  // The program path contains quotes and the home a backslash, and both have to be escaped in a
  // TOML string. The .codex folder does not exist yet, so the merge makes it.
  merge_codex_toml(f, "/opt/b \"k\"", std::string("/h\\x"));
  EXPECT_EQ(test::read_file(f),
            "[mcp_servers.bramblekey]\ncommand = \"/opt/b \\\"k\\\"\"\nargs = [\"mcp\"]\n"
            "env = { BRAMBLEKEY_HOME = \"/h\\\\x\" }\n");

  // A number and an array of tables are both valid TOML, but neither can hold a
  // [mcp_servers.bramblekey] table. The file is left as it was.
  struct Case {
    const char* body;
    std::string error;
  } cases[] = {
      {"mcp_servers = 3\n",
       f.string() + ": mcp_servers is not a table; add the MCP server by hand"},
      {"[[mcp_servers]]\nx = 1\n",
       f.string() + ": mcp_servers is not a table; add the MCP server by hand"},
      {"a = = 1\n", f.string() + " is not valid TOML ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    test::write_file(f, c.body);
    std::string e = error_of([&] { merge_codex_toml(f, "/bin/bk", std::nullopt); });
    EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
    EXPECT_EQ(test::read_file(f), c.body);
  }
}

TEST(Which, FindsARegularFileNamedClaudeOnPath) {
  TempDir d;
  fs::create_directories(d / "dir/claude");  // a directory does not count
  test::write_file(d / "file/claude", "");   // the execute bit is not looked at
  fs::create_directories(d / "link");
  fs::create_symlink(d / "file/claude", d / "link/claude");
  fs::create_directories(d / "none");
  struct Case {
    std::optional<std::string> path;
    bool found;
  } cases[] = {
      {std::nullopt, false},
      {(d / "dir").string() + ":" + (d / "none").string(), false},
      {(d / "none").string() + ":" + (d / "file").string(), true},
      {(d / "link").string(), true},
      {(d / "none").string() + "::", false},
  };
  // In the last case the two colons add empty entries, which mean the current directory. That
  // directory has no claude file yet, so nothing is found.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.value_or("(unset)"));
    test::ScopedEnv p("PATH", c.path);
    EXPECT_EQ(which(), c.found);
  }
  // An empty entry is the current directory.
  fs::path was = fs::current_path();
  fs::current_path(d / "file");
  {
    test::ScopedEnv p("PATH", (d / "none").string() + "::");
    EXPECT_TRUE(which());
  }
  // Going back matters: the temporary folder is removed at the end of the test, and later tests
  // would run in a directory that is gone.
  fs::current_path(was);
}

// A user home with Claude Code installed and the fake `claude` on PATH.
class ClaudeCode : public ::testing::Test {
 protected:
  // The .claude folder is what marks Claude Code as present. The body runs after the members are
  // initialised, so the user path is ready.
  ClaudeCode() { fs::create_directories(user / ".claude"); }
  TempDir tmp;
  fs::path user = tmp / "user";
  test::ScopedEnv h{"HOME", user.string()};
  test::ScopedEnv x{"XDG_CONFIG_HOME", (user / ".config").string()};
  test::ScopedEnv b{"BRAMBLEKEY_HOME", std::nullopt};
  // The fixtures folder comes first, so its claude is found before one that may be installed on
  // the machine.
  test::ScopedEnv path{"PATH", std::string(BRAMBLEKEY_SOURCE_DIR "/tests/fixtures:/usr/bin:/bin")};
  test::ScopedEnv log{"CLAUDE_LOG", (tmp / "log").string()};
  test::ScopedEnv state{"CLAUDE_STATE", (tmp / "state").string()};
  test::ScopedEnv fail{"CLAUDE_FAIL_ADD", std::nullopt};

  // An empty string means that the program was not called at all, since the log is then missing.
  std::string calls() { return fs::exists(tmp / "log") ? test::read_file(tmp / "log") : ""; }
  std::string run(Manifest& m, std::optional<std::string> home_var = std::nullopt) {
    Captured out;
    // The log is cleared first, so calls() shows the command lines of the latest run only.
    fs::remove(tmp / "log");
    register_agents(m, {"/bin/bk", user, home_var});
    return out.text();
  }
};

TEST_F(ClaudeCode, ARegistrationOfSomeoneElseIsLeftAlone) {
  // A registration exists while the record is empty, which is how one that init did not make
  // looks.
  test::write_file(tmp / "state", "theirs");
  Manifest m;
  std::string out = run(m, "/h");
  // Only the query runs. Neither remove nor add may follow, because an undo could not bring the
  // other registration back.
  EXPECT_EQ(calls(), "mcp get bramblekey\n");
  EXPECT_EQ(
      out,
      "  (registrations carry BRAMBLEKEY_HOME=/h so agents use the same home as this shell)\n"
      "! Claude Code: an existing bramblekey MCP registration was left as is; it may not use "
      "BRAMBLEKEY_HOME=/h. To re-register: claude mcp remove -s user bramblekey && bramblekey "
      "init\n"
      "\u2713 Claude Code: skill installed, MCP server registered\n");
  // Claiming ownership here would let a later run or an undo remove what someone else set up.
  EXPECT_FALSE(m.claude_mcp_registered);
  EXPECT_EQ(test::read_file(tmp / "state"), "theirs");
}

TEST_F(ClaudeCode, RegistersAndOwnsANewRegistrationAndRenewsItLater) {
  Manifest m;
  // The query finds nothing, so the server is added and the record takes ownership, in memory and
  // on disk. The home goes along as an -e option.
  EXPECT_EQ(run(m, "/h"),
            "  (registrations carry BRAMBLEKEY_HOME=/h so agents use the same home as this shell)\n"
            "\u2713 Claude Code: skill installed, MCP server registered\n");
  EXPECT_EQ(
      calls(),
      "mcp get bramblekey\nmcp add -s user -e BRAMBLEKEY_HOME=/h bramblekey -- /bin/bk mcp\n");
  EXPECT_TRUE(m.claude_mcp_registered);
  EXPECT_TRUE(Manifest::load().claude_mcp_registered);

  // Ours already: taken away and made again, still ours.
  run(m);
  EXPECT_EQ(calls(),
            "mcp get bramblekey\nmcp remove -s user bramblekey\n"
            "mcp add -s user bramblekey -- /bin/bk mcp\n");
  EXPECT_TRUE(m.claude_mcp_registered);
  EXPECT_EQ(test::read_file(tmp / "state"), "mcp add -s user bramblekey -- /bin/bk mcp\n");
  // With the program available, the registration goes through it and init does not edit the JSON
  // file itself.
  EXPECT_FALSE(fs::exists(user / ".claude.json"));
}

TEST_F(ClaudeCode, AFailedRegistrationLeavesTheHintAndNoOwnership) {
  test::ScopedEnv f("CLAUDE_FAIL_ADD", "1");
  Manifest m;
  // The skill is installed all the same, and the output gives the full command to run by hand.
  EXPECT_EQ(run(m),
            "\u2713 Claude Code: skill installed; register MCP with: claude mcp add -s user "
            "bramblekey -- /bin/bk mcp\n");
  EXPECT_FALSE(m.claude_mcp_registered);
  EXPECT_FALSE(Manifest::load().claude_mcp_registered);
}

TEST_F(ClaudeCode, WithoutTheProgramTheEntryGoesIntoClaudeJson) {
  // The path leaves out the fixtures folder, so the search finds no claude and the entry has to be
  // merged into the JSON file.
  test::ScopedEnv p("PATH", "/usr/bin:/bin");
  test::write_file(user / ".claude.json", R"({"numStartups": 3})");
  Manifest m;
  EXPECT_EQ(run(m), "\u2713 Claude Code: skill installed, MCP server registered\n");
  EXPECT_EQ(calls(), "");
  EXPECT_NE(test::read_file(user / ".claude.json").find("\"numStartups\": 3"), std::string::npos);

  test::write_file(user / ".claude.json", "{oops");
  // The record in memory and the one on disk both have to go, or the second run would start with
  // the entry of the first.
  m = Manifest{};
  fs::remove(manifest_path());
  // The error from the merge does not end the step. It becomes a warning line, followed by the
  // same hint as after a failed add, and the broken file keeps its bytes.
  std::string out = run(m);
  EXPECT_EQ(
      out.rfind("! Claude Code: left " + (user / ".claude.json").string() + " untouched \u2014 " +
                    (user / ".claude.json").string() + " is not valid JSON (",
                0),
      0u)
      << out;
  EXPECT_NE(out.find("\u2713 Claude Code: skill installed; register MCP with: claude mcp add -s "
                     "user bramblekey -- /bin/bk mcp\n"),
            std::string::npos);
  EXPECT_EQ(test::read_file(user / ".claude.json"), "{oops");
}

TEST(AgentStep, NoToolDirectoriesMeansNothingWritten) {
  TempDir tmp;
  test::ScopedEnv x{"XDG_CONFIG_HOME", (tmp / ".config").string()};
  Manifest m;
  Captured out;
  // The folder is empty, so no tool is found. The step returns an empty result, prints nothing and
  // does not even create the home for a record.
  EXPECT_TRUE(register_agents(m, {"/bin/bk", tmp.path(), std::nullopt}).empty());
  EXPECT_EQ(out.text(), "");
  EXPECT_FALSE(fs::exists(tmp / ".config"));
}

}  // namespace
}  // namespace bramblekey::cli::cmd::init
