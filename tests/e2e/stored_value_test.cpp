// What the stash holds and every command sees alike, through the built
// program: a value the index does not know (a store cut short, or one an
// earlier build left) is indexed by whichever reader meets it, so no stored
// value is left out of `list`, `doctor` or a bundle; and a value outside the
// rule, a short one too, gets one verdict from `need`, `doctor`, `check` and
// `export`.
#include <sys/stat.h>

#include <map>

#include "core/bundle/format.hpp"
#include "core/platform/keyring.hpp"
#include "core/stash/file.hpp"
#include "core/stash/stash.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "support/support.hpp"
#include "world.hpp"

namespace bramblekey::e2e {
namespace {

const std::string kStoredPass = "walnut harbour signal 93";
const std::string kFoundLine =
    "ORPHAN_TOKEN@default: found in the stash but not in this home's index (a store cut short); "
    "indexed now";

class StoredValues : public ::testing::Test {
 protected:
  void SetUp() override { app = world.project("app", true); }

  fs::path file() const { return world.home() / "insecure-stash.json"; }
  db::Db index() const { return db::Db::open(world.home() / "bramblekey.db"); }

  // Stores `value` for NAME as a person does: the agent's card answered with
  // `answer --stdin`.
  void store(const std::string& name, const std::string& value) {
    world.stored(value);
    auto filed = world.agent(app, {"need", name});
    ASSERT_EQ(filed.status, 10) << filed.out << filed.err;
    auto answered = world.agent(app, {"answer", "--stdin"}, value + "\n");
    ASSERT_EQ(answered.status, 0) << answered.out << answered.err;
  }

  // `export` at a terminal, one passphrase typed twice; the bundle it wrote.
  bundle::Payload_ exported(test::ProcessOptions o, std::string& shown) {
    auto t = std::make_unique<test::PtyProcess>(
        std::vector<std::string>{test::program().string(), "export", "-o", "moved.bundle"}, o);
    if (t->wait_for("passphrase: ")) {
      t->type(kStoredPass + "\n");
      if (t->wait_for("again: ")) t->type(kStoredPass + "\n");
    }
    int status = t->wait();
    shown = t->output();
    world.keep_output(shown);
    EXPECT_EQ(status, 0) << shown;
    if (status != 0) return {};
    return bundle::open(test::read_file(*o.cwd / "moved.bundle"), Secret(kStoredPass));
  }

