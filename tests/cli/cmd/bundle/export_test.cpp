// `export` at a terminal: where it refuses to write, the passphrase prompts,
// the private file an independent reader can open, and the round trip into
// another home through `import`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/value.hpp"
#include "machine.hpp"

namespace bramblekey::test {
namespace {

// 22 characters, well over the minimum of 12, so tests that are not about length never meet that
// rule.
const std::string kExportPass = "river stone lantern 42";

// Types the passphrase twice at the prompts.
ProcessResult export_at(Machine& m, const std::vector<std::string>& args, const std::string& first,
                        const std::string& second) {
  auto t = m.terminal(m.user(), args);
  ProcessResult r;
  // When the program stops before it asks, the block is skipped and its status and output are
  // still collected, so a caller sees the early error and not a hang on typing.
  if (t->wait_for("passphrase: ", kUntilItEnds)) {
    // Checked before a key is typed: the passphrase must not appear on the screen.
    EXPECT_FALSE(t->echo_on());
    t->type(first + "\n");
    // An empty first answer asks for a generated passphrase, which has no second prompt, so none
    // is waited for.
    if (!first.empty() && t->wait_for("again: ", kUntilItEnds)) t->type(second + "\n");
  }
  r.status = t->wait(kUntilItEnds);
  r.out = t->output();
  m.keep_output(r.out);
  return r;
}

nlohmann::json opened_by_python(const fs::path& file, const std::string& passphrase,
                                std::string* costs = nullptr) {
  // The tool reads the passphrase as a line on its standard input, so it does not appear among the
  // arguments.
  ProcessResult r = bundle_tool({"open", file.string()}, passphrase + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  auto nl = r.out.find('\n');
  // The tool prints the payload as one line of JSON and the costs after it. For `{...}` followed
  // by "costs 65536 3 1", the text up to the first line break is parsed and the remainder goes to
  // `costs`. Line breaks inside values are escaped in JSON and cannot split it early.
  if (costs) *costs = r.out.substr(nl + 1);
  return nlohmann::json::parse(r.out.substr(0, nl));
}

TEST(Export, RoundTripIntoAnotherHomeRestoresEveryValueRowAndBinding) {
  Machine a;
  fs::path proj = a.project("site");
  // The optional fields are filled with distinct values, so one that is dropped or swapped on the
  // way shows up when the whole row is compared on the second machine.
  db::SecretMeta openai;
  openai.name = "OPENAI_API_KEY";
  openai.identity = "default";
  openai.provider = "OpenAI";
  openai.sensitive = true;
  openai.source_url = "https://platform.example/keys";
  openai.created = "2026-03-03T03:03:03Z";
  openai.last_used = "2026-04-04T04:04:04Z";
  openai.stale = true;
  openai.stale_reason = "rejected (HTTP 401)";
  openai.stale_source = "probe";
  openai.last_verified = "2026-04-01T00:00:00Z";
  openai.verify_off = true;
  // Quotation marks need escaping in JSON, and the accented letter takes two bytes in UTF-8, so
  // careless handling of either would change the value.
  a.store(openai, "sk-live-\"quoted\"-\xc3\xa9-value");
  a.store("PLAIN_TOKEN", "work", "tok\twith tab");
  a.store("PLAIN_TOKEN", "default", "another-value");
  db::SecretMeta ghost;
  ghost.name = "GHOST_KEY";
  ghost.created = "2026-01-01T00:00:00Z";
  // This row makes the index count 4 while the stash holds 3 values, which gives the "3 of 4"
  // message and the one skipped.
  a.db().upsert_secret(ghost);  // indexed, never stored
  {
    db::Db db = a.db();
    // The binding is kept under the workspace's id, which means nothing on another machine; the
    // bundle must name the directory instead.
    db.set_binding(db.workspace_for(proj).id, "PLAIN_TOKEN", "work");
  }
  for (const char* v : {"sk-live-\"quoted\"-\xc3\xa9-value", "tok\twith tab", "another-value"})
    a.stored(v);

  // The directory has to exist, because the target passes through it before stepping back up.
  fs::create_directories(a.user() / "out");
  ProcessResult r = export_at(a, {"export", "-o", "out/../moved.bundle"}, kExportPass, kExportPass);
  // Built from the canonical user directory, since the messages print the resolved path and not
  // "out/../moved.bundle" as typed.
  fs::path file = fs::canonical(a.user()) / "moved.bundle";
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(fmt::format("Exporting 3 of 4 indexed secrets (1 indexed but not in the "
                                   "stash, skipped) to {}\n",
                                   file.string())),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(fmt::format("\u2713 wrote {} ({} bytes, 0600).", file.string(),
                                   fs::file_size(file))),
            std::string::npos)
      << r.out;
  // The message claims 0600; this reads the mode from the file itself.
  EXPECT_EQ(mode_of(file), 0600u);

  // Read by an independent implementation of the format.
  std::string costs;
  nlohmann::json p = opened_by_python(file, kExportPass, &costs);
  // The cost figures are read back from the file by the other reader, so a change to them shows
  // here even if both ends of the program agree.
  EXPECT_EQ(costs, "costs 65536 3 1\n");
  EXPECT_EQ(p["tool_version"], "0.2.0");
  ASSERT_EQ(p["entries"].size(), 3u);
  // nlohmann::json prints keys in sorted order, so the text is stable. Comparing all of it also
  // proves that no extra field is written: `last_verified` was set on the row and is absent here.
  EXPECT_EQ(p["entries"][0].dump(),
            R"j({"created":"2026-03-03T03:03:03Z","identity":"default","last_used":)j"
            R"j("2026-04-04T04:04:04Z","name":"OPENAI_API_KEY","provider":"OpenAI",)j"
            R"j("sensitive":true,"source_url":"https://platform.example/keys","stale":true,)j"
            R"j("stale_reason":"rejected (HTTP 401)","stale_source":"probe",)j"
            R"j("value":"sk-live-\"quoted\"-é-value","verify_off":true})j");
  // The "work" entry was stored before the "default" one, so the order found here cannot be the
  // order of storing.
  EXPECT_EQ(p["entries"][1]["identity"], "default");  // index order: name, then identity
  EXPECT_EQ(p["entries"][2]["identity"], "work");
  // The directory is written as its canonical path, which the second machine can look up among its
  // own pairings.
  EXPECT_EQ(p["bindings"].dump(),
            nlohmann::json::array({{{"identity", "work"},
                                    {"name", "PLAIN_TOKEN"},
                                    {"project", fs::canonical(proj).string()}}})
                .dump());
  {
    auto audit = a.db().recent_audit(1);
    ASSERT_EQ(audit.size(), 1u);
    // The export leaves one audit row giving the count and the target, with no value in it.
    EXPECT_EQ(audit[0].action, "export");
    EXPECT_EQ(audit[0].detail, fmt::format("3 entries to {}", file.string()));
  }

