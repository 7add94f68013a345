#include "core/stash.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "core/error.hpp"
#include "core/platform/keyring.hpp"
#include "support/support.hpp"

namespace bramblekey::stash {
namespace {

using test::error_of;

using test::ScopedEnv;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kWarning =
    "bramblekey: WARNING — using insecure-file stash (plaintext, 0600). For CI/tests only.\n";

// Every test gets its own home and default home, and no backend from the
// environment.
class StashTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv home{"BRAMBLEKEY_HOME", (dir / "home").string()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", (dir / "xdg").string()};
  ScopedEnv backend{"BRAMBLEKEY_STASH", std::nullopt};

  fs::path stash_file() const { return dir / "home" / "insecure-stash.json"; }
};

// ---- choosing the backend ----

TEST_F(StashTest, TheBackendComesFromTheEnvironmentThenTheSettings) {
  struct Row {
    std::optional<std::string> env;
    std::optional<std::string> setting;
    std::string want;  // the backend label, or the error
    bool warns;
  } rows[] = {
      {"", "insecure-file", "unknown stash backend ''", false},
      {"Keyring", std::nullopt, "unknown stash backend 'Keyring'", false},
      {" keyring", std::nullopt, "unknown stash backend ' keyring'", false},
      {"keyring", "insecure-file", "os-keychain", false},
      {std::nullopt, "keyring", "os-keychain", false},
      {std::nullopt, "keyring ", "unknown stash backend 'keyring '", false},
      {std::nullopt, "insecure-file", "insecure-file", true},
      {"insecure-file", "keyring", "insecure-file", true},
      {"file", "insecure-file", "unknown stash backend 'file'", false},
      // Not valid text: as if unset.
      {"\xff", "insecure-file", "insecure-file", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.env.value_or("(unset)") + " / " + r.setting.value_or("(unset)"));
    ScopedEnv env("BRAMBLEKEY_STASH", r.env);
    config::Config cfg;
    cfg.stash_backend = r.setting;
    std::ostringstream warnings;
    std::string got;
    try {
      got = open(cfg, warnings)->backend();
    } catch (const Error& e) {
      got = e.full();
    }
    EXPECT_EQ(got, r.want);
    EXPECT_EQ(warnings.str(), r.warns ? kWarning : "");
  }
}

TEST_F(StashTest, ThePlaintextWarningGoesToStandardErrorEveryTimeAlsoBeforeAFailure) {
  ScopedEnv env("BRAMBLEKEY_STASH", "insecure-file");
  config::Config cfg;
  ::testing::internal::CaptureStderr();
  open(cfg);
  open(cfg);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kWarning) + kWarning);

  // A home that cannot be created: the warning, then the I/O error.
  test::write_file(dir / "plain-file", "x");
  ScopedEnv bad_home("BRAMBLEKEY_HOME", (dir / "plain-file" / "home").string());
  std::ostringstream warnings;
  EXPECT_THAT(error_of([&] { open(cfg, warnings); }), HasSubstr("Not a directory"));
  EXPECT_EQ(warnings.str(), kWarning);
}

// ---- naming ----

TEST_F(StashTest, TheStashKeyIsTheNameAtTheIdentity) {
  EXPECT_EQ(stash_key("OPENAI_API_KEY", "default"), "OPENAI_API_KEY@default");
  EXPECT_EQ(stash_key("A", "work@home"), "A@work@home");
  EXPECT_EQ(stash_key("", ""), "@");
}

