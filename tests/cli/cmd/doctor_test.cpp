// The health report through the built program: a fresh home, a configured
// one, the keyring reachable or not, the inbox port held by a stranger or
// by our own inbox, the agent tools' files, and the directory it runs in.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/world.hpp"
#include "support/stand_in_inbox.hpp"
#include "support/support.hpp"

namespace bramblekey {
namespace {

namespace fs = std::filesystem;
using e2e::World;

// One line of the report, split by rows(): the mark as its raw UTF-8 bytes, the label without its
// padding, and the rest of the line, any hint included, as the detail.
struct Row {
  std::string mark, label, detail;
};

// "{mark} {label padded to 28} {detail}" per line; the mark is one
// three-byte character.
std::vector<Row> rows(const std::string& out) {
  std::vector<Row> all;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    // Offsets count bytes: the mark fills 0 to 2, a space sits at 3, the label fills 4 to 31, a
    // space sits at 32 and the detail starts at 33. The length is tested first so that l[32]
    // exists. A line of exactly 33 bytes passes and yields an empty detail, as substr(33) is still
    // valid there.
    if (l.size() < 33 || l[3] != ' ' || l[32] != ' ') {
      ADD_FAILURE() << "not a checklist line: " << l;
      // The failure is recorded without leaving the function, so the well-formed lines after a bad
      // one still reach the test.
      continue;
    }
    std::string label = l.substr(4, 28);
    // Cuts the padding after the last character that is not a space. For a label of nothing but
    // spaces the search gives npos, which plus one wraps to 0, so the whole label is erased.
    label.erase(label.find_last_not_of(' ') + 1);
    all.push_back({l.substr(0, 3), label, l.substr(33)});
  }
  return all;
}

// Keeps order and duplicates, so comparing the result with a list pins both which lines are
// printed and their sequence.
std::vector<std::string> labels(const std::vector<Row>& all) {
  std::vector<std::string> out;
  for (const Row& r : all)
    out.push_back(r.label);
  return out;
}

// Returns the first line with this label and does not notice a second one; tests that care about
// the number of lines compare labels() instead. A missing label fails the test and returns an
// empty Row, so the caller's expectations run on without a crash.
Row row(const std::vector<Row>& all, const std::string& label) {
  for (const Row& r : all)
    if (r.label == label) return r;
  ADD_FAILURE() << "no line " << label;
  return {};
}

// Each is one character of three UTF-8 bytes, which is what rows() cuts off as the mark.
const std::string kGood = "\u2713", kBad = "\u2717";

// GoogleTest builds a new fixture for each test, so each has its own World, and files one test
// changes are not seen by the next. A loop over cases inside one test does share the World and has
// to undo or overwrite what the previous case left.
class Doctor : public ::testing::Test {
 protected:
  test::ProcessResult doctor(const fs::path& cwd) { return world.agent(cwd, {"doctor"}); }
  // Replaces the whole config.toml, so the world's own port has to be written again; without it
  // the report would be about the default port. The extra text follows the port line and brings
  // its own newline.
  void configure(const std::string& extra) {
    test::write_file(world.home() / "config.toml",
                     fmt::format("inbox_port = {}\n{}", world.port(), extra));
  }
  World world;
};

TEST_F(Doctor, AFreshHomeIsReportedWithTheHintAndExitsOne) {
  // The world comes with a config.toml, as the configured-home test shows by not writing one.
  // Removing it makes the home fresh, and its absence is what turns the exit status to 1.
  fs::remove(world.home() / "config.toml");
  fs::path app = world.project("app");
  auto r = doctor(app);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  auto all = rows(r.out);
  EXPECT_EQ(labels(all),
            (std::vector<std::string>{"config", "stash backend", "database", "registry", "inbox",
                                      "agents", "this directory", "binary"}));
  // Compared as raw text because rows() trims the label: this is the one place where the padding
  // itself is pinned. "config" is followed by 22 spaces of padding and one separator. If the
  // output had no newline, npos + 1 would give 0 and the empty string would fail the comparison.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            fmt::format("\u2717 config                       {}  (run `bramblekey init`)\n",
                        (world.home() / "config.toml").string()));
  EXPECT_EQ(row(all, "stash backend").detail, "insecure-file");
  EXPECT_EQ(row(all, "database").detail, "0 secrets indexed, 0 open tasks");
  // Pins the size of the provider registry, so adding or removing a provider means changing this
  // number too.
  EXPECT_EQ(row(all, "registry").detail, "79 providers");
  EXPECT_EQ(row(all, "agents").detail, "none configured (run `bramblekey init`)");
  // The program reports its path with symlinks resolved, so the expected path is resolved the same
  // way.
  EXPECT_EQ(row(all, "binary").detail, fs::canonical(test::program()).string());
  // Without settings the inbox line is about the default port, which the
  // machine may be using for something else.
  for (const Row& x : all)
    if (x.label != "config" && x.label != "inbox") {
      EXPECT_EQ(x.mark, kGood) << x.label << ": " << x.detail;
    }
  // Opening the index made it; the plaintext stash said what it is.
  EXPECT_TRUE(fs::exists(world.home() / "bramblekey.db"));
  // The warning goes to standard error here, which keeps it out of the table that rows() parses.
  EXPECT_NE(r.err.find("insecure-file stash"), std::string::npos) << r.err;
}

