// The stash through the built program when it holds what this build would
// not write: a plaintext file or keyring items from an earlier build with
// values outside the rule, a file past the size any bound would have, a file
// open to others or owned by someone else.
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "core/bundle/format.hpp"
#include "core/platform/keyring.hpp"
#include "core/stash/file.hpp"
#include "core/stash/keyring.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "support/support.hpp"
#include "world.hpp"

namespace bramblekey::e2e {
namespace {

const std::string kStashPass = "orchard ladder copper 17";

class StashThroughTheProgram : public ::testing::Test {
 protected:
  void SetUp() override { app = world.project("app", true); }

  fs::path file() const { return world.home() / "insecure-stash.json"; }

  // Stores `value` for NAME the way a person does: the agent's card answered
  // with `answer --stdin`.
  void store(const std::string& name, const std::string& value) {
    auto filed = world.agent(app, {"need", name});
    ASSERT_EQ(filed.status, 10) << filed.out << filed.err;
    world.stored(value);
    auto answered = world.agent(app, {"answer", "--stdin"}, value + "\n");
    ASSERT_EQ(answered.status, 0) << answered.out << answered.err;
  }

  // Puts `literal` between the quotes of NAME's member in place of the value
  // `was`, as an earlier build would have written it; the index keeps NAME.
  void spoil(const std::string& name, const std::string& was, const std::string& literal) {
    std::string text = test::read_file(file());
    std::string member = fmt::format("\"{}@default\":\"{}\"", name, was);
    size_t at = text.find(member);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, member.size(), fmt::format("\"{}@default\":\"{}\"", name, literal));
    test::write_file(file(), text);
    ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  }

  // The error a look-up of BAD_CTL_KEY holding kControl meets.
  static std::string control_error() {
    return fmt::format(
        "the value stored for BAD_CTL_KEY@default cannot be used: value holds a control character "
        "({}); `bramblekey forget BAD_CTL_KEY` removes it, and the key can then be stored again",
        value::kRule);
  }
  // A control character as an earlier build wrote it into the file.
  static constexpr const char* kControl = "abc\\u0001def";

  // The detail of each ✗ "stash entry" line of a `doctor` report.
  static std::vector<std::string> bad_lines(const std::string& report) {
    return doctor_lines(report, "\u2717", "stash entry");
  }

  World world;
  fs::path app;
};

// An earlier build stored bytes as it was given them: raw bytes that are
// not UTF-8, control characters as \u escapes, values past 16384 bytes. Such
// a file still opens; every other key is delivered, listed and stored; the
// bad entries are named with their way out, which works; nothing of them is
// dropped or rewritten on the way; and once they are mended the export
// carries every key.
TEST_F(StashThroughTheProgram, AnEarlierBuildsBadEntriesAreNamedAndTheOtherKeysKeepWorking) {
  store("GOOD_ONE_KEY", "good-value-one");
  store("GOOD_TWO_KEY", "good-value-two");
  const std::map<std::string, std::string> bad = {
      {"BAD_BYTES_KEY",
       "abc\xff\xfe"
       "def"},
      {"BAD_CTL_KEY", "abc\\u0001def"},
      {"BAD_LONG_KEY", std::string(20000, 'v')},
  };
  // Indexed as the earlier build indexed them; then their stored bytes.
  int n = 0;
  for (const auto& [name, literal] : bad)
    store(name, fmt::format("placeholder-{}", n++));
  std::string text = test::read_file(file());
  n = 0;
  std::vector<std::string> members;
  for (const auto& [name, literal] : bad) {
    std::string was = fmt::format("\"{}@default\":\"placeholder-{}\"", name, n++);
    members.push_back(fmt::format("\"{}@default\":\"{}\"", name, literal));
    ASSERT_NE(text.find(was), std::string::npos) << text;
    text.replace(text.find(was), was.size(), members.back());
  }
  test::write_file(file(), text);
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);

