// The undo record and its backups: the record file's exact bytes, what a
// reader refuses, the adoption of a record from the configured home, and
// the order of backup, record and change that lets an undo always restore.
#include "cli/cmd/init/manifest.hpp"
#include "cli/cmd/init/tool_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "core/error.hpp"
#include "support/support.hpp"

namespace bramblekey::cli::cmd::init {
namespace {

using test::error_of;
using test::TempDir;

// A user home with the default home below it and no BRAMBLEKEY_HOME.
class RecordTest : public ::testing::Test {
 protected:
  // Members are initialised in this order, so the folder must come before the paths built from it,
  // and those before the variables set from them. The user folder itself is not created here,
  // which is why a first save has to make it.
  TempDir tmp;
  fs::path user = tmp / "user";
  fs::path home = user / ".config/bramblekey";
  test::ScopedEnv h{"HOME", user.string()};
  test::ScopedEnv x{"XDG_CONFIG_HOME", (user / ".config").string()};
  // Unset, so that a value in the developer's own shell cannot start the move of a record from
  // another home.
  test::ScopedEnv b{"BRAMBLEKEY_HOME", std::nullopt};
};

TEST_F(RecordTest, IsWrittenInItsPrettyFormAndReadBack) {
  // An empty record still has its three required keys. The optional ones, such as record_dirs, are
  // left out when there is nothing to say.
  Manifest m;
  EXPECT_EQ(m.render(),
            "{\n  \"files\": [],\n  \"dirs\": [],\n  \"claude_mcp_registered\": false\n}");
  // A null backup marks a file that did not exist before init, so there is nothing to copy back.
  m.files = {{"/u/.claude.json", fs::path("/b/_u_.claude.json")}, {"/u/AGENTS.md", std::nullopt}};
  m.dirs = {"/u/.claude/skills/bramblekey"};
  m.claude_mcp_registered = true;
  const std::string want =
      "{\n  \"files\": [\n    [\n      \"/u/.claude.json\",\n      \"/b/_u_.claude.json\"\n    ],\n"
      "    [\n      \"/u/AGENTS.md\",\n      null\n    ]\n  ],\n"
      "  \"dirs\": [\n    \"/u/.claude/skills/bramblekey\"\n  ],\n"
      "  \"claude_mcp_registered\": true\n}";
  EXPECT_EQ(m.render(), want);
  EXPECT_EQ(Manifest::parse(want), m);

  // The user folder, .config and the default home are all missing at this point, so the save makes
  // three folders.
  m.save();
  // The folders it made to hold the record are noted with it, for the undo.
  std::string with_folders = want;
  // The expected text is the earlier one with record_dirs put in just before
  // claude_mcp_registered, outermost folder first.
  with_folders.insert(with_folders.find("  \"claude_mcp_registered\""),
                      "  \"record_dirs\": [\n    \"" + user.string() + "\",\n    \"" +
                          (user / ".config").string() + "\",\n    \"" + home.string() +
                          "\"\n  ],\n");
  EXPECT_EQ(test::read_file(manifest_path()), with_folders);
  // The record and the folder holding it are open to their owner only.
  EXPECT_EQ(test::mode_of(manifest_path()), 0600u);
  EXPECT_EQ(test::mode_of(home), 0700u);
  EXPECT_EQ(Manifest::load(), m);
}

// A key the reader does not know is skipped, but a missing, repeated or wrongly typed known key is
// refused. The message names the field, with its index for a list, as in files[0] for an entry
// without its second element.
TEST_F(RecordTest, ReaderRefusesWhatThisProgramDidNotWrite) {
  struct Case {
    const char* json;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"files":[],"dirs":[],"claude_mcp_registered":false,"later":1})", ""},
      {R"({"files":[],"claude_mcp_registered":false})", "missing field `dirs`"},
      {R"({"files":[],"dirs":[],"dirs":[],"claude_mcp_registered":false})",
       "duplicate field `dirs`"},
      {R"({"files":[["/a"]],"dirs":[],"claude_mcp_registered":false})", "files[0]"},
      {R"({"files":[],"dirs":[1],"claude_mcp_registered":false})", "dirs[0]"},
      {R"({"files":[],"dirs":[],"claude_mcp_registered":"yes"})", "claude_mcp_registered"},
      {R"([])", "expected an object"},
      {R"({"files":)", "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // error_of turns the outcome into text: the message of what was thrown, or "(no error)" when
    // the call returns normally.
    std::string e = error_of([&] { Manifest::parse(c.json); });
    if (*c.error == '\0')
      EXPECT_EQ(e, "(no error)");
    else
      EXPECT_NE(e.find(c.error), std::string::npos) << e;
  }