TEST_F(StashTest, SameDirKeyResolvesExistingPathsAndNormalisesOthers) {
  fs::create_directories(dir / "real" / "sub");
  fs::create_directory_symlink(dir / "real", dir / "link");
  struct Case {
    fs::path in;
    fs::path want;
  } cases[] = {
      {dir / "link" / "sub", dir / "real" / "sub"},
      {dir / "real" / "sub" / "", dir / "real" / "sub"},
      {dir / "real" / "." / "sub" / ".." / "sub", dir / "real" / "sub"},
      {"/nonexistent/a/../bk-home", "/nonexistent/bk-home"},
      {"/nonexistent/./a//b/", "/nonexistent/a/b"},
      {"/nonexistent/../../x", "/x"},
      {"nonexistent-rel/../../y", "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(same_dir_key(c.in), c.want);
  }
}

TEST_F(StashTest, TheDefaultHomeKeepsThePlainServiceName) {
  fs::path fallback = dir / "xdg" / "bramblekey";
  fs::create_directories(fallback);
  fs::create_directory_symlink(fallback, dir / "alias");
  for (std::optional<std::string> h :
       {std::optional<std::string>(), std::optional<std::string>(fallback.string()),
        std::optional<std::string>(fallback.string() + "/"),
        std::optional<std::string>((dir / "xdg" / "." / "bramblekey").string()),
        std::optional<std::string>((dir / "alias").string())}) {
    SCOPED_TRACE(h.value_or("(unset)"));
    ScopedEnv env("BRAMBLEKEY_HOME", h);
    EXPECT_EQ(service(), "bramblekey");
  }
}

TEST_F(StashTest, AnyOtherHomeHasItsOwnStableServiceName) {
  {
    ScopedEnv env("BRAMBLEKEY_HOME", "/nonexistent/a/../bk-home");
    EXPECT_EQ(service(), "bramblekey-dd0f8a69");
  }
  std::string before = service();
  EXPECT_THAT(before, MatchesRegex("bramblekey-[0-9a-f]{8}"));
  EXPECT_EQ(service(), before);
  // The same once the directory exists (the temporary path has no links).
  fs::create_directories(dir / "home");
  EXPECT_EQ(service(), before);
  ScopedEnv other("BRAMBLEKEY_HOME", (dir / "other").string());
  EXPECT_NE(service(), before);
}

// ---- the plaintext file ----

TEST_F(StashTest, AMissingFileIsAnEmptyStashAndAFirstDeleteLeavesAnEmptyObject) {
  FileStash s = FileStash::create();
  EXPECT_EQ(s.path(), stash_file());
  EXPECT_TRUE(fs::is_directory(dir / "home"));
  EXPECT_EQ(s.backend(), "insecure-file");
  EXPECT_EQ(s.get("A@default"), std::nullopt);
  EXPECT_TRUE(s.read().empty());
  EXPECT_FALSE(fs::exists(stash_file()));

  EXPECT_FALSE(s.remove("A@default"));
  EXPECT_EQ(test::read_file(stash_file()), "{}");
  EXPECT_EQ(test::mode_of(stash_file()), 0600u);
  EXPECT_TRUE(fs::exists(dir / "home" / "insecure-stash.lock"));
}

TEST_F(StashTest, MembersAreWrittenCompactInByteOrderWithoutANewline) {
  FileStash s = FileStash::create();
  for (const char* key : {"b@x", "B@x", "a@x", "_@x", "A@x"})
    s.set(key, Secret(std::string("v-") + key));
  EXPECT_EQ(test::read_file(stash_file()),
            R"({"A@x":"v-A@x","B@x":"v-B@x","_@x":"v-_@x","a@x":"v-a@x","b@x":"v-b@x"})");
  EXPECT_EQ(test::mode_of(stash_file()), 0600u);
}

TEST_F(StashTest, SetReplacesAndDeleteTellsWhetherAValueWasThere) {
  FileStash s = FileStash::create();
  s.set("K@default", Secret("one"));
  s.set("K@default", Secret("two"));
  s.set("L@default", Secret("other"));
  ASSERT_TRUE(s.get("K@default"));
  EXPECT_EQ(s.get("K@default")->view(), "two");
  EXPECT_TRUE(s.remove("K@default"));
  EXPECT_FALSE(s.remove("K@default"));
  EXPECT_EQ(s.get("K@default"), std::nullopt);
  EXPECT_EQ(s.get("L@default")->view(), "other");
}

TEST_F(StashTest, AnyTextSurvivesTheRoundTripAndTheFileIsStandardJson) {
  FileStash s = FileStash::create();
  const std::string awkward = "a\"b\\c\nd\te\x01/é😀";
  s.set("K@d", Secret(awkward));
  EXPECT_EQ(test::read_file(stash_file()), "{\"K@d\":\"a\\\"b\\\\c\\nd\\te\\u0001/é😀\"}");
  EXPECT_EQ(s.get("K@d")->view(), awkward);

  // A file written by hand or by another tool, with every escape and spacing.
  test::write_file(stash_file(),
                   "{\n  \"K@d\" : \"\\u00e9\\ud83d\\ude00\\/\\b\\f\\r\" ,\n  \"L@d\": \"\"\n}\n");
  FileStash::Map m = s.read();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("K@d").view(), "é😀/\b\f\r");
  EXPECT_EQ(m.at("L@d").view(), "");
}

