// `init` and `init --undo` through the built program, in fixture homes
// holding every agent tool's files: what is printed, what is written, and
// that an undo puts every byte back.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "cli/cmd/init/texts.hpp"
#include "support/pty.hpp"
#include "support/support.hpp"

namespace bramblekey {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// The fixture unsets all of these for the programs it starts. Otherwise a test run launched from
// inside an agent session would make init behave as it does for an agent, and the tests that play
// a person would fail. Tests that want an agent set one back.
const char* const kAgentMarkers[] = {
    "BRAMBLEKEY_AGENT", "CLAUDECODE",      "CLAUDE_CODE_ENTRYPOINT", "CODEX_SANDBOX", "CODEX_CI",
    "OPENAI_CODEX",     "CURSOR_TRACE_ID", "CURSOR_AGENT",           "GEMINI_CLI",    "OPENCODE"};

// Irregular on purpose: a trailing comment, single quotes, no spaces around one equals sign, a
// multi-line array with comments. A rewrite that parsed and reprinted the file would lose these.
// It also holds an earlier bramblekey entry pointing at /old, which init has to replace and an
// undo has to bring back.
const char* const kCodexConfig =
    "# Codex, hand-written\n"
    "model = \"o3\"   # keep this spacing\n"
    "approval_policy='on-request'\n\n"
    "[mcp_servers.docs]\n"
    "command = \"npx\"\n"
    "args = [\n  \"-y\", # the package\n  \"docs-mcp\",\n]\n\n"
    "[mcp_servers.bramblekey]\ncommand = \"/old/bramblekey\"\nargs = [\"mcp\"]\n"
    "[mcp_servers.bramblekey.env]\nBRAMBLEKEY_HOME = \"/old\"\n\n"
    "# profiles below\n"
    "[profiles.fast]\nmodel = \"o4-mini\"\n";

// Every file, directory and link under the user's home except the
// program's own home, with contents and modes.
std::map<std::string, std::string> snapshot(const fs::path& user) {
  // Keyed by relative path, so two snapshots compare equal whatever order the directory iterator
  // returned the entries in.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(user); it != fs::recursive_directory_iterator();
       ++it) {
    fs::path rel = fs::relative(it->path(), user);
    if (rel == ".config/bramblekey") {
      // Skipping the entry alone would still descend into it. The parent .config is recorded all
      // the same, which is why tests erase that key before they compare.
      it.disable_recursion_pending();
      continue;
    }
    // lstat describes a link itself, so a file swapped for a link to identical contents shows up
    // as a difference.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // The whole st_mode goes in, type bits included: a regular file with mode 0600 starts with
    // "100600 ", a directory with mode 0755 is "40755 ". A change of kind or of permissions is
    // therefore caught even when the contents match.
    std::string what = fmt::format("{:o} ", st.st_mode);
    if (S_ISREG(st.st_mode)) what += test::read_file(it->path());
    if (S_ISLNK(st.st_mode)) what += fs::read_symlink(it->path()).string();
    out[rel.string()] = what;
  }
  return out;
}

// Gives each test a temporary home and the environment its child programs run in. Tests change
// opts between runs to play a person, an agent or a machine without claude, and a change lasts
// until the test ends or sets it again.
class Init : public ::testing::Test {
 protected:
  Init() {
    fs::create_directories(user);
    // BRAMBLEKEY_HOME is unset so that the program's home falls under XDG_CONFIG_HOME, where
    // record() looks for the manifest. The fixtures directory comes first on PATH so its claude is
    // found before an installed one.
    opts.env = {{"HOME", user.string()},
                {"XDG_CONFIG_HOME", (user / ".config").string()},
                {"BRAMBLEKEY_HOME", std::nullopt},
                {"BRAMBLEKEY_STASH", "insecure-file"},
                {"PATH", std::string(BRAMBLEKEY_SOURCE_DIR "/tests/fixtures:/usr/bin:/bin")},
                {"CLAUDE_LOG", (tmp / "claude.log").string()},
                {"CLAUDE_STATE", (tmp / "claude.state").string()}};
    for (const char* m : kAgentMarkers)
      opts.env[m] = std::nullopt;
  }

