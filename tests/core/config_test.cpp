/*
 * Checks the settings record from file to memory and back, together with the rule that picks the
 * directory it lives in. ConfigTest points BRAMBLEKEY_HOME at a temporary directory, so load() and
 * save() work on a real file there. The interval and lifetime tests need no file. HomeRule
 * replaces the environment and the password database instead, so its tests can describe machines
 * where some or all sources of a home are absent.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/sys.hpp"
#include "support/support.hpp"

namespace bramblekey::config {
namespace {

using test::ScopedEnv;
using test::TempDir;

// A home of its own for each test.
class ConfigTest : public ::testing::Test {
 protected:
  // Declared before the variable below, which is built from it; destruction runs the other way
  // round, so the variable goes first.
  TempDir dir;
  ScopedEnv home{"BRAMBLEKEY_HOME", (dir / "home").string()};

  void write(const std::string& toml) { test::write_file(config_path(), toml); }
  // Returns a text no case expects when loading succeeds, so a bad file that is accepted fails the
  // comparison instead of passing unnoticed.
  std::string load_error() {
    try {
      Config::load({});
    } catch (const Error& e) {
      return e.what();
    }
    return "(loaded)";
  }
};

TEST_F(ConfigTest, MissingOrEmptyFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(Config::load({}), Config{});
  // Has to come before the first write, which makes the directory itself. Loading with no file
  // must leave the disk untouched.
  EXPECT_FALSE(std::filesystem::exists(dir / "home"));
  EXPECT_FALSE(Config::exists());
  write("");
  EXPECT_TRUE(Config::exists());
  Config c = Config::load({});
  EXPECT_EQ(c, Config{});
  EXPECT_EQ(c.env_file, ".env.local");
  EXPECT_EQ(c.inbox_port, 7433);
  EXPECT_EQ(c.task_ttl_hours, 24u);
  EXPECT_FALSE(c.stash_backend);
  EXPECT_TRUE(c.notifications);
  EXPECT_EQ(c.inbox_links, "paste");
  EXPECT_EQ(c.verify_every, VerifyEvery::every(86400));
}

TEST_F(ConfigTest, KeysThatAreSetOverrideOnlyThemselves) {
  write("inbox_port = 8000\n");
  // Starting from the defaults and changing one field means the comparison also catches a key that
  // disturbs another one.
  Config want;
  want.inbox_port = 8000;
  EXPECT_EQ(Config::load({}), want);

  // The port from the first write is not in this text; the second write replaces the file.
  write("inbox_links = \"full\"\nstash_backend = \"insecure-file\"\n");
  Config c = Config::load({});
  EXPECT_EQ(c.inbox_links, "full");
  EXPECT_EQ(c.stash_backend, "insecure-file");
}

TEST_F(ConfigTest, BadValuesFailWithTheParsingContext) {
  // The message has to name the file, since the home can move with the environment.
  const std::string prefix = "parsing " + config_path().string() + ": ";
  struct Case {
    const char* toml;
    const char* says;
  } cases[] = {
      {"inbox_port = 70000\n", "inbox_port"},
      // 0 would make every command start another inbox on a port of the system's choosing.
      {"inbox_port = 0\n", "invalid value for `inbox_port`: 0 is not in 1..65535"},
      {"inbox_port = \"7433\"\n", "inbox_port"},
      {"inbox_port = 7433.0\n", "inbox_port"},
      {"task_ttl_hours = -1\n", "task_ttl_hours"},
      {"colour = \"blue\"\n", "unknown field `colour`"},
      {"[section]\n", "unknown field `section`"},
      {"verify_every = 5\n", "verify_every"},
      {"trust_roots = [1]\n", "trust_roots"},
      {"notifications = \"yes\"\n", "notifications"},
      {"env_file = \"a\"\nenv_file = \"b\"\n", ""},
      {"this is not toml\n", ""},
      {"verify_every = \"0m\"\n", "at least 1m"},
      // Git runs what it finds in .git; a line break ends a .gitignore rule.
      {"env_file = \".git/hooks/post-checkout\"\n",
       "invalid value for `env_file`: \".git/hooks/post-checkout\" lies inside .git, the "
       "repository's own directory (line 1, column 12)"},
      {"env_file = \"sub/.GIT/config\"\n", "lies inside .git"},
      {"env_file = \"a\\nb.env\"\n",
       "invalid value for `env_file`: \"a\\nb.env\" holds a control character, which no "
       ".gitignore rule can name"},
  };
  // A reported column counts from 1: in the .git/hooks row the opening quote of the value is the
  // twelfth character of the line, hence column 12.
  for (const Case& c : cases) {
    write(c.toml);
    std::string err = load_error();
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with test. It matters most for the rows with an empty expected text, where the next
    // check holds for whatever was thrown.
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << c.toml << " gave " << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.toml << " gave " << err;
  }
  write("colour = 1\n");
  // The unknown-key message lists the eight accepted keys.
  for (const char* key : {"trust_roots", "env_file", "inbox_port", "task_ttl_hours",
                          "stash_backend", "notifications", "inbox_links", "verify_every"})
    EXPECT_NE(load_error().find(key), std::string::npos) << key;
}

TEST_F(ConfigTest, AnythingButASmallRegularFileIsRefusedByName) {
  const std::string prefix = "reading " + config_path().string() + ": ";
  // The cases put their own kind of file at the config path, so the directory above it has to
  // exist first.
  std::filesystem::create_directories(dir / "home");
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* says;
  } cases[] = {
      {"a directory", [&] { std::filesystem::create_directory(config_path()); },
       "it is a directory, not a regular file"},
      // Opened without waiting for a writer that never comes.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(config_path().c_str(), 0600), 0); },
       "it is a FIFO, not a regular file"},
      // Read to its end this would never stop growing.
      {"a device", [&] { std::filesystem::create_symlink("/dev/zero", config_path()); },
       "it is a device, not a regular file"},
      {"a file over 1 MiB",
       [&] { test::write_file(config_path(), "#" + std::string(1 << 20, 'x') + "\n"); },
       "it is larger than 1 MiB"},
  };
  // The whole message is compared, and load() must come back by itself: a blocking open of the
  // FIFO or an unbounded read of the device would hang the test here. The oversized file is
  // 1048578 bytes: the hash sign, 1048576 letters and the line end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    EXPECT_EQ(load_error(), prefix + c.says);
    // Clears the path for the next case. For the device this takes away the link and not what it
    // points to.
    std::filesystem::remove(config_path());
  }
  // Exactly 1 MiB is still a settings file.
  std::string body = "inbox_port = 8000\n#";
  // The text so far is 19 bytes, so 1048576 - 19 - 1 = 1048556 letters and one line end bring the
  // file to exactly the limit. The padding sits in a comment, which leaves the port as the only
  // setting.
  body += std::string((1 << 20) - body.size() - 1, 'x') + "\n";
  write(body);
  EXPECT_EQ(Config::load({}).inbox_port, 8000);
  // So is one behind a link, which save() keeps.
  std::filesystem::remove(config_path());
  test::write_file(dir / "dotfiles" / "config.toml", "inbox_port = 8001\n");
  // The kind of file is judged behind the link: this one leads to a regular file and loads, while
  // the link to the device above is refused.
  std::filesystem::create_symlink(dir / "dotfiles" / "config.toml", config_path());
  EXPECT_EQ(Config::load({}).inbox_port, 8001);
}

TEST_F(ConfigTest, SavingChangesOnlyTheLinesOfChangedSettings) {
  // A case goes from the file's text, through a change made to the loaded record, to the exact
  // bytes expected afterwards. Spacing, quote style, comments and line ends are part of what is
  // compared.
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::function<void(Config&)> change;
    std::string after;
  } cases[] = {
      {"a missing file gets nothing for the defaults", std::nullopt, [](Config&) {}, ""},
      {"a missing file gets what was set, in record order", std::nullopt,
       [](Config& c) {
         // Assigned in the reverse of the expected order, so the result shows that the file
         // follows the record and not the order of the assignments.
         c.stash_backend = "keyring";
         c.inbox_port = 8000;
       },
       "inbox_port = 8000\nstash_backend = \"keyring\"\n"},
      {"nothing changed: every byte stays",
       "# mine\nverify_every = \"120m\"   # two hours\ntrust_roots=['/a']\n", [](Config&) {},
       "# mine\nverify_every = \"120m\"   # two hours\ntrust_roots=['/a']\n"},
      {"a value is replaced where it stands",
       "# mine\n\ninbox_port   =   7500   # off the default\nnotifications = false\n",
       [](Config& c) { c.inbox_port = 8000; },
       "# mine\n\ninbox_port   =   8000   # off the default\nnotifications = false\n"},
      {"a new setting is appended, after a last line without its end", "# mine\nenv_file = '.env'",
       [](Config& c) { c.stash_backend = "keyring"; },
       "# mine\nenv_file = '.env'\nstash_backend = \"keyring\"\n"},
      {"line ends of the file are kept", "env_file = '.env'\r\n",
       [](Config& c) { c.notifications = false; },
       "env_file = '.env'\r\nnotifications = false\r\n"},
      {"a setting taken away loses its line",
       "# mine\nstash_backend = \"x\"  # gone\nnotifications = false\n",
       [](Config& c) { c.stash_backend.reset(); }, "# mine\nnotifications = false\n"},
      {"roots taken out of a list keep the others and their comments",
       "trust_roots = [\n  \"/a\",  # work\n  \"/b\",  # old\n  '/c'\n]  # retired\nnotifications "
       "= true\n",
       [](Config& c) {
         // Only /b goes, along with the comment on its line. The entries that stay keep their own
         // quotes, the single-quoted one included.
         c.trust_roots = {"/a", "/c"};
       },
       "trust_roots = [\n  \"/a\",  # work\n  '/c'\n]  # retired\nnotifications = true\n"},
      {"the last root of a one-line list", "trust_roots = [\"/a\", \"/b\"]\n",
       [](Config& c) { c.trust_roots = {"/a"}; }, "trust_roots = [\"/a\"]\n"},
      {"every root", "trust_roots = [ \"/a\", \"/a\" ]  # old\n",
       [](Config& c) { c.trust_roots = {}; }, "trust_roots = []  # old\n"},
      {"a list that gains a root is written whole", "trust_roots = [\"/a\"] # c\n",
       [](Config& c) {
         // Adding an entry rewrites the brackets and what is between them; the comment behind the
         // closing bracket stays.
         c.trust_roots = {"/a", "/x y"};
       },
       "trust_roots = [\"/a\", \"/x y\"] # c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the cases that begin with no file would find the one left by the case before.
    std::filesystem::remove_all(dir / "home");
    if (c.before) write(*c.before);
    // The record starts equal to what the file says, so after the change it differs from the file
    // in just the settings the case is about.
    Config r = Config::load({});
    c.change(r);
    r.save();
    EXPECT_EQ(test::read_file(config_path()), c.after);
    // Matching bytes alone would not show that the result is valid; loading it again proves that
    // the edited text still means the same record.
    EXPECT_EQ(Config::load({}), r);
  }
  // Settings stay private to their owner: no one else may list or enter the home.
  EXPECT_EQ(test::mode_of(dir / "home"), 0700u);
}

TEST_F(ConfigTest, SavedRecordReadsBackWithEveryField) {
  Config c;
  // A space and a double quote inside paths, so the quoting on the way out and the unquoting on
  // the way in both have to work.
  c.trust_roots = {"/a b/c", "/quote\"d"};
  c.env_file = ".env";
  // The lowest port that is accepted. This and the other single-valued settings here all differ
  // from their defaults, so one that is dropped on either side shows up as a mismatch.
  c.inbox_port = 1;
  c.task_ttl_hours = 1;
  c.stash_backend = "keyring";
  c.notifications = false;
  c.inbox_links = "full";
  c.verify_every = VerifyEvery::every(90 * 60);
  c.save();
  EXPECT_EQ(Config::load({}), c);
  // 90 * 60 is 5400 seconds, not a whole number of hours, so it has to be written in minutes.
  EXPECT_NE(test::read_file(config_path()).find("verify_every = \"90m\"\n"), std::string::npos);
}

TEST_F(ConfigTest, SaveReplacesAtomicallyKeepingModeAndSymlink) {
  std::filesystem::create_directories(dir / "home");
  test::write_file(dir / "dotfiles" / "config.toml", "inbox_port = 1\n");
  ::chmod((dir / "dotfiles" / "config.toml").c_str(), 0640);
  // The config path is only a link, so a replacement that renamed over it would leave a plain file
  // here and the real one unchanged.
  std::filesystem::create_symlink(dir / "dotfiles" / "config.toml", config_path());
  // Not loaded from the file: the new port has to replace the 1 that is already there.
  Config c;
  c.inbox_port = 9000;
  c.save();
  EXPECT_TRUE(std::filesystem::is_symlink(config_path()));
  // A newly made file would not have this mode by chance, so the old one has to be carried over.
  EXPECT_EQ(test::mode_of(dir / "dotfiles" / "config.toml"), 0640u);
  EXPECT_EQ(Config::load({}).inbox_port, 9000);
  // Nothing used on the way to the replacement may stay behind beside the real file.
  for (auto& e : std::filesystem::directory_iterator(dir / "dotfiles"))
    EXPECT_EQ(e.path().filename(), "config.toml");
}

// Pins the grammar, the limits and the exact wording of the two kinds of range error and the
// syntax error. Blanks around the text are ignored, blanks inside it are not, and the words are
// case-sensitive.
TEST(VerifyEvery, ParsesTheIntervalTable) {
  const std::string m1 = "verify_every: expected \"always\", \"never\", \"<n>h\" or \"<n>m\", got ";
  const std::string m2 =
      "verify_every: the interval must be at least 1m (use \"always\" for every call)";
  // A case with no wanted value must throw, and then the error is compared in full.
  struct Case {
    std::string text;
    std::optional<VerifyEvery> want;
    std::string error;
  } cases[] = {
      {"always", VerifyEvery::always(), ""},
      {"never", VerifyEvery::never(), ""},
      {"  2h ", VerifyEvery::every(7200), ""},
      {"5m", VerifyEvery::every(300), ""},
      {"007m", VerifyEvery::every(420), ""},
      {"8784h", VerifyEvery::every(31622400), ""},
      {"527040m", VerifyEvery::every(31622400), ""},
      {"0m", std::nullopt, m2},
      {"0h", std::nullopt, m2},
      {"8785h", std::nullopt, "verify_every: 8785h is longer than a year; use \"never\""},
      {"527041m", std::nullopt, "verify_every: 527041m is longer than a year; use \"never\""},
      {"99999999999999999999h", std::nullopt, m1 + "\"99999999999999999999h\""},
      {"5124095576030432h", std::nullopt,
       "verify_every: 5124095576030432h is longer than a year; use \"never\""},
      {"+5m", std::nullopt, m1 + "\"+5m\""},
      {"5 m", std::nullopt, m1 + "\"5 m\""},
      {"1.5h", std::nullopt, m1 + "\"1.5h\""},
      {"5s", std::nullopt, m1 + "\"5s\""},
      {"h", std::nullopt, m1 + "\"h\""},
      {"", std::nullopt, m1 + "\"\""},
      {"   ", std::nullopt, m1 + "\"\""},
      {"Always", std::nullopt, m1 + "\"Always\""},
      {"a\"b\\c\n", std::nullopt, m1 + "\"a\\\"b\\\\c\""},
  };
  // The longest interval is 366 days: 8784 hours or 527040 minutes, both 31622400 seconds. The
  // limit has to be applied before multiplying: 5124095576030432 hours times 3600 passes 2^64 by
  // 3584, so a wrapped product would look like an interval of just under an hour. The twenty nines
  // do not even fit 64 bits and are reported as bad syntax.
  for (const Case& c : cases) {
    if (c.want) {
      EXPECT_EQ(VerifyEvery::parse(c.text), *c.want) << c.text;
    } else {
      try {
        VerifyEvery::parse(c.text);
        // Records the failure without leaving the test, so the rest of the table still runs.
        ADD_FAILURE() << c.text << " parsed";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), c.error) << c.text;
      }
    }
  }
}

// The unit is chosen from the length and not remembered from the input: 120m is 7200 seconds, a
// multiple of 3600, and comes back as 2h, while 90m leaves a remainder. Hours are the largest
// unit, so a full day is 24h.
TEST(VerifyEvery, WritesWholeHoursAsHours) {
  EXPECT_EQ(VerifyEvery::parse("120m").to_string(), "2h");
  EXPECT_EQ(VerifyEvery::parse("1440m").to_string(), "24h");
  EXPECT_EQ(VerifyEvery::parse("90m").to_string(), "90m");
  EXPECT_EQ(VerifyEvery::always().to_string(), "always");
  EXPECT_EQ(VerifyEvery::never().to_string(), "never");
}

TEST(TtlSince, HugeLifetimesGiveTheEarliestTimeInsteadOfOverflowing) {
  Config c;
  // Turning this many hours into seconds overflows, so the result has to stop at the earliest time
  // that can be written. That holds whatever the present time is, and the real clock will do here.
  c.task_ttl_hours = UINT64_MAX;
  EXPECT_EQ(c.ttl_since(), "0000-01-01T00:00:00Z");
  // Two hours after the epoch less one hour of lifetime is 3600 seconds, the 01:00:00 below.
  bramblekey::testing::set_clock(
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(7200)); });
  c.task_ttl_hours = 1;
  EXPECT_EQ(c.ttl_since(), "1970-01-01T01:00:00Z");
  bramblekey::testing::reset_clock();
}

// The home rule, with the environment and the password database replaced.
class HomeRule : public ::testing::Test {
 protected:
  // The hooks look in here at the moment they are called, so a test can change the map between two
  // calls and see the new answer.
  std::map<std::string, std::string> env;
  // What the password database says; a test empties it to stand for a user without an entry.
  std::optional<std::string> passwd = "/home/pw";
  void SetUp() override {
    // Both hooks hold a pointer to this fixture, so they must not stay installed after it is gone.
    sys::testing::set({[this](const char* n) -> std::optional<std::string> {
                         auto it = env.find(n);
                         if (it == env.end()) return std::nullopt;
                         return it->second;
                       },
                       [this] { return passwd; }});
  }
  // Runs before the fixture's members are destroyed, while the hooks can still be called.
  void TearDown() override { sys::testing::reset(); }
};

// A relative value is passed on as it is, without being joined to the working directory. The
// default directory takes no notice of the variable.
TEST_F(HomeRule, HomeVariableIsUsedUnchangedWhenSetAndValid) {
  env["HOME"] = "/home/u";
  env["BRAMBLEKEY_HOME"] = "state";
  EXPECT_EQ(config_dir(), "state");
  EXPECT_EQ(config_path(), "state/config.toml");
  EXPECT_EQ(db_path(), "state/bramblekey.db");
  EXPECT_EQ(default_config_dir(), "/home/u/.config/bramblekey");
  EXPECT_NO_THROW(require_home());
}

TEST_F(HomeRule, EmptyOrInvalidHomeVariableFallsBackToTheDefault) {
  env["HOME"] = "/home/u";
  // The second value is not valid UTF-8. Either one counts as if the variable were not set;
  // neither is an error.
  for (std::string v : {std::string(""), std::string("\xff\xfe")}) {
    env["BRAMBLEKEY_HOME"] = v;
    EXPECT_EQ(config_dir(), "/home/u/.config/bramblekey");
  }
}

// One source is taken away at a time, so each expectation shows which one comes next.
TEST_F(HomeRule, DefaultHomeFollowsXdgThenHomeThenPasswd) {
  env["XDG_CONFIG_HOME"] = "/xdg";
  env["HOME"] = "/home/u";
  EXPECT_EQ(default_config_dir(), "/xdg/bramblekey");
  env["XDG_CONFIG_HOME"] = "relative/xdg";  // not absolute: ignored
  EXPECT_EQ(default_config_dir(), "/home/u/.config/bramblekey");
  env.erase("HOME");
  EXPECT_EQ(default_config_dir(), "/home/pw/.config/bramblekey");
  // An empty HOME has to fall through to the password entry, or the result would begin at the file
  // system's root.
  env["HOME"] = "";
  EXPECT_EQ(default_config_dir(), "/home/pw/.config/bramblekey");
}

// Path look-ups do not fail, which lets callers print or compare a path in any state. Loading is
// where the absence is turned into an error.
TEST_F(HomeRule, NoHomeAtAllFailsToLoadButPathsStillAnswer) {
  passwd = std::nullopt;
  EXPECT_EQ(default_config_dir(), "/nonexistent/.config/bramblekey");
  EXPECT_EQ(config_dir(), "/nonexistent/.config/bramblekey");
  const char* msg =
      "no home directory to keep state in: set BRAMBLEKEY_HOME to a private directory";
  try {
    Config::load({});
    ADD_FAILURE() << "loaded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), msg);
  }
  // Naming a home is enough by itself, with HOME and the password entry still absent.
  env["BRAMBLEKEY_HOME"] = "/somewhere";
  EXPECT_NO_THROW(require_home());
}

}  // namespace
}  // namespace bramblekey::config