TEST_F(StashTest, AFileThatIsNotAnObjectOfStringsIsNeverOverwritten) {
  FileStash s = FileStash::create();
  std::string want =
      fs::path(stash_file()).string() + " is not valid JSON; refusing to overwrite it: ";
  for (std::string bad :
       {"[]", R"({"K@d":1})", R"({"K@d":"x","L@d":null})", "not json", "",
        R"({"K@d":"sk-secret-abc)", R"({"K@d":"x"} trailing)", R"({"K@d":"\ud83d"})",
        "{\"K@d\":\"a\nb\"}", R"({"K@d":"x","L@d":"\ud83d"})"}) {
    SCOPED_TRACE(bad);
    test::write_file(stash_file(), bad);
    for (auto op : std::vector<std::function<void()>>{[&] { s.get("K@d"); },
                                                      [&] { s.set("K@d", Secret("new")); },
                                                      [&] { s.remove("K@d"); }}) {
      std::string err = error_of(op);
      EXPECT_THAT(err, StartsWith(want));
      // The parser's message tells where, never what: no piece of a value.
      EXPECT_THAT(err, Not(HasSubstr("secret")));
    }
    EXPECT_EQ(test::read_file(stash_file()), bad);
  }
  test::write_file(stash_file(), "{\"K@d\":\"\xff\"}");
  EXPECT_EQ(error_of([&] { s.get("K@d"); }),
            "reading " + stash_file().string() + ": stream did not contain valid UTF-8");
}

TEST_F(StashTest, ALookUpFindsTheLastOfARepeatedKeyAmongMany) {
  std::string file = "{";
  for (int i = 0; i < 500; ++i)
    file += "\"K" + std::to_string(i) + "@d\":\"v" + std::to_string(i) + "\",";
  file += R"("K7@d":"again"})";
  test::write_file(stash_file(), file);
  FileStash s = FileStash::create();
  EXPECT_EQ(s.get("K7@d")->view(), "again");
  EXPECT_EQ(s.get("K499@d")->view(), "v499");
  EXPECT_FALSE(s.get("K500@d"));
  EXPECT_EQ(s.read().size(), 500u);
}