TEST_F(Doctor, AConfiguredHomeIsHealthyAndNothingIsStarted) {
  fs::path app = world.project("app", true);
  auto r = doctor(app);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto all = rows(r.out);
  for (const Row& x : all)
    EXPECT_EQ(x.mark, kGood) << x.label << ": " << x.detail;
  EXPECT_EQ(row(all, "config").detail, (world.home() / "config.toml").string());
  // One verdict and one hint, as in every other cell: no error line's
  // prefix inside the table.
  EXPECT_EQ(row(all, "inbox").detail,
            "not running (starts on demand)  start it now with `bramblekey open`");
  // A directory not yet paired still has the good mark, as the loop above demands: pairing is a
  // step to come, not a fault.
  EXPECT_EQ(row(all, "this directory").detail,
            "~/projects/app  not paired yet \u2192 the first stored key asks once");
  // Asking after the inbox must not start it, although other commands start it on demand.
  EXPECT_EQ(world.inbox_pids().size(), 0u);
  EXPECT_EQ(labels(all).size(), 8u) << "no trust roots, no trust-roots line";
}

TEST_F(Doctor, RetiredTrustRootsGetALineOfTheirOwnThatChangesNothing) {
  configure("trust_roots = [\"/srv/a\", \"/srv/b\"]\n");
  auto r = doctor(world.project("app"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto all = rows(r.out);
  auto names = labels(all);
  // Stops the test here if the line is missing, since names[4] and all[4] below are read without a
  // bounds check.
  ASSERT_EQ(names.size(), 9u) << r.out;
  // Index 4 places the extra line after "registry" and before "inbox"; the other eight keep their
  // order.
  EXPECT_EQ(names[4], "trust roots");
  EXPECT_EQ(all[4].mark, kGood);
  EXPECT_EQ(all[4].detail,
            "2 in config, retired in 0.2 \u2014 each directory pairs once instead (`bramblekey "
            "workspaces`)");
}

TEST_F(Doctor, SettingsThatCannotBeReadAreABadLineAndTheReportGoesOn) {
  fs::path app = world.project("app");
  const std::string path = (world.home() / "config.toml").string();
  // Two different faults: the first string is never closed, so the text is not TOML at all; the
  // second is sound TOML whose port has the wrong type. Both must be reported with a position.
  for (const char* settings : {"inbox_port = \"not a number\n", "inbox_port = \"7433\"\n"}) {
    SCOPED_TRACE(settings);
    test::write_file(world.home() / "config.toml", settings);
    auto r = world.person(app, {"doctor"});
    EXPECT_EQ(r.status, 1) << r.out;
    std::string shown = r.out;
    // At a terminal the stash warning arrives in the same output as the table. It is cut out
    // before parsing, because rows() would count it as a malformed line and fail the test.
    if (size_t w = shown.find(e2e::kStashWarning); w != std::string::npos)
      shown.erase(w, e2e::kStashWarning.size());
    EXPECT_EQ(shown.find("bramblekey: error"), std::string::npos) << shown;
    auto all = rows(shown);
    EXPECT_EQ(labels(all),
              (std::vector<std::string>{"config", "stash backend", "database", "registry", "inbox",
                                        "agents", "this directory", "binary"}));
    Row config = row(all, "config");
    EXPECT_EQ(config.mark, kBad);
    // Where in the file, and what is wrong there.
    EXPECT_TRUE(config.detail.starts_with("parsing " + path + ": ")) << config.detail;
    // The line number is fixed, as both files have a single line; the column is left open because
    // it differs with the fault.
    EXPECT_NE(config.detail.find("(line 1, column "), std::string::npos) << config.detail;
    EXPECT_TRUE(config.detail.ends_with("  (the lines below use the default settings)"))
        << config.detail;
    EXPECT_EQ(row(all, "database").mark, kGood);
  }
}

TEST_F(Doctor, AgentToolsAreFoundByTheirFilesUnderTheUsersHome) {
  // `make` lays out the files under the user's home, and `expected` is the whole detail of the
  // "agents" line that must follow.
  struct Case {
    const char* what;
    std::function<void(const fs::path& home)> make;
    std::string expected;
  };
  auto write = [](const fs::path& p, const std::string& text) { test::write_file(p, text); };
  // The rules differ by tool: for codex the file must hold our server table, so a comment with our
  // name does not count, while for cursor the name anywhere in the file is enough. A settings path
  // that is a directory counts as not configured and must not break the report.
  std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, "none configured (run `bramblekey init`)"},
      {"a dangling skill link",
       [](const fs::path& h) {
         fs::create_directories(h / ".claude/skills/bramblekey");
         // The link's target does not exist, so a check that follows links would miss it. The
         // skill still counts as installed because the link itself is there.
         fs::create_symlink(h / "gone/SKILL.md", h / ".claude/skills/bramblekey/SKILL.md");
       },
       "claude-code"},
      {"codex with our server table",
       [&](const fs::path& h) {
         write(h / ".codex/config.toml", "[mcp_servers.bramblekey]\ncommand = \"x\"\n");
       },
       "codex"},
      {"codex merely naming us",
       [&](const fs::path& h) { write(h / ".codex/config.toml", "# bramblekey was here\n"); },
       "none configured (run `bramblekey init`)"},
      {"cursor naming us anywhere",
       [&](const fs::path& h) { write(h / ".cursor/mcp.json", "{\"note\": \"bramblekey\"}"); },
       "cursor"},
      {"gemini settings that are a directory",
       [](const fs::path& h) { fs::create_directories(h / ".gemini/settings.json"); },
       "none configured (run `bramblekey init`)"},
      {"all four",
       [&](const fs::path& h) {
         // Found tools are listed in a fixed order, joined by a comma and a space.
         write(h / ".claude/skills/bramblekey/SKILL.md", "skill");
         write(h / ".codex/config.toml", "[mcp_servers.bramblekey]\n");
         write(h / ".cursor/mcp.json", "{\"mcpServers\":{\"bramblekey\":{}}}");
         write(h / ".gemini/settings.json", "{\"mcpServers\":{\"bramblekey\":{}}}");
       },
       "claude-code, codex, cursor, gemini-cli"},
  };
  fs::path app = world.project("app");
  for (const Case& c : cases) {
    // The cases share one home, so the leftovers must go first. The directory made at
    // .gemini/settings.json, for instance, would stand in the way of the file the last case writes
    // there, and the dangling skill link would redirect its SKILL.md.
    for (const char* d : {".claude", ".codex", ".cursor", ".gemini"})
      fs::remove_all(world.user() / d);
    c.make(world.user());
    auto r = doctor(app);
    // Having no agent tool configured is a hint and not a fault, so the status stays 0 in each
    // case.
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out << r.err;
    Row agents = row(rows(r.out), "agents");
    EXPECT_EQ(agents.mark, kGood) << c.what;
    EXPECT_EQ(agents.detail, c.expected) << c.what;
  }
}

