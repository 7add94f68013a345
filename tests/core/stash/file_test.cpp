// The plaintext stash: the file's form, what it reads and refuses, entries an
// earlier build left outside the value rule, its mode and owner, and writers
// in two processes at once.
#include "core/stash/file.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "core/error.hpp"
#include "home.hpp"
#include "support/support.hpp"

namespace bramblekey::stash {
namespace {

using test::error_of;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST_F(StashHome, AMissingFileIsAnEmptyStashAndAFirstDeleteLeavesAnEmptyObject) {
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

TEST_F(StashHome, MembersAreWrittenCompactInByteOrderWithoutANewline) {
  FileStash s = FileStash::create();
  for (const char* key : {"b@x", "B@x", "a@x", "_@x", "A@x"})
    s.set(key, Secret(std::string("val-") + key));
  EXPECT_EQ(test::read_file(stash_file()),
            R"({"A@x":"val-A@x","B@x":"val-B@x","_@x":"val-_@x","a@x":"val-a@x","b@x":"val-b@x"})");
  EXPECT_EQ(test::mode_of(stash_file()), 0600u);
}

TEST_F(StashHome, SetReplacesAndDeleteTellsWhetherAValueWasThere) {
  FileStash s = FileStash::create();
  s.set("K@default", Secret("value-one"));
  s.set("K@default", Secret("value-two"));
  s.set("L@default", Secret("other-value"));
  ASSERT_TRUE(s.get("K@default"));
  EXPECT_EQ(s.get("K@default")->view(), "value-two");
  EXPECT_TRUE(s.remove("K@default"));
  EXPECT_FALSE(s.remove("K@default"));
  EXPECT_EQ(s.get("K@default"), std::nullopt);
  EXPECT_EQ(s.get("L@default")->view(), "other-value");
}

TEST_F(StashHome, AnyValueSurvivesTheRoundTripAndTheFileIsStandardJson) {
  FileStash s = FileStash::create();
  const std::string awkward = "a\"b\\c\nd\te\r/é😀\u00a0";
  s.set("K@d", Secret(awkward));
  EXPECT_EQ(test::read_file(stash_file()), "{\"K@d\":\"a\\\"b\\\\c\\nd\\te\\r/é😀\u00a0\"}");
  EXPECT_EQ(s.get("K@d")->view(), awkward);

  // A file written by hand or by another tool, with every escape and spacing.
  test::write_file(stash_file(),
                   "{\n  \"K@d\" : \"\\u00e9\\ud83d\\ude00\\/\\r\\n\\t\" ,\n  \"L@d\": "
                   "\"plain\\u0020value\"\n}\n");
  FileStash::Map m = s.read();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("K@d").value.view(), "é😀/\r\n\t");
  EXPECT_EQ(m.at("L@d").value.view(), "plain value");
  EXPECT_FALSE(m.at("K@d").fault || m.at("L@d").fault);
}

// Every operation meets the same refusal, and the file is left as it is.
void expect_refused_untouched(FileStash& s, const fs::path& file, const std::string& bytes,
                              const std::function<void(const std::string&)>& check) {
  test::write_file(file, bytes);
  for (auto op : std::vector<std::function<void()>>{[&] { s.get("K@d"); },
                                                    [&] { s.set("K@d", Secret("new-value")); },
                                                    [&] { s.remove("K@d"); }})
    check(error_of(op));
  EXPECT_EQ(test::read_file(file), bytes);
}

TEST_F(StashHome, BrokenTextIsNeverOverwritten) {
  FileStash s = FileStash::create();
  std::string want =
      fs::path(stash_file()).string() + " is not valid JSON; refusing to overwrite it: ";
  for (std::string bad :
       {"not json", "", R"({"K@d":"sk-secret-abc)", R"({"K@d":"x"} trailing)",
        R"({"K@d":"\ud83d"})", "{\"K@d\":\"a\nb\"}", R"({"K@d":"x","L@d":"\ud83d"})",
        R"({"K@d":sk-secret-abc})", R"([1, 2)"}) {
    SCOPED_TRACE(bad);
    expect_refused_untouched(s, stash_file(), bad, [&](const std::string& err) {
      EXPECT_THAT(err, StartsWith(want));
      // The parser's message tells where, never what: no piece of a value.
      EXPECT_THAT(err, Not(HasSubstr("secret")));
    });
  }
  // Keys are names: one that is not UTF-8 text spoils the document.
  test::write_file(stash_file(), "{\"K\xff@d\":\"v\"}");
  EXPECT_THAT(error_of([&] { s.get("K@d"); }), HasSubstr("invalid UTF-8 in a string at line 1"));
}

// JSON that is no object of strings is told as that, with the member at
// fault named by its key and where it stands, never by its value.
TEST_F(StashHome, JsonThatIsNoObjectOfStringsIsNamedByItsFaultAndNeverOverwritten) {
  FileStash s = FileStash::create();
  const std::string prefix = stash_file().string() +
                             " is not a stash file (one JSON object of strings); refusing to "
                             "overwrite it: ";
  struct Case {
    std::string bytes, cause;
  } cases[] = {
      {"[]", "the document is not a JSON object at line 1 column 1"},
      {R"(  "sk-secret-abc")", "the document is not a JSON object at line 1 column 3"},
      {R"({"K@d":12345678})", R"(the value of "K@d" is not a string at line 1 column 8)"},
      {R"({"K@d":"x","L@d":null})", R"(the value of "L@d" is not a string at line 1 column 18)"},
      {"{\"K@d\":\"x\",\n \"L@d\": {\"inner\": \"sk-secret-abc\"}}",
       R"(the value of "L@d" is not a string at line 2 column 9)"},
      {R"({"K@d":["sk-secret-abc"],"L@d":"x"})",
       R"(the value of "K@d" is not a string at line 1 column 8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    expect_refused_untouched(s, stash_file(), c.bytes,
                             [&](const std::string& err) { EXPECT_EQ(err, prefix + c.cause); });
  }
}

// A file edited by hand (or two merged) can hold one key twice. Which value
// is meant only the person knows: neither is given out, no write keeps one
// and drops the other, and the way out is said. The same value twice is one
// value.
TEST_F(StashHome, AKeyHeldWithDifferentValuesIsGivenToNoOneAndNoWriteDropsEither) {
  std::string file = "{";
  for (int i = 0; i < 500; ++i)
    file += "\"K" + std::to_string(i) + "@d\":\"value-" + std::to_string(i) + "\",";
  file += R"("K7@d":"again-7","K9@d":"value-9","B@d":"abc","B@d":"abcd"})";
  test::write_file(stash_file(), file);
  ::chmod(stash_file().c_str(), 0600);
  const std::string by_hand = "remove its entry from " + stash_file().string() + " by hand";
  auto doubled = [&](const std::string& key, int values) {
    return fmt::format(
        "{}: the stash holds {} different values under this key, so nothing reads it and nothing "
        "writes the stash until one is left; for each value but the one meant, {}",
        key, values, by_hand);
  };
  FileStash s = FileStash::create();
  for (const char* key : {"K7@d", "B@d"}) {
    SCOPED_TRACE(key);
    try {
      s.get(key);
      ADD_FAILURE() << "read";
    } catch (const Doubled& e) {
      EXPECT_EQ(e.full(), doubled(key, 2));
    }
  }
  EXPECT_EQ(s.get("K9@d")->view(), "value-9");
  EXPECT_EQ(s.get("K499@d")->view(), "value-499");
  EXPECT_FALSE(s.get("K500@d"));
  EXPECT_EQ(s.get_together({"K1@d", "K7@d"}), std::nullopt);
  // Listed once for each value, side by side, for the readers that name it.
  std::vector<std::string> keys = s.keys();
  EXPECT_EQ(keys.size(), 503u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "K7@d"), 2);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "K9@d"), 1);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "B@d"), 2);
  // Which of two values is outside the rule matters once one is kept.
  EXPECT_TRUE(s.bad_entries().empty());

  const std::string refused =
      "refusing to overwrite " + stash_file().string() + ": " + doubled("B@d", 2);
  for (auto op : std::vector<std::function<void()>>{
           [&] { s.set("NEW@d", Secret("new-value")); }, [&] { s.set("K7@d", Secret("new-7-7")); },
           [&] { s.remove("K1@d"); }, [&] { s.remove("K7@d"); }}) {
    EXPECT_EQ(error_of(op), refused);
    EXPECT_EQ(test::read_file(stash_file()), file);
  }
  EXPECT_THAT(error_of([&] { s.read(); }), StartsWith(refused));

  // A third value is counted.
  std::string third = file;
  third.insert(third.size() - 1, R"(,"K7@d":"third-7")");
  test::write_file(stash_file(), third);
  EXPECT_EQ(error_of([&] { s.get("K7@d"); }), doubled("K7@d", 3));

  // Once the person has kept one, the key reads and the file is written
  // again, the same value twice as one member.
  std::string mended = file;
  mended.erase(mended.find(R"("K7@d":"again-7",)"),
               std::string_view(R"("K7@d":"again-7",)").size());
  mended.erase(mended.find(R"(,"B@d":"abc")"), std::string_view(R"(,"B@d":"abc")").size());
  test::write_file(stash_file(), mended);
  EXPECT_EQ(s.get("K7@d")->view(), "value-7");
  s.set("NEW@d", Secret("new-value"));
  FileStash::Map m = s.read();
  EXPECT_EQ(m.size(), 502u);
  EXPECT_EQ(m.at("K9@d").value.view(), "value-9");
  EXPECT_EQ(s.bad_entries(), (std::vector<BadEntry>{{"B@d", value::Fault::TooShort}}));
}

