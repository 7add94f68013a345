// `init` and `init --undo` through the built program, in fixture homes
// holding every agent tool's files: what is printed, what is written, and
// that an undo puts every byte back.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <csignal>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>

#include "cli/cmd/init/init.hpp"
#include "cli/cmd/init/texts.hpp"
#include "core/text.hpp"
#include "support/pty.hpp"
#include "support/support.hpp"

namespace bramblekey {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Variables that mark an agent's session. The fixture clears them, so that running the tests from
// inside such a session does not change what init does; tests that want one set it themselves.
const char* const kAgentMarkers[] = {
    "BRAMBLEKEY_AGENT", "CLAUDECODE",      "CLAUDE_CODE_ENTRYPOINT", "CODEX_SANDBOX", "CODEX_CI",
    "OPENAI_CODEX",     "CURSOR_TRACE_ID", "CURSOR_AGENT",           "GEMINI_CLI",    "OPENCODE"};

// Comments, uneven spacing, single quotes and an array over several lines are here because a
// parser that rewrote the file would lose them. The old bramblekey table and its env table must be
// replaced by init and be back, to the byte, after the undo.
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
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(user); it != fs::recursive_directory_iterator();
       ++it) {
    fs::path rel = fs::relative(it->path(), user);
    // Only the program's home is skipped, not the .config folder around it. A test that starts
    // without .config therefore erases that one key before it compares.
    if (rel == ".config/bramblekey") {
      it.disable_recursion_pending();
      continue;
    }
    // lstat describes a link itself, so a link swapped for the file it points to shows up as a
    // difference.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // The mode is printed in octal with its type bits, so a regular file of mode 0600 starts with
    // "100600 ". A changed permission or a changed kind of file therefore fails the comparison,
    // not only changed contents.
    std::string what = fmt::format("{:o} ", st.st_mode);
    if (S_ISREG(st.st_mode)) what += test::read_file(it->path());
    if (S_ISLNK(st.st_mode)) what += fs::read_symlink(it->path()).string();
    out[rel.string()] = what;
  }
  return out;
}

// Gives each test a home of its own under a temporary directory and an environment that points the
// program there. Tests change opts and then call person or piped, which start the built program
// with whatever opts holds at that moment.
class Init : public ::testing::Test {
 protected:
  Init() {
    fs::create_directories(user);
    // PATH puts the fixtures' `claude` first, and that command keeps its state in the file
    // CLAUDE_STATE names. Tests that set PATH to /usr/bin:/bin take it away, and init then
    // registers in ~/.claude.json itself.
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
    // Given mode 0600 below, so that the tests can see whether a rewrite of the file widens its
    // permissions.
    test::write_file(user / ".claude.json",
                     "{\"numStartups\": 12, \"projects\": {\"/p\": {\"allowedTools\": []}}}\n");
    ::chmod((user / ".claude.json").c_str(), 0600);
    test::write_file(user / ".codex/config.toml", kCodexConfig);
    // The last line has no break, so init must add one before its empty line, and the undo must
    // take that one out too.
    test::write_file(user / ".codex/AGENTS.md", "# My rules\nBe brief.");
    test::write_file(user / ".cursor/mcp.json",
                     R"({"mcpServers": {"github": {"command": "gh-mcp"}}})");
    fs::create_directories(user / ".gemini");  // no settings.json yet
  }

  // Runs the program on a pseudo-terminal, as a person would. The tests that want agents
  // registered go through here; without a terminal, `init` inside an agent's session registers
  // none, while `--undo` works either way.
  test::ProcessResult person(const std::vector<std::string>& args) {
    return test::run_program_on_pty(args, opts);
  }
  test::ProcessResult piped(const std::vector<std::string>& args) {
    return test::run_program(args, opts);
  }
  // Stays in the default home even when BRAMBLEKEY_HOME points elsewhere, and follows `user` when
  // a test changes it.
  fs::path record() const { return user / ".config/bramblekey/init.manifest.json"; }

  // Members are initialised in the order they are declared, so tmp has to come before user, which
  // is built from it.
  TempDir tmp;
  fs::path user = tmp / "user";
  test::ProcessOptions opts;
};