TEST_F(Doctor, TheUsersRealKeyringPassesTheCheck) {
  const char* keyring = std::getenv("BRAMBLEKEY_TEST_KEYRING");
  // The null test comes first because a std::string cannot be built from a null pointer. Unset or
  // any value but "1" skips the test, so an ordinary run does not touch a real keyring.
  if (!keyring || std::string(keyring) != "1") GTEST_SKIP() << "needs the test session's keyring";
  test::ProcessOptions o = world.base(world.project("app"));
  // An empty optional takes the variable out of the child's environment. With no stash named, the
  // program falls back on the system keychain, which is the backend under test.
  o.env["BRAMBLEKEY_STASH"] = std::nullopt;
  o.env["DBUS_SESSION_BUS_ADDRESS"] = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  o.env["CLAUDECODE"] = "1";
  auto r = test::run_program({"doctor"}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Row st = row(rows(r.out), "stash backend");
  EXPECT_EQ(st.mark, kGood);
  EXPECT_EQ(st.detail, "os-keychain");
}

// The line says why and what to do: the bus that is not there, and the way
// out (a keyring to start, or the plaintext file for CI).
TEST_F(Doctor, NoSecretServiceIsABadStashLineInsteadOfAHang) {
  // An empty directory: nothing listens at "no-bus" inside it, so the connection fails and the
  // error names a path the test knows. XDG_RUNTIME_DIR points here too, which keeps the
  // developer's real session bus out of reach.
  test::TempDir runtime;
  const std::string cause = fmt::format(
      "OS keychain unavailable: keyring write failed: cannot connect to the session "
      "bus at {}",
      (runtime / "no-bus").string());
  const std::string way_out =
      "unlock or start your keyring (a Secret Service such as gnome-keyring in your login "
      "session), or set BRAMBLEKEY_STASH=insecure-file for CI and tests";
  // `choice` is the value of BRAMBLEKEY_STASH, with nullopt leaving it unset. Just the start and
  // the end of the detail are compared, so text between cause and way out may vary.
  struct Case {
    std::optional<std::string> choice;
    std::string starts, ends;
  };
  // With no backend chosen the line opens with the cause itself. With "keyring" chosen it opens
  // with the backend's name and puts cause and way out in parentheses, hence the extra ")" at the
  // end.
  const std::vector<Case> cases = {
      {std::nullopt, cause, " \u2014 " + way_out},
      {"keyring", "os-keychain  (" + cause, " \u2014 " + way_out + ")"},
  };
  for (const Case& c : cases) {
    test::ProcessOptions o = world.base(world.project("app"));
    o.env["BRAMBLEKEY_STASH"] = c.choice;
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (runtime / "no-bus").string();
    o.env["XDG_RUNTIME_DIR"] = runtime.path().string();
    o.env["DISPLAY"] = std::nullopt;
    o.env["CLAUDECODE"] = "1";
    // Far longer than the keyring layer's time limit: a hang shows as a kill.
    o.timeout_seconds = 120;
    auto r = test::run_program({"doctor"}, o);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    auto all = rows(r.out);
    Row st = row(all, "stash backend");
    EXPECT_EQ(st.mark, kBad);
    // rfind with position 0 can match at the very start alone, so this is a prefix test, and a
    // failure prints the whole detail.
    EXPECT_EQ(st.detail.rfind(c.starts, 0), 0u) << st.detail;
    EXPECT_TRUE(st.detail.ends_with(c.ends)) << st.detail;
    EXPECT_EQ(all.back().label, "binary") << "the report goes on";
  }
}

// `init` shares the keyring's words with `doctor`: in a fresh home with no
// session bus at all it stops with the cause and the way out.
TEST_F(Doctor, WithoutASessionBusInitSaysWhyAndWhatToDo) {
  test::TempDir runtime;
  fs::remove(world.home() / "config.toml");
  test::ProcessOptions o = world.base(world.project("app"));
  o.env["BRAMBLEKEY_STASH"] = std::nullopt;
  // Unset rather than wrong, unlike the test above: the program must look for a socket in
  // XDG_RUNTIME_DIR, find none, and name both places in its message.
  o.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  o.env["XDG_RUNTIME_DIR"] = runtime.path().string();
  o.env["DISPLAY"] = std::nullopt;
  auto r = test::run_program({"init", "--no-agents"}, o);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // The whole of standard error is compared, so any further warning or a second error line fails
  // the test.
  EXPECT_EQ(r.err,
            "bramblekey: error: OS keychain unavailable: keyring write failed: there is no session "
            "bus: DBUS_SESSION_BUS_ADDRESS is not set and XDG_RUNTIME_DIR has no bus socket \u2014 "
            "unlock or start your keyring (a Secret Service such as gnome-keyring in your login "
            "session), or set BRAMBLEKEY_STASH=insecure-file for CI and tests\n");
  // A failed `init` must leave no settings behind, so the home still counts as fresh when the
  // person tries again.
  EXPECT_FALSE(fs::exists(world.home() / "config.toml"));
}

TEST_F(Doctor, APortHeldByAStrangerIsBadAndSaysWhatToDo) {
  // The stranger must be listening before the settings are written, because its port goes into
  // them, and it has to live until the report has run. configure() does not fit here: it would
  // write the world's own port.
  test::StandInInbox stranger(world.home(), test::StandInInbox::Kind::Foreign);
  test::write_file(world.home() / "config.toml", fmt::format("inbox_port = {}\n", stranger.port()));
  auto r = doctor(world.project("app"));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  Row inbox = row(rows(r.out), "inbox");
  EXPECT_EQ(inbox.mark, kBad);
  EXPECT_EQ(inbox.detail,
            fmt::format("PORT HELD BY ANOTHER PROCESS \u2014 it failed the ownership check "
                        "(often a bramblekey inbox started under a different BRAMBLEKEY_HOME)  "
                        "stop it, free the port, or change inbox_port in {}",
                        (world.home() / "config.toml").string()));
  // Proves that the verdict came from asking whoever holds the port, not from the port merely
  // being taken.
  EXPECT_GE(stranger.probes(), 1);
}

// Its ✗ is about the directory, not the installation: the exit code,
// which tells whether the installation can work, stays 0.
TEST_F(Doctor, TheHomeDirectoryIsRefusedWithoutFailingTheReport) {
  auto r = doctor(world.user());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto all = rows(r.out);
  Row here = row(all, "this directory");
  EXPECT_EQ(here.mark, kBad);
  EXPECT_EQ(here.detail, "~/  is your home directory \u2014 no keys are delivered here");
  for (const Row& x : all)
    if (x.label != "this directory") {
      EXPECT_EQ(x.mark, kGood) << x.label << ": " << x.detail;
    }

  // Beside a ✗ of the installation, the report fails as before.
  fs::remove(world.home() / "config.toml");
  // The directory line is as bad as before; the status now turns to 1 because of the missing
  // config.toml.
  r = doctor(world.user());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(row(rows(r.out), "this directory").mark, kBad);
}

// A stash file edited by hand, as doctor and list see it: each fault is one
// ✗ line that names the entry by its key, never by its value, and a way out
// that works for it; the report exits 1, and the file is left as it was.
TEST_F(Doctor, EachFaultOfAHandEditedStashIsOneBadLineAndFailsTheReport) {
  fs::path app = world.project("app", true);
  const fs::path file = world.home() / "insecure-stash.json";
  const std::string by_hand = "remove its entry from " + file.string() + " by hand";
  const std::string stray =
      ": a stash entry whose key is no NAME@identity, so nothing reads it and bundles leave it "
      "out; " +
      by_hand;
  // Kept as text because the expected error gives a column within it. The first "1234" is at index
  // 57, and columns count from 1, so the message must say column 58.
  const std::string non_string =
      R"({"GOOD_TOKEN@default":"good-value-1","NUM_TOKEN@default":123456789012})";
  const std::string not_a_stash = fmt::format(
      "{} is not a stash file (one JSON object of strings); refusing to overwrite it: the value "
      "of \"NUM_TOKEN@default\" is not a string at line 1 column {}",
      file.string(), non_string.find("1234") + 1);
  // `stash` is the file's exact text, `values` are the strings that must not leak, and `label` and
  // `detail` make up the one bad line. An empty `listed` means that `list` succeeds and shows the
  // same detail as `doctor`.
  struct Case {
    const char* what;
    std::string stash;
    std::vector<std::string> values;
    std::string label, detail;
    // What `list` says of it: its line, or its error.
    std::string listed;
  };
  // The texts are written out by hand because a JSON object built in memory would typically hold
  // one value per key and could not express the duplicate. The faults fall in two groups: a file
  // that cannot be read as a stash spoils the "stash backend" line and makes `list` fail, while a
  // faulty entry in a readable file gets a "stash entry" line and `list` carries on.
  const std::vector<Case> cases = {
      {"a key held with two values",
       R"({"DUP_TOKEN@default":"first-value-1","DUP_TOKEN@default":"second-value-2"})",
       {"first-value-1", "second-value-2"},
       "stash entry",
       "DUP_TOKEN@default: the stash holds 2 different values under this key, so nothing reads "
       "it and nothing writes the stash until one is left; for each value but the one meant, " +
           by_hand,
       ""},
      {"a value that is not a string",
       non_string,
       {"good-value-1", "123456789012"},
       "stash backend",
       "insecure-file  (" + not_a_stash + ")",
       "bramblekey: error: indexing what the stash holds and this home's index does not know: " +
           not_a_stash},
      {"a key that is no NAME@identity",
       R"({"BAD KEY@default":"stray-value-1"})",
       {"stray-value-1"},
       "stash entry",
       "BAD KEY@default" + stray,
       ""},
      // Its value is outside the rule too, but forget would refuse its name.
      {"a name no command takes, with an unusable value",
       "{\"CAF\u00c9_\u65e5\u672c_KEY@default\":\"abc\"}",
       {},
       "stash entry",
       "CAF\u00c9_\u65e5\u672c_KEY@default" + stray,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& v : c.values)
      world.stored(v);
    test::write_file(file, c.stash);
    // Owner-only access, so the contents are the one odd thing about the file.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

    auto r = world.keep(doctor(app));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::vector<std::string> bad;
    for (const Row& x : rows(r.out))
      if (x.mark == kBad) bad.push_back(x.label + ": " + x.detail);
    // Comparing the whole list shows that the fault gives exactly one bad line: neither a second
    // line about the same entry nor another check failing along with it.
    EXPECT_EQ(bad, std::vector<std::string>{c.label + ": " + c.detail});

    auto listed = world.person(app, {"list"});
    if (c.listed.empty()) {
      EXPECT_EQ(listed.status, 0) << listed.out;
      // `list` prints the same sentence as `doctor`, on a line of its own indented by two spaces.
      // The newlines on both sides rule out extra text around it.
      EXPECT_NE(listed.out.find("\n  " + c.detail + "\n"), std::string::npos) << listed.out;
    } else {
      EXPECT_EQ(listed.status, 1) << listed.out;
      EXPECT_NE(listed.out.find(c.listed + "\n"), std::string::npos) << listed.out;
    }
    // Byte for byte the same after both commands, so neither has reformatted the file or dropped
    // one of the duplicate entries.
    EXPECT_EQ(test::read_file(file), c.stash);
  }
  world.expect_no_value_leaked({});
}

// A paste whose stash write went through and whose index write did not is
// the person's to finish: its ✗ says how, and fails the report.
TEST_F(Doctor, APasteCutShortFailsTheReportAndNamesItsCard) {
  fs::path app = world.project("app", true);
  // Status 10 goes with a key that is still missing: the request leaves an open card, whose id the
  // report must name later.
  ASSERT_EQ(world.agent(app, {"need", "CUT_TOKEN"}).status, 10);
  auto cards = world.open_cards();
  ASSERT_EQ(cards.size(), 1u);
  world.stored("cut-short-value-1");
  // Writing the stash file directly stores the value without an index row. With the card still
  // open, this is the state a paste leaves when it stops between its two writes.
  test::write_file(world.home() / "insecure-stash.json",
                   R"({"CUT_TOKEN@default":"cut-short-value-1"})");
  fs::permissions(world.home() / "insecure-stash.json",
                  fs::perms::owner_read | fs::perms::owner_write);
  auto r = doctor(app);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // The one-element list demands a single such line. The card's id appears in it twice, once to
  // name the card and once in the command that finishes the job.
  EXPECT_EQ(e2e::doctor_lines(r.out, kBad, "stash entry"),
            std::vector<std::string>{fmt::format(
                "CUT_TOKEN@default: in the stash but not yet in this home's index (a paste for "
                "card {} was cut short); paste it there again to finish storing it (`bramblekey "
                "answer {}`)",
                cards[0].id, cards[0].id)})
      << r.out;
  world.expect_no_value_leaked({});
}

// A paired directory with its grant, and the running inbox: the session
// link goes to the person at the terminal only.
TEST_F(Doctor, APairedDirectoryAndARunningInboxAsAnAgentAndAsAPersonSeeThem) {
  const std::string value = "acme-live-0a1b2c3d4e5f";
  world.stored(value);
  fs::path app = world.project("app", true);
  ASSERT_EQ(world.agent(app, {"need", "ACME_API_KEY"}).status, 10);
  auto cards = world.open_cards();
  ASSERT_EQ(cards.size(), 1u);
  // Answering the card does three things the report is then checked for: it stores the key, closes
  // the task and pairs the directory with one grant.
  auto answered = world.agent(app, {"answer", "--stdin", cards[0].id}, value + "\n");
  ASSERT_EQ(answered.status, 0) << answered.err;
  // The lines below need an inbox that is already running, so the test stops here unless exactly
  // one process is found.
  ASSERT_EQ(world.inbox_pids().size(), 1u);

  auto r = doctor(app);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto all = rows(r.out);
  EXPECT_EQ(row(all, "database").detail, "1 secrets indexed, 0 open tasks");
  EXPECT_EQ(row(all, "this directory").detail, "~/projects/app  paired, 1 grant(s)");
  // The whole detail is compared, so a session token after the address would fail the test: an
  // agent's output gets the bare link.
  EXPECT_EQ(row(all, "inbox").detail,
            fmt::format("running (ownership verified)  http://127.0.0.1:{}/", world.port()));

  auto p = world.person(app, {"doctor"});
  EXPECT_EQ(p.status, 0) << p.out;
  std::string session = test::read_file(world.home() / "inbox.session");
  // The file may end in a newline, which is not part of the token and would break the link built
  // from it.
  session.erase(session.find_last_not_of("\n") + 1);
  // The person's link carries the token from the session file. The newline after it in the
  // searched text makes sure the line ends there.
  EXPECT_NE(p.out.find(fmt::format("running (ownership verified)  http://127.0.0.1:{}/?t={}\n",
                                   world.port(), session)),
            std::string::npos)
      << p.out;
  // Answering delivered the key to the project, so its .env.local is named here as a place where
  // the value may be found.
  world.expect_no_value_leaked({app / ".env.local"});
}

}  // namespace
}  // namespace bramblekey