  // Every agent tool installed, with files of their own.
  void install_tools() {
    fs::create_directories(user / ".claude");
    // The mode is set explicitly after writing, so the round trip can check that init keeps 0600
    // when it rewrites this file.
    test::write_file(user / ".claude.json",
                     "{\"numStartups\": 12, \"projects\": {\"/p\": {\"allowedTools\": []}}}\n");
    ::chmod((user / ".claude.json").c_str(), 0600);
    test::write_file(user / ".codex/config.toml", kCodexConfig);
    // No newline at the end, so appending the snippet has to supply the line break as well as the
    // blank line.
    test::write_file(user / ".codex/AGENTS.md", "# My rules\nBe brief.");
    test::write_file(user / ".cursor/mcp.json",
                     R"({"mcpServers": {"github": {"command": "gh-mcp"}}})");
    fs::create_directories(user / ".gemini");  // no settings.json yet
  }

  // Runs the program on a pseudo-terminal, which init wants before it registers itself with
  // agents. piped() runs it without one, which is enough for an undo.
  test::ProcessResult person(const std::vector<std::string>& args) {
    return test::run_program_on_pty(args, opts);
  }
  test::ProcessResult piped(const std::vector<std::string>& args) {
    return test::run_program(args, opts);
  }
  fs::path record() const { return user / ".config/bramblekey/init.manifest.json"; }

  TempDir tmp;
  // Built from tmp, so tmp has to stay declared above it: members are initialized in declaration
  // order.
  fs::path user = tmp / "user";
  test::ProcessOptions opts;
};