// A look-up after another process changed the file sees the change, even
// one that keeps the file's inode, size and time stamps.
TEST_F(StashHome, AFileChangedBehindTheProcesssBackIsReadAgain) {
  const std::string before = R"({"K@d":"value-one","L@d":"other-value"})";
  struct Case {
    const char* what;
    std::string after;
    std::optional<std::string> k;  // what a look-up of K@d then gives
    std::string fails;             // else the start of its error
  } cases[] = {
      {"a value of the same length", R"({"K@d":"value-two","L@d":"other-value"})", "value-two", ""},
      {"the key gone, same length", R"({"X@d":"value-one","L@d":"other-value"})", std::nullopt, ""},
      {"no longer valid, same length", R"({"K@d":"value-one","L@d":"other-value"]})", "",
       stash_file().string() + " is not valid JSON"},
      {"the key repeated later", R"({"K@d":"value-one","L@d":"other-value","K@d":"x-again"})", "",
       "K@d: the stash holds 2 different values under this key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(stash_file(), before);
    ::chmod(stash_file().c_str(), 0600);
    FileStash s = FileStash::create();
    ASSERT_EQ(s.get("K@d")->view(), "value-one");
    ASSERT_EQ(s.get("L@d")->view(), "other-value");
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
    if (!c.fails.empty()) {
      EXPECT_THAT(error_of([&] { s.get("K@d"); }), StartsWith(c.fails));
    } else {
      std::optional<Secret> got = s.get("K@d");
      EXPECT_EQ(got ? std::optional<std::string>(got->view()) : std::nullopt, c.k);
      EXPECT_EQ(s.get("L@d")->view(), "other-value");
    }
  }
}

// Quotes, backslashes and control characters are found wherever they sit
// in a string, and a key written with escapes is found by its text.
TEST_F(StashHome, ALookUpDecodesEveryStringWhereverItsEscapesSit) {
  FileStash s = FileStash::create();
  for (size_t at = 0; at <= 17; ++at) {
    for (std::string stop : {"\"", "\\", "\n", "\t"}) {
      std::string value = std::string(at, 'v') + stop + std::string(17 - at, 'w') + "é";
      SCOPED_TRACE(::testing::Message() << "at " << at << ", byte " << int(stop[0]));
      s.set("K@d", Secret(value));
      s.set("L@d", Secret(std::string(at, 'x') + "yyyyyy"));
      EXPECT_EQ(s.get("K@d")->view(), value);
      EXPECT_EQ(s.get("L@d")->view(), std::string(at, 'x') + "yyyyyy");
      // The same bytes with an unescaped control character are refused.
      if (stop == "\n") {
        std::string raw = "{\"K@d\":\"" + std::string(at, 'v') + "\n\"}";
        test::write_file(stash_file(), raw);
        EXPECT_THAT(error_of([&] { s.get("K@d"); }), HasSubstr("control character in a string"));
        fs::remove(stash_file());
      }
    }
  }
  // Keys compare by their text, however they were escaped: written twice so
  // with two values, a key is held twice.
  test::write_file(stash_file(), R"({"\u004b@d":"first-1","K\u0040d":"second","A\"B@d":"quoted",)"
                                 R"("\u004c@d":"same-1","L\u0040d":"same-1","Z@d":"z-last"})");
  EXPECT_THAT(error_of([&] { s.get("K@d"); }), StartsWith("K@d: the stash holds 2 different"));
  EXPECT_EQ(s.get("L@d")->view(), "same-1");
  EXPECT_EQ(s.get("A\"B@d")->view(), "quoted");
  EXPECT_EQ(s.get("Z@d")->view(), "z-last");
  EXPECT_EQ(s.get("K\\u0040d"), std::nullopt);
}