  Machine b;
  {
    db::Db db = b.db();
    // The second home has its own workspace id for the same path, so applying the binding means
    // matching the path and then writing under the local id.
    db.workspace_for(proj);  // the same directory, paired on this machine too
  }
  r = b.at_terminal({"import", "--apply-bindings", "--no-verify", file.string()}, kExportPass);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("(3 entries, 1 bindings)\n"), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find("\u2713 3 added, 0 replaced, 0 unchanged, 0 kept; 1 of 1 bindings applied\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(b.value("OPENAI_API_KEY", "default"), "sk-live-\"quoted\"-\xc3\xa9-value");
  EXPECT_EQ(b.value("PLAIN_TOKEN", "work"), "tok\twith tab");
  EXPECT_EQ(b.value("PLAIN_TOKEN", "default"), "another-value");
  std::optional<db::SecretMeta> row = b.db().get_secret("OPENAI_API_KEY", "default");
  ASSERT_TRUE(row);
  db::SecretMeta want = openai;
  want.last_verified.reset();  // not carried
  // Compares the whole row, so apart from the time of verification everything the index knew about
  // the key has to survive both commands.
  EXPECT_EQ(*row, want);
  db::Db bdb = b.db();
  auto ws = bdb.find_workspace(proj);
  ASSERT_TRUE(ws);
  // Looked up under the second machine's own workspace id, not the one used in the first home.
  EXPECT_EQ(bdb.binding(ws->id, "PLAIN_TOKEN"), "work");
  a.expect_no_value_leaked({});
  b.expect_no_value_leaked({});
}

// Every kind of text a key may hold comes back byte for byte on the other
// machine: what export seals, import opens and stores unchanged.
TEST(Export, EveryClassOfValueComesBackWholeOnTheOtherMachine) {
  // Each value would be altered by one kind of careless handling: undoing escapes twice, expanding
  // variables, cutting at a comment sign, joining spaces or changing line endings. The last is 1 +
  // 16382 + 1 = 16384 bytes, the greatest length allowed.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"BACKSLASHES_TOKEN", "a\\b\\\\c\\n-not-a-break"},
      {"WINDOWS_PATH_TOKEN", "C:\\new\\table\\x"},
      {"QUOTES_TOKEN", "say \"hi\" and 'bye'"},
      {"DOLLAR_TOKEN", "$HOME-${USER}-$(id)-${X:-y}"},
      {"HASH_TOKEN", "value # not a comment #x"},
      {"INNER_SPACES_TOKEN", "inner   spaced  value"},
      {"LINE_BREAKS_TOKEN", "line one\nline two\r\nline three"},
      {"TAB_TOKEN", "left\tright"},
      {"NON_ASCII_TOKEN", "cl\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x94\x91"},
      {"ENDS_IN_BACKSLASH_TOKEN", "it-ends\\"},
      {"LONGEST_TOKEN", "L" + std::string(16382, 'v') + "L"},
  };
  Machine a;
  for (const auto& [name, value] : values) {
    a.store(name, "default", value);
    a.stored(value);
  }
  // No target is given, so the bundle goes to its default name in the directory where the command
  // runs.
  ProcessResult r = export_at(a, {"export"}, kExportPass, kExportPass);
  ASSERT_EQ(r.status, 0) << r.out;
  fs::path file = a.user() / "bramblekey.bundle";