  // Loading puts the path and advice around the parser's own message. The file must keep its
  // bytes, since it may be the only list of what an undo has to restore.
  test::write_file(manifest_path(), "{\"files\":[]}");
  EXPECT_EQ(error_of([] { Manifest::load(); }),
            manifest_path().string() +
                " is unreadable (missing field `dirs`). It records what a previous init changed "
                "so --undo can restore it; fix or move it, do not delete it, before running init "
                "again");
  EXPECT_EQ(test::read_file(manifest_path()), "{\"files\":[]}");
}

TEST_F(RecordTest, PathsThatAreNotUtf8CannotBeRecorded) {
  Manifest m;
  // The byte 0xff cannot occur in UTF-8, so this path has no exact JSON string. Rendering throws,
  // because a replaced character would make the undo look for a different path.
  m.dirs = {fs::path("/u/\xff")};
  EXPECT_THROW(m.render(), Error);
}

// Loading is a pure read when there is no record: not even the parent folders appear.
TEST_F(RecordTest, NoRecordAnywhereLoadsEmptyAndCreatesNothing) {
  EXPECT_TRUE(Manifest::load().empty());
  EXPECT_FALSE(fs::exists(user / ".config"));
}

TEST_F(RecordTest, ARecordInTheConfiguredHomeMovesToTheDefaultHome) {
  fs::path other = tmp / "other-home";
  test::write_file(other / "init.manifest.json",
                   R"({"files":[],"dirs":["/d"],"claude_mcp_registered":false})");
  {
    // The variable is set only inside this block, so the second half of the test can name another
    // home.
    test::ScopedEnv custom("BRAMBLEKEY_HOME", other.string());
    std::ostringstream said;
    auto* old = std::cout.rdbuf(said.rdbuf());
    Manifest m = Manifest::load();
    // The old buffer goes back before the string stream is destroyed, or std::cout would keep
    // writing to a dead object.
    std::cout.rdbuf(old);
    EXPECT_EQ(m.dirs, std::vector<fs::path>{"/d"});
    EXPECT_EQ(said.str(), "(moved the init undo record from " +
                              (other / "init.manifest.json").string() + " to " +
                              manifest_path().string() + ")\n");
    // The record is moved, not copied, so two records cannot drift apart.
    EXPECT_FALSE(fs::exists(other / "init.manifest.json"));
    EXPECT_TRUE(fs::exists(manifest_path()));
  }
  // BRAMBLEKEY_HOME naming the default home itself: nothing to move.
  test::ScopedEnv same("BRAMBLEKEY_HOME", home.string());
  std::ostringstream said;
  auto* old = std::cout.rdbuf(said.rdbuf());
  // Source and target are the same file here. Treating that as a move would print a false message
  // and could lose the record.
  Manifest::load();
  std::cout.rdbuf(old);
  EXPECT_EQ(said.str(), "");
}

TEST_F(RecordTest, AFileIsBackedUpOnceBeforeItsFirstChange) {
  // The mode is set to 0640 below so that it differs from the 0600 of the backup, and the two
  // cannot be confused in the checks.
  fs::path f = user / ".claude.json";
  test::write_file(f, "original");
  ::chmod(f.c_str(), 0640);
  Manifest m;
  int runs = 0;
  // mutate makes the backup, saves the record and only then runs the change. Loading from inside
  // the callback shows that the entry is already on disk, so a crash in the middle of the change
  // can still be undone.
  m.mutate(f, [&] {
    // The record on disk names the file before it is touched.
    EXPECT_EQ(Manifest::load().files.size(), 1u);
    test::write_file(f, "first");
    ++runs;
  });
  // The second change runs too, but adds no entry and takes no new copy. A new copy would hold
  // "first" and lose the text from before init.
  m.mutate(f, [&] {
    test::write_file(f, "second");
    ++runs;
  });
  EXPECT_EQ(runs, 2);
  fs::path backup = backups_dir() / backup_name(f);
  // The whole path is folded into one file name, so the backup lies directly in the backups
  // folder.
  EXPECT_EQ(backup.filename(), backup_name(f));
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].path, f);
  EXPECT_EQ(m.files[0].backup, backup);
  EXPECT_EQ(Manifest::load(), m);
  EXPECT_EQ(test::read_file(backup), "original");
  // The copy may hold another program's keys: it is private, and the
  // record keeps the file's own mode for the undo.
  EXPECT_EQ(test::mode_of(backup), 0600u);
  EXPECT_EQ(m.files[0].mode, mode_t{0640});
  // The mode is written as octal text under a key of its own at the end of the record, so the
  // files list keeps its two-element entries.
  EXPECT_NE(test::read_file(manifest_path())
                .find("\"mode_before_init\": [\n    [\n      \"" + f.string() +
                      "\",\n      \"0640\"\n    ]\n  ]\n}"),
            std::string::npos)
      << test::read_file(manifest_path());

  // A file that init creates gets an entry without a backup, which tells the undo that nothing was
  // there before.
  fs::path fresh = user / "AGENTS.md";
  m.mutate(fresh, [&] { test::write_file(fresh, "x"); });
  EXPECT_EQ(m.files.back().path, fresh);
  EXPECT_EQ(m.files.back().backup, std::nullopt);
}