TEST_F(StashHome, ASymbolicLinkAtThePathIsNotWrittenThrough) {
  FileStash s = FileStash::create();
  test::write_file(dir / "elsewhere.json", "{}");
  fs::create_symlink(dir / "elsewhere.json", stash_file());
  EXPECT_THAT(error_of([&] { s.set("K@d", Secret("value-1")); }), HasSubstr("symlink"));
  EXPECT_EQ(test::read_file(dir / "elsewhere.json"), "{}");
}

TEST_F(StashHome, AnythingButARegularFileIsRefusedByNameAndLeftAlone) {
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
      // The writer refuses to write through a link; the reader does not read
      // through one either.
      {"a symbolic link", [&] { fs::create_symlink(dir / "elsewhere.json", stash_file()); },
       "it is a symlink; refusing to follow it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    auto before = fs::symlink_status(stash_file()).type();
    for (auto op : std::vector<std::function<void()>>{[&] { s.get("K@d"); },
                                                      [&] { s.set("K@d", Secret("new-value")); },
                                                      [&] { s.remove("K@d"); }})
      EXPECT_EQ(error_of(op), prefix + c.says);
    EXPECT_EQ(fs::symlink_status(stash_file()).type(), before);
    fs::remove(stash_file());
  }
  EXPECT_EQ(test::read_file(dir / "elsewhere.json"), R"({"K@d":"v"})");
}