TEST_F(Init, RoundTripWithEveryToolPutsEveryByteBack) {
  // With claude on PATH the registration goes through that command; without it init edits
  // .claude.json itself. The order matters, because the second pass overwrites PATH and nothing
  // puts it back.
  for (bool claude_on_path : {true, false}) {
    SCOPED_TRACE(claude_on_path ? "claude on PATH" : "no claude");
    // The first pass leaves .claude/skills and .config behind, so the second needs a new home for
    // its before snapshot to be a true starting point.
    fs::remove_all(user);
    fs::remove(tmp / "claude.state");
    install_tools();
    if (!claude_on_path) opts.env["PATH"] = "/usr/bin:/bin";
    const auto before = snapshot(user);

    auto r = person({"init"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string u = user.string();
    // Each piece is looked for separately, so neither their order nor the text between them is
    // checked here.
    for (std::string line : {
             std::string("\u2713 stash backend: insecure-file\n"),
             std::string("\u2713 trust: each directory pairs once (`bramblekey workspaces` lists "
                         "them)\n"),
             std::string("\u2713 Claude Code: skill installed, MCP server registered\n"),
             fmt::format("\u2713 Codex: MCP server ({0}/.codex/config.toml) + usage snippet "
                         "({0}/.codex/AGENTS.md)\n",
                         u),
             fmt::format("\u2713 Cursor: MCP server registered ({}/.cursor/mcp.json)\n", u),
             fmt::format("\u2713 Gemini CLI: MCP server registered ({}/.gemini/settings.json)\n",
                         u),
             fmt::format("\nFiles outside {}/.config/bramblekey that init wrote (undo with "
                         "`bramblekey init --undo`):\n    {}/.claude/skills/bramblekey/SKILL.md\n",
                         u, u),
             std::string("\nIf an agent session is already open, restart it \u2014 MCP tools are "
                         "loaded when a session starts.\n"),
             std::string("\nNext: from any project, run   bramblekey need OPENAI_API_KEY\n"),
         })
      EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n---\n" << r.out;
    // Warnings start a line with "! ", so a full install must print none after its first line.
    EXPECT_EQ(r.out.find("\n! "), std::string::npos) << r.out;

    // What each tool now reads.
    std::string toml = test::read_file(user / ".codex/config.toml");
    EXPECT_EQ(toml.find("/old"), std::string::npos) << toml;
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(toml.rfind("# Codex, hand-written\nmodel = \"o3\"   # keep this spacing\n", 0), 0u);
    EXPECT_NE(toml.find("# profiles below\n[profiles.fast]\nmodel = \"o4-mini\"\n"),
              std::string::npos);
    EXPECT_NE(test::read_file(user / ".cursor/mcp.json").find("\"github\""), std::string::npos);
    EXPECT_EQ(test::mode_of(user / ".claude.json"), 0600u);
    EXPECT_EQ(test::read_file(user / ".claude/skills/bramblekey/SKILL.md"),
              cmd::init::skill_text());
    EXPECT_EQ(test::read_file(user / ".codex/AGENTS.md"),
              "# My rules\nBe brief.\n\n" + std::string(cmd::init::snippet()));
    // The "stdio" entry appears in .claude.json only when init wrote it directly; otherwise the
    // fixture's state file is the sign that claude was called.
    bool in_json = test::read_file(user / ".claude.json").find("\"stdio\"") != std::string::npos;
    EXPECT_EQ(in_json, !claude_on_path);
    EXPECT_EQ(fs::exists(tmp / "claude.state"), claude_on_path);

    // A second run writes the same bytes again.
    const auto after = snapshot(user);
    r = person({"init"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(snapshot(user), after);
    EXPECT_EQ(r.out.find("Next:"), std::string::npos);

    r = piped({"init", "--undo"});
    EXPECT_EQ(r.status, 0) << r.out;
    // With claude on PATH init did not write .claude.json itself, so the undo must not claim to
    // restore it and names the claude removal command instead.
    EXPECT_EQ(r.out.find(fmt::format("\u2713 restored {}/.claude.json\n", u)) != std::string::npos,
              !claude_on_path);
    EXPECT_NE(r.out.find(fmt::format("\u2713 removed {}/.claude/skills/bramblekey\n", u)),
              std::string::npos);
    EXPECT_EQ(r.out.find("claude mcp remove") != std::string::npos, claude_on_path) << r.out;
    EXPECT_TRUE(
        r.out.ends_with("\n\nThe stash, config and database were not touched (`bramblekey "
                        "forget NAME` removes secrets).\n"));
    // Only the skills folder that holds the skill's own folder stays, and
    // the program's home.
    auto restored = snapshot(user);
    // install_tools creates neither of these directories, so they are missing from the before
    // snapshot and have to be dropped here for the maps to match.
    restored.erase(".claude/skills");
    restored.erase(".config");
    EXPECT_EQ(restored, before);
    EXPECT_FALSE(fs::exists(tmp / "claude.state"));
    // The manifest goes once every entry is undone, which is what makes the next undo report
    // nothing to do and still exit with 0.
    EXPECT_FALSE(fs::exists(record()));

    r = piped({"init", "--undo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, fmt::format("nothing to undo: no init manifest at {}\n(if that init ran with "
                                 "a custom BRAMBLEKEY_HOME under an older version, run --undo "
                                 "with the same BRAMBLEKEY_HOME set: the record is adopted from "
                                 "there)\n",
                                 record().string()));
  }
}

TEST_F(Init, AnAgentGetsTheStashButNoRegistrations) {
  install_tools();
  const auto before = snapshot(user);
  opts.env["CLAUDECODE"] = "1";
  auto r = piped({"init"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole output is compared, so any line added to init's agent path has to be added here too.
  EXPECT_EQ(r.out,
            "\u2713 stash backend: insecure-file\n"
            "\u2713 trust: each directory pairs once (`bramblekey workspaces` lists them)\n"
            "! `bramblekey init` is for a person at a terminal, not an agent: it registers this "
            "binary as every agent's MCP server. Run it yourself.\n"
            "  Agents were not registered; the stash and config are ready. (--no-agents silences "
            "this.)\n\n"
            "Keys are re-checked with their provider before an agent gets them (once a day, one "
            "free read-only request, verify_every in config.toml) so a revoked key becomes a "
            "Replace card instead of a 401.\n\n"
            "Next: from any project, run   bramblekey need OPENAI_API_KEY\n");
  auto now = snapshot(user);
  EXPECT_TRUE(fs::exists(user / ".config/bramblekey/config.toml"));
  EXPECT_TRUE(fs::exists(user / ".config/bramblekey/bramblekey.db"));
  now.erase(".config");
  auto was = before;
  was.erase(".config");
  EXPECT_EQ(now, was);
  // No registration was made, so there is nothing for an undo to act on and no manifest is
  // written.
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(Init, ProjectSnippetWithoutAgentsInsideAnAgentSession) {
  install_tools();
  fs::create_directories(tmp / "proj");
  opts.cwd = tmp / "proj";
  // Marks the run as an agent session. With --no-agents this brings the restart warning but not
  // the refusal to register.
  opts.env["BRAMBLEKEY_AGENT"] = "claude-code";
  auto r = piped({"init", "--no-agents", "--project", "--trust", "/a", "--trust", "/b"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string agents = (tmp / "proj/AGENTS.md").string();
  EXPECT_NE(r.out.find("! --trust is retired: directories are not trusted by folder any more. The "
                       "first stored key a directory asks for shows you one card; approve it and "
                       "those keys are silent there.\n"),
            std::string::npos);
  EXPECT_NE(r.out.find(fmt::format("\u2713 wrote bramblekey section to {}\n\nFiles outside {} that "
                                   "init wrote (undo with `bramblekey init --undo`):\n    {}\n\n"
                                   "\u26a0 You are running inside an agent session. Restart it: "
                                   "MCP tools are loaded when a session starts, so this one "
                                   "cannot see bramblekey yet.\n",
                                   agents, (user / ".config/bramblekey").string(), agents)),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Agents were not registered"), std::string::npos);
  // The project had no AGENTS.md, so the file is exactly the snippet, without the separating blank
  // line that an existing file gets.
  EXPECT_EQ(test::read_file(agents), cmd::init::snippet());
  EXPECT_FALSE(fs::exists(user / ".claude/skills"));
}

// The home starts without any tools or config, so a .config directory afterwards would show that
// the run did more than print.
TEST_F(Init, PrintSnippetTouchesNothingEvenWithUndo) {
  auto r = piped({"init", "--print-snippet", "--undo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, cmd::init::snippet());
  EXPECT_FALSE(fs::exists(user / ".config"));
}

TEST_F(Init, UndoKeepsWhatItCouldNotUndoAndFinishesLater) {
  install_tools();
  ASSERT_EQ(person({"init"}).status, 0);
  fs::path backups = user / ".config/bramblekey/init-backups";
  std::string name = (user / ".cursor/mcp.json").string();
  // Backups are named after the full path with each slash turned into an underscore:
  // /t/user/.cursor/mcp.json becomes _t_user_.cursor_mcp.json. Without its leading slash the name
  // can be joined to the backups directory; an absolute path would replace it.
  std::replace(name.begin(), name.end(), '/', '_');
  fs::rename(backups / name, tmp / "saved");
  // Together with the moved backup and the missing claude below, this makes three separate entries
  // fail in one undo.
  test::write_file(user / ".claude/skills/bramblekey/notes.md", "mine");
  opts.env["PATH"] = "/usr/bin:/bin";

  auto r = piped({"init", "--undo"});
  // A partial undo exits with 1, yet the entries that can be undone still are, as the restored
  // Codex config shows.
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(fmt::format("! {}/.cursor/mcp.json: backup missing at {} (kept in the "
                                   "manifest; re-run --undo to retry)\n",
                                   user.string(), (backups / name).string())),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(fmt::format("! {}/.claude/skills/bramblekey: not empty: it holds files "
                                   "that init did not write (kept in the manifest)\n",
                                   user.string())),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("! could not run `claude mcp remove -s user bramblekey` (kept in the "
                       "manifest; run it by hand or re-run --undo with `claude` on PATH)\n"),
            std::string::npos);
  EXPECT_EQ(test::read_file(user / ".claude/skills/bramblekey/notes.md"), "mine");
  EXPECT_EQ(test::read_file(user / ".codex/config.toml"), kCodexConfig);

  // All three obstacles are cleared before the retry, which then has only the kept entries left to
  // finish.
  fs::rename(tmp / "saved", backups / name);
  fs::remove(user / ".claude/skills/bramblekey/notes.md");
  opts.env["PATH"] = std::string(BRAMBLEKEY_SOURCE_DIR "/tests/fixtures:/usr/bin:/bin");
  r = piped({"init", "--undo"});
  EXPECT_EQ(r.status, 0) << r.out;
  // Searching for "codex" works because its file paths contain the word; any message about an
  // already restored Codex file would match.
  EXPECT_EQ(r.out.find("codex"), std::string::npos) << "done entries are not undone twice";
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(test::read_file(user / ".cursor/mcp.json"),
            R"({"mcpServers": {"github": {"command": "gh-mcp"}}})");
}

}  // namespace
}  // namespace bramblekey