  fs::remove(app / ".env.local");
  auto r = world.agent(app, {"need", "GOOD_ONE_KEY", "GOOD_TWO_KEY"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, kStashWarning);
  std::string env = test::read_file(app / ".env.local");
  EXPECT_NE(env.find("GOOD_ONE_KEY=good-value-one\n"), std::string::npos) << env;
  EXPECT_NE(env.find("GOOD_TWO_KEY=good-value-two\n"), std::string::npos) << env;

  const std::map<std::string, std::string> faults = {
      {"BAD_BYTES_KEY", "value is not valid UTF-8 text"},
      {"BAD_CTL_KEY", "value holds a control character"},
      {"BAD_LONG_KEY", "value is longer than 16384 bytes"}};
  for (const auto& [name, fault] : faults) {
    r = world.agent(app, {"need", name});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, fmt::format("{}bramblekey: error: the value stored for {}@default cannot be "
                                 "used: {} ({}); `bramblekey forget {}` removes it, and the key "
                                 "can then be stored again\n",
                                 kStashWarning, name, fault, value::kRule, name));
  }

  auto listed = world.person(app, {"list"});
  EXPECT_EQ(listed.status, 0) << listed.out;
  for (const char* name : {"GOOD_ONE_KEY", "GOOD_TWO_KEY", "BAD_CTL_KEY"})
    EXPECT_NE(listed.out.find(name), std::string::npos) << listed.out;

  auto doctor = world.agent(app, {"doctor"});
  EXPECT_EQ(doctor.status, 1) << doctor.out << doctor.err;
  std::vector<std::string> want;
  for (const auto& [name, fault] : faults)
    want.push_back(
        fmt::format("{}@default  {} \u2014 `bramblekey forget {}` removes it", name, fault, name));
  EXPECT_EQ(bad_lines(doctor.out), want) << doctor.out;

  // Storing another key keeps the bad entries' bytes as they were.
  store("NEW_KEY", "new-value-123");
  text = test::read_file(file());
  for (const std::string& m : members)
    EXPECT_NE(text.find(m), std::string::npos) << m.substr(0, 30);

