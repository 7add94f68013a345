// Text from outside reaches the person's terminal without what could drive
// it: a directory named with an escape sequence (here one that retitles the
// window) is shown by every command that names it, as a name and nothing
// more.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "core/stash/file.hpp"
#include "core/text.hpp"
#include "support/pty.hpp"
#include "support/stand_in_inbox.hpp"
#include "support/support.hpp"
#include "world.hpp"

namespace bramblekey::e2e {
namespace {

const std::string kHostile = "x\x1b]0;pwned\x07";
const std::string kShown = "x]0;pwned";

void expect_inert(const std::string& shown, const std::string& what) {
  EXPECT_NE(shown.find(kShown), std::string::npos) << what << " does not name it:\n" << shown;
  for (char c : {'\x1b', '\x07'})
    EXPECT_EQ(shown.find(c), std::string::npos) << what << ":\n" << shown;
}

TEST(TerminalText, ADirectoryNamedWithAnEscapeSequenceIsShownInert) {
  World world;
  fs::path odd = world.project(kHostile);

  // The agent's pipes: a refusal names the directory.
  fs::path tool_dir = world.user() / ".claude" / kHostile;
  fs::create_directories(tool_dir);
  auto refused = world.agent(tool_dir, {"need", "ACME_API_KEY"});
  EXPECT_EQ(refused.status, 1);
  expect_inert(refused.err, "need's refusal");

  // A key stored for the directory, then reported rejected there: its
  // reason names the directory, and so do its card and its pairing.
  auto filed = world.agent(odd, {"need", "ACME_API_KEY"});
  ASSERT_EQ(filed.status, 10) << filed.err;
  expect_inert(world.person(odd, {"tasks"}).out, "tasks");
  world.stored("acme-odd-dir-13579bdf");
  auto answered = world.agent(odd, {"answer", "--stdin"}, "acme-odd-dir-13579bdf\n");
  ASSERT_EQ(answered.status, 0) << answered.err;
  ASSERT_EQ(world.agent(odd, {"report-bad", "ACME_API_KEY"}).status, 0);

  expect_inert(world.person(odd, {"list"}).out, "list");
  expect_inert(world.person(odd, {"workspaces"}).out, "workspaces");
  expect_inert(world.person(odd, {"workspaces", "revoke", "."}).out, "workspaces revoke");
  world.expect_no_value_leaked({odd / ".env.local"});
}

// Every kind of control a name can carry to a terminal: an escape sequence
// that retitles the window and ends with a bell, a one-byte CSI, and a
// right-to-left override.
const std::string kControls =
    "y\x1b]0;pwned\x07"
    "a\xc2\x9b"
    "2J\xe2\x80\xae"
    "b";
const std::string kControlsShown = "y]0;pwneda2Jb";

// `p` as the terminal shows it: kControls without its controls.
std::string shown_as(const fs::path& p) {
  std::string s = p.string();
  for (size_t at; (at = s.find(kControls)) != std::string::npos;)
    s.replace(at, kControls.size(), kControlsShown);
  return s;
}

// What `what` showed names each of `names`, and holds none of the controls.
void expect_shown_inert(const std::string& what, const std::string& shown,
                        const std::vector<std::string>& names) {
  for (const std::string& n : names)
    EXPECT_NE(shown.find(n), std::string::npos) << what << " does not show " << n << ":\n" << shown;
  for (std::string_view c : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae"})
    EXPECT_EQ(shown.find(c), std::string::npos) << what << " shows " << text::quoted(c) << ":\n"
                                                << shown;
}

// The program's own home, its stash, the project and the bundle all named
// with kControls, and the inbox port held by a stranger (so that the notices
// name the settings file): every command that names one of them shows the
// name, and none of the controls.
TEST(TerminalText, AHomeNamedWithTerminalControlsIsShownInertByEveryCommand) {
  World world;
  test::StandInInbox stranger(world.home(), test::StandInInbox::Kind::Foreign);
  const fs::path home = world.user() / kControls;
  test::write_file(home / "config.toml", fmt::format("inbox_port = {}\n", stranger.port()));
  const fs::path dir = world.project(kControls);
  auto seen = shown_as;
  const std::string settings = seen(home / "config.toml");
  const std::string held = fmt::format("inbox_port in {}", settings);

  auto options = [&](bool agent) {
    test::ProcessOptions o = world.base(dir);
    o.env["BRAMBLEKEY_HOME"] = home.string();
    if (agent) o.env["CLAUDECODE"] = "1";
    return o;
  };
  auto check = [&](const std::string& what, const std::string& shown,
                   const std::vector<std::string>& names) {
    world.keep_output(shown);
    expect_shown_inert(what, shown, names);
  };
  struct Run {
    bool agent;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::vector<std::string> names;
  };
  auto run = [&](const Run& r) {
    test::ProcessOptions o = options(r.agent);
    o.input = r.input;
    test::ProcessResult got =
        r.agent ? test::run_program(r.args, o) : test::run_program_on_pty(r.args, o);
    const std::string what = text::quoted(text::join(r.args, " "));
    EXPECT_EQ(got.status, r.status) << what << "\n" << got.out << got.err;
    check(what, got.out + got.err, r.names);
  };
  // A session that answers prompts as they come.
  auto session = [&](const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& replies,
                     const std::vector<std::string>& names) {
    std::vector<std::string> argv{test::program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    test::PtyProcess t(argv, options(false));
    for (const auto& [prompt, reply] : replies)
      if (t.wait_for(prompt)) t.type(reply);
    EXPECT_EQ(t.wait(), 0) << t.output();
    check(text::quoted(text::join(args, " ")), t.output(), names);
  };

  const std::string pass = "quarry lantern basil 58\n";
  const fs::path bundle = dir / "moved.bundle";
  world.stored("acme-odd-home-2468ace0");
  const Run runs[] = {
      // The port's warning as the request starts it, and the card's line.
      {true, {"need", "ACME_API_KEY"}, "", 10, {held}},
      {false, {"tasks"}, "", 0, {held}},
      {false, {"open"}, "", 1, {held}},
      {false, {"doctor"}, "", 1, {settings, held, "~/projects/" + kControlsShown}},
      {false,
       {"export", "--from-env", dir.string()},
       "",
       0,
       {seen(dir), "note: " + seen(dir / "latin1/.env") + " \u2014 not UTF-8 text, skipped"}},
      {true, {"answer", "--stdin"}, "acme-odd-home-2468ace0\n", 0, {".env.local"}},
      {false, {"rotate", "ACME_API_KEY"}, "", 10, {held}},
      {true,
       {"run", "--timeout", "0", "--", "sh", "-c", "echo OPENAI_API_KEY is not set >&2; exit 3"},
       "",
       1,
       {"bramblekey: waiting for you with no inbox link", held}},
      // A word the parser refuses is quoted back.
      {false, {"list", kControls}, "", 2, {kControlsShown}},
  };
  // A file the crawl passes over is named in its note.
  test::write_file(dir / "latin1/.env", "# caf\xe9\n");
  for (const Run& r : runs)
    run(r);

  // A stash file someone opened up is set back, with a word on standard
  // error; the bundle is named where it is written and when it is read.
  ASSERT_EQ(::chmod((home / "insecure-stash.json").c_str(), 0644), 0);
  session({"export", "-o", bundle.string()}, {{"passphrase: ", pass}, {"again: ", pass}},
          {fmt::format("{} had mode 0644", seen(home / "insecure-stash.json")),
           fmt::format("to {}\n", seen(bundle)), fmt::format("\u2713 wrote {} (", seen(bundle))});
  session({"import", bundle.string(), "--no-verify"}, {{"passphrase: ", pass}},
          {fmt::format("delete {} when you are done with it\n", seen(bundle))});

  // A stash entry an earlier build wrote, its key holding the controls as
  // JSON escapes: named, with the way out by hand that its name leaves.
  std::string stash = test::read_file(home / "insecure-stash.json");
  ASSERT_EQ(stash.front(), '{');
  stash.insert(1, "\"OLD\\u001b]0;x\\u0007\\u202e_KEY@default\":\"ab\\u0001cdefgh\",");
  test::write_file(home / "insecure-stash.json", stash);
  ASSERT_EQ(::chmod((home / "insecure-stash.json").c_str(), 0600), 0);
  run({false,
       {"doctor"},
       "",
       1,
       {"OLD]0;x_KEY@default: a stash entry whose key is no NAME@identity",
        fmt::format("remove its entry from {} by hand", seen(home / "insecure-stash.json"))}});
  run({false,
       {"list"},
       "",
       0,
       {"OLD]0;x_KEY@default: a stash entry whose key is no NAME@identity"}});
  world.expect_no_value_leaked({dir / ".env.local"});
}

// Fails naming OPENAI_API_KEY until it is given one.
const std::string kNeedsKey =
    "if [ -n \"$OPENAI_API_KEY\" ]; then echo \"got ${#OPENAI_API_KEY}\"; exit 0; fi; "
    "echo \"Error: OPENAI_API_KEY is not set\" >&2; exit 4";

// A failure a command tells while it goes on (a key written but its delivery
// not recorded; the stash's leftovers not indexed) quotes paths and the
// index's words: the terminal gets them without their controls.
TEST(TerminalText, AFailureToldBesideAResultIsShownInert) {
  World world;
  const fs::path dir = world.project(kControls);
  const std::string value = "sk-test-0123456789abcdef";
  world.stored(value);
  auto index_refuses = [&](const std::string& when, const std::string& message) {
    db::Db db = db::Db::open(world.home() / "bramblekey.db");
    db.exec(
        fmt::format("DROP TRIGGER IF EXISTS refused; CREATE TRIGGER refused BEFORE INSERT ON "
                    "audit WHEN {} BEGIN SELECT RAISE(ABORT, '{}'); END",
                    when, message));
  };

  // `run` gives the program the key its wait delivered, and says that the
  // delivery into the project's env file could not be recorded.
  index_refuses("NEW.action = 'inject' AND NEW.detail = 'after-answer'", "no room for this row");
  test::ProcessOptions agent = world.base(dir);
  agent.env["CLAUDECODE"] = "1";
  agent.env["OPENAI_API_KEY"] = std::nullopt;
  test::Background run(
      {test::program().string(), "run", "--timeout", "600", "--", "sh", "-c", kNeedsKey}, agent);
  ASSERT_TRUE(run.wait_for_output("bramblekey: waiting for you")) << run.output();
  auto pasted = world.agent(dir, {"answer", "--stdin", "--skip-check"}, value + "\n");
  ASSERT_EQ(pasted.status, 0) << pasted.out << pasted.err;
  ASSERT_EQ(run.wait(60), 0) << run.output();
  world.keep_output(run.output());
  expect_shown_inert("run", run.output(),
                     {fmt::format("bramblekey: OPENAI_API_KEY was written to {}, but the delivery "
                                  "could not be recorded: no room for this row\n",
                                  shown_as(dir / ".env.local")),
                      "got 24\n"});

  // `import` brings the bundle's keys in, and says that a value the index
  // did not know could not be indexed, in the index's words.
  const std::string pass = "quarry lantern basil 58\n";
  const fs::path bundle = world.user() / "moved.bundle";
  auto exported = world.terminal(dir, {"export", "-o", bundle.string()});
  for (const char* prompt : {"passphrase: ", "again: "})
    if (exported->wait_for(prompt)) exported->type(pass);
  ASSERT_EQ(exported->wait(), 0) << exported->output();
  world.keep_output(exported->output());
  world.stored("gsk-left-behind-0123456789");
  stash::FileStash(world.home() / "insecure-stash.json")
      .set(stash::stash_key("GROQ_API_KEY", "default"), Secret("gsk-left-behind-0123456789"));
  index_refuses("NEW.action = 'adopt'", "index held by " + kControls);
  auto imported = world.terminal(dir, {"import", bundle.string(), "--no-verify"});
  if (imported->wait_for("passphrase: ")) imported->type(pass);
  EXPECT_EQ(imported->wait(), 0) << imported->output();
  world.keep_output(imported->output());
  expect_shown_inert("import", imported->output(),
                     {"bramblekey: indexing what the stash holds and this home's index does not "
                      "know: index held by " +
                      kControlsShown + "; `bramblekey list` tries again\n"});
  world.expect_no_value_leaked({dir / ".env.local"});
}

}  // namespace
}  // namespace bramblekey::e2e