// A look-up after another process changed the file sees the change, even
// one that keeps the file's inode, size and time stamps.
TEST_F(StashTest, AFileChangedBehindTheProcesssBackIsReadAgain) {
  const std::string before = R"({"K@d":"value-one","L@d":"other"})";
  struct Case {
    const char* what;
    std::string after;
    std::optional<std::string> k;  // what a look-up of K@d then gives, or the error's start
    bool fails;
  } cases[] = {
      {"a value of the same length", R"({"K@d":"value-two","L@d":"other"})", "value-two", false},
      {"the key gone, same length", R"({"X@d":"value-one","L@d":"other"})", std::nullopt, false},
      {"no longer valid, same length", R"({"K@d":"value-one","L@d":"other"]})", "", true},
      {"the key repeated later", R"({"K@d":"value-one","L@d":"other","K@d":"x"})", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(stash_file(), before);
    ::chmod(stash_file().c_str(), 0600);
    FileStash s = FileStash::create();
    ASSERT_EQ(s.get("K@d")->view(), "value-one");
    ASSERT_EQ(s.get("L@d")->view(), "other");
    struct stat was {};
    ASSERT_EQ(::stat(stash_file().c_str(), &was), 0);
    // Another process rewrites the file in place and puts its times back.
    std::string script =
        "printf '%s' \"$1\" | dd of=\"$2\" conv=notrunc status=none && "
        "truncate -s \"$3\" \"$2\" && touch -d \"@$4\" \"$2\"";
    test::ProcessResult r = test::run_process(
        {"sh", "-c", script, "sh", c.after, stash_file().string(), std::to_string(c.after.size()),
         fmt::format("{}.{:09}", was.st_mtim.tv_sec, was.st_mtim.tv_nsec)});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat now {};
    ASSERT_EQ(::stat(stash_file().c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino);
    if (c.after.size() == before.size()) {
      EXPECT_EQ(now.st_size, was.st_size);
      EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
      EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
    }
    if (c.fails) {
      EXPECT_THAT(error_of([&] { s.get("K@d"); }),
                  StartsWith(stash_file().string() + " is not valid JSON"));
    } else {
      std::optional<Secret> got = s.get("K@d");
      EXPECT_EQ(got ? std::optional<std::string>(got->view()) : std::nullopt, c.k);
      EXPECT_EQ(s.get("L@d")->view(), "other");
    }
  }
}

// Quotes, backslashes and control characters are found wherever they sit
// in a string, and a key written with escapes is found by its text.
TEST_F(StashTest, ALookUpDecodesEveryStringWhereverItsEscapesSit) {
  FileStash s = FileStash::create();
  for (size_t at = 0; at <= 17; ++at) {
    for (std::string stop : {"\"", "\\", "\n", "\x01"}) {
      std::string value = std::string(at, 'v') + stop + std::string(17 - at, 'w') + "é";
      SCOPED_TRACE(::testing::Message() << "at " << at << ", byte " << int(stop[0]));
      s.set("K@d", Secret(value));
      s.set("L@d", Secret(std::string(at, 'x')));
      EXPECT_EQ(s.get("K@d")->view(), value);
      EXPECT_EQ(s.get("L@d")->view(), std::string(at, 'x'));
      // The same bytes with an unescaped control character are refused.
      if (stop == "\n") {
        std::string raw = "{\"K@d\":\"" + std::string(at, 'v') + "\n\"}";
        test::write_file(stash_file(), raw);
        EXPECT_THAT(error_of([&] { s.get("K@d"); }), HasSubstr("control character in a string"));
        fs::remove(stash_file());
      }
    }
  }
  test::write_file(stash_file(),
                   R"({"\u004b@d":"first","K\u0040d":"second","A\"B@d":"quoted","Z@d":"z"})");
  EXPECT_EQ(s.get("K@d")->view(), "second");
  EXPECT_EQ(s.get("A\"B@d")->view(), "quoted");
  EXPECT_EQ(s.get("Z@d")->view(), "z");
  EXPECT_EQ(s.get("K\\u0040d"), std::nullopt);
}

TEST_F(StashTest, ASymbolicLinkAtThePathIsNotWrittenThrough) {
  FileStash s = FileStash::create();
  test::write_file(dir / "elsewhere.json", "{}");
  fs::create_symlink(dir / "elsewhere.json", stash_file());
  EXPECT_THAT(error_of([&] { s.set("K@d", Secret("v")); }), HasSubstr("symlink"));
  EXPECT_EQ(test::read_file(dir / "elsewhere.json"), "{}");
}

TEST_F(StashTest, AnythingButASmallRegularFileIsRefusedByNameAndLeftAlone) {
  FileStash s = FileStash::create();
  const std::string prefix = "reading " + stash_file().string() + ": ";
  test::write_file(dir / "elsewhere.json", R"({"K@d":"v"})");
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* says;
  } cases[] = {
      {"a directory", [&] { fs::create_directory(stash_file()); },
       "it is a directory, not a regular file"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(stash_file().c_str(), 0600), 0); },
       "it is a FIFO, not a regular file"},
      {"a file over 1 MiB",
       [&] { test::write_file(stash_file(), R"({"K@d":")" + std::string(1 << 20, 'x') + "\"}"); },
       "it is larger than 1 MiB"},
      // The writer refuses to write through a link; the reader does not read
      // through one either.
      {"a symbolic link", [&] { fs::create_symlink(dir / "elsewhere.json", stash_file()); },
       "it is a symlink; refusing to follow it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    auto before = fs::symlink_status(stash_file()).type();
    for (auto op : std::vector<std::function<void()>>{
             [&] { s.get("K@d"); }, [&] { s.set("K@d", Secret("new")); }, [&] { s.remove("K@d"); }})
      EXPECT_EQ(error_of(op), prefix + c.says);
    EXPECT_EQ(fs::symlink_status(stash_file()).type(), before);
    fs::remove(stash_file());
  }
  EXPECT_EQ(test::read_file(dir / "elsewhere.json"), R"({"K@d":"v"})");
}