  // No bundle is sealed while they are there: export names them with both
  // ways out, before any passphrase.
  auto refused = world.person(world.user(), {"export", "-o", "moved.bundle"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  for (const auto& [name, fault] : faults)
    EXPECT_NE(refused.out.find(fmt::format("  {}@default: {} \u2014 replace it with `bramblekey "
                                           "rotate {}`, or remove it with `bramblekey forget {}`",
                                           name, fault, name, name)),
              std::string::npos)
        << refused.out;
  EXPECT_EQ(refused.out.find("passphrase"), std::string::npos) << refused.out;
  EXPECT_FALSE(fs::exists(world.user() / "moved.bundle"));

  // Each way out works: forget removes an entry, and the key can be asked
  // for again; a rotation replaces one with a value pasted for its card.
  auto forgot = world.person(app, {"forget", "BAD_BYTES_KEY"});
  EXPECT_EQ(forgot.status, 0) << forgot.out;
  EXPECT_NE(forgot.out.find("\u2713 forgot BAD_BYTES_KEY@default"), std::string::npos)
      << forgot.out;
  text = test::read_file(file());
  EXPECT_EQ(text.find("BAD_BYTES_KEY"), std::string::npos);
  EXPECT_NE(text.find(members[1]), std::string::npos);
  EXPECT_NE(text.find(members[2]), std::string::npos);
  EXPECT_EQ(bad_lines(world.agent(app, {"doctor"}).out),
            (std::vector<std::string>{want[1], want[2]}));
  EXPECT_EQ(world.agent(app, {"need", "BAD_BYTES_KEY"}).status, 10);

  auto rotated = world.person(app, {"rotate", "BAD_LONG_KEY"});
  EXPECT_EQ(rotated.status, 10) << rotated.out;
  std::string card;
  for (const db::Task& c : world.open_cards())
    if (c.name == "BAD_LONG_KEY") card = c.id;
  ASSERT_FALSE(card.empty());
  world.stored("replaced-long-value");
  auto paste = world.terminal(app, {"answer", card});
  if (paste->wait_for("(input hidden): ")) paste->type("replaced-long-value\n");
  EXPECT_EQ(paste->wait(), 0) << paste->output();
  world.keep_output(paste->output());
  fs::remove(app / ".env.local");
  EXPECT_EQ(world.agent(app, {"need", "BAD_LONG_KEY"}).status, 0);
  EXPECT_NE(test::read_file(app / ".env.local").find("BAD_LONG_KEY=replaced-long-value\n"),
            std::string::npos);
  EXPECT_EQ(test::read_file(file()).find(members[2]), std::string::npos);

  EXPECT_EQ(world.person(app, {"forget", "BAD_CTL_KEY"}).status, 0);
  doctor = world.agent(app, {"doctor"});
  EXPECT_TRUE(bad_lines(doctor.out).empty()) << doctor.out;

  // Then the export carries every key.
  auto t = world.terminal(world.user(), {"export", "-o", "moved.bundle"});
  if (t->wait_for("passphrase: ")) {
    t->type(kStashPass + "\n");
    if (t->wait_for("again: ")) t->type(kStashPass + "\n");
  }
  EXPECT_EQ(t->wait(), 0) << t->output();
  world.keep_output(t->output());
  bundle::Payload_ sealed =
      bundle::open(test::read_file(world.user() / "moved.bundle"), Secret(kStashPass));
  std::vector<std::string> exported;
  for (const bundle::Entry& e : sealed.entries)
    exported.push_back(e.name);
  std::sort(exported.begin(), exported.end());
  EXPECT_EQ(exported,
            (std::vector<std::string>{"BAD_LONG_KEY", "GOOD_ONE_KEY", "GOOD_TWO_KEY", "NEW_KEY"}));
  world.expect_no_value_leaked({app / ".env.local"});
}

// 64 values of the longest kind the rule allows make a file of more than a
// mebibyte: every one is stored and read back. The first 63 are there as
// earlier answers would have left them (the stash file and the index written
// directly, not by 63 runs of the program): the program hands them out from
// a file of nearly a mebibyte, stores the last one through a card, which
// takes the file past a mebibyte, and reads all 64 back from it.
TEST_F(StashThroughTheProgram, SixtyFourValuesOfSixteenKibibytesStoreAndReadBack) {
  std::vector<std::string> names, values;
  for (int i = 0; i < 64; ++i) {
    names.push_back(fmt::format("BIG_{:02}_KEY", i));
    std::string v = fmt::format("value-{:02}-", i);
    while (v.size() < value::kMaxBytes)
      v.push_back(static_cast<char>('a' + (v.size() + i) % 26));
    values.push_back(v);
  }
  {
    stash::FileStash::Map earlier;
    db::Db db = db::Db::open(world.home() / "bramblekey.db");
    const std::string workspace = db.workspace_for(app).id;
    for (int i = 0; i < 63; ++i) {
      earlier[stash::stash_key(names[i], "default")] = {Secret(values[i]), std::nullopt};
      db::SecretMeta row;
      row.name = names[i];
      row.identity = "default";
      row.created = "2026-01-01T00:00:00Z";
      db.upsert_secret(row);
      db.grant(workspace, names[i], "default", "key", "paste");
    }
    stash::FileStash(file()).write(earlier);
  }
  std::vector<std::string> args = {"need"};
  args.insert(args.end(), names.begin(), names.end());
  // Handing out a mebibyte of values is work of fixed size that a loaded
  // machine (and a sanitizer build) stretches: the request is not timed,
  // and the runner's limit on the test stays the guard against a hang.
  test::ProcessOptions untimed = world.base(app);
  untimed.env["CLAUDECODE"] = "1";
  untimed.timeout_seconds = 24 * 60 * 60;
  auto r = world.keep(test::run_program(args, untimed));
  ASSERT_EQ(r.status, 10) << r.out << r.err;
  std::vector<db::Task> cards = world.open_cards();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].name, names[63]);
  auto answered = world.agent(app, {"answer", cards[0].id, "--stdin"}, values[63] + "\n");
  ASSERT_EQ(answered.status, 0) << names[63] << ": " << answered.err;
  EXPECT_GT(fs::file_size(file()), size_t{1} << 20);

  fs::remove(app / ".env.local");
  r = world.keep(test::run_program(args, untimed));
  EXPECT_EQ(r.status, 0) << r.err;
  std::string env = test::read_file(app / ".env.local");
  for (int i = 0; i < 64; ++i)
    EXPECT_NE(env.find(names[i] + "=" + values[i] + "\n"), std::string::npos) << names[i];
}