  Machine b;
  r = b.at_terminal({"import", "--no-verify", file.string()}, kExportPass);
  ASSERT_EQ(r.status, 0) << r.out;
  // The count is taken from the table, so a value skipped or refused on the way changes the
  // message.
  EXPECT_NE(r.out.find(fmt::format("\u2713 {} added, 0 replaced", values.size())),
            std::string::npos)
      << r.out;
  for (const auto& [name, value] : values)
    EXPECT_EQ(b.value(name, "default"), value) << name;
  a.expect_no_value_leaked({});
  b.expect_no_value_leaked({});
}

// A stash written by an earlier build may hold values outside the rule; a
// bundle holding one would be refused whole by `import`. Export names each
// such key and how to mend it before it asks for a passphrase, and writes
// once they are mended.
TEST(Export, StoredValuesThatImportWouldRefuseAreNamedBeforeAnythingIsAsked) {
  Machine m;
  fs::path site = m.project("site");
  // One byte over the limit of 16384, the smallest length that must be refused.
  const std::string big(16385, 'v');
  // As the earlier build left it: one compact object of strings, the
  // controls as escapes.
  write_file(m.home() / "insecure-stash.json",
             R"({"BIG_TOKEN@default":")" + big +
                 R"(","ESC_TOKEN@work":"abc\u001b[2Jdefg","GOOD_TOKEN@default":"good-value-1",)"
                 R"("NUL_TOKEN@default":"abc\u0000defg"})");
  // Owner read and write only, as a private file of values.
  fs::permissions(m.home() / "insecure-stash.json", fs::perms::owner_read | fs::perms::owner_write);
  // Export goes by the index, so each value placed in the stash by hand needs its row. The good
  // key is there to show that only offending ones are named.
  for (const auto& [name, identity] :
       std::vector<std::pair<std::string, std::string>>{{"BIG_TOKEN", "default"},
                                                        {"ESC_TOKEN", "work"},
                                                        {"GOOD_TOKEN", "default"},
                                                        {"NUL_TOKEN", "default"}}) {
    db::SecretMeta row;
    row.name = name;
    row.identity = identity;
    row.created = "2026-01-01T00:00:00Z";
    m.db().upsert_secret(row);
  }
  m.stored("good-value-1");

  // Run without typing anything: the program must finish by itself, which it could not do if it
  // stopped to ask.
  ProcessResult r = m.person(m.user(), {"export"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out.find("passphrase"), std::string::npos) << r.out;
  // Matched as one unbroken block, so the order is fixed and the good key cannot appear in
  // between. The suggested commands carry `--identity` only for the key outside the default
  // identity, so each can be run as printed.
  const std::string listed = fmt::format(
      "These stored values are outside the rule every door keeps ({}):\n"
      "  BIG_TOKEN@default: value is longer than 16384 bytes \u2014 replace it with `bramblekey "
      "rotate BIG_TOKEN`, or remove it with `bramblekey forget BIG_TOKEN`\n"
      "  ESC_TOKEN@work: value holds a control character \u2014 replace it with `bramblekey rotate "
      "ESC_TOKEN --identity work`, or remove it with `bramblekey forget ESC_TOKEN --identity "
      "work`\n"
      "  NUL_TOKEN@default: value holds a control character \u2014 replace it with `bramblekey "
      "rotate NUL_TOKEN`, or remove it with `bramblekey forget NUL_TOKEN`\n"
      "bramblekey: error: 3 stored value(s) would make a bundle that `import` refuses; nothing "
      "written\n",
      value::kRule);
  EXPECT_NE(r.out.find(listed), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(m.user() / "bramblekey.bundle"));
  // A refused export is not recorded as one.
  EXPECT_TRUE(m.db().recent_audit(10).empty());

  // Mended as the lines say: two keys forgotten, one replaced through the
  // card its rotation files.
  for (const char* name : {"BIG_TOKEN", "NUL_TOKEN"})
    ASSERT_EQ(m.person(m.user(), {"forget", name}).status, 0) << name;
  // Rotation does not ask for the value here; it files a card and ends with 10. It is run inside
  // the project, so the new value may be delivered to that directory's env file.
  ProcessResult rotated = m.person(site, {"rotate", "ESC_TOKEN", "--identity", "work"});
  ASSERT_EQ(rotated.status, 10) << rotated.out;
  std::optional<db::Task> card;
  // The matching card is copied out, because the list it comes from is gone after the loop.
  for (db::Task& t : m.open_cards())
    if (t.name == "ESC_TOKEN") card = t;
  ASSERT_TRUE(card);
  auto t = m.terminal(site, {"answer", card->id});
  // Waiting for the prompt keeps the value from being typed before the program has hidden the
  // input.
  ASSERT_TRUE(t->wait_for("(input hidden): ")) << t->output();
  m.stored("esc-replaced-1");
  t->type("esc-replaced-1\n");
  EXPECT_EQ(t->wait(), 0) << t->output();
  m.keep_output(t->output());

  r = export_at(m, {"export"}, kExportPass, kExportPass);
  ASSERT_EQ(r.status, 0) << r.out;
  nlohmann::json p = opened_by_python(m.user() / "bramblekey.bundle", kExportPass);
  // Two of the four keys were forgotten and one was replaced, so the rewritten key and the good
  // one remain.
  ASSERT_EQ(p["entries"].size(), 2u);
  EXPECT_EQ(p["entries"][0]["name"], "ESC_TOKEN");
  EXPECT_EQ(p["entries"][0]["value"], "esc-replaced-1");
  EXPECT_EQ(p["entries"][1]["value"], "good-value-1");
  m.expect_no_value_leaked({site / ".env.local"});
}

