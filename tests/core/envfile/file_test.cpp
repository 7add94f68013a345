/*
 * Exercises setting one name's line in a project's env file and reading it back, on real files and
 * git checkouts under a temporary directory. Most tests write through the fixture's put, then
 * compare the file's bytes, its mode or the exact refusal message, and ask read_value and has what
 * they now see. Other tests run refuse_unwritable before the write on the same project, because
 * the two must agree. The OnDisk tests ask whether the file already holds a given value. Both
 * fixtures point BRAMBLEKEY_HOME at a directory beside the project, so nothing the program keeps
 * there mixes with the files under test.
 */
#include "core/envfile/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "core/envfile/gitignore.hpp"
#include "core/reader.hpp"
#include "fixture.hpp"

namespace bramblekey::envfile {
namespace {

// No project is set up here, so the answers come from the setting's text: "." parts and doubled or
// trailing slashes are dropped, and a byte that is not UTF-8 becomes U+FFFD.
TEST(EnvPath, NormalizeKeepsPlainRelativePathsAndRefusesTheRest) {
  EXPECT_EQ(normalize(".env.local"), ".env.local");
  EXPECT_EQ(normalize("./.env.local"), ".env.local");
  EXPECT_EQ(normalize("./config//.env"), "config/.env");
  EXPECT_EQ(normalize("config/./.env/"), "config/.env");
  EXPECT_EQ(normalize("bad\xff"), "bad\uFFFD");
  // There are three refusals, each with its own message: an empty or absolute setting, one with a
  // ".." part wherever it stands, and one with nothing left once the "." parts are dropped.
  struct Case {
    const char* setting;
    const char* message;
  } bad[] = {
      {"", "env_file must be a relative path inside the project, but is ''"},
      {"/etc/passwd", "env_file must be a relative path inside the project, but is '/etc/passwd'"},
      {"../.env",
       "env_file must be a plain relative path inside the project (no '..', no leading '/'), but "
       "is '../.env'"},
      {"a/../../b",
       "env_file must be a plain relative path inside the project (no '..', no leading '/'), but "
       "is 'a/../../b'"},
      {".", "env_file must name a file inside the project, but is '.'"},
      {"./", "env_file must name a file inside the project, but is './'"},
  };
  for (const Case& c : bad)
    EXPECT_EQ(error_of([&] { normalize(c.setting); }), c.message) << c.setting;
}

TEST_F(EnvFile, ResolveKeepsTheFileInsideTheProject) {
  EXPECT_EQ(resolve(proj, ".env.local"), proj / ".env.local");
  // A missing subdirectory is judged by its nearest existing ancestor.
  EXPECT_EQ(resolve(proj, "config/deep/.env"), proj / "config/deep/.env");

  // "link/.env" is a plain relative path as text, so normalize has nothing against it; only
  // following the directory link shows that it ends in d/outside.
  fs::create_directories(d / "outside");
  fs::create_directory_symlink(d / "outside", proj / "link");
  EXPECT_EQ(error_of([&] { resolve(proj, "link/.env"); }),
            "env_file 'link/.env' resolves outside the project: " + s(d / "outside") +
                " is not inside " + s(proj) + "; refusing to write a secret there");
  // The write must stop in the same words as resolve, and before it creates anything behind the
  // link.
  EXPECT_EQ(error_of([&] { put("FOO", "v", "link/.env"); }),
            error_of([&] { resolve(proj, "link/.env"); }));
  EXPECT_FALSE(fs::exists(d / "outside/.env"));

  // A project that does not exist: its nearest existing ancestor lies outside.
  fs::path gone = d / "gone";
  EXPECT_EQ(error_of([&] { resolve(gone, ".env.local"); }),
            "env_file '.env.local' resolves outside the project: " + s(d.path()) +
                " is not inside " + s(gone) + "; refusing to write a secret there");
  // Where resolve throws, has just answers no, so a caller can ask about a project that is not
  // there.
  EXPECT_FALSE(has(gone, ".env.local", "FOO"));

  // The target keeps the project as passed, even through a link to it.
  fs::create_directory_symlink(proj, d / "alias");
  EXPECT_EQ(resolve(d / "alias", ".env.local"), d / "alias" / ".env.local");
}

// The person's lines are theirs, in whatever bytes and line breaks they
// chose: only the line for the name changes, and it ends as the file's lines do.
TEST_F(EnvFile, OnlyTheNamesLineChangesAndItEndsAsTheFilesLinesDo) {
  // A replaced line is written anew as a whole. In the first row FOO loses its export and its "#
  // x" comment, and the later duplicate FOO=older is dropped. The value has a space in it, so it
  // is written in double quotes.
  struct Case {
    const char* what;
    std::string before, name, after;
  } cases[] = {
      {"CRLF, replaced", "A=1\r\nexport FOO=old # x\r\nFOO=older", "FOO",
       "A=1\r\nFOO=\"new value\"\r\n"},
      {"CRLF, appended after a last line without a break", "# caf\xe9\r\nA=1", "FOO",
       "# caf\xe9\r\nA=1\r\nFOO=\"new value\"\r\n"},
      {"LF, Latin-1 kept", "# caf\xe9\nB=\xe9t\xe9\r\nFOO=x\n", "FOO",
       "# caf\xe9\nB=\xe9t\xe9\r\nFOO=\"new value\"\n"},
      {"a Latin-1 line of the name is ours", "FOO=caf\xe9\r\nA=1\r\n", "FOO",
       "FOO=\"new value\"\r\nA=1\r\n"},
      {"no break anywhere", "A=1", "FOO", "A=1\nFOO=\"new value\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from a file that others may read, so the 0600 checked below has to come from
    // put.
    write_file(proj / ".env.local", c.before);
    ::chmod((proj / ".env.local").c_str(), 0644);
    EXPECT_EQ(put(c.name, "new value"), proj / ".env.local");
    EXPECT_EQ(read_file(proj / ".env.local"), c.after);
    EXPECT_EQ(test::mode_of(proj / ".env.local"), 0600u);
    // Reading back undoes the quoting: the file says "new value" with quotes, the value has none.
    EXPECT_EQ(read_value(proj, ".env.local", c.name)->view(), "new value");
  }
  // What a foreign line holds is no value to take.
  write_file(proj / ".env.local", "FOO=caf\xe9\nBAR=ok\n");
  // The byte 0xE9 alone is not valid UTF-8, so FOO has a line but yields no value, and BAR on the
  // next line is still read.
  EXPECT_FALSE(read_value(proj, ".env.local", "FOO"));
  EXPECT_EQ(read_value(proj, ".env.local", "BAR")->view(), "ok");
  // has asks only whether the name has a line, so it says yes where read_value has nothing to
  // give.
  EXPECT_TRUE(has(proj, ".env.local", "FOO"));
}

TEST_F(EnvFile, NewNamesAreAppendedAndOtherLinesKeptByteForByte) {
  // The text mixes a comment, a blank line, an export, plain prose, an open quote and an indented
  // assignment. The open quote must end with its own line: if it ran on, the second put would not
  // find NEW=v1 and would append a duplicate.
  const std::string before =
      "# comment\n\nexport A='x y' # keep\nnot a variable\nB=\"unterminated\n  C = 3  \n";
  write_file(proj / ".env.local", before);
  put("NEW", "v1");
  EXPECT_EQ(read_file(proj / ".env.local"), before + "NEW=v1\n");
  put("NEW", "v2");
  EXPECT_EQ(read_file(proj / ".env.local"), before + "NEW=v2\n");

  // The first write creates the file, private from the start; its directory
  // must exist.
  fs::path other = proj / "sub/dir/.env";
  // rfind with position 0 is a starts-with test. What follows the prefix is the reason for the
  // failure, which is not pinned here.
  EXPECT_EQ(error_of([&] { put("X", "", "sub/dir/.env"); }).rfind("writing " + s(other) + ": ", 0),
            0u);
  fs::create_directories(other.parent_path());
  put("X", "", "sub/dir/.env");
  // An empty value is written as a pair of quotes, not as a bare "X=".
  EXPECT_EQ(read_file(other), "X=\"\"\n");
  EXPECT_EQ(test::mode_of(other), 0600u);
}

TEST_F(EnvFile, AFileThatAlreadySaysItIsLeftAsItIsUnlessItIsNotPrivate) {
  fs::path f = proj / ".env.local";
  put("FOO", "same value");
  struct stat before {};
  // The inode number tells whether the file was replaced. A new file renamed over the old one
  // exists beside it for a moment and so must have another number; equal numbers mean the file
  // stayed.
  ASSERT_EQ(::stat(f.c_str(), &before), 0);
  put("FOO", "same value");
  struct stat after {};
  ASSERT_EQ(::stat(f.c_str(), &after), 0);
  // The same file, never replaced: dev servers watching it are not woken.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(f), "FOO=\"same value\"\n");

  // The same text in a file others may read, or one with a second name, is
  // replaced by a private file of its own.
  ::chmod(f.c_str(), 0644);
  // The text already matches, so only the mode can make put write here.
  put("FOO", "same value");
  EXPECT_EQ(test::mode_of(f), 0600u);
  ASSERT_EQ(::link(f.c_str(), (d / "second-name").c_str()), 0);
  put("FOO", "same value");
  ASSERT_EQ(::stat(f.c_str(), &after), 0);
  // A link count of 1 shows that the path now names a new file. The old one lives on under
  // second-name, and later secrets do not reach it.
  EXPECT_EQ(after.st_nlink, 1u);
}

TEST_F(EnvFile, RefusesLinksAndSpecialFilesWithoutTouchingThem) {
  write_file(d / "elsewhere", "KEEP=1\n");
  fs::create_symlink(d / "elsewhere", proj / ".env.local");
  EXPECT_EQ(error_of([&] { put("FOO", "v"); }),
            s(proj / ".env.local") + " is a symlink; refusing to write a secret through it");
  // Both ends are checked: the target keeps its text, and the link has not been replaced by a
  // regular file.
  EXPECT_EQ(read_file(d / "elsewhere"), "KEEP=1\n");
  EXPECT_TRUE(fs::is_symlink(proj / ".env.local"));

  fs::create_directory(proj / "dir.env");
  EXPECT_EQ(error_of([&] { put("FOO", "v", "dir.env"); }),
            s(proj / "dir.env") + " is not a regular file; refusing to write a secret there");
  // A FIFO opened for reading the ordinary way blocks until a writer comes, so its type has to be
  // found out without waiting on it.
  ASSERT_EQ(::mkfifo((proj / "fifo.env").c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { put("FOO", "v", "fifo.env"); }),
            s(proj / "fifo.env") + " is not a regular file; refusing to write a secret there");
}

TEST_F(EnvFile, TwoProcessesWritingOneFileKeepEachOthersLines) {
  git_init(proj);
  constexpr int kNames = 12;
  std::vector<pid_t> kids;
  // The two children write A_0 to A_11 and B_0 to B_11 at the same time. Setting a line means
  // reading the file and writing it back, so without a lock around both steps one child could put
  // back a text that lacks the other's newest line.
  for (char who : {'A', 'B'}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // A child can report only through its exit status, since a failed expectation recorded there
    // would never reach the parent. It leaves by _exit so that it neither runs the fixture's
    // teardown nor goes on to the remaining tests.
    if (pid == 0) {
      int rc = 0;
      for (int i = 0; i < kNames; ++i) {
        try {
          put(fmt::format("{}_{}", who, i), fmt::format("value-{}-{}", who, i));
        } catch (...) {
          rc = 1;
        }
      }
      ::_exit(rc);
    }
    kids.push_back(pid);
  }
  // Both children must have ended before the file is read, or lines still to come would look lost.
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  for (char who : {'A', 'B'})
    for (int i = 0; i < kNames; ++i) {
      auto v = read_value(proj, ".env.local", fmt::format("{}_{}", who, i));
      ASSERT_TRUE(v) << who << i;
      EXPECT_EQ(v->view(), fmt::format("value-{}-{}", who, i));
    }
  // Both processes added the rule under the same lock: it is there once.
  EXPECT_EQ(read_file(proj / ".gitignore"), rules_for(".env.local"));
}

TEST_F(EnvFile, ReadValueTrustsOnlyOurOwnUntrackedRegularFile) {
  write_file(proj / ".env.local", "FOO=first\nFOO=second\nEMPTY=\n");
  // With two lines for a name read_value gives the first, whereas on_disk_equivalent, tested
  // below, goes by the last readable one.
  EXPECT_EQ(read_value(proj, ".env.local", "FOO")->view(), "first");
  // "EMPTY=" is a value that happens to be empty, which differs from having no value at all.
  EXPECT_EQ(read_value(proj, ".env.local", "EMPTY")->view(), "");
  EXPECT_FALSE(read_value(proj, ".env.local", "foo"));  // names are case-sensitive
  EXPECT_TRUE(has(proj, ".env.local", "EMPTY"));
  EXPECT_FALSE(has(proj, ".env.local", "MISSING"));
  // A setting that normalize refuses is answered with no; has does not pass the error on.
  EXPECT_FALSE(has(proj, "../x", "FOO"));

  // A link to a readable file is neither read nor counted.
  fs::path linked = d / "linked";
  fs::create_directories(linked);
  write_file(d / "real.env", "FOO=via-link\n");
  fs::create_symlink(d / "real.env", linked / ".env.local");
  EXPECT_FALSE(read_value(linked, ".env.local", "FOO"));
  EXPECT_FALSE(has(linked, ".env.local", "FOO"));

  // A tracked file: there is a line, but its value is not taken.
  fs::path repo = d / "repo";
  git_init(repo);
  write_file(repo / ".env.local", "FOO=committed\n");
  // The -f adds the file even where the person's global git rules ignore such names. Being in the
  // index is enough to count as tracked; no commit is needed.
  git(repo, {"add", "-f", ".env.local"});
  EXPECT_TRUE(has(repo, ".env.local", "FOO"));
  EXPECT_FALSE(read_value(repo, ".env.local", "FOO"));

  auto nobody = other_user();
  // This part stands last because skipping ends the test: without root, the checks above have
  // still run.
  if (!nobody) GTEST_SKIP() << "handing a file to another user needs root";
  // A group of -1 leaves the group as it is, so only the owner changes.
  ASSERT_EQ(::chown((proj / ".env.local").c_str(), *nobody, static_cast<gid_t>(-1)), 0);
  EXPECT_TRUE(has(proj, ".env.local", "FOO"));
  EXPECT_FALSE(read_value(proj, ".env.local", "FOO"));
}

// The check made before anyone is asked for a value refuses exactly what a
// write of any value would refuse, in the write's words, and changes
// nothing; what a write would mend on its way (a missing rule, a negation
// its own rule comes after) it lets through.
TEST_F(EnvFile, TheCheckBeforeAskingRefusesWhatAWriteWouldAndChangesNothing) {
  const std::string nested =
      "git would still not ignore {}/config/.env with bramblekey's rule in .gitignore (a nested "
      "rule re-includes it); refusing to write a secret there";
  // Since refused defaults to true, the rows that stop after setup are refusals. The rows that
  // pass write {} for own, an empty optional, merely to reach the false behind it.
  struct Case {
    const char* what;
    bool checkout;
    std::string env_file;
    std::function<void(const fs::path&)> setup;
    // The check's own words where the write, having changed .gitignore,
    // says it in the past; "{}" is the project.
    std::optional<std::string> own = std::nullopt;
    bool refused = true;
  } cases[] = {
      {"outside any checkout", false, ".env.local", [](const fs::path&) {}, {}, false},
      {"a fresh checkout", true, ".env.local", [](const fs::path&) {}, {}, false},
      {"a checkout whose rules are in place",
       true,
       ".env.local",
       [](const fs::path& p) { write_file(p / ".gitignore", rules_for(".env.local")); },
       {},
       false},
      {"a negation in the project's own .gitignore",
       true,
       ".env.local",
       [](const fs::path& p) { write_file(p / ".gitignore", "!.env.local\n"); },
       {},
       false},
      {"a negation below the project, the env file at its top",
       true,
       ".env.local",
       [](const fs::path& p) { write_file(p / "sub/.gitignore", "!.env.local\n"); },
       {},
       false},
      {"an env file below the project, nothing re-including it",
       true,
       "config/.env",
       [](const fs::path& p) { write_file(p / "config/.gitignore", "*.log\n"); },
       {},
       false},
      {"a tracked env file", true, ".env.local",
       [](const fs::path& p) {
         write_file(p / ".env.local", "A=1\n");
         git(p, {"add", "-f", ".env.local"});
       }},
      {"an env file that is a link", true, ".env.local",
       [](const fs::path& p) {
         write_file(p / "real.env", "");
         // The link's target is relative, so it stays inside the project: the refusal is for being
         // a link, not for leading outside.
         fs::create_symlink("real.env", p / ".env.local");
       }},
      {"an env file that is a directory", false, ".env.local",
       [](const fs::path& p) { fs::create_directories(p / ".env.local"); }},
      {"an env file whose directory is missing", true, "config/.env", [](const fs::path&) {}},
      {"a .gitignore that is a link", true, ".env.local",
       [](const fs::path& p) {
         write_file(p / "real.gitignore", "");
         fs::create_symlink("real.gitignore", p / ".gitignore");
       }},
      {"a .gitignore that is a directory", true, ".env.local",
       [](const fs::path& p) { fs::create_directories(p / ".gitignore"); }},
      {"a nested rule re-including the env file", true, "config/.env",
       [](const fs::path& p) { write_file(p / "config/.gitignore", "!.env\n"); }, nested},
      {"the same with the rules in place", true, "config/.env",
       [](const fs::path& p) {
         // The rules are already in the top .gitignore, yet git lets a .gitignore nearer the file
         // override one above it, so "!.env" in config still wins.
         write_file(p / ".gitignore", rules_for("config/.env"));
         write_file(p / "config/.gitignore", "!.env\n");
       },
       nested},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a directory of its own (p0, p1 and so on), so what one write leaves behind
    // cannot affect the next case.
    fs::path p = d / fmt::format("p{}", n++);
    if (c.checkout)
      git_init(p);
    else
      fs::create_directories(p);
    c.setup(p);
    // The order matters: the snapshot comes after setup and the check before the write, because a
    // write may change the project and the check would then judge another state.
    std::map<std::string, std::string> before = test::files_under(p);
    std::string checked = error_of([&] { refuse_unwritable(p, c.env_file); });
    EXPECT_EQ(test::files_under(p), before);
    std::string written = error_of([&] { write(p, c.env_file, "FOO", Secret("v")); });
    // error_of returns "(no error)" when nothing was thrown, so this pins whether the write itself
    // refuses before the two messages are compared.
    EXPECT_EQ(written != "(no error)", c.refused) << written;
    // The format string comes from the table at run time, so fmt needs fmt::runtime to accept it.
    EXPECT_EQ(checked, c.own ? fmt::format(fmt::runtime(*c.own), s(p)) : written);
  }
}

// The same for what only git or the system can say: a checkout that is
// another user's, and git missing.
TEST_F(EnvFile, TheCheckBeforeAskingRefusesWhatGitCannotAnswer) {
  fs::path repo = d / "repo";
  git_init(repo);
  {
    // The directory is never created, so no git can be found on this PATH. git_init had to run
    // before the change, and the block limits the change to this half of the test.
    test::ScopedEnv no_git("PATH", (d / "empty").string());
    std::string checked = error_of([&] { refuse_unwritable(repo, ".env.local"); });
    EXPECT_NE(checked.find("cannot run git"), std::string::npos) << checked;
    EXPECT_EQ(checked, error_of([&] { write(repo, ".env.local", "FOO", Secret("v")); }));
  }
  auto nobody = other_user();
  if (!nobody) GTEST_SKIP() << "handing a checkout to another user needs root";
  // Only the top directory changes hands, and that is enough for the checkout to count as another
  // user's.
  ASSERT_EQ(::chown(repo.c_str(), *nobody, static_cast<gid_t>(-1)), 0);
  std::string checked = error_of([&] { refuse_unwritable(repo, ".env.local"); });
  EXPECT_NE(checked.find("owned by another user"), std::string::npos) << checked;
  EXPECT_EQ(checked, error_of([&] { write(repo, ".env.local", "FOO", Secret("v")); }));
  // Neither the checks nor the refused writes left an env file or a .gitignore behind.
  EXPECT_EQ(test::files_under(repo), (std::map<std::string, std::string>{}));
}

// --- Reading the env file a write would write ---

TEST_F(EnvFile, AFifoNamedLikeTheEnvFileIsNeitherReadNorWaitedOn) {
  ASSERT_EQ(::mkfifo((proj / ".env.local").c_str(), 0600), 0);
  // One condition chains every reader and the write, so a single wrong answer fails it, and
  // holds_in_time turns a call that blocks on the FIFO into a failure.
  EXPECT_TRUE(test::holds_in_time([&] {
    return !reader::read_regular_file(proj / ".env.local") && !has(proj, ".env.local", "FOO") &&
           !read_value(proj, ".env.local", "FOO") && !read_untracked(proj, ".env.local") &&
           error_of([&] { put("FOO", "v"); }) ==
               s(proj / ".env.local") + " is not a regular file; refusing to write a secret there";
  }));
  // The caller supplies both messages, and the kind of file found picks one: the second for a
  // FIFO, the first for a link, as the next test shows.
  EXPECT_TRUE(test::holds_in_time([&] {
    return error_of([&] { reader::read_or_refuse(proj / ".env.local", "link", "not regular"); }) ==
           "not regular";
  }));
}

TEST_F(EnvFile, ALinkNamedLikeTheEnvFileIsNeverFollowed) {
  write_file(d / "real.env", "FOO=via-link\n");
  fs::create_symlink(d / "real.env", proj / ".env.local");
  // The link is reported as a kind of its own, so a caller can tell it from a missing file.
  EXPECT_EQ(reader::read_trusted(proj / ".env.local").found, reader::Found::Symlink);
  EXPECT_FALSE(read_untracked(proj, ".env.local"));
  EXPECT_EQ(
      error_of([&] { reader::read_or_refuse(proj / ".env.local", "link", "not regular"); }),
      "link");
}

// --- The env file already holding the value ---

class OnDisk : public ::testing::Test {
 protected:
  // This must stay the first member: home and proj are built from it, and members are initialised
  // in the order they are declared.
  TempDir d;
  test::ScopedEnv home{"BRAMBLEKEY_HOME", (d / "bk").string()};
  fs::path proj = d / "proj";
  void SetUp() override { fs::create_directories(proj); }
  // Asks about API_KEY in the project's env file, so the tests vary just the stored value and,
  // where needed, the path.
  bool same(std::string_view value, std::string_view env_file = ".env.local") {
    return on_disk_equivalent(proj, env_file, "API_KEY", Secret(value));
  }
  // On failure ASSERT_EQ leaves only this helper; the calling test goes on, with the failure
  // recorded.
  void git(std::vector<std::string> args) {
    std::vector<std::string> argv = {"git", "-C", proj.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::run_process(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST_F(OnDisk, TheLastLineForTheNameMustHoldExactlyTheValue) {
  // Decoded values are compared, not text: "a b\"c" in the file equals a b"c in the stash. The
  // match is exact, so abc1234 and abc12 both fail against abc123. The last two rows share an
  // empty stored value: "API_KEY=" holds it, while an empty file has no line to hold anything.
  struct Case {
    const char* content;
    const char* stored;
    bool want;
  } cases[] = {
      {"API_KEY=abc123\n", "abc123", true},
      {"API_KEY=\"abc123\"\n", "abc123", true},
      {"API_KEY='abc123'\n", "abc123", true},
      {"  export API_KEY=abc123   # the key\n", "abc123", true},
      {"API_KEY=\"a b\\\"c\"", "a b\"c", true},
      {"API_KEY=abc123\r\nOTHER=x\r\n", "abc123", true},
      {"API_KEY=abc1234\n", "abc123", false},
      {"API_KEY=abc12\n", "abc123", false},
      {"API_KEY=old\nAPI_KEY=abc123\n", "abc123", true},
      {"API_KEY=abc123\nAPI_KEY=old\n", "abc123", false},
      // An unreadable later line leaves the answer of the earlier one.
      {"API_KEY=abc123\nAPI_KEY=\"unterminated\n", "abc123", true},
      {"OTHER=abc123\n", "abc123", false},
      {"# API_KEY=abc123\n", "abc123", false},
      {"API_KEY=\n", "", true},
      {"", "", false},
  };
  for (const Case& c : cases) {
    // Each row overwrites the file, so no line from an earlier row is left to be found.
    test::write_file(proj / ".env.local", c.content);
    EXPECT_EQ(same(c.stored), c.want) << c.content;
  }
}

TEST_F(OnDisk, AnythingButOurOwnUntrackedRegularFileIsNotComparable) {
  EXPECT_FALSE(same("abc123"));  // no file

  test::write_file(d / "elsewhere", "API_KEY=abc123\n");
  // The target holds the very value asked for, so the no below is due to the link alone.
  fs::create_symlink(d / "elsewhere", proj / ".env.local");
  EXPECT_FALSE(same("abc123"));
  // Removing the link leaves its target alone and frees the name for the directory that comes
  // next.
  fs::remove(proj / ".env.local");

  fs::create_directory(proj / ".env.local");
  EXPECT_FALSE(same("abc123"));
  fs::remove(proj / ".env.local");

  // A line in another encoding is the person's, and hides nothing else.
  test::write_file(proj / ".env.local", "API_KEY=abc123\n\xff\n");
  EXPECT_TRUE(same("abc123"));

  test::write_file(proj / ".env.local", "API_KEY=abc123\n");
  // A yes for the plain setting first, so that each no below is down to the changed path, owner or
  // tracking.
  EXPECT_TRUE(same("abc123"));
  // A setting that leaves the project, or is no path at all.
  test::write_file(d / "outside.env", "API_KEY=abc123\n");
  // The file outside holds the right value as well, so these two can only fail because the setting
  // leaves the project.
  EXPECT_FALSE(same("abc123", "../outside.env"));
  EXPECT_FALSE(same("abc123", (d / "outside.env").string()));
  EXPECT_FALSE(same("abc123", ""));

  // A plain condition rather than a skip, because the checkout part below needs no root and should
  // run either way.
  if (::geteuid() == 0) {
    if (passwd* pw = ::getpwnam("nobody")) {
      ASSERT_EQ(::chown((proj / ".env.local").c_str(), pw->pw_uid, pw->pw_gid), 0);
      EXPECT_FALSE(same("abc123"));
      // The file goes back to root, or the yes expected in the checkout below would fail over its
      // owner.
      ASSERT_EQ(::chown((proj / ".env.local").c_str(), 0, 0), 0);
    }
  }

  // In a checkout: an untracked file counts, a tracked one does not.
  git({"init", "-q"});
  EXPECT_TRUE(same("abc123"));
  // The content is unchanged; adding the file to the index is all that turns the answer from yes
  // to no.
  git({"add", "-f", ".env.local"});
  EXPECT_FALSE(same("abc123"));
}

TEST_F(OnDisk, AFifoNamedLikeTheEnvFileIsNotWaitedOn) {
  ASSERT_EQ(::mkfifo((proj / ".env.local").c_str(), 0600), 0);
  // The answer must be no and must come in time: a reader that opened the FIFO and waited for a
  // writer would hang the whole run.
  EXPECT_TRUE(test::holds_in_time([&] { return !same("abc123"); }));
}

}  // namespace
}  // namespace bramblekey::envfile