TEST_F(StashTest, TwoProcessesWritingAtOnceLoseNothing) {
  FileStash s = FileStash::create();
  constexpr int kEach = 40;
  std::vector<pid_t> children;
  for (char who : {'A', 'B'}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      try {
        FileStash mine = FileStash::create();
        for (int i = 0; i < kEach; ++i)
          mine.set(fmt::format("{}{}@default", who, i), Secret(fmt::format("value-{}", i)));
      } catch (...) {
        status = 1;
      }
      _exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  FileStash::Map m = s.read();
  EXPECT_EQ(m.size(), 2u * kEach);
  EXPECT_EQ(m.at("A39@default").view(), "value-39");
  EXPECT_EQ(m.at("B0@default").view(), "value-0");
}

// ---- the keyring ----

// The keyring tests run against the throw-away gnome-keyring that
// scripts/test-session starts on a private bus. Anywhere else they skip, so
// a developer's own keyring is never touched; under the harness, or in CI, a
// missing keyring is a failure.
#define REQUIRE_TEST_KEYRING()                                                                   \
  do {                                                                                           \
    const char* k = std::getenv("BRAMBLEKEY_TEST_KEYRING");                                      \
    if (!k) {                                                                                    \
      if (std::getenv("CI")) FAIL() << "CI runs without scripts/test-session";                   \
      GTEST_SKIP() << "not inside scripts/test-session; skipped so that your own "               \
                      "keyring is never touched";                                                \
    }                                                                                            \
    if (std::string(k) != "1")                                                                   \
      FAIL() << "scripts/test-session found no gnome-keyring-daemon; run scripts/setup --tests"; \
  } while (0)

std::string secret_tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_process(argv).out;
}

TEST_F(StashTest, KeyringStoresReadsReplacesAndDeletes) {
  REQUIRE_TEST_KEYRING();
  KeyringStash k;
  EXPECT_EQ(k.backend(), "os-keychain");
  const std::string svc = service();
  ASSERT_THAT(svc, StartsWith("bramblekey-"));
  EXPECT_EQ(k.get("OPENAI_API_KEY@default"), std::nullopt);
  EXPECT_FALSE(k.remove("OPENAI_API_KEY@default"));

  k.set("OPENAI_API_KEY@default", Secret("sk-first"));
  k.set("OPENAI_API_KEY@default", Secret("sk-second é"));
  ASSERT_TRUE(k.get("OPENAI_API_KEY@default"));
  EXPECT_EQ(k.get("OPENAI_API_KEY@default")->view(), "sk-second é");
  // Another client of the same Secret Service finds it by service and account.
  EXPECT_EQ(secret_tool({"lookup", "service", svc, "account", "OPENAI_API_KEY@default"}),
            "sk-second é");
  // One item, labelled with the service and the key, not the value.
  std::string found =
      secret_tool({"search", "--all", "service", svc, "account", "OPENAI_API_KEY@default"});
  EXPECT_THAT(found, HasSubstr("label = " + svc + " OPENAI_API_KEY@default\n"));
  EXPECT_EQ(std::count(found.begin(), found.end(), '['), 1);

  // Each home has its own items.
  {
    ScopedEnv other("BRAMBLEKEY_HOME", (dir / "other-home").string());
    EXPECT_EQ(k.get("OPENAI_API_KEY@default"), std::nullopt);
  }
  EXPECT_TRUE(k.remove("OPENAI_API_KEY@default"));
  EXPECT_FALSE(k.remove("OPENAI_API_KEY@default"));
  EXPECT_EQ(k.get("OPENAI_API_KEY@default"), std::nullopt);
  EXPECT_EQ(secret_tool({"lookup", "service", svc, "account", "OPENAI_API_KEY@default"}), "");
}