TEST(Export, EnterGeneratesAPassphraseShownOnceAndNoConfirmation) {
  Machine m;
  m.store("SOME_TOKEN", "default", "value-123456");
  m.stored("value-123456");
  ProcessResult r = export_at(m, {"export"}, "", "");
  ASSERT_EQ(r.status, 0) << r.out;
  std::smatch found;
  // Exactly 24 characters from lower-case letters, digits and hyphens, alone on an indented line
  // between blank ones. The group captures them for opening the file.
  std::regex re(
      "Generated passphrase \u2014 write it down now, it is shown once:\n\n    "
      "([a-z0-9-]{24})\n\n");
  ASSERT_TRUE(std::regex_search(r.out, found, re)) << r.out;
  EXPECT_EQ(r.out.find("again: "), std::string::npos);
  // Opening the bundle with the captured text proves that the passphrase shown is the one that
  // sealed it.
  nlohmann::json p = opened_by_python(m.user() / "bramblekey.bundle", found[1].str());
  EXPECT_EQ(p["entries"][0]["value"], "value-123456");
}

TEST(Export, PromptsThatEndWithoutAFile) {
  struct Case {
    std::string first, second, error;
  };
  // In the second row the first answer has 13 characters with its trailing space and the other has
  // 12; they would match if spaces were trimmed. In the third, both answers agree and 11
  // characters is one short of the minimum.
  const std::vector<Case> cases = {
      {"twelve chars!", "twelve chars?", "passphrases do not match; nothing written"},
      {"twelve chars ", "twelve chars", "passphrases do not match; nothing written"},
      {"elevenchars", "elevenchars",
       "passphrase must be at least 12 characters (or use the generated one)"},
  };
  Machine m;
  // One key must be stored, or export would end with "nothing to export" before any prompt.
  m.store("SOME_TOKEN", "default", "value-123456");
  for (const Case& c : cases) {
    ProcessResult r = export_at(m, {"export"}, c.first, c.second);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("bramblekey: error: " + c.error + "\n"), std::string::npos) << r.out;
    // Checked after every case on the same machine, so no file from one can be mistaken for the
    // work of another.
    EXPECT_FALSE(fs::exists(m.user() / "bramblekey.bundle"));
  }
  // End of input at either prompt is no answer, never the empty one that
  // would make up a passphrase.
  for (bool at_second : {false, true}) {
    auto t = m.terminal(m.user(), {"export"});
    ASSERT_TRUE(t->wait_for("passphrase: ")) << t->output();
    if (at_second) {
      // An acceptable 13-character answer, so the program goes on to the second prompt and the
      // input ends there.
      t->type("twelve chars!\n");
      ASSERT_TRUE(t->wait_for("again: ")) << t->output();
    }
    t->end_input();
    EXPECT_EQ(t->wait(), 1) << t->output();
    m.keep_output(t->output());
    EXPECT_NE(t->output().find(
                  "bramblekey: error: no passphrase given (end of input); nothing written\n"),
              std::string::npos)
        << t->output();
    // An end of input read as an empty answer would print a generated passphrase; its absence
    // shows that the two are kept apart.
    EXPECT_EQ(t->output().find("Generated passphrase"), std::string::npos) << t->output();
    EXPECT_FALSE(fs::exists(m.user() / "bramblekey.bundle"));
  }
}