// The file holds every value in the clear.
TEST_F(StashThroughTheProgram, AStashOpenToOthersIsClosedWithAWarningAndAnotherUsersIsRefused) {
  store("SOME_KEY", "some-value-1");
  ASSERT_EQ(::chmod(file().c_str(), 0666), 0);
  auto r = world.agent(app, {"need", "SOME_KEY"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            kStashWarning + fmt::format("bramblekey: {} had mode 0666; set it back to 0600\n",
                                        file().string()));
  EXPECT_EQ(test::mode_of(file()), 0600u);
  r = world.agent(app, {"need", "SOME_KEY"});
  EXPECT_EQ(r.err, kStashWarning);

  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
  r = world.agent(app, {"need", "SOME_KEY"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kStashWarning + fmt::format("bramblekey: error: reading {}: it belongs to "
                                               "another user\n",
                                               file().string()));
}

// The settings decide where values are kept and written: others may read
// them, not change them, and another user's are not taken at all.
TEST_F(StashThroughTheProgram, SettingsOthersMayChangeAreClosedWithANoticeAndAnotherUsersRefused) {
  store("SOME_KEY", "some-value-1");
  const fs::path settings = world.home() / "config.toml";
  ASSERT_TRUE(fs::exists(settings));
  struct Case {
    mode_t mode, left;
  } cases[] = {{0666, 0644}, {0620, 0600}, {0664, 0644}, {0642, 0640}, {0644, 0644}, {0600, 0600}};
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(settings.c_str(), c.mode), 0);
    auto r = world.agent(app, {"need", "SOME_KEY"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string told = c.mode == c.left ? ""
                                        : fmt::format("bramblekey: {} had mode {:04o}; set it "
                                                      "back to {:04o}\n",
                                                      settings.string(), c.mode, c.left);
    EXPECT_EQ(r.err, told + kStashWarning) << fmt::format("{:o}", c.mode);
    EXPECT_EQ(test::mode_of(settings), c.left) << fmt::format("{:o}", c.mode);
    // Told once: the file is mended.
    r = world.agent(app, {"need", "SOME_KEY"});
    EXPECT_EQ(r.err, kStashWarning) << fmt::format("{:o}", c.mode);
  }

  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ASSERT_EQ(::chown(settings.c_str(), 65534, 65534), 0);
  auto r = world.agent(app, {"need", "SOME_KEY"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("bramblekey: error: reading {}: it belongs to another user\n",
                               settings.string()));
}

// A keyring item under this home's service whose secret is not text: named
// by the request that meets it and by `doctor`, removed by `forget`, and no
// obstacle to the other keys.
TEST_F(StashThroughTheProgram, AKeyringItemThatIsNotTextIsNamedAndRemovable) {
  const char* keyring = std::getenv("BRAMBLEKEY_TEST_KEYRING");
  if (!keyring || std::string(keyring) != "1") GTEST_SKIP() << "needs the test session's keyring";
  auto options = [&] {
    test::ProcessOptions o = world.base(app);
    o.env["BRAMBLEKEY_STASH"] = "keyring";
    o.env["DBUS_SESSION_BUS_ADDRESS"] = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return o;
  };
  auto agent = [&](const std::vector<std::string>& args, const std::string& input = {}) {
    test::ProcessOptions o = options();
    o.env["CLAUDECODE"] = "1";
    o.input = input;
    return world.keep(test::run_program(args, o));
  };
  test::ScopedEnv home("BRAMBLEKEY_HOME", world.home().string());
  const std::string svc = stash::service();
  ASSERT_EQ(agent({"need", "GOOD_KEY"}).status, 10);
  ASSERT_EQ(agent({"answer", "--stdin"}, "good-value-1\n").status, 0);
  platform::keyring::store(svc, "BAD_KEY@default", "test",
                           Secret("abc\xff\xfe"
                                  "def"));

  auto r = agent({"need", "GOOD_KEY"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = agent({"need", "BAD_KEY"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("bramblekey: error: the value stored for BAD_KEY@default cannot be "
                               "used: value is not valid UTF-8 text ({}); `bramblekey forget "
                               "BAD_KEY` removes it, and the key can then be stored again\n",
                               value::kRule));
  r = agent({"doctor"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(bad_lines(r.out),
            (std::vector<std::string>{"BAD_KEY@default  value is not valid UTF-8 text \u2014 "
                                      "`bramblekey forget BAD_KEY` removes it"}));

  auto forgot = world.keep(test::run_program_on_pty({"forget", "BAD_KEY"}, options()));
  EXPECT_EQ(forgot.status, 0) << forgot.out;
  EXPECT_NE(forgot.out.find("\u2713 forgot BAD_KEY@default"), std::string::npos) << forgot.out;
  EXPECT_EQ(platform::keyring::lookup(svc, "BAD_KEY@default"), std::nullopt);
  r = agent({"doctor"});
  EXPECT_TRUE(bad_lines(r.out).empty()) << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(platform::keyring::remove(svc, "GOOD_KEY@default"));
}

// The keys of one approval are delivered one by one after it is recorded:
// one whose stored value cannot be used is named with its way out, and the
// keys after it still arrive.
TEST_F(StashThroughTheProgram, AnApprovalDeliversItsOtherKeysAndNamesTheUnusableOne) {
  store("FIRST_KEY", "first-value-1");
  store("BAD_CTL_KEY", "placeholder-1");
  store("LAST_KEY", "last-value-1");
  fs::path b = world.project("b");
  auto asked = world.agent(b, {"need", "FIRST_KEY", "BAD_CTL_KEY", "LAST_KEY"});
  ASSERT_EQ(asked.status, 10) << asked.out << asked.err;
  std::vector<db::Task> cards = world.open_cards();
  ASSERT_EQ(cards.size(), 1u);
  ASSERT_EQ(cards[0].names.size(), 3u);
  spoil("BAD_CTL_KEY", "placeholder-1", kControl);

  auto allowed = world.person(b, {"answer", "--allow"});
  EXPECT_EQ(allowed.status, 0) << allowed.out;
  EXPECT_TRUE(allowed.out.ends_with(
      "\u2713 approved; injected FIRST_KEY, LAST_KEY\n  not delivered: " + control_error() + "\n"))
      << allowed.out;
  EXPECT_EQ(test::read_file(b / ".env.local"), "FIRST_KEY=first-value-1\nLAST_KEY=last-value-1\n");
  EXPECT_EQ(world.card(cards[0].id)->status, db::TaskStatus::Answered);
  EXPECT_NE(test::read_file(file()).find(fmt::format("\"BAD_CTL_KEY@default\":\"{}\"", kControl)),
            std::string::npos);
  world.expect_no_value_leaked({app / ".env.local", b / ".env.local"});
}

// A request names the keys it delivered and the cards it filed before the
// error of a key whose stored value cannot be used, wherever that key
// stands among them.
TEST_F(StashThroughTheProgram, ARequestReportsItsOtherKeysBeforeTheUnusableOnesError) {
  store("GOOD_KEY", "good-value-1");
  store("BAD_CTL_KEY", "placeholder-1");
  spoil("BAD_CTL_KEY", "placeholder-1", kControl);
  const std::vector<std::vector<std::string>> orders = {
      {"GOOD_KEY", "BAD_CTL_KEY"},
      {"BAD_CTL_KEY", "GOOD_KEY"},
      {"BAD_CTL_KEY", "GOOD_KEY", "MISSING_KEY"},
  };
  for (const std::vector<std::string>& names : orders) {
    std::string what = text::join(names, " ");
    fs::remove(app / ".env.local");
    std::vector<std::string> args = {"need"};
    args.insert(args.end(), names.begin(), names.end());
    auto r = world.agent(app, args);
    EXPECT_EQ(r.status, 1) << what << "\n" << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("\u2713 GOOD_KEY injected \u2192 .env.local\n")) << what << r.out;
    bool missing = names.size() == 3;
    EXPECT_EQ(r.out.find("\u23f3 MISSING_KEY pending \u2014 task ") != std::string::npos, missing)
        << what << r.out;
    EXPECT_TRUE(r.err.starts_with(kStashWarning)) << what << r.err;
    EXPECT_TRUE(r.err.ends_with("bramblekey: error: " + control_error() + "\n")) << what << r.err;
    EXPECT_EQ(test::read_file(app / ".env.local"), "GOOD_KEY=good-value-1\n") << what;
  }
  std::vector<db::Task> cards = world.open_cards();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].name, "MISSING_KEY");
}

// An import plans a value stored outside the rule as it plans any other
// value: a conflict, which a replacement settles and keeping leaves as it
// was.
TEST_F(StashThroughTheProgram, AnImportTreatsAnUnusableValueAsAConflict) {
  store("BAD_CTL_KEY", "placeholder-1");
  spoil("BAD_CTL_KEY", "placeholder-1", kControl);
  const std::string spoilt = test::read_file(file());
  const std::string kept = fmt::format("\"BAD_CTL_KEY@default\":\"{}\"", kControl);
  bundle::Payload_ payload;
  payload.created = "2026-12-01T00:00:00Z";
  payload.tool_version = "0.2.0";
  for (const auto& [name, value] :
       {std::pair<std::string, std::string>{"BAD_CTL_KEY", "bundle-value-1"},
        {"OTHER_KEY", "other-value-1"}}) {
    bundle::Entry e;
    e.name = name;
    e.identity = "default";
    e.value = Secret(value);
    e.created = "2025-05-05T05:05:05Z";
    payload.entries.push_back(std::move(e));
    world.stored(value);
  }
  const fs::path sealed = world.user() / "in.bundle";
  test::write_file(sealed, bundle::seal_with_costs(payload, Secret(kStashPass), {19456, 2, 1}));

  struct Case {
    std::vector<std::string> flags;
    std::string answer;  // to the conflict's question, when it is asked
    bool replaced;
  };
  const Case cases[] = {
      {{"--replace"}, "", true},
      {{}, "y\n", true},
      {{}, "\n", false},
      {{"--keep-existing"}, "", false},
  };
  for (const Case& c : cases) {
    std::string what = c.flags.empty() ? "answered " + c.answer : c.flags[0];
    test::write_file(file(), spoilt);
    ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
    std::vector<std::string> args = {"import", "--no-verify"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(sealed.string());
    auto t = world.terminal(world.user(), args);
    if (t->wait_for("passphrase: ")) {
      t->type(kStashPass + "\n");
      if (c.flags.empty() && t->wait_for("replace it? [y/N] ")) t->type(c.answer);
    }
    EXPECT_EQ(t->wait(), 0) << what << "\n" << t->output();
    world.keep_output(t->output());
    EXPECT_EQ(t->output().find("differs from what this machine has") != std::string::npos,
              c.flags.empty())
        << what << "\n"
        << t->output();
    EXPECT_NE(t->output().find(fmt::format("\u2713 1 added, {} replaced, 0 unchanged, {} kept;",
                                           c.replaced ? 1 : 0, c.replaced ? 0 : 1)),
              std::string::npos)
        << what << "\n"
        << t->output();
    std::string text = test::read_file(file());
    EXPECT_EQ(text.find(kept) == std::string::npos, c.replaced) << what;
    EXPECT_EQ(text.find("\"BAD_CTL_KEY@default\":\"bundle-value-1\"") != std::string::npos,
              c.replaced)
        << what;
    EXPECT_NE(text.find("\"OTHER_KEY@default\":\"other-value-1\""), std::string::npos) << what;
  }
  world.expect_no_value_leaked({app / ".env.local"});
}

// Onboarding shows a value stored outside the rule as one the env file's
// value differs from, and replaces it once the person says so.
TEST_F(StashThroughTheProgram, OnboardingOffersToReplaceAnUnusableValue) {
  store("BAD_CTL_KEY", "placeholder-1");
  spoil("BAD_CTL_KEY", "placeholder-1", kControl);
  fs::path old = world.project("old");
  const std::string found = "u7Kp2Qx9Lm4Rt6Vw8Yz1Ab3Cd5Ef7Gh";
  test::write_file(old / ".env", "BAD_CTL_KEY=" + found + "\n");
  world.stored(found);
  // Row 1 ticked by its number, the selection done, the import confirmed
  // and the replacement allowed.
  auto r = world.person(world.user(), {"export", "--from-env", old.string(), "--no-verify"},
                        "1\n\ny\ny\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("  1. [ ] BAD_CTL_KEY  DIFFERS from the stash \u2014 you will be asked "
                       "before it replaces anything\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  BAD_CTL_KEY@default  (REPLACES the value in the stash \u2014 you will "
                       "be asked)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  BAD_CTL_KEY@default differs from the stash (stored "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\u2713 1 imported."), std::string::npos) << r.out;
  EXPECT_NE(test::read_file(file()).find("\"BAD_CTL_KEY@default\":\"" + found + "\""),
            std::string::npos);
  world.expect_no_value_leaked({app / ".env.local", old / ".env"});
}

}  // namespace
}  // namespace bramblekey::e2e