TEST_F(Init, RoundTripWithEveryToolPutsEveryByteBack) {
  // The round with `claude` has to come first: the other one overwrites PATH in opts, and nothing
  // sets it back.
  for (bool claude_on_path : {true, false}) {
    SCOPED_TRACE(claude_on_path ? "claude on PATH" : "no claude");
    fs::remove_all(user);
    // The state of the `claude` command lies outside the user's home, so it is cleared separately;
    // left over, it would make the check for it in the next round meaningless.
    fs::remove(tmp / "claude.state");
    install_tools();
    if (!claude_on_path) opts.env["PATH"] = "/usr/bin:/bin";
    const auto before = snapshot(user);

    auto r = person({"init"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string u = user.string();
    // These lines are the same in both rounds: the report for Claude Code does not tell whether
    // the command or the file was used to register.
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
    // Lines that start with "! " are init's warnings and refusals; with each tool's files in order
    // there must be none.
    EXPECT_EQ(r.out.find("\n! "), std::string::npos) << r.out;

    // What each tool now reads.
    std::string toml = test::read_file(user / ".codex/config.toml");
    // Both /old paths must be gone, the one in the table and the one in its env table, or the tool
    // would still start the old program or use the old home.
    EXPECT_EQ(toml.find("/old"), std::string::npos) << toml;
    // rfind with position 0 can only match at the start, so this asks whether the file still
    // begins with the person's own lines, spacing included.
    EXPECT_EQ(toml.rfind("# Codex, hand-written\nmodel = \"o3\"   # keep this spacing\n", 0), 0u);
    EXPECT_NE(toml.find("# profiles below\n[profiles.fast]\nmodel = \"o4-mini\"\n"),
              std::string::npos);
    EXPECT_NE(test::read_file(user / ".cursor/mcp.json").find("\"github\""), std::string::npos);
    EXPECT_EQ(test::mode_of(user / ".claude.json"), 0600u);
    EXPECT_EQ(test::read_file(user / ".claude/skills/bramblekey/SKILL.md"),
              cli::cmd::init::skill_text());
    // "Be brief." had no break after it, so one break ends that line and a second makes the empty
    // line before the block.
    EXPECT_EQ(test::read_file(user / ".codex/AGENTS.md"),
              "# My rules\nBe brief.\n\n" + std::string(cli::cmd::init::snippet()));
    // The two ways of registering exclude each other: with `claude` on PATH only its state file
    // appears, without it the entry is written to ~/.claude.json.
    bool in_json = test::read_file(user / ".claude.json").find("\"stdio\"") != std::string::npos;
    EXPECT_EQ(in_json, !claude_on_path);
    EXPECT_EQ(fs::exists(tmp / "claude.state"), claude_on_path);

    // The copies hold other programs' keys: none is readable by others,
    // whatever mode its file has.
    size_t copies = 0;
    for (const auto& copy : fs::directory_iterator(user / ".config/bramblekey/init-backups")) {
      EXPECT_EQ(test::mode_of(copy.path()), 0600u) << copy.path();
      ++copies;
    }
    // Codex's two files and Cursor's one are changed in both rounds, which makes three.
    // ~/.claude.json adds a fourth only when init writes it itself, and Gemini's settings did not
    // exist, so there was nothing to copy.
    EXPECT_GE(copies, 3u);

    // A second run writes the same bytes again.
    const auto after = snapshot(user);
    r = person({"init"});
    ASSERT_EQ(r.status, 0) << r.out;
    // Modes and file kinds are part of the snapshot, so the second run may not alter those either.
    EXPECT_EQ(snapshot(user), after);
    // The advice on what to do next belongs to the first run.
    EXPECT_EQ(r.out.find("Next:"), std::string::npos);

    r = piped({"init", "--undo"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The file is reported as restored only in the round where init changed it; otherwise the
    // `claude` command owned the change.
    EXPECT_EQ(r.out.find(fmt::format("\u2713 restored {}/.claude.json\n", u)) != std::string::npos,
              !claude_on_path);
    EXPECT_NE(r.out.find(fmt::format("\u2713 removed {}/.claude/skills/bramblekey\n", u)),
              std::string::npos);
    // A registration made through the command is undone through the command, not by putting a file
    // back.
    EXPECT_EQ(r.out.find("claude mcp remove") != std::string::npos, claude_on_path) << r.out;
    EXPECT_TRUE(
        r.out.ends_with("\n\nThe stash, config and database were not touched (`bramblekey "
                        "forget NAME` removes secrets).\n"));
    // Only the program's home stays: the folders made for the skill go too.
    auto restored = snapshot(user);
    // The snapshot from before had no .config; the folder stays because the program's home, with
    // its database and settings, is still in it.
    restored.erase(".config");
    EXPECT_EQ(restored, before);
    EXPECT_FALSE(fs::exists(tmp / "claude.state"));
    EXPECT_FALSE(fs::exists(record()));
    // The copies held the tools' files as they were, keys and all.
    EXPECT_FALSE(fs::exists(user / ".config/bramblekey/init-backups"));

    // With the record gone, another undo has no work and says so with status 0, so running it
    // twice does no harm.
    r = piped({"init", "--undo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, fmt::format("nothing to undo: no init manifest at {}\n(if that init ran with "
                                 "a custom BRAMBLEKEY_HOME under an older version, run --undo "
                                 "with the same BRAMBLEKEY_HOME set: the record is adopted from "
                                 "there)\n",
                                 record().string()));
  }
}

// The first save of the undo record fails, as on a full disk. Whatever init
// made is recorded before it is made, so a later init and its undo leave the
// home as it was, the folders made for the skill included.
TEST_F(Init, AnInitStoppedAtItsFirstRecordLeavesNothingTheUndoMisses) {
  // Some machines and containers do not let a process be traced. Trying strace on `true` first
  // turns that into a skipped test instead of a failed one.
  if (test::run_process({"strace", "-qq", "true"}).status != 0)
    GTEST_SKIP() << "strace cannot trace here (scripts/setup --tests installs it)";
  opts.env["PATH"] = "/usr/bin:/bin";  // Claude Code through ~/.claude.json
  fs::create_directories(user / ".claude");
  // Taken before the program has run at all, so .config is not in it and is erased from the later
  // snapshot.
  const auto before = snapshot(user);
  // With the settings written already, the first file replaced is the record.
  ASSERT_EQ(piped({"init", "--no-agents"}).status, 0);

  test::ProcessOptions traced = opts;
  // LeakSanitizer cannot run in a traced process.
  if (test::kSanitized) traced.env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0";
  // strace makes the first rename fail with ENOSPC and lets later ones through. The record is put
  // in place by a rename, so this is the moment at which it would have become visible. The run
  // needs a terminal, since init registers agents there.
  test::PtyProcess stopped({"strace", "-qq", "-o", "/dev/null", "-e",
                            "trace=rename,renameat,renameat2", "-e",
                            "inject=rename,renameat,renameat2:error=ENOSPC:when=1",
                            test::program().string(), "init"},
                           traced);
  EXPECT_EQ(stopped.wait(), 1) << stopped.output();
  // The message must name the record: it proves that the injected error hit that file and not one
  // written earlier or later.
  EXPECT_NE(stopped.output().find("replacing " + record().string() + ": No space left on device"),
            std::string::npos)
      << stopped.output();

  auto r = person({"init"});
  ASSERT_EQ(r.status, 0) << r.out;
  // Makes sure that the second init did install something, since an undo with nothing to remove
  // would pass the checks below too.
  EXPECT_TRUE(fs::exists(user / ".claude/skills/bramblekey/SKILL.md"));
  r = piped({"init", "--undo"});
  EXPECT_EQ(r.status, 0) << r.out;
  auto undone = snapshot(user);
  undone.erase(".config");
  EXPECT_EQ(undone, before);
  EXPECT_FALSE(fs::exists(record()));
}

// Killed at the rename that puts the skill in place, init leaves its own
// temporary file in the folder it made: the undo removes it with the folders,
// leaving nothing of init's behind.
TEST_F(Init, AnInitKilledAtTheSkillsRenameLeavesNothingTheUndoKeeps) {
  if (test::run_process({"strace", "-qq", "true"}).status != 0)
    GTEST_SKIP() << "strace cannot trace here (scripts/setup --tests installs it)";
  opts.env["PATH"] = "/usr/bin:/bin";
  fs::create_directories(user / ".claude");
  const auto before = snapshot(user);
  ASSERT_EQ(piped({"init", "--no-agents"}).status, 0);

  test::ProcessOptions traced = opts;
  // LeakSanitizer cannot run in a traced process.
  if (test::kSanitized) traced.env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0";
  // The counting run and the killed run share this filter, because the number given to `when=`
  // only fits if both count the same calls.
  const char* const renames = "trace=rename,renameat,renameat2";
  // Which rename that is: counted on the same run in a copy of the home.
  const fs::path twin = tmp / "twin";
  // Copied after `init --no-agents`, so the counted run starts from the same settings as the run
  // to be killed and makes its renames in the same order.
  fs::copy(user, twin, fs::copy_options::recursive);
  test::ProcessOptions counted = traced;
  // Both variables have to move, or the counted run would still write into the real fixture home
  // and spoil the second run.
  counted.env["HOME"] = twin.string();
  counted.env["XDG_CONFIG_HOME"] = (twin / ".config").string();
  const fs::path log = tmp / "renames.log";
  test::PtyProcess count({"strace", "-qq", "-o", log.string(), "-e", renames,
                          test::program().string(), "init"},
                         counted);
  ASSERT_EQ(count.wait(), 0) << count.output();
  int nth = 0;
  {
    std::istringstream lines(test::read_file(log));
    int n = 0;
    // n goes up for each traced rename, and nth takes its value at the first one whose target is
    // SKILL.md. If that is the third rename, n reaches 3, nth becomes 3 and the loop ends.
    for (std::string line; std::getline(lines, line) && !nth;)
      if (line.find("rename") != std::string::npos && ++n &&
          line.find("/SKILL.md\")") != std::string::npos)
        nth = n;
  }
  ASSERT_GT(nth, 0) << test::read_file(log);

  // The signal arrives as the chosen rename is entered, so the temporary file has been written but
  // has not yet taken its final name.
  test::PtyProcess killed({"strace", "-qq", "-o", "/dev/null", "-e", renames, "-e",
                           fmt::format("inject=rename,renameat,renameat2:signal=KILL:when={}", nth),
                           test::program().string(), "init"},
                          traced);
  // 128 + 9 is 137, the usual way to report a process ended by SIGKILL.
  EXPECT_EQ(killed.wait(), 128 + SIGKILL) << killed.output();
  const fs::path skill = user / ".claude/skills/bramblekey";
  // This and the count of temporaries confirm that the kill landed in the intended gap: no
  // SKILL.md yet, and exactly one temporary file. Otherwise the undo below would be tested on a
  // state that is not the one in question.
  ASSERT_FALSE(fs::exists(skill / "SKILL.md"));
  size_t temporaries = 0;
  for (const auto& e : fs::directory_iterator(skill))
    temporaries += e.path().filename().string().starts_with(".SKILL.md.bramblekey-");
  ASSERT_EQ(temporaries, 1u);

  auto r = piped({"init", "--undo"});
  EXPECT_EQ(r.status, 0) << r.out;
  // "not empty" is what the undo says of a folder holding files init did not write; init's own
  // temporary must not be taken for one of those.
  EXPECT_EQ(r.out.find("not empty"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(fmt::format("\u2713 removed {}\n", skill.string())), std::string::npos)
      << r.out;
  auto undone = snapshot(user);
  undone.erase(".config");
  EXPECT_EQ(undone, before);
  EXPECT_FALSE(fs::exists(record()));
}

// With its home elsewhere, init still keeps its record in the default home,
// making the folders for it; the undo takes those with the record, and
// leaves a folder that held something before.
TEST_F(Init, WithTheHomeElsewhereTheUndoTakesTheFoldersMadeForItsRecord) {
  opts.env["PATH"] = "/usr/bin:/bin";
  opts.env["BRAMBLEKEY_HOME"] = (tmp / "bkhome").string();
  for (bool had_config : {false, true}) {
    SCOPED_TRACE(had_config ? "with ~/.config" : "without ~/.config");
    fs::remove_all(user);
    // Removed as well, so that the second round is a first run again, in the home as in the user's
    // folders.
    fs::remove_all(tmp / "bkhome");
    fs::create_directories(user / ".claude");
    if (had_config) test::write_file(user / ".config/other-app/settings.ini", "x=1\n");
    // Unlike in other tests, .config is not erased from the comparison: it must be gone if init
    // made it, and still hold the other program's file if it was there.
    std::map<std::string, std::string> before = snapshot(user);

    auto r = person({"init"});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(fs::exists(record()));
    r = piped({"init", "--undo"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(fmt::format("\u2713 removed {}/.config/bramblekey\n", user.string())),
              std::string::npos)
        << r.out;
    // .config is reported as removed exactly when it did not exist before; with another program's
    // settings in it, only the bramblekey folder goes.
    EXPECT_EQ(r.out.find(fmt::format("\u2713 removed {}/.config\n", user.string())) !=
                  std::string::npos,
              !had_config)
        << r.out;
    // Checked on its own because snapshot skips this folder and would not notice it.
    EXPECT_FALSE(fs::exists(user / ".config/bramblekey"));
    EXPECT_EQ(snapshot(user), before);
    // The program's own home is no folder init made for its record.
    EXPECT_TRUE(fs::exists(tmp / "bkhome/config.toml"));
  }
}

TEST_F(Init, AnAgentGetsTheStashButNoRegistrations) {
  install_tools();
  const auto before = snapshot(user);
  // This marker alone makes init treat the caller as an agent; the output is also piped, as it
  // would be there.
  opts.env["CLAUDECODE"] = "1";
  auto r = piped({"init"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole output is compared, so a line claiming that some tool was registered would fail the
  // test as surely as a missing one.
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
  // No file outside the program's home was written, so there is nothing an undo would need to
  // know.
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(Init, ProjectSnippetWithoutAgentsInsideAnAgentSession) {
  install_tools();
  fs::create_directories(tmp / "proj");
  // --project writes AGENTS.md in the directory the program is started from.
  opts.cwd = tmp / "proj";
  opts.env["BRAMBLEKEY_AGENT"] = "claude-code";
  // The retired --trust is still accepted and given twice: it earns a notice, while the run goes
  // on and ends with status 0.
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
  // --no-agents means the person chose this, so the notice about agents that were not registered
  // is left out even inside a session.
  EXPECT_EQ(r.out.find("Agents were not registered"), std::string::npos);
  // The file did not exist, so it holds the block alone, without the empty line that sets it apart
  // from earlier text.
  EXPECT_EQ(test::read_file(agents), cli::cmd::init::snippet());
  EXPECT_FALSE(fs::exists(user / ".claude/skills"));
}

TEST_F(Init, PrintSnippetTouchesNothingEvenWithUndo) {
  // --print-snippet wins over --undo: the text goes to the output and the program ends before it
  // makes even its own home.
  auto r = piped({"init", "--print-snippet", "--undo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, cli::cmd::init::snippet());
  EXPECT_FALSE(fs::exists(user / ".config"));
}

TEST_F(Init, UndoKeepsWhatItCouldNotUndoAndFinishesLater) {
  install_tools();
  ASSERT_EQ(person({"init"}).status, 0);
  fs::path backups = user / ".config/bramblekey/init-backups";
  std::string name = (user / ".cursor/mcp.json").string();
  // A copy is named by the full path of its file with each slash turned into an underscore:
  // /h/.cursor/mcp.json is kept as _h_.cursor_mcp.json. The test builds the same name to find it.
  std::replace(name.begin(), name.end(), '/', '_');
  // The first of three obstacles: a copy that has gone missing. The next two are a foreign file in
  // the skill's folder and a PATH without `claude`, which was there when init registered through
  // it.
  fs::rename(backups / name, tmp / "saved");
  test::write_file(user / ".claude/skills/bramblekey/notes.md", "mine");
  opts.env["PATH"] = "/usr/bin:/bin";

  std::string codex = (user / ".codex/config.toml").string();
  std::replace(codex.begin(), codex.end(), '/', '_');
  ASSERT_TRUE(fs::exists(backups / codex));
  auto r = piped({"init", "--undo"});
  // Status 1 says that something is left to do, even though other entries were undone in the same
  // run.
  EXPECT_EQ(r.status, 1) << r.out;
  // Restored, its copy goes; the entry kept keeps its own.
  EXPECT_FALSE(fs::exists(backups / codex));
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

  // Each of the three obstacles is now cleared, so the entries that were kept can be finished.
  fs::rename(tmp / "saved", backups / name);
  fs::remove(user / ".claude/skills/bramblekey/notes.md");
  opts.env["PATH"] = std::string(BRAMBLEKEY_SOURCE_DIR "/tests/fixtures:/usr/bin:/bin");
  r = piped({"init", "--undo"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The Codex entries left the record when they were restored; undoing them again would overwrite
  // whatever the person had written since.
  EXPECT_EQ(r.out.find("codex"), std::string::npos) << "done entries are not undone twice";
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(fs::exists(backups));
  EXPECT_EQ(test::read_file(user / ".cursor/mcp.json"),
            R"({"mcpServers": {"github": {"command": "gh-mcp"}}})");
}

// The program path every registration names.
std::string bin() {
  // Links are resolved because the tests write entries by hand in the form init gives them, and
  // the undo has to recognise the command in them.
  return fs::canonical(test::program()).string();
}

TEST_F(Init, UndoTakesOutOnlyItsOwnPartOfFilesChangedSince) {
  opts.env["PATH"] = "/usr/bin:/bin";  // Claude Code through ~/.claude.json
  fs::create_directories(user / ".claude");
  test::write_file(user / ".claude.json", "{\"numStartups\": 12}");
  ::chmod((user / ".claude.json").c_str(), 0600);
  test::write_file(user / ".codex/config.toml", "model = \"o3\"\n");
  test::write_file(user / ".codex/AGENTS.md", "# My rules\nBe brief.");
  test::write_file(user / ".cursor/mcp.json",
                   R"({"mcpServers": {"github": {"command": "gh-mcp"}}})");
  fs::create_directories(user / ".gemini");
  auto r = person({"init"});
  ASSERT_EQ(r.status, 0) << r.out;

  // What the person (or the tool itself) did to each file afterwards, and
  // what must be left of it: their change, without bramblekey's part.
  const std::string b = bin();
  // One file and its fate: `now` replaces the whole content, or, when it is empty, `more` is added
  // to what init left. For Codex, the added text starts with an empty line, and that line is still
  // there after init's table above it has been cut out.
  struct Change {
    const char* file;
    std::string now;  // empty: append `more` to what init left
    std::string more;
    std::string after_undo;
  } changes[] = {
      {".codex/config.toml", "", "\n[mcp_servers.newone]\ncommand = \"x\"\n",
       "model = \"o3\"\n\n[mcp_servers.newone]\ncommand = \"x\"\n"},
      {".codex/AGENTS.md", "", "\nMore rules.\n", "# My rules\nBe brief.\nMore rules.\n"},
      {".cursor/mcp.json",
       fmt::format("{{\n  \"mcpServers\": {{\n    \"bramblekey\": {{\"args\": [\"mcp\"], "
                   "\"command\": \"{}\"}},\n    \"github\": {{\"command\": \"gh-mcp\"}},\n"
                   "    \"newone\": {{\"command\": \"x\"}}\n  }}\n}}\n",
                   b),
       "",
       "{\n  \"mcpServers\": {\n    \"github\": {\"command\": \"gh-mcp\"},\n"
       "    \"newone\": {\"command\": \"x\"}\n  }\n}\n"},
      // A file init created: the person's settings stay, the list init
      // made for its entry goes.
      {".gemini/settings.json",
       fmt::format(R"({{"theme": "dark", "mcpServers": {{"bramblekey": {{"command": "{}", )"
                   R"("args": ["mcp"]}}}}}})",
                   b),
       "", R"({"theme": "dark"})"},
      {".claude.json",
       fmt::format(R"({{"mcpServers":{{"mine":{{"command":"m"}},"bramblekey":{{"args":["mcp"],)"
                   R"("command":"{}","type":"stdio"}}}},"numStartups":13}})",
                   b),
       "", R"({"mcpServers":{"mine":{"command":"m"}},"numStartups":13})"},
  };
  for (const Change& c : changes) {
    fs::path f = user / c.file;
    // For AGENTS.md this puts "\nMore rules.\n" behind the block. With the block and the breaks
    // init added gone, "Be brief." meets that first break, which gives "Be brief.\nMore rules.\n".
    std::string now = c.now.empty() ? test::read_file(f) + c.more : c.now;
    std::ofstream(f, std::ios::binary | std::ios::trunc) << now;  // keeps the mode
  }

  r = piped({"init", "--undo"});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.file);
    fs::path f = user / c.file;
    // Compared as bytes, so the person's spacing, order of keys and final break have to survive
    // the removal, even where they laid the file out differently from init.
    EXPECT_EQ(test::read_file(f), c.after_undo);
    EXPECT_NE(
        r.out.find(fmt::format(
            "\u2713 removed the bramblekey entry from {}; kept your later changes\n", f.string())),
        std::string::npos)
        << r.out;
  }
  // The undo rewrote this file rather than restoring a copy, and must not have widened its
  // permissions in doing so.
  EXPECT_EQ(test::mode_of(user / ".claude.json"), 0600u);
  // The skill was not changed: it goes, with the folders made for it.
  EXPECT_FALSE(fs::exists(user / ".claude/skills"));
  EXPECT_FALSE(fs::exists(record()));
}

// Agent files kept with CRLF breaks: the block and the empty line before it
// take them too, a second run adds nothing, and the undo gives back a file
// nobody touched byte for byte, and one the person added to without the
// block, their CRLF line kept.
TEST_F(Init, AnAgentFileKeptWithCrlfBreaksKeepsThemThroughInitAndUndo) {
  opts.env["PATH"] = "/usr/bin:/bin";
  const std::string codex_before = "# My rules\r\nBe brief.";  // no break after the last line
  const std::string project_before = "# Project\r\nUse tabs.\r\n";
  test::write_file(user / ".codex/config.toml", "model = \"o3\"\n");
  test::write_file(user / ".codex/AGENTS.md", codex_before);
  fs::path proj = tmp / "proj";
  test::write_file(proj / "AGENTS.md", project_before);
  opts.cwd = proj;

  std::string block(cli::cmd::init::snippet());
  // Puts a \r before each \n. The insertion moves the \n one place on, so the next search starts
  // two places later: in "a\nb" it is found at 1, the text becomes "a\r\nb" and the search goes on
  // at 3. A step of one would find the same break for ever.
  for (size_t at = 0; (at = block.find('\n', at)) != std::string::npos; at += 2)
    block.insert(at, "\r");
  auto every_break_is_crlf = [](const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    return true;
  };
  // Both runs are held against the text from before the first init, so a second block or another
  // empty line would fail in round 2.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    auto r = person({"init", "--project"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string codex = test::read_file(user / ".codex/AGENTS.md");
    const std::string project = test::read_file(proj / "AGENTS.md");
    // Codex's file needs two breaks, one to end its last line and one for the empty line; the
    // project's file already ends with a break and gets only one.
    EXPECT_EQ(codex, codex_before + "\r\n\r\n" + block);
    EXPECT_EQ(project, project_before + "\r\n" + block);
    EXPECT_TRUE(every_break_is_crlf(codex)) << text::quoted(codex);
    EXPECT_TRUE(every_break_is_crlf(project)) << text::quoted(project);
  }

  {
    // Appending leaves the block in the middle of the file, so the undo cannot put the copy back
    // and has to cut its own part out.
    std::ofstream more(proj / "AGENTS.md", std::ios::binary | std::ios::app);
    more << "More rules.\r\n";
  }
  auto r = piped({"init", "--undo"});
  EXPECT_EQ(r.status, 0) << r.out;
  // Nobody touched this file after init, so it comes back whole, again without a break at its end.
  EXPECT_EQ(test::read_file(user / ".codex/AGENTS.md"), codex_before);
  EXPECT_EQ(test::read_file(proj / "AGENTS.md"), project_before + "More rules.\r\n");
  EXPECT_NE(r.out.find(fmt::format(
                "\u2713 removed the bramblekey entry from {}; kept your later changes\n",
                (proj / "AGENTS.md").string())),
            std::string::npos)
      << r.out;
}

TEST_F(Init, UndoTakesOutTheServerListItAddedButKeepsOneThatWasThere) {
  // Before init: one file without a server list, one with an empty one.
  test::write_file(user / ".cursor/mcp.json", R"({"theme": "dark"})");
  test::write_file(user / ".gemini/settings.json", R"({"mcpServers": {}, "theme": "dark"})");
  auto r = person({"init"});
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* file : {".cursor/mcp.json", ".gemini/settings.json"}) {
    fs::path f = user / file;
    std::string now = test::read_file(f);
    size_t at = now.find("\"dark\"");
    ASSERT_NE(at, std::string::npos) << now;
    // The 6 is the length of "dark" with its quotes. The edit makes each file differ from what
    // init left, so the undo must take out its entry instead of restoring the copy.
    test::write_file(f, now.replace(at, 6, "\"light\""));
  }
  r = person({"init", "--undo"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The files are compared as parsed JSON: what counts here is whether the server list is still
  // there, not how the rest is laid out.
  struct Case {
    const char* file;
    nlohmann::json after;
  } cases[] = {
      {".cursor/mcp.json", {{"theme", "light"}}},
      {".gemini/settings.json", {{"mcpServers", nlohmann::json::object()}, {"theme", "light"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::path f = user / c.file;
    EXPECT_EQ(nlohmann::json::parse(test::read_file(f)), c.after) << test::read_file(f);
    EXPECT_NE(
        r.out.find(fmt::format(
            "\u2713 removed the bramblekey entry from {}; kept your later changes\n", f.string())),
        std::string::npos)
        << r.out;
  }
}

TEST_F(Init, ChangesMadeBeforeASecondInitAlsoSurviveTheUndo) {
  fs::create_directories(user / ".claude");
  test::write_file(user / ".cursor/mcp.json",
                   R"({"mcpServers": {"github": {"command": "gh-mcp"}}})");
  ASSERT_EQ(person({"init"}).status, 0);
  // Edits to the skill are the skill's to lose: init writes it whole.
  test::write_file(user / ".claude/skills/bramblekey/SKILL.md", "my notes");
  const std::string b = bin();
  // The person adds a server after the first init and keeps bramblekey's entry. The copy from
  // before that init knows nothing of newone, so restoring it at the undo would lose the addition.
  test::write_file(user / ".cursor/mcp.json",
                   fmt::format(R"({{"mcpServers": {{"github": {{"command": "gh-mcp"}}, )"
                               R"("newone": {{"command": "x"}}, "bramblekey": )"
                               R"({{"args": ["mcp"], "command": "{}"}}}}}})",
                               b));
  ASSERT_EQ(person({"init"}).status, 0);
  auto r = piped({"init", "--undo"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The second init wrote the file anew, indented and without a final break, and the undo leaves
  // that layout as it is. What must survive is both of the person's servers.
  EXPECT_EQ(test::read_file(user / ".cursor/mcp.json"),
            "{\n  \"mcpServers\": {\n    \"github\": {\n      \"command\": \"gh-mcp\"\n    },\n"
            "    \"newone\": {\n      \"command\": \"x\"\n    }\n  }\n}");
  EXPECT_FALSE(fs::exists(user / ".claude/skills"));
}

TEST_F(Init, UndoLeavesAFileWhoseOwnPartItCannotFindAndSaysWhereTheCopyIs) {
  opts.env["PATH"] = "/usr/bin:/bin";
  fs::create_directories(user / ".claude");
  // The folder exists without mcp.json, so init creates that file and has no earlier copy. The
  // message below then says there was no such file instead of naming one.
  fs::create_directories(user / ".cursor");
  test::write_file(user / ".codex/config.toml", "model = \"o3\"\n");
  ASSERT_EQ(person({"init"}).status, 0);
  // The person took bramblekey's table out by hand and changed the model,
  // and added notes of their own to the skill.
  const std::string toml = "model = \"o4\"\n";
  test::write_file(user / ".codex/config.toml", toml);
  fs::path skill = user / ".claude/skills/bramblekey/SKILL.md";
  const std::string edited = test::read_file(skill) + "\nMy own notes.\n";
  test::write_file(skill, edited);
  // And something that is no file to read at all took the place of another.
  fs::remove(user / ".cursor/mcp.json");
  // Opening a FIFO to read waits until something opens it for writing, so an undo that simply
  // opened the path would hang.
  ASSERT_EQ(::mkfifo((user / ".cursor/mcp.json").c_str(), 0600), 0);

  // Turns such a hang into a failure after 20 seconds.
  opts.timeout_seconds = 20;
  auto r = piped({"init", "--undo"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(fmt::format("! {0}/.cursor/mcp.json: reading {0}/.cursor/mcp.json: it is a "
                                   "FIFO, not a regular file; left as it is (there was no such "
                                   "file before init) (kept in the manifest; re-run --undo to "
                                   "retry)\n",
                                   user.string())),
            std::string::npos)
      << r.out;
  std::string name = (user / ".codex/config.toml").string();
  std::replace(name.begin(), name.end(), '/', '_');
  fs::path backup = user / ".config/bramblekey/init-backups" / name;
  EXPECT_NE(r.out.find(fmt::format("! {}: changed since init, and its [mcp_servers.bramblekey] "
                                   "table is gone; left as it is (the copy from before init is "
                                   "{}) (kept in the manifest; re-run --undo to retry)\n",
                                   (user / ".codex/config.toml").string(), backup.string())),
            std::string::npos)
      << r.out;
  // The skill is init's from the first line to the last, so there is no part of it that could be
  // cut out around the person's notes; the file is left alone.
  EXPECT_NE(r.out.find(fmt::format("! {}: changed since init, and all of it is the skill init "
                                   "wrote; left as it is (there was no such file before init) "
                                   "(kept in the manifest; re-run --undo to retry)\n",
                                   skill.string())),
            std::string::npos)
      << r.out;
  EXPECT_EQ(test::read_file(user / ".codex/config.toml"), toml);
  EXPECT_EQ(test::read_file(skill), edited);
  // Entries that could not be undone must stay in the record, or a later undo would not know of
  // them.
  const std::string kept = test::read_file(record());
  EXPECT_NE(kept.find("config.toml"), std::string::npos) << kept;
  EXPECT_NE(kept.find("SKILL.md"), std::string::npos) << kept;

  // Put back by hand, the file counts as undone.
  fs::copy_file(backup, user / ".codex/config.toml", fs::copy_options::overwrite_existing);
  // Still status 1: Codex's file is done, but the FIFO and the edited skill are as they were.
  r = piped({"init", "--undo"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(fmt::format("\u2713 restored {}\n", (user / ".codex/config.toml").string())),
            std::string::npos)
      << r.out;
  // Once settled, the entry leaves the record although others stay in it.
  EXPECT_EQ(test::read_file(record()).find("config.toml"), std::string::npos);
}

TEST_F(Init, ARecordFromAnOlderVersionStillRestoresUntouchedFilesWhole) {
  opts.env["PATH"] = "/usr/bin:/bin";
  const std::string toml = "# mine\nmodel = \"o3\"\n";
  test::write_file(user / ".codex/config.toml", toml);
  test::write_file(user / ".codex/AGENTS.md", "Be brief.\n");
  test::write_file(user / ".cursor/mcp.json", R"({"mcpServers": {}})");
  ASSERT_EQ(person({"init"}).status, 0);
  // What an older version wrote: the three keys alone, nothing about what
  // init left in each file.
  std::string text = test::read_file(record());
  // The key sits at the end of the record, so cutting from the comma before it and closing the
  // brace again leaves valid JSON without it.
  size_t note = text.find(",\n  \"left_by_init\"");
  ASSERT_NE(note, std::string::npos) << text;
  test::write_file(record(), text.substr(0, note) + "\n}");
  const std::string mcp = test::read_file(user / ".cursor/mcp.json");
  // The last two characters, a break and the closing brace, are taken off to add one more key.
  // This file is therefore changed since init, while the other two are untouched.
  test::write_file(user / ".cursor/mcp.json",
                   mcp.substr(0, mcp.size() - 2) + ",\n  \"theme\": \"dark\"\n}");

  auto r = piped({"init", "--undo"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(test::read_file(user / ".codex/config.toml"), toml);
  EXPECT_EQ(test::read_file(user / ".codex/AGENTS.md"), "Be brief.\n");
  // Even without the note on what init left, the undo takes out its own entry and keeps the added
  // theme; the empty server list was there before init and stays.
  EXPECT_EQ(test::read_file(user / ".cursor/mcp.json"),
            "{\n  \"mcpServers\": {},\n  \"theme\": \"dark\"\n}");
  EXPECT_NE(r.out.find(fmt::format("\u2713 restored {}/.codex/config.toml\n", user.string())),
            std::string::npos)
      << r.out;
}

TEST_F(Init, AgentFilesThatAreNotSmallRegularFilesAreLeftAloneWithoutWaiting) {
  opts.env["PATH"] = "/usr/bin:/bin";
  opts.timeout_seconds = 20;  // a FIFO opened for reading would wait for good
  fs::create_directories(user / ".claude");
  fs::create_directories(user / ".claude.json");
  fs::create_directories(user / ".codex");
  ASSERT_EQ(::mkfifo((user / ".codex/config.toml").c_str(), 0600), 0);
  fs::create_directories(user / ".cursor");
  ASSERT_EQ(::mkfifo((user / ".cursor/mcp.json").c_str(), 0600), 0);
  // A million-odd letters, 1,048,576 of them, with 9 characters of JSON around them: valid, but 9
  // bytes above the limit of 1 MiB.
  const std::string big = "{\"x\": \"" + std::string(1 << 20, 'a') + "\"}";
  test::write_file(user / ".gemini/settings.json", big);

  auto r = person({"init"});
  // A tool's file that is refused is reported on its own line and does not make init fail.
  ASSERT_EQ(r.status, 0) << r.out;
  for (std::string line : {
           fmt::format(
               "! Claude Code: left {}/.claude.json untouched \u2014 reading {}/.claude.json: "
               "it is a directory, not a regular file\n",
               user.string(), user.string()),
           fmt::format("! Codex: left ~/.codex/config.toml untouched \u2014 reading "
                       "{}/.codex/config.toml: it is a FIFO, not a regular file\n",
                       user.string()),
           fmt::format("! Cursor: left ~/.cursor/mcp.json untouched \u2014 reading "
                       "{}/.cursor/mcp.json: it is a FIFO, not a regular file\n",
                       user.string()),
           fmt::format("! Gemini CLI: left ~/.gemini/settings.json untouched \u2014 reading "
                       "{}/.gemini/settings.json: it is larger than 1 MiB\n",
                       user.string()),
       })
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "---\n" << r.out;
  struct stat st {};
  ASSERT_EQ(::lstat((user / ".codex/config.toml").c_str(), &st), 0);
  // Writing by renaming a new file into place would have replaced the FIFO without opening it; its
  // kind shows that this did not happen either.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // With its configuration refused, Codex gets no usage snippet, which would speak of a server it
  // does not have.
  EXPECT_FALSE(fs::exists(user / ".codex/AGENTS.md"));
  EXPECT_EQ(test::read_file(user / ".gemini/settings.json"), big);
}

TEST_F(Init, JsonThatWouldNotComeBackTheSameIsLeftAlone) {
  fs::create_directories(user / ".cursor");
  const fs::path f = user / ".cursor/mcp.json";
  const std::string refused = fmt::format(
      "! Cursor: left ~/.cursor/mcp.json untouched \u2014 refusing to write {}: could not set the "
      "bramblekey entry cleanly; edit it by hand\n",
      f.string());
  // What a parse and rewrite would lose: an integer beyond 64 bits, a fraction with more digits
  // than a double holds (it would come back as 1.0), and a key given twice, of which one value
  // would vanish, at the top or deeper down.
  for (const char* body : {
           R"({"mcpServers": {}, "n": 123456789012345678901234567890})",
           R"({"mcpServers": {}, "f": 1.0000000000000001})",
           R"({"mcpServers": {"a": {"command": "a"}}, "mcpServers": {"b": {"command": "b"}}})",
           R"({"mcpServers": {}, "x": {"k": 1, "k": 2}})",
       }) {
    SCOPED_TRACE(body);
    test::write_file(f, body);
    auto r = person({"init"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(refused), std::string::npos) << r.out;
    // Refusing means that not a byte changes, which also rules out a harmless-looking new layout.
    EXPECT_EQ(test::read_file(f), body);
  }
  // Values that only change their spelling are written.
  test::write_file(f, R"({"e": 1e5, "half": 0.5, "max": 18446744073709551615, "s": "\u00e9"})");
  auto r = person({"init"});
  EXPECT_EQ(r.out.find("! Cursor"), std::string::npos) << r.out;
  const std::string now = test::read_file(f);
  // 1e5 comes back as 100000.0 and the escaped letter as the letter itself, both the same value;
  // the largest unsigned 64-bit integer still fits and keeps its digits.
  for (const char* kept :
       {"\"e\": 100000.0", "\"half\": 0.5", "\"max\": 18446744073709551615", "\"s\": \"\u00e9\""})
    EXPECT_NE(now.find(kept), std::string::npos) << kept << "\n" << now;
}

// Agent tools' files hold other servers' keys: a file that does not parse is
// named by the place and the kind of its fault, never by what it says there.
TEST_F(Init, ABrokenAgentFileIsReportedWithoutQuotingIt) {
  const std::string key = "sk-proj-Zq8vKfT3BlbkFJx2mW9pLr4";
  fs::create_directories(user / ".cursor");
  fs::create_directories(user / ".codex");
  fs::create_directories(user / ".gemini");
  // Each stops inside the key, or just after it.
  test::write_file(user / ".cursor/mcp.json",
                   "{\"mcpServers\": {\"openai\": {\"command\": \"oa\",\n  \"env\": "
                   "{\"OPENAI_API_KEY\": \"" +
                       key);
  // Here the key stands without quotes, so the parser trips over the key itself, and a message
  // that repeated the text it stumbled on would show it.
  test::write_file(user / ".gemini/settings.json",
                   "{\"mcpServers\": {\"o\": {\"env\": {\"OPENAI_API_KEY\": " + key + "}}}}");
  test::write_file(user / ".codex/config.toml",
                   "[mcp_servers.openai.env]\nOPENAI_API_KEY = " + key + "\n");
  auto r = person({"init"});
  ASSERT_EQ(r.status, 0) << r.out;
  // The column can be counted: the second line has 29 characters up to the opening quote of the
  // value and the key has 31, so the text ends after column 60 and the missing quote is noticed at
  // 61.
  EXPECT_NE(r.out.find(fmt::format(
                "! Cursor: left ~/.cursor/mcp.json untouched \u2014 {} is not valid JSON (parse "
                "error at line 2, column 61: syntax error while parsing value - invalid string: "
                "missing closing quote); fix it or add the MCP server by hand\n",
                (user / ".cursor/mcp.json").string())),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("! Gemini CLI: left ~/.gemini/settings.json untouched"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("! Codex: left ~/.codex/config.toml untouched"), std::string::npos) << r.out;
  // Three pieces from the start, the middle and the end are looked for, so a message quoting only
  // part of the key is caught as well.
  for (const std::string& piece : {key.substr(0, 4), key.substr(8, 6), key.substr(key.size() - 4)})
    EXPECT_EQ(r.out.find(piece), std::string::npos) << piece << " shown in\n" << r.out;
  // These two phrases come from the JSON library's own error text, where "last read" is followed
  // by the text it had just read. Their absence shows that its message is not passed on as it is.
  EXPECT_EQ(r.out.find("json.exception"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("last read"), std::string::npos) << r.out;
}

// A file init leaves as it was, because it cannot read it or because it
// already says what init would write, has nothing to undo: no copy of it is
// taken, and the record does not name it.
TEST_F(Init, FilesInitDidNotChangeGetNoCopy) {
  const std::string key = "sk-proj-Zq8vKfT3BlbkFJx2mW9pLr4";
  test::write_file(user / ".gemini/settings.json",
                   "{\"mcpServers\": {\"o\": {\"env\": {\"OPENAI_API_KEY\": " + key + "}}}}");
  fs::create_directories(user / ".cursor");
  fs::create_directories(tmp / "proj");
  // The file already ends with the block init would add, so the run with --project finds nothing
  // to write.
  test::write_file(tmp / "proj/AGENTS.md", "# Rules\n\n" + std::string(cli::cmd::init::snippet()));
  opts.cwd = tmp / "proj";
  auto r = person({"init", "--project"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("! Gemini CLI: left ~/.gemini/settings.json untouched"), std::string::npos)
      << r.out;
  // Cursor's file is changed a second time, without a second copy.
  r = person({"init", "--project"});
  ASSERT_EQ(r.status, 0) << r.out;

  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(user / ".config/bramblekey/init-backups"))
    copies.push_back(e.path().filename().string());
  const std::string rec = test::read_file(record());
  EXPECT_EQ(rec.find("settings.json"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("AGENTS.md"), std::string::npos) << rec;
  // The name after << is only evaluated when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(copies.empty()) << copies.front();  // mcp.json was not there before

  r = piped({"init", "--undo"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("settings.json"), std::string::npos) << r.out;
  // The block was the person's before init, so the undo must not take it for its own and cut it
  // out.
  EXPECT_EQ(test::read_file(tmp / "proj/AGENTS.md"),
            "# Rules\n\n" + std::string(cli::cmd::init::snippet()));
  EXPECT_FALSE(fs::exists(user / ".config/bramblekey/init-backups"));
}

// What init says about re-checks follows the setting.
TEST_F(Init, TheReCheckLineSaysWhatVerifyEveryDoes) {
  // The braces are filled in for each case. The text is not a constant known at compile time,
  // which is why fmt::runtime is needed below.
  const std::string rechecked =
      "Keys are re-checked with their provider before an agent gets them ({}, one free read-only "
      "request, verify_every in config.toml) so a revoked key becomes a Replace card instead of a "
      "401.\n";
  struct Case {
    const char* setting;
    std::string line;
  } cases[] = {
      {"", fmt::format(fmt::runtime(rechecked), "once a day")},
      {"verify_every = \"24h\"\n", fmt::format(fmt::runtime(rechecked), "once a day")},
      {"verify_every = \"always\"\n", fmt::format(fmt::runtime(rechecked), "on every delivery")},
      {"verify_every = \"1h\"\n", fmt::format(fmt::runtime(rechecked), "every hour")},
      {"verify_every = \"90m\"\n", fmt::format(fmt::runtime(rechecked), "every 90 minutes")},
      {"verify_every = \"168h\"\n", fmt::format(fmt::runtime(rechecked), "every 7 days")},
      {"verify_every = \"never\"\n",
       "Keys are not re-checked with their provider before an agent gets them (verify_every = "
       "\"never\" in config.toml), so a revoked key is delivered until an agent reports it "
       "(`bramblekey report-bad`) or `bramblekey check` finds it.\n"},
  };
  // The setting is written before init runs, and init keeps a config that is there. An empty file
  // stands for the default, which reads the same as 24h; 90 minutes is no whole number of hours
  // and stays in minutes, and 168 hours are 7 days.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    test::write_file(user / ".config/bramblekey/config.toml", c.setting);
    auto r = piped({"init", "--no-agents"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n\n" + c.line), std::string::npos) << r.out;
    // The first and the last place found are the same, so the sentence is there once and not in
    // two versions that contradict each other.
    EXPECT_EQ(r.out.find("re-checked with their provider before"),
              r.out.rfind("re-checked with their provider before"));
  }
}

TEST_F(Init, KeepsAHandWrittenConfigAsItIs) {
  const fs::path cfg = user / ".config/bramblekey/config.toml";
  const std::string mine = "# my settings\ninbox_port = 7500  # off the default\n";
  test::write_file(cfg, mine);
  auto r = piped({"init", "--no-agents"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Comments and spacing are part of the comparison: init must not read the settings and write
  // them out again.
  EXPECT_EQ(test::read_file(cfg), mine);

  // A first run writes only what it settled: with the plaintext store,
  // nothing.
  fs::remove(cfg);
  r = piped({"init", "--no-agents"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::read_file(cfg), "");
  r = piped({"init", "--no-agents"});
  EXPECT_EQ(r.out.find("Next:"), std::string::npos) << r.out;
}

TEST_F(Init, FromTheBuildTreeItWarnsThatAgentsWouldRunTheCheckout) {
  fs::create_directories(user / ".cursor");
  // Only the end of the warning is compared, since the part before it names the build directory,
  // which differs from machine to machine.
  const std::string warning =
      "agent tools will point into the checkout; run scripts/install and "
      "init the installed copy instead\n";
  auto r = person({"init"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("bramblekey: running from the build tree "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(warning), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\u2713 Cursor: MCP server registered"), std::string::npos) << r.out;

  // An installed copy is not warned about.
  fs::create_directories(tmp / "bin");
  std::error_code ec;
  // A hard link has a path of its own outside the build tree, while a symbolic link would resolve
  // back into it. Where the temporary directory is on another file system, linking fails and a
  // copy does the same job.
  fs::create_hard_link(test::program(), tmp / "bin/bramblekey", ec);
  if (ec) fs::copy_file(test::program(), tmp / "bin/bramblekey");
  // Started directly, because person runs the program from the build tree.
  test::PtyProcess p({(tmp / "bin/bramblekey").string(), "init"}, opts);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.output().find("build tree"), std::string::npos) << p.output();
  EXPECT_NE(p.output().find("\u2713 Cursor: MCP server registered"), std::string::npos);
}

// A home named with what could drive a terminal (an escape sequence that
// retitles the window and ends with a bell, a one-byte CSI, a right-to-left
// override) is a name on every line of init and its undo, and nothing more:
// the paths of the registrations, the reasons of a refused file, the homes,
// the moved record and a missing backup.
TEST_F(Init, AHomeNamedWithTerminalControlsIsShownInert) {
  // The string is in pieces because a hex escape takes in each hex digit that follows: \x07
  // directly before the a would be read as \x07a, and the same goes for the 2 and the b after the
  // other escapes.
  const std::string odd =
      "x\x1b]0;pwned\x07"
      "a\xc2\x9b"
      "2J\xe2\x80\xae"
      "b";
  // Only the control characters go; the printable rest of each sequence stays, so the person can
  // still recognise the name.
  const std::string inert = "x]0;pwneda2Jb";
  // Turns a real path into the form expected on screen. The loop ends because the replacement does
  // not contain the odd name.
  auto seen = [&](const fs::path& p) {
    std::string s = p.string();
    for (size_t at; (at = s.find(odd)) != std::string::npos;)
      s.replace(at, odd.size(), inert);
    return s;
  };
  // Looks for the characters themselves and not for whole sequences, so that half of one is caught
  // too.
  auto expect_inert = [](const std::string& out) {
    for (std::string_view c : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae"})
      EXPECT_EQ(out.find(c), std::string::npos) << text::quoted(c) << " reached:\n" << out;
  };
  user = tmp / odd;
  const fs::path own = tmp / ("home-" + odd);
  // The fixture's constructor filled these in with the old home, so changing `user` alone would
  // not move the program. install_tools and record read `user` when called and follow by
  // themselves.
  opts.env["HOME"] = user.string();
  opts.env["XDG_CONFIG_HOME"] = (user / ".config").string();
  opts.env["BRAMBLEKEY_HOME"] = own.string();
  opts.env["PATH"] = "/usr/bin:/bin";  // Claude Code through ~/.claude.json
  install_tools();
  // Written over the file install_tools made: valid JSON, but a list at the root, so that a reason
  // for refusing is printed with the path in it.
  test::write_file(user / ".claude.json", "[1]");

  auto r = person({"init"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string u = seen(user);
  for (const std::string& line : {
           fmt::format("  (registrations carry BRAMBLEKEY_HOME={} so agents use the same home as "
                       "this shell)\n",
                       seen(own)),
           fmt::format("! Claude Code: left {0}/.claude.json untouched \u2014 {0}/.claude.json "
                       "root is not a JSON object\n",
                       u),
           fmt::format("\u2713 Codex: MCP server ({0}/.codex/config.toml) + usage snippet "
                       "({0}/.codex/AGENTS.md)\n",
                       u),
           fmt::format("\u2713 Cursor: MCP server registered ({}/.cursor/mcp.json)\n", u),
           fmt::format("\u2713 Gemini CLI: MCP server registered ({}/.gemini/settings.json)\n", u),
           fmt::format("\nFiles outside {} that init wrote (undo with `bramblekey init "
                       "--undo`):\n    {}/.claude/skills/bramblekey/SKILL.md\n",
                       seen(own), u),
       })
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n---\n" << r.out;
  expect_inert(r.out);

  // The record where older versions kept it, and a backup gone.
  fs::rename(record(), own / "init.manifest.json");
  fs::path backups = user / ".config/bramblekey/init-backups";
  std::string name = (user / ".cursor/mcp.json").string();
  // The odd name has no slash in it, so it comes through this unchanged and seen can still find it
  // in the name of the copy.
  std::replace(name.begin(), name.end(), '/', '_');
  fs::remove(backups / name);
  r = person({"init", "--undo"});
  EXPECT_EQ(r.status, 1) << r.out;
  for (const std::string& line : {
           fmt::format("(moved the init undo record from {}/init.manifest.json to {})\n", seen(own),
                       seen(record())),
           fmt::format("\u2713 restored {}/.codex/config.toml\n", u),
           fmt::format("! {}/.cursor/mcp.json: backup missing at {} (kept in the manifest; "
                       "re-run --undo to retry)\n",
                       u, seen(backups / name)),
           fmt::format("\u2713 removed {}/.claude/skills/bramblekey\n", u),
       })
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n---\n" << r.out;
  expect_inert(r.out);
  // The odd name is altered only for display: the undo still used the real paths and restored the
  // file.
  EXPECT_EQ(test::read_file(user / ".codex/config.toml"), kCodexConfig);
}

TEST(BuildTree, IsACMakeCacheBesideTheProgramOrAboveItInItsCheckout) {
  TempDir t;
  // No program is created at the paths asked about below, so the answer comes from the folders and
  // the caches around them.
  for (const char* d : {"repo/.git", "repo/build/plain/bin", "repo/src", "opt/bin", "usr/bin"})
    fs::create_directories(t / d);
  test::write_file(t / "repo/build/plain/CMakeCache.txt", "");
  test::write_file(t / "opt/bin/CMakeCache.txt", "");
  test::write_file(t / "CMakeCache.txt", "");  // a stray build, in no checkout
  // A cache in the program's own folder counts with or without a checkout, as for opt/bin. Further
  // up it counts only inside the checkout that holds the program: repo/src finds none up to repo,
  // where .git marks the end, and the stray cache above is not used for it, nor for usr/bin, which
  // is in no checkout.
  struct Case {
    const char* exe;
    std::optional<fs::path> build;
  } cases[] = {
      {"repo/build/plain/bramblekey", t / "repo/build/plain"},
      {"repo/build/plain/bin/bramblekey", t / "repo/build/plain"},
      {"opt/bin/bramblekey", t / "opt/bin"},
      {"repo/src/bramblekey", std::nullopt},
      {"usr/bin/bramblekey", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cli::cmd::init::build_tree_of(t / c.exe), c.build) << c.exe;
}

}  // namespace
}  // namespace bramblekey