TEST_F(StashTest, KeyringProbeLeavesNothingBehindAndAutoOpensTheKeyring) {
  REQUIRE_TEST_KEYRING();
  EXPECT_NO_THROW(KeyringStash::probe());
  EXPECT_EQ(KeyringStash::auto_backend(), "os-keychain");
  config::Config cfg;
  ScopedEnv env("BRAMBLEKEY_STASH", "auto");
  EXPECT_EQ(open(cfg)->backend(), "os-keychain");
  EXPECT_EQ(
      secret_tool({"search", "--all", "service", service(), "account", "__bramblekey_probe__"}),
      "");
}

TEST_F(StashTest, KeyringReadsSeveralKeysTogetherEachIntoItsOwnPlace) {
  REQUIRE_TEST_KEYRING();
  KeyringStash k;
  k.set("A@default", Secret("value-a"));
  k.set("B@work", Secret("value-b"));
  auto got = k.get_together({"B@work", "MISSING@default", "A@default", "B@work"});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 4u);
  ASSERT_TRUE((*got)[0] && (*got)[2] && (*got)[3]);
  EXPECT_EQ((*got)[0]->view(), "value-b");
  EXPECT_EQ((*got)[1], std::nullopt);
  EXPECT_EQ((*got)[2]->view(), "value-a");
  EXPECT_EQ((*got)[3]->view(), "value-b");
  // Nothing stored under any of them is an answer too, not a failure.
  auto none = k.get_together({"C@default", "D@default"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (std::vector<std::optional<Secret>>(2)));
  // A key it cannot address is left to the one-by-one look-up, which refuses
  // it in its turn.
  EXPECT_EQ(k.get_together({"A@default", std::string("K\0@default", 10)}), std::nullopt);
  // A value that is not text fails the batch as it fails a look-up.
  keyring::store(service(), "K@default", "label", Secret("\xff\xfe"));
  EXPECT_EQ(error_of([&] {
              k.get_together({"A@default", "K@default"});
            }),
            "keyring read failed: the stored value is not UTF-8 text");
  for (const char* key : {"A@default", "B@work", "K@default"})
    EXPECT_TRUE(k.remove(key)) << key;
}

TEST_F(StashTest, KeyringValueThatIsNotTextIsAReadFailureNotAbsence) {
  REQUIRE_TEST_KEYRING();
  keyring::store(service(), "K@default", "label", Secret("\xff\xfe"));
  KeyringStash k;
  EXPECT_EQ(error_of([&] { k.get("K@default"); }),
            "keyring read failed: the stored value is not UTF-8 text");
  EXPECT_TRUE(k.remove("K@default"));
}

TEST_F(StashTest, KeyringRefusesToAddressAnItemByTextItCannotHold) {
  REQUIRE_TEST_KEYRING();
  KeyringStash k;
  const std::string nul("K\0@default", 10);
  const std::string want =
      "the keyring cannot address an item whose service or account is not UTF-8 text or holds "
      "a NUL character";
  for (const std::string& key : {nul, std::string("K\xff@default")}) {
    EXPECT_EQ(error_of([&] { k.get(key); }), want);
    EXPECT_EQ(error_of([&] { k.set(key, Secret("v")); }), want);
    EXPECT_EQ(error_of([&] { k.remove(key); }), want);
  }
  // The NUL did not quietly address "K".
  EXPECT_EQ(k.get("K"), std::nullopt);
}

}  // namespace
}  // namespace bramblekey::stash