TEST_F(RecordTest, NotesWhatEachChangeLeftAndWhenSomeoneChangedItSince) {
  fs::path f = user / "mcp.json";
  test::write_file(f, "original");
  Manifest m;
  m.mutate(f, [&] { test::write_file(f, "first"); });
  // The fingerprint is of the content after the callback has run, and each later change by init
  // replaces it.
  EXPECT_EQ(m.files[0].left, fingerprint("first"));
  m.mutate(f, [&] { test::write_file(f, "second"); });
  EXPECT_EQ(m.files[0].left, fingerprint("second"));
  EXPECT_FALSE(m.files[0].changed);
  EXPECT_EQ(Manifest::load(), m);

  // Someone else's change between two runs is remembered for good.
  test::write_file(f, "theirs");
  // The record holds the fingerprint of "second" but the file now holds "theirs", so mutate sees
  // another hand before it runs the callback. It drops the fingerprint and sets the changed mark.
  m.mutate(f, [&] { test::write_file(f, "theirs and ours"); });
  EXPECT_EQ(m.files[0].left, std::nullopt);
  EXPECT_TRUE(m.files[0].changed);
  // A later change with nothing foreign before it must not clear the mark, because the file still
  // contains someone else's edits.
  m.mutate(f, [] {});
  EXPECT_TRUE(m.files[0].changed);
  EXPECT_EQ(Manifest::load(), m);

  // The note has a key of its own, which older readers skip; a record
  // without it reads as knowing nothing.
  const std::string text = test::read_file(manifest_path());
  // In this list a null stands for a file that someone else changed, and it reads back as changed
  // with no fingerprint.
  EXPECT_NE(text.find("\"claude_mcp_registered\": false,\n  \"left_by_init\": [\n    [\n      \"" +
                      f.string() + "\",\n      null\n    ]\n  ],\n"),
            std::string::npos)
      << text;
  // Here the key is absent altogether, which must not be taken for the null above: there is no
  // fingerprint, but also no claim that someone changed the file.
  Manifest old =
      Manifest::parse(R"({"files":[["/u/a.json",null]],"dirs":[],"claude_mcp_registered":false})");
  EXPECT_EQ(old.files[0].left, std::nullopt);
  EXPECT_FALSE(old.files[0].changed);
}

TEST_F(RecordTest, BackupNamesReplaceSlashesAndNeverOverwriteAnotherEntrysCopy) {
  EXPECT_EQ(backup_name("/home/dev/.claude.json"), "_home_dev_.claude.json");
  // Slashes and backslashes become underscores, and a byte that is not UTF-8 becomes the
  // replacement character, whose three bytes are ef bf bd.
  EXPECT_EQ(backup_name("/a\\b/c\xff"), "_a_b_c\xef\xbf\xbd");

  // These three different paths fold into the same name, ending in _p_q_AGENTS.md, so the second
  // and third copies need a suffix.
  fs::path a = user / "p/q/AGENTS.md", b = user / "p_q/AGENTS.md", c = user / "p/q_AGENTS.md";
  for (const fs::path& p : {a, b, c})
    test::write_file(p, p.string());
  // Each file holds its own path as text, which shows at the end that every entry points to its
  // own copy.
  Manifest m;
  for (const fs::path& p : {a, b, c})
    m.mutate(p, [&] { test::write_file(p, "changed"); });
  ASSERT_EQ(m.files.size(), 3u);
  const std::string name = backup_name(a);
  EXPECT_EQ(m.files[0].backup, backups_dir() / name);
  EXPECT_EQ(m.files[1].backup, backups_dir() / (name + ".2"));
  EXPECT_EQ(m.files[2].backup, backups_dir() / (name + ".3"));
  for (const FileEntry& e : m.files)
    EXPECT_EQ(test::read_file(*e.backup), e.path.string());
}