TEST(Export, RefusesTargetsBeforeAskingAnything) {
  Machine m;
  // With an empty index the command would finish early with success, and none of the refusals
  // would be reached.
  m.store("SOME_TOKEN", "default", "value-123456");
  fs::path user = fs::canonical(m.user());
  fs::path repo = m.project("repo", true);
  write_file(repo / "tracked.bundle", "old");
  // Adding the file is enough for git to track it; no commit is needed.
  ASSERT_EQ(run_process({"git", "-C", repo.string(), "add", "tracked.bundle"}).status, 0);
  // The path typed through this link looks like an ordinary one in the user's directory. The
  // refusal must follow the link, and its message names the real place.
  fs::create_symlink("/dev/shm", m.user() / "shm");
  struct Case {
    std::string out;
    std::string error;
  };
  // Neither "sub" nor "deep" is ever made. The complaint about "deep/.env.local" is still about
  // its name, so the name is judged before the directory is looked for; only "missing/x.bundle"
  // gets as far as the missing directory.
  const std::vector<Case> cases = {
      {"sub/..", fmt::format("{}/sub/.. is not a file path", user.string())},
      {"deep/.env.local", fmt::format("refusing to write the bundle as {}/deep/.env.local: that is "
                                      "the env-file name agents read",
                                      user.string())},
      {"missing/x.bundle",
       fmt::format("{}/missing does not exist: No such file or directory", user.string())},
      {"shm/x.bundle", "refusing to write the bundle to /dev/shm/x.bundle"},
      {(repo / "tracked.bundle").string(),
       fmt::format("{}/tracked.bundle is tracked by git; refusing to write a bundle there",
                   fs::canonical(repo).string())},
  };
  for (const Case& c : cases) {
    ProcessResult r = m.person(m.user(), {"export", "-o", c.out});
    EXPECT_EQ(r.status, 1) << c.out;
    // The error has to be the last thing printed, so no prompt can follow it.
    EXPECT_TRUE(text::ends_with(r.out, "\nbramblekey: error: " + c.error + "\n")) << r.out;
  }
  // The refusal must leave the old content alone, not empty the file before deciding.
  EXPECT_EQ(read_file(repo / "tracked.bundle"), "old");

  // Inside a checkout but not tracked: a note, then the bundle.
  ProcessResult r =
      export_at(m, {"export", "-o", (repo / "fresh.bundle").string()}, kExportPass, kExportPass);
  // A checkout by itself is no reason to refuse, only tracking is: the same repository accepts a
  // new name and the command succeeds.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(fmt::format("note: {}/fresh.bundle is inside a git repo \u2014 make sure "
                                   "the bundle is never committed\n",
                                   fs::canonical(repo).string())),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(repo / "fresh.bundle"));
}