  World world;
  fs::path app;
};

// Each reader that meets the value the index does not know records it as
// `need` would (an "adopt" row, no grant), tells the person, and from then
// on the key is one of the others. A key no request could name (a stash
// file edited by hand) is left as it is, and each reader says so and how to
// remove it.
TEST_F(StoredValues, ListDoctorAndExportIndexAValueOnlyTheStashHolds) {
  store("GOOD_TOKEN", "good-value-1");
  world.stored("orphan-value-1");
  std::vector<std::string> strays;
  for (const char* key : {"BAD KEY@default", "ID_KEY@Bad.Id", "NOAT"}) {
    const std::string value = std::string("stray-value-of-") + key;
    world.stored(value);
    stash::FileStash(file()).set(key, Secret(value));
    strays.push_back(fmt::format(
        "{}: a stash entry whose key is no NAME@identity, so nothing reads it and bundles leave it "
        "out; remove its entry from {} by hand",
        key, file().string()));
  }
  auto says_strays = [&](const std::string& shown) {
    for (const std::string& line : strays)
      EXPECT_NE(shown.find("  " + line + "\n"), std::string::npos) << line << "\n" << shown;
  };
  const std::vector<std::string> readers = {"list", "doctor", "export"};
  for (const std::string& reader : readers) {
    SCOPED_TRACE(reader);
    {
      // What a store cut short between the stash and the index left.
      stash::FileStash(file()).set("ORPHAN_TOKEN@default", Secret("orphan-value-1"));
      index().delete_secret("ORPHAN_TOKEN", "default");
    }
    std::string shown;
    if (reader == "list") {
      auto r = world.person(app, {"list"});
      EXPECT_EQ(r.status, 0) << r.out;
      shown = r.out;
      EXPECT_NE(r.out.find("\nORPHAN_TOKEN "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("  " + kFoundLine + "\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\n2 secrets in the insecure-file stash"), std::string::npos) << r.out;
      says_strays(r.out);
    } else if (reader == "doctor") {
      auto r = world.agent(app, {"doctor"});
      // The strays' ✗ lines fail the report.
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(doctor_lines(r.out, "\u2713", "stash entry"), std::vector<std::string>{kFoundLine})
          << r.out;
      EXPECT_EQ(doctor_lines(r.out, "\u2717", "stash entry"), strays) << r.out;
      std::vector<std::string> db_line = doctor_lines(r.out, "\u2713", "database");
      ASSERT_EQ(db_line.size(), 1u) << r.out;
      EXPECT_TRUE(db_line[0].starts_with("2 secrets indexed, ")) << r.out;
    } else {
      bundle::Payload_ sealed = exported(world.base(world.user()), shown);
      EXPECT_NE(shown.find("  " + kFoundLine + "\n"), std::string::npos) << shown;
      says_strays(shown);
      EXPECT_NE(shown.find("Exporting 2 of 2 indexed secrets to "), std::string::npos) << shown;
      ASSERT_EQ(sealed.entries.size(), 2u);
      EXPECT_EQ(sealed.entries[1].name, "ORPHAN_TOKEN");
      EXPECT_EQ(sealed.entries[1].value.view(), "orphan-value-1");
    }
    std::optional<db::SecretMeta> row = index().get_secret("ORPHAN_TOKEN", "default");
    ASSERT_TRUE(row);
    std::vector<db::AuditRow> audit = index().recent_audit(50);
    auto adopt = std::find_if(audit.begin(), audit.end(), [](const db::AuditRow& a) {
      return a.action == "adopt" && a.name == "ORPHAN_TOKEN";
    });
    ASSERT_NE(adopt, audit.end());
    EXPECT_EQ(adopt->detail, "found in the stash but not in this home's index");
    // Indexed, not granted: a directory still asks before it receives it.
    EXPECT_EQ(world.agent(app, {"need", "ORPHAN_TOKEN"}).status, 10);
    EXPECT_FALSE(fs::exists(app / ".env.local") &&
                 test::read_file(app / ".env.local").find("ORPHAN") != std::string::npos);
    // Once indexed, it is one key among the others.
    auto again = world.person(app, {"list"});
    EXPECT_EQ(again.out.find("found in the stash"), std::string::npos) << again.out;
  }
  world.expect_no_value_leaked({app / ".env.local"});
}

// The session keyring holds the key as an item under this home's service;
// what an earlier build's probe left there is nobody's key.
TEST_F(StoredValues, AKeyringItemTheIndexDoesNotKnowIsListedAndExported) {
  const char* keyring = std::getenv("BRAMBLEKEY_TEST_KEYRING");
  if (!keyring || std::string(keyring) != "1") GTEST_SKIP() << "needs the test session's keyring";
  test::ScopedEnv home("BRAMBLEKEY_HOME", world.home().string());
  auto options = [&](const fs::path& cwd) {
    test::ProcessOptions o = world.base(cwd);
    o.env["BRAMBLEKEY_STASH"] = "keyring";
    o.env["DBUS_SESSION_BUS_ADDRESS"] = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return o;
  };
  const std::string svc = stash::service();
  platform::keyring::store(svc, "ORPHAN_TOKEN@default", "test", Secret("orphan-value-1"));
  platform::keyring::store(svc, "__bramblekey_probe__", "test", Secret("ok"));
  world.stored("orphan-value-1");

  auto listed = world.keep(test::run_program_on_pty({"list"}, options(app)));
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("  " + kFoundLine + "\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\n1 secrets in the os-keychain stash"), std::string::npos)
      << listed.out;
  EXPECT_EQ(listed.out.find("probe"), std::string::npos) << listed.out;

  std::string shown;
  bundle::Payload_ sealed = exported(options(world.user()), shown);
  EXPECT_NE(shown.find("Exporting 1 of 1 indexed secrets to "), std::string::npos) << shown;
  ASSERT_EQ(sealed.entries.size(), 1u);
  EXPECT_EQ(sealed.entries[0].value.view(), "orphan-value-1");

  auto doctor = world.keep(test::run_program({"doctor"}, options(app)));
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  EXPECT_TRUE(doctor_lines(doctor.out, "\u2717", "stash entry").empty()) << doctor.out;

  // An item no request could name: doctor says how to remove it, and that
  // way removes it, quoted as the shell needs.
  const std::string stray = "it's no key";
  platform::keyring::store(svc, stray, "test", Secret("stray-value-1"));
  world.stored("stray-value-1");
  doctor = world.keep(test::run_program({"doctor"}, options(app)));
  std::vector<std::string> named = doctor_lines(doctor.out, "\u2717", "stash entry");
  ASSERT_EQ(named.size(), 1u) << doctor.out;
  size_t from = named[0].find("`secret-tool "), to = named[0].rfind('`');
  ASSERT_NE(from, std::string::npos) << named[0];
  EXPECT_TRUE(named[0].starts_with(stray + ": a stash entry whose key is no NAME@identity"))
      << named[0];
  auto removed = test::run_process({"/bin/sh", "-c", named[0].substr(from + 1, to - from - 1)});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(platform::keyring::lookup(svc, stray));
  EXPECT_TRUE(platform::keyring::remove(svc, "ORPHAN_TOKEN@default"));
  platform::keyring::remove(svc, "__bramblekey_probe__");
  world.expect_no_value_leaked({});
}

// A stash file edited by hand can hold a key twice. The program cannot
// know which value is meant: it delivers neither, writes the file for no
// one (a rewrite would keep one and drop the other), and every reader says
// how to mend it; once the person has, the key works again.
TEST_F(StoredValues, AKeyStoredTwiceIsDeliveredToNoOneAndNoWriteDropsEitherValue) {
  store("DUP_TOKEN", "first-value-1");
  world.stored("second-value-2");
  std::string stash = test::read_file(file());
  ASSERT_EQ(stash.back(), '}');
  const std::string mended = stash;
  stash.insert(stash.size() - 1, R"(,"DUP_TOKEN@default":"second-value-2")");
  test::write_file(file(), stash);
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  const std::string named =
      "DUP_TOKEN@default: the stash holds 2 different values under this key, so nothing reads it "
      "and nothing writes the stash until one is left; for each value but the one meant, remove "
      "its entry from " +
      file().string() + " by hand";

  fs::remove(app / ".env.local");
  auto need = world.agent(app, {"need", "DUP_TOKEN"});
  EXPECT_EQ(need.status, 1) << need.out << need.err;
  EXPECT_TRUE(need.err.ends_with("bramblekey: error: " + named + "\n")) << need.err;
  EXPECT_FALSE(fs::exists(app / ".env.local"));

  auto doctor = world.agent(app, {"doctor"});
  EXPECT_EQ(doctor.status, 1) << doctor.out;
  EXPECT_EQ(doctor_lines(doctor.out, "\u2717", "stash entry"), std::vector<std::string>{named})
      << doctor.out;
  auto listed = world.person(app, {"list"});
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("\n  " + named + "\n"), std::string::npos) << listed.out;