TEST_F(RecordTest, AFailedChangeLeavesTheRecordAsItWas) {
  fs::path f = user / "settings.json";
  test::write_file(f, "{}");
  Manifest m;
  // Recording a folder first puts a record on disk, so there are earlier bytes to compare with
  // after the failure.
  m.record_dir(user / "made");
  const std::string before = test::read_file(manifest_path());
  // The entry was saved before the callback ran, so the failure has to take it out again from
  // memory and from disk. The caller still gets the original error.
  std::string e = error_of([&] { m.mutate(f, [] { throw Error("disk full"); }); });
  EXPECT_EQ(e, "disk full");
  EXPECT_EQ(test::read_file(manifest_path()), before);
  EXPECT_TRUE(m.files.empty());
  // The file was not changed, so no copy of it is kept.
  EXPECT_FALSE(fs::exists(backups_dir() / backup_name(f)));
}

TEST_F(RecordTest, AChangeThatLeavesTheFileAsItWasKeepsNeitherEntryNorCopy) {
  fs::path f = user / "settings.json";
  test::write_file(f, "{}");
  ::chmod(f.c_str(), 0644);
  fs::path gone = user / "never-made.json";
  Manifest m;
  // Three ways to change nothing: a callback that does nothing, one that writes the same bytes
  // again, and one that leaves a missing file missing. Each entry is withdrawn afterwards, since
  // an undo would have nothing to do.
  m.mutate(f, [] {});
  m.mutate(f, [&] { test::write_file(f, "{}"); });
  m.mutate(gone, [] {});
  EXPECT_TRUE(m.files.empty());
  EXPECT_TRUE(Manifest::load().empty());
  EXPECT_FALSE(fs::exists(backups_dir() / backup_name(f)));
  // Its mode is part of what it was.
  m.mutate(f, [&] { ::chmod(f.c_str(), 0600); });
  // The bytes are the same but the mode went from 0644 to 0600, so the entry and its copy stay.
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(test::read_file(*m.files[0].backup), "{}");
}

TEST_F(RecordTest, ARecordThatCannotBeSavedStopsTheChange) {
  // With a plain file in this place the default home cannot be created, so the save fails before
  // the callback gets its turn.
  test::write_file(user / ".config", "a file where the default home's parent should be");
  Manifest m;
  bool ran = false;
  EXPECT_THROW(m.mutate(user / "new.json", [&] { ran = true; }), Error);
  // Without a saved record the change could not be undone, so it must not run, and the entry must
  // not stay in memory either.
  EXPECT_FALSE(ran);
  EXPECT_TRUE(m.files.empty());
}

TEST_F(RecordTest, AWithdrawalThatCannotBeSavedSaysSo) {
  Manifest m;
  fs::path f = user / "mcp.json";
  // Two failures meet here: the change throws, and then the record cannot be rewritten without its
  // entry. The message has to carry both, and it names the file and the record so that the user
  // can remove the entry by hand.
  std::string e = error_of([&] {
    m.mutate(f, [] {
      // The record path stops being a file the writer may replace.
      fs::remove(manifest_path());
      // The new folder has something in it, so a file cannot be renamed over it.
      fs::create_directories(manifest_path() / "x");
      throw Error("change failed");
    });
  });
  EXPECT_EQ(
      e.rfind(f.string() + " was NOT changed, but its undo record could not be withdrawn from " +
                  manifest_path().string() + " (",
              0),
      0u)
      << e;
  EXPECT_NE(e.find("); remove that entry before running init --undo: change failed"),
            std::string::npos)
      << e;
}

TEST_F(RecordTest, ADirectoryIsRecordedOnce) {
  Manifest m;
  m.record_dir(user / "d");
  // This only proves that the first call wrote the record. Without it, the missing file below
  // would say nothing.
  struct stat first {};
  ASSERT_EQ(::stat(manifest_path().c_str(), &first), 0);
  // With the file removed, a second save would show up as a new file.
  fs::remove(manifest_path());
  m.record_dir(user / "d");
  EXPECT_FALSE(fs::exists(manifest_path()));  // not saved again
  EXPECT_EQ(m.dirs.size(), 1u);
}

}  // namespace
}  // namespace bramblekey::cli::cmd::init