TEST_F(StashHome, TwoProcessesWritingAtOnceLoseNothing) {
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
  EXPECT_EQ(m.at("A39@default").value.view(), "value-39");
  EXPECT_EQ(m.at("B0@default").value.view(), "value-0");
}

// As many values as anyone stores, each as long as the rule allows: the file
// has no bound of its own that they could reach.
TEST_F(StashHome, SixtyFourValuesOfTheLongestKindReadBack) {
  FileStash s = FileStash::create();
  for (int i = 0; i < 64; ++i)
    s.set(fmt::format("K{}@default", i), Secret(std::string(value::kMaxBytes, 'a' + i % 26)));
  EXPECT_GT(fs::file_size(stash_file()), size_t{1} << 20);
  FileStash again = FileStash::create();
  for (int i = 0; i < 64; ++i) {
    std::optional<Secret> v = again.get(fmt::format("K{}@default", i));
    ASSERT_TRUE(v) << i;
    EXPECT_EQ(v->view(), std::string(value::kMaxBytes, 'a' + i % 26)) << i;
  }
}

// A file written by an earlier build, which stored whatever bytes it was
// given: raw bytes that are not UTF-8, control characters as \u escapes,
// values longer or shorter than the rule allows. Each such entry is named
// wherever it is met, listed with every key, and kept byte for byte; every
// other key works as before.
TEST_F(StashHome, AnEarlierBuildsBadEntriesAreNamedKeptAndRemovable) {
  const std::string bytes =
      "\"BYTES@default\":\"abc\xff\xfe"
      "def\"";
  const std::string ctl = "\"CTL@work\":\"abc\\u0001def\\b\"";
  const std::string lng = "\"LONG@default\":\"" + std::string(20000, 'v') + "\"";
  const std::string shrt = "\"SHORT@default\":\"abc\"";
  test::write_file(stash_file(), "{" + bytes + ",\"GOOD@default\":\"good-value\"," + ctl + "," +
                                     lng + "," + shrt + "}");
  const std::map<std::string, value::Fault> bad = {{"BYTES@default", value::Fault::NotUtf8},
                                                   {"CTL@work", value::Fault::Control},
                                                   {"LONG@default", value::Fault::TooLong},
                                                   {"SHORT@default", value::Fault::TooShort}};
  FileStash s = FileStash::create();
  EXPECT_EQ(s.get("GOOD@default")->view(), "good-value");
  for (const auto& [key, fault] : bad) {
    SCOPED_TRACE(key);
    try {
      s.get(key);
      ADD_FAILURE() << "read";
    } catch (const Unusable& e) {
      EXPECT_EQ(e.entry().key, key);
      EXPECT_EQ(e.entry().fault, fault);
      EXPECT_EQ(e.full(),
                fmt::format("the value stored for {} cannot be used: {} ({}); `{}` "
                            "removes it, and the key can then be stored again",
                            key, value::fault_text(fault), value::kRule, forget_command(key)));
    }
  }
  EXPECT_EQ(s.get_together({"GOOD@default", "LONG@default"}), std::nullopt);
  auto good = s.get_together({"NONE@default", "GOOD@default"});
  ASSERT_TRUE(good && (*good)[1]);
  EXPECT_EQ((*good)[1]->view(), "good-value");
  std::map<std::string, value::Fault> listed;
  for (const BadEntry& b : s.bad_entries())
    listed.emplace(b.key, b.fault);
  EXPECT_EQ(listed, bad);
  EXPECT_EQ(s.keys(), (std::vector<std::string>{"BYTES@default", "CTL@work", "GOOD@default",
                                                "LONG@default", "SHORT@default"}));

  // Writing another key keeps each bad entry's bytes as they were.
  s.set("NEW@default", Secret("new-value"));
  std::string file = test::read_file(stash_file());
  for (const std::string& kept : {bytes, ctl, lng, shrt})
    EXPECT_NE(file.find(kept), std::string::npos) << kept.substr(0, 20);
  EXPECT_EQ(s.get("NEW@default")->view(), "new-value");

  // A bad entry is removed like any other, and may be stored again.
  EXPECT_TRUE(s.remove("BYTES@default"));
  s.set("CTL@work", Secret("now-a-good-value"));
  EXPECT_EQ(s.get("CTL@work")->view(), "now-a-good-value");
  ASSERT_EQ(s.bad_entries().size(), 2u);
  EXPECT_EQ(s.bad_entries()[0].key, "LONG@default");
  EXPECT_EQ(s.bad_entries()[1].key, "SHORT@default");
  file = test::read_file(stash_file());
  EXPECT_EQ(file.find("BYTES@default"), std::string::npos);
  EXPECT_NE(file.find(lng), std::string::npos);
}