TEST(Export, AnEmptyIndexAsksNothing) {
  Machine m;
  ProcessResult r = m.person(m.user(), {"export"});
  // Having nothing to export counts as success, unlike a refused target, and it is settled before
  // a passphrase is asked for.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(text::ends_with(r.out, "\nnothing indexed in this home; nothing to export\n"))
      << r.out;
  EXPECT_EQ(r.out.find("passphrase"), std::string::npos);
  EXPECT_FALSE(fs::exists(m.user() / "bramblekey.bundle"));
}

TEST(BundleCommands, AreForAPersonAtATerminal) {
  Machine m;
  m.store("SOME_TOKEN", "default", "value-123456");
  // The file named to `import` exists, so its refusal cannot be about a missing bundle.
  write_bytes(m.user() / "in.bundle", cheap_seal({}, kExportPass));
  for (const char* word : {"export", "import"}) {
    std::vector<std::string> args = {word};
    if (std::string(word) == "import") args.push_back("in.bundle");
    // Standard streams on pipes, and an agent's marker at a terminal.
    ProcessResult piped = run_program(args, m.base(m.user()));
    // The pipes alone are enough to refuse here, and the message gives the standard input as its
    // reason.
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err,
              fmt::format("bramblekey: error: `bramblekey {}` is for a person at a terminal: it "
                          "handles every value in the stash, and its standard input is not a "
                          "terminal. Run it at your terminal, with no pipe or file on its "
                          "standard input.\n",
                          word));
    ProcessOptions o = m.base(m.user());
    // The marker outweighs the terminal: the program runs on a real pty and is still taken for an
    // agent, with a message that names the variable. On a pty the error arrives in `out`, not
    // `err`.
    o.env["CLAUDECODE"] = "1";
    ProcessResult agent = run_program_on_pty(args, o);
    EXPECT_EQ(agent.status, 1);
    EXPECT_TRUE(text::ends_with(
        agent.out, fmt::format("bramblekey: error: `bramblekey {}` is for a person at a terminal, "
                               "not an agent: it handles every value in the stash; it was taken "
                               "for an agent because CLAUDECODE is set in its environment. Run it "
                               "yourself.\n",
                               word)))
        << agent.out;
  }
  // Checked after both commands and both ways of running them, so no refused run wrote the default
  // bundle.
  EXPECT_FALSE(fs::exists(m.user() / "bramblekey.bundle"));
}

TEST(BundleCommands, OptionRelationsAreUsageErrors) {
  Machine m;
  // The rows pair options that exclude each other, give `export` an option that it does not take
  // on its own, and leave `import` without its file.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"export", "--out", "x", "--from-env", "."},
        {"export", "--identity", "work"},
        {"export", "--no-verify"},
        {"import", "--keep-existing", "--replace", "x.bundle"},
        {"import"}}) {
    ProcessResult r = run_program(args, m.base(m.user()));
    // These runs have no terminal, which by itself would end with 1. Getting 2 shows that the
    // command line is judged before the caller is.
    EXPECT_EQ(r.status, 2) << args[1];
  }
}

}  // namespace
}  // namespace bramblekey::test