  // A paste for another key would rewrite the file: it is refused, saying
  // why once, and both values stay, with nothing to put back.
  ASSERT_EQ(world.agent(app, {"need", "OTHER_TOKEN"}).status, 10);
  world.stored("other-value-3");
  auto pasted = world.agent(app, {"answer", "--stdin", "--skip-check"}, "other-value-3\n");
  EXPECT_EQ(pasted.status, 1) << pasted.out << pasted.err;
  EXPECT_TRUE(pasted.err.ends_with(
      "bramblekey: error: nothing was stored for OTHER_TOKEN@default: storing the value: "
      "refusing to overwrite " +
      file().string() + ": " + named + "\n"))
      << pasted.err;
  EXPECT_EQ(test::read_file(file()), stash);
  auto forgot = world.person(app, {"forget", "DUP_TOKEN"});
  EXPECT_EQ(forgot.status, 1) << forgot.out;
  EXPECT_EQ(test::read_file(file()), stash);

  // The person keeps the first value; it is the one delivered.
  test::write_file(file(), mended);
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  need = world.agent(app, {"need", "DUP_TOKEN"});
  EXPECT_EQ(need.status, 0) << need.out << need.err;
  EXPECT_EQ(World::env_value(app, "DUP_TOKEN"), "first-value-1");
  doctor = world.agent(app, {"doctor"});
  EXPECT_EQ(doctor.status, 0) << doctor.out;
  world.expect_no_value_leaked({app / ".env.local"});
}

// A stash write the disk refuses (no inode left for the new file) changes
// nothing: the paste fails saying once what failed and that nothing was
// stored, with no put-back of a stash that never changed, and the card
// takes the same paste once there is room.
TEST_F(StoredValues, AStoreTheDiskRefusesLeavesTheStashAsItWasAndSaysSoOnce) {
  if (!World::can_trace()) GTEST_SKIP() << "strace cannot trace here";
  struct Case {
    const char* name;
    bool stash_file;
  } cases[] = {{"NEWONE_KEY", false}, {"NEWTWO_KEY", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stash_file) store("OLD_KEY", "old-value-123456");
    ASSERT_EQ(world.agent(app, {"need", c.name}).status, 10);
    const bool existed = fs::exists(file());
    ASSERT_EQ(existed, c.stash_file);
    const std::string before = existed ? test::read_file(file()) : "";
    const std::string value = std::string(c.name) + "-value-0123";
    world.stored(value);
    test::ProcessOptions o = world.base(app);
    o.env["CLAUDECODE"] = "1";
    o.input = value + "\n";
    // LeakSanitizer cannot run in a traced process.
    if (test::kSanitized) o.env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0";
    auto refused = world.keep(
        test::run_process({"strace", "-f", "-qq", "-o", "/dev/null", "-P", world.home().string(),
                           "-e", "trace=openat", "-e", "inject=openat:error=ENOSPC",
                           test::program().string(), "answer", "--stdin", "--skip-check"},
                          o));
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    const std::string said = refused.err.substr(refused.err.find("bramblekey: error: "));
    EXPECT_TRUE(said.starts_with(fmt::format(
        "bramblekey: error: nothing was stored for {}@default: storing the value: creating ",
        c.name)))
        << said;
    EXPECT_EQ(said.find("No space left on device"), said.rfind("No space left on device")) << said;
    EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
    EXPECT_EQ(said.find("put"), std::string::npos) << said;
    EXPECT_EQ(fs::exists(file()), existed);
    if (existed) {
      EXPECT_EQ(test::read_file(file()), before);
    }
    EXPECT_EQ(world.env_value(app, c.name), existed ? "(none)" : "(no file)");

    auto pasted = world.agent(app, {"answer", "--stdin", "--skip-check"}, value + "\n");
    EXPECT_EQ(pasted.status, 0) << pasted.out << pasted.err;
    EXPECT_EQ(world.env_value(app, c.name), value);
  }
  world.expect_no_value_leaked({app / ".env.local"});
}

// An earlier build took values shorter than the rule allows. Each command
// judges one by the one test of the rule: `need` does not deliver it,
// `doctor` and `check` name it with its way out, `export` will not seal it,
// whether or not a provider could test the key; and the way out works.
TEST_F(StoredValues, AValueShorterThanTheRuleGetsOneVerdictEverywhere) {
  store("GOOD_TOKEN", "good-value-1");
  {
    db::Db db = index();
    for (const char* name : {"OPENAI_API_KEY", "V_TAB"}) {
      db::SecretMeta row;
      row.name = name;
      row.identity = "default";
      row.created = "2026-01-01T00:00:00Z";
      db.upsert_secret(row);
    }
  }
  // W_TAB's record is lost too: doctor indexes it, and names it once.
  test::write_file(file(),
                   R"({"GOOD_TOKEN@default":"good-value-1","OPENAI_API_KEY@default":"sk-1",)"
                   R"("V_TAB@default":"abc","W_TAB@default":"xyz"})");
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  const std::string shorter = std::string(value::fault_text(value::Fault::TooShort));

  for (const char* name : {"OPENAI_API_KEY", "V_TAB"}) {
    fs::remove(app / ".env.local");
    auto r = world.agent(app, {"need", name});
    EXPECT_EQ(r.status, 1) << name << r.out << r.err;
    EXPECT_TRUE(r.err.ends_with(
        fmt::format("bramblekey: error: the value stored for {}@default cannot be used: {} ({}); "
                    "`bramblekey forget {}` removes it, and the key can then be stored again\n",
                    name, shorter, value::kRule, name)))
        << r.err;
    EXPECT_FALSE(fs::exists(app / ".env.local")) << name;
  }

  auto doctor = world.agent(app, {"doctor"});
  EXPECT_EQ(doctor.status, 1) << doctor.out;
  EXPECT_EQ(
      doctor_lines(doctor.out, "\u2717", "stash entry"),
      (std::vector<std::string>{
          fmt::format("OPENAI_API_KEY@default  {} \u2014 `bramblekey forget OPENAI_API_KEY` "
                      "removes it",
                      shorter),
          fmt::format("V_TAB@default  {} \u2014 `bramblekey forget V_TAB` removes it", shorter),
          fmt::format("W_TAB@default  {} \u2014 `bramblekey forget W_TAB` removes it", shorter)}))
      << doctor.out;
  EXPECT_EQ(doctor_lines(doctor.out, "\u2713", "stash entry"), std::vector<std::string>{})
      << doctor.out;
  EXPECT_TRUE(index().get_secret("W_TAB", "default"));

  auto check = world.person(app, {"check"});
  EXPECT_EQ(check.status, 0) << check.out;
  for (const std::string& row :
       {text::pad_right("GOOD_TOKEN", 36) + " default    no check\n",
        text::pad_right("OPENAI_API_KEY", 36) +
            " default    unusable value (`bramblekey forget OPENAI_API_KEY`)\n",
        text::pad_right("V_TAB", 36) + " default    unusable value (`bramblekey forget V_TAB`)\n"})
    EXPECT_NE(check.out.find(row), std::string::npos) << row << check.out;

  auto refused = world.person(world.user(), {"export", "-o", "moved.bundle"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  for (const char* name : {"OPENAI_API_KEY", "V_TAB"})
    EXPECT_NE(refused.out.find(fmt::format("  {}@default: {} \u2014 replace it with `bramblekey "
                                           "rotate {}`, or remove it with `bramblekey forget {}`",
                                           name, shorter, name, name)),
              std::string::npos)
        << refused.out;
  EXPECT_FALSE(fs::exists(world.user() / "moved.bundle"));

  // The way out: forgotten, the key is asked for again like any missing one.
  EXPECT_EQ(world.person(app, {"forget", "V_TAB"}).status, 0);
  EXPECT_EQ(world.agent(app, {"need", "V_TAB"}).status, 10);
  EXPECT_EQ(doctor_lines(world.agent(app, {"doctor"}).out, "\u2717", "stash entry").size(), 2u);
  world.expect_no_value_leaked({app / ".env.local"});
}

}  // namespace
}  // namespace bramblekey::e2e