TEST_F(StashHome, AValueTheStashWouldNotGiveBackIsNotTaken) {
  FileStash s = FileStash::create();
  s.set("K@d", Secret("before"));
  const std::string was = test::read_file(stash_file());
  struct Case {
    std::string value;
    std::string says;
  } cases[] = {
      {"abc\xff", "not stored: value is not valid UTF-8 text"},
      {std::string("nul\0byte", 8), "not stored: value holds a control character"},
      {"esc\x1b[0m", "not stored: value holds a control character"},
      {std::string(value::kMaxBytes + 1, 'x'), "not stored: value is longer than 16384 bytes"},
      {"ok", "not stored: value is shorter than 6 characters"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(error_of([&] { s.set("K@d", Secret(c.value)); }), StartsWith(c.says));
    EXPECT_EQ(test::read_file(stash_file()), was);
  }
}

// The file holds every value in the clear: a mode that lets others in is put
// right, and told, once for each read that mended it; another user's file is
// not read at all.
TEST_F(StashHome, AFileOpenToOthersIsClosedWithANoticeAndAnotherUsersIsRefused) {
  struct ModeSetBack {
    fs::path file;
    unsigned found;
    unsigned wanted;
    bool operator==(const ModeSetBack&) const = default;
  };
  std::vector<ModeSetBack> told;
  Notices notices{.mode_set_back = [&](const fs::path& file, unsigned found, unsigned wanted) {
    told.push_back({file, found, wanted});
  }};
  FileStash s = FileStash::create(notices);
  s.set("K@d", Secret("value-one"));
  for (mode_t mode : {0666, 0644, 0640, 0700}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(stash_file().c_str(), mode), 0);
    told.clear();
    EXPECT_EQ(s.get("K@d")->view(), "value-one");
    EXPECT_EQ(told, (std::vector<ModeSetBack>{{stash_file(), mode, 0600}}));
    EXPECT_EQ(test::mode_of(stash_file()), 0600u);
    told.clear();
    s.get("K@d");
    EXPECT_TRUE(told.empty());
  }

  // A copy tells the same listener; a stash given none mends the mode all
  // the same, telling nobody.
  FileStash copy = s;
  FileStash quiet = FileStash::create();
  for (FileStash* each : {&copy, &quiet}) {
    ASSERT_EQ(::chmod(stash_file().c_str(), 0644), 0);
    told.clear();
    EXPECT_EQ(each->get("K@d")->view(), "value-one");
    EXPECT_EQ(test::mode_of(stash_file()), 0600u);
    EXPECT_EQ(told.size(), each == &copy ? 1u : 0u);
  }

  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ASSERT_EQ(::chown(stash_file().c_str(), 65534, 65534), 0);
  const std::string before = test::read_file(stash_file());
  for (auto op : std::vector<std::function<void()>>{[&] { s.get("K@d"); },
                                                    [&] { s.set("K@d", Secret("new-value")); },
                                                    [&] { s.remove("K@d"); }})
    EXPECT_EQ(error_of(op), "reading " + stash_file().string() + ": it belongs to another user");
  EXPECT_EQ(test::read_file(stash_file()), before);
}

}  // namespace
}  // namespace bramblekey::stash
