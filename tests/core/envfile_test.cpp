/*
 * Checks how secrets are written to, and read back from, env files inside a project, using real
 * temporary directories, real git repositories and forked processes. Most fixture tests go through
 * put, which hands a name and value to write; they then inspect the bytes, mode and link count of
 * the env file and the text of .gitignore. Refusals are compared as whole messages through
 * error_of, usually followed by a check that nothing landed on disk. Path, line and git helpers
 * are also called directly where a test needs one step of that chain on its own. Tests that need a
 * foreign owner skip themselves unless run as root. Environment variables are changed only through
 * scoped objects, so their declaration order and block matter.
 */
#include "core/envfile.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "core/error.hpp"
#include "support/support.hpp"

namespace bramblekey::envfile {
namespace {

using test::error_of;

using test::read_file;
using test::TempDir;
using test::write_file;

// Shortens the path-to-text conversion that the expected error messages are assembled with.
std::string s(const fs::path& p) {
  return p.string();
}

// The uid of "nobody", for files and checkouts that belong to another user.
// Only root can hand them over.
std::optional<uid_t> other_user() {
  // Geteuid rather than getuid, because the effective user decides whether a later chown is
  // permitted.
  if (::geteuid() != 0) return std::nullopt;
  passwd* pw = ::getpwnam("nobody");
  // A system without that account gives the same empty answer as a non-root run, so callers skip
  // in both cases.
  if (!pw) return std::nullopt;
  return pw->pw_uid;
}

// Returns void because the ASSERT macros can only be used in such functions. A failed assertion
// here leaves this helper but not the calling test, which goes on with the failure recorded.
void git(const fs::path& dir, std::vector<std::string> args) {
  // The identity is given on the command line, so a command that needs an author does not depend
  // on the machine's git configuration.
  std::vector<std::string> argv = {
      "git", "-C", dir.string(), "-c", "user.name=Test", "-c", "user.email=test@example.com"};
  // The caller's words go last: git takes -C and -c only ahead of the subcommand.
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = test::run_process(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

// The directory is created first because git -C fails on one that does not exist.
void git_init(const fs::path& dir) {
  fs::create_directories(dir);
  git(dir, {"init", "-q"});
}

// Every test gets a private program home (for the env-file locks) beside,
// never around, the projects it writes into.
class EnvFile : public ::testing::Test {
 protected:
  // Must stay the first member: home and proj are initialised from it in declaration order, and it
  // is destroyed after both.
  TempDir d;
  test::ScopedEnv home{"BRAMBLEKEY_HOME", (d / "bkhome").string()};
  fs::path proj = d / "proj";
  void SetUp() override { fs::create_directories(proj); }

  // Writes through the production entry point and returns the path it reports. Note the order:
  // write takes the env file before the name, while put takes it last so that it can default.
  fs::path put(std::string_view name, std::string_view value,
               std::string_view env_file = ".env.local") {
    return write(proj, env_file, name, Secret(value));
  }
};

// --- Lines ---

TEST(EnvLine, ParsesTheThreeValueFormsAndSkipsEverythingElse) {
  // An empty want means the line holds no assignment at all, which differs from an assignment of
  // an empty value such as FOO= or FOO="". A # opens a comment only at the start of the value or
  // after white space, so FOO=bar#note keeps bar#note while FOO=#x yields an empty string.
  struct Case {
    const char* line;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"FOO=bar", {{"FOO", "bar"}}},
      {"export FOO=bar", {{"FOO", "bar"}}},
      {"  export FOO=bar  ", {{"FOO", "bar"}}},
      {"export  FOO=bar", {{"FOO", "bar"}}},  // the key is trimmed after the prefix
      {"exportFOO=1", {{"exportFOO", "1"}}},
      {"export", std::nullopt},
      {"export ", std::nullopt},
      {"", std::nullopt},
      {"   \t", std::nullopt},
      {"# FOO=bar", std::nullopt},
      {"  #FOO=bar", std::nullopt},
      {"export #FOO=bar", std::nullopt},
      {"no equals sign", std::nullopt},
      {"FOO=bar # note", {{"FOO", "bar"}}},
      {"FOO=bar\t# note", {{"FOO", "bar"}}},
      {"FOO=bar\u00a0# note", {{"FOO", "bar"}}},  // Unicode space before the comment
      {"FOO=bar#note", {{"FOO", "bar#note"}}},
      {"FOO=#x", {{"FOO", ""}}},
      {"FOO=", {{"FOO", ""}}},
      {"FOO = bar", {{"FOO", "bar"}}},
      {"FOO=a=b", {{"FOO", "a=b"}}},
      {"=value", {{"", "value"}}},
      {"MY KEY=v", {{"MY KEY", "v"}}},
      {"FOO=  spaced out  ", {{"FOO", "spaced out"}}},
      {"FOO=\"a\\nb\\rc\\\"d\\\\e\\tf\"", {{"FOO", "a\nb\rc\"d\\etf"}}},
      {"FOO=\"x # not a comment\"", {{"FOO", "x # not a comment"}}},
      {"FOO=\"quoted\" trailing text", {{"FOO", "quoted"}}},
      {"FOO=\"\"", {{"FOO", ""}}},
      {"FOO=\"unterminated", std::nullopt},
      {"FOO=\"ends in backslash\\", std::nullopt},
      {"FOO=\"escaped close\\\"", std::nullopt},
      {"FOO='single \\n kept'", {{"FOO", "single \\n kept"}}},
      {"FOO='a'b", {{"FOO", "a"}}},
      {"FOO='unterminated", std::nullopt},
      {"FOO=caf\u00e9", {{"FOO", "caf\u00e9"}}},
  };
  for (const Case& c : cases) {
    auto got = parse_line(c.line);
    // Asserted rather than expected, since the lines below dereference both optionals. Once the
    // two agree, testing got alone is enough to leave out the lines that hold no assignment.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->key, c.want->first) << c.line;
    EXPECT_EQ(got->value.view(), c.want->second) << c.line;
  }
}

TEST(EnvLine, QuotesOnlyWhatNeedsItAndReadsEveryValueBack) {
  // The second column serves twice, as the text quote must produce and as the text parse_line must
  // turn back into the first. A line feed, for example, is stored as a backslash and an n, so the
  // entry stays on one physical line and still reads back as a line feed.
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"sk-abc_123", "sk-abc_123"},
      {"postgres://u:p@h:5432/db", "postgres://u:p@h:5432/db"},
      {"aGVsbG8+/w==", "aGVsbG8+/w=="},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a#b", "\"a#b\""},
      {"$HOME", "\"$HOME\""},
      {"it's", "\"it's\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\\nfeed\""},
      {"cr\rhere", "\"cr\\rhere\""},
      {"caf\u00e9", "\"caf\u00e9\""},
      {" padded ", "\" padded \""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote(c.value).view(), c.want) << c.value;
    // Parsing works on whole lines, so the quoted text gets a throwaway key in front.
    auto back = parse_line(std::string("K=") + c.want);
    // Stops here if the line was not understood, because the next check dereferences the result.
    ASSERT_TRUE(back) << c.value;
    EXPECT_EQ(back->value.view(), c.value);
  }
}

// --- Paths ---

TEST(EnvPath, NormalizeKeepsPlainRelativePathsAndRefusesTheRest) {
  // The accepted spellings reduce to one form: a leading ./, a doubled slash, an inner . and a
  // trailing slash all disappear. A byte that is not valid UTF-8 becomes the replacement character
  // instead of an error.
  EXPECT_EQ(normalize(".env.local"), ".env.local");
  EXPECT_EQ(normalize("./.env.local"), ".env.local");
  EXPECT_EQ(normalize("./config//.env"), "config/.env");
  EXPECT_EQ(normalize("config/./.env/"), "config/.env");
  EXPECT_EQ(normalize("bad\xff"), "bad\uFFFD");
  // Three different refusals: an empty or absolute setting, one containing .. anywhere, and one
  // that has no file name left after reduction. The message quotes the setting as it was typed, so
  // ./ is reported as './' and not in its reduced form.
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
  // The file need not exist yet; resolving only decides where it would go.
  EXPECT_EQ(resolve(proj, ".env.local"), proj / ".env.local");
  // A missing subdirectory is judged by its nearest existing ancestor.
  EXPECT_EQ(resolve(proj, "config/deep/.env"), proj / "config/deep/.env");

  fs::create_directories(d / "outside");
  fs::create_directory_symlink(d / "outside", proj / "link");
  // The text of the path looks harmless, so the check has to follow links: link leads to outside,
  // and the message names that real directory instead of the link.
  EXPECT_EQ(error_of([&] { resolve(proj, "link/.env"); }),
            "env_file 'link/.env' resolves outside the project: " + s(d / "outside") +
                " is not inside " + s(proj) + "; refusing to write a secret there");
  // Writing must fail with exactly the refusal that resolving gives, which shows that the check
  // runs on the write path too.
  EXPECT_EQ(error_of([&] { put("FOO", "v", "link/.env"); }),
            error_of([&] { resolve(proj, "link/.env"); }));
  EXPECT_FALSE(fs::exists(d / "outside/.env"));

  // A project that does not exist: its nearest existing ancestor lies outside.
  fs::path gone = d / "gone";
  EXPECT_EQ(error_of([&] { resolve(gone, ".env.local"); }),
            "env_file '.env.local' resolves outside the project: " + s(d.path()) +
                " is not inside " + s(gone) + "; refusing to write a secret there");
  // Asking whether a name is present answers no where resolve throws for the same project and
  // file.
  EXPECT_FALSE(has(gone, ".env.local", "FOO"));

  // The target keeps the project as passed, even through a link to it.
  fs::create_directory_symlink(proj, d / "alias");
  // Links are followed for the containment check only. Returning the real location would change
  // the path that the caller sees.
  EXPECT_EQ(resolve(d / "alias", ".env.local"), d / "alias" / ".env.local");
}

// --- Writing ---

TEST_F(EnvFile, WritingNormalisesLineEndsAndKeepsOneLineForTheName) {
  // Three irregularities at once: CRLF line ends, the same name on two lines, and no final line
  // feed. The first FOO line is rewritten where it stands, losing its export prefix and comment,
  // and the second one is dropped.
  write_file(proj / ".env.local", "A=1\r\nexport FOO=old # x\r\nFOO=older");
  ::chmod((proj / ".env.local").c_str(), 0644);
  EXPECT_EQ(put("FOO", "new value"), proj / ".env.local");
  EXPECT_EQ(read_file(proj / ".env.local"), "A=1\nFOO=\"new value\"\n");
  EXPECT_EQ(test::mode_of(proj / ".env.local"), 0600u);
}

TEST_F(EnvFile, NewNamesAreAppendedAndOtherLinesKeptByteForByte) {
  // These lines would tempt a writer that rebuilds the file from parsed entries: a quote that
  // never closes, odd spacing around an equals sign, plain prose. They have to survive as raw
  // text, both when NEW is appended and when it is later replaced.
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
  // A result of 0 from rfind with start position 0 means the message begins with this text. The
  // rest is the reason for the failure, which is left out of the comparison.
  EXPECT_EQ(error_of([&] { put("X", "", "sub/dir/.env"); }).rfind("writing " + s(other) + ": ", 0),
            0u);
  fs::create_directories(other.parent_path());
  // An empty value is written as a pair of quotes, not as nothing after the equals sign.
  put("X", "", "sub/dir/.env");
  EXPECT_EQ(read_file(other), "X=\"\"\n");
  EXPECT_EQ(test::mode_of(other), 0600u);
}

TEST_F(EnvFile, AFileThatAlreadySaysItIsLeftAsItIsUnlessItIsNotPrivate) {
  fs::path f = proj / ".env.local";
  put("FOO", "same value");
  // The inode number tells an untouched file from one replaced by a new file with identical text,
  // which comparing contents could not.
  struct stat before {};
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
  // The text already matches, so only the mode can be what makes this write replace the file.
  put("FOO", "same value");
  EXPECT_EQ(test::mode_of(f), 0600u);
  // The hard link raises the link count to 2. After the write the project's name must belong to a
  // new file with a count of 1, leaving the old one to the other name.
  ASSERT_EQ(::link(f.c_str(), (d / "second-name").c_str()), 0);
  put("FOO", "same value");
  ASSERT_EQ(::stat(f.c_str(), &after), 0);
  EXPECT_EQ(after.st_nlink, 1u);
}

TEST_F(EnvFile, RefusesLinksAndSpecialFilesWithoutTouchingThem) {
  write_file(d / "elsewhere", "KEEP=1\n");
  fs::create_symlink(d / "elsewhere", proj / ".env.local");
  EXPECT_EQ(error_of([&] { put("FOO", "v"); }),
            s(proj / ".env.local") + " is a symlink; refusing to write a secret through it");
  // Both halves matter: writing through the link would change the target, and renaming a new file
  // over the path would replace the link itself.
  EXPECT_EQ(read_file(d / "elsewhere"), "KEEP=1\n");
  EXPECT_TRUE(fs::is_symlink(proj / ".env.local"));

  fs::create_directory(proj / "dir.env");
  EXPECT_EQ(error_of([&] { put("FOO", "v", "dir.env"); }),
            s(proj / "dir.env") + " is not a regular file; refusing to write a secret there");
  // A blocking open of a FIFO waits for the other end, so a missing type check could show up as a
  // hanging test and not as a wrong message.
  ASSERT_EQ(::mkfifo((proj / "fifo.env").c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { put("FOO", "v", "fifo.env"); }),
            s(proj / "fifo.env") + " is not a regular file; refusing to write a secret there");

  // The byte e9 followed by a line feed is not valid UTF-8. Bad bytes in a path setting are
  // replaced, but here the write is refused, as replacing them would alter the user's other lines.
  write_file(proj / "latin1.env", "A=caf\xe9\n");
  EXPECT_EQ(error_of([&] { put("FOO", "v", "latin1.env"); }), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_file(proj / "latin1.env"), "A=caf\xe9\n");
}

TEST_F(EnvFile, TwoProcessesWritingOneFileKeepEachOthersLines) {
  // Being a checkout makes the two processes compete for .gitignore as well as for the env file.
  git_init(proj);
  constexpr int kNames = 12;
  std::vector<pid_t> kids;
  for (char who : {'A', 'B'}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child has to end with _exit. Returning would run the fixture's destructors on the
    // directory the parent still uses, and would carry on with the test program a second time.
    if (pid == 0) {
      int rc = 0;
      for (int i = 0; i < kNames; ++i) {
        // Nothing may escape from the child's loop, or it would unwind into the test framework
        // there. A failure is passed to the parent as exit status 1 instead.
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
  // Both children are reaped before the file is read, so the checks see its final state. Testing
  // WIFEXITED first keeps a child killed by a signal from passing as status 0.
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  // A lost update would show as a missing name: if one process rewrote the file from a copy read
  // before the other's write, that other line would be gone. All 24 names have to be present with
  // their own values.
  for (char who : {'A', 'B'})
    for (int i = 0; i < kNames; ++i) {
      auto v = read_value(proj, ".env.local", fmt::format("{}_{}", who, i));
      ASSERT_TRUE(v) << who << i;
      EXPECT_EQ(v->view(), fmt::format("value-{}-{}", who, i));
    }
  // Both processes added the rule under the same lock: it is there once.
  EXPECT_EQ(read_file(proj / ".gitignore"), std::string(kRuleComment) + "\n.env.local\n");
}

// --- Reading ---

TEST_F(EnvFile, ReadValueTrustsOnlyOurOwnUntrackedRegularFile) {
  // With a repeated name the first line wins. EMPTY shows that a present but empty value is a
  // result, unlike a missing name.
  write_file(proj / ".env.local", "FOO=first\nFOO=second\nEMPTY=\n");
  EXPECT_EQ(read_value(proj, ".env.local", "FOO")->view(), "first");
  EXPECT_EQ(read_value(proj, ".env.local", "EMPTY")->view(), "");
  EXPECT_FALSE(read_value(proj, ".env.local", "foo"));  // names are case-sensitive
  EXPECT_TRUE(has(proj, ".env.local", "EMPTY"));
  EXPECT_FALSE(has(proj, ".env.local", "MISSING"));
  // A setting that leaves the project counts as not present; no error reaches the caller.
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
  // Forced, so that an ignore rule in the user's own git configuration cannot stop the file from
  // being added.
  git(repo, {"add", "-f", ".env.local"});
  // The two questions part here: has reports that a line exists, while read_value also requires
  // that git does not track the file.
  EXPECT_TRUE(has(repo, ".env.local", "FOO"));
  EXPECT_FALSE(read_value(repo, ".env.local", "FOO"));

  auto nobody = other_user();
  // The skip comes this late on purpose: the checks above need no special rights and have already
  // run.
  if (!nobody) GTEST_SKIP() << "handing a file to another user needs root";
  // A group of -1 leaves the group unchanged, so the owner is the only difference.
  ASSERT_EQ(::chown((proj / ".env.local").c_str(), *nobody, static_cast<gid_t>(-1)), 0);
  EXPECT_TRUE(has(proj, ".env.local", "FOO"));
  EXPECT_FALSE(read_value(proj, ".env.local", "FOO"));
}

// Needs no project or git, so it uses a bare temporary directory instead of the fixture.
TEST(EnvRead, ReadRegularFileReadsOnlyRegularUtf8Files) {
  TempDir d;
  write_file(d / "ok", "text\n");
  write_file(d / "latin1", "caf\xe9");
  fs::create_symlink(d / "ok", d / "link");
  fs::create_directory(d / "dir");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(d / "ok")->view(), "text\n");
  // Bad encoding, a link, a directory, a FIFO and a missing file all give the same empty result;
  // the function neither throws nor says which it was.
  for (const char* name : {"latin1", "link", "dir", "fifo", "missing"})
    EXPECT_FALSE(read_regular_file(d / name)) << name;
}

// --- Git safeguards ---

TEST(GitIgnore, CoverageFollowsASmallCautiousSubsetOfTheRules) {
  // The last line that matches decides: a pattern followed by its negation is not covered, and the
  // same two lines the other way round are. Where the matcher is unsure it answers no, which costs
  // at most a redundant rule, whereas a wrong yes would leave the secret open to a commit.
  struct Case {
    const char* content;
    const char* rel;
    bool want;
  } cases[] = {
      {".env*\n", ".env.local", true},
      {"*.local\n", ".env.local", true},
      {"/.env.local\n", ".env.local", true},
      {".env.local", ".env.local", true},
      {".env.local \t\r\n", ".env.local", true},
      {"?env.local\n", ".env.local", true},
      {"*\n", "config/.env", true},  // "*" runs across "/"
      {".env.local/\n", ".env.local", false},
      {"config/.env.local\n", ".env.local", false},
      {"config/.env\n", "config/.env", false},  // inner slashes never count
      {".env.local\n!.env.local\n", ".env.local", false},
      {"!.env.local\n.env.local\n", ".env.local", true},
      {"  .env.local\n", ".env.local", false},  // leading space is part of the pattern
      {"# .env.local\n", ".env.local", false},
      {"[.]env.local\n", ".env.local", false},
      {"\\.env.local\n", ".env.local", false},
      {".ENV.LOCAL\n", ".env.local", false},
      {"", ".env.local", false},
  };
  // Works on text alone; no repository or git process is involved.
  for (const Case& c : cases)
    EXPECT_EQ(gitignore_covers(c.content, c.rel), c.want) << c.content << " / " << c.rel;
}

TEST_F(EnvFile, OutsideAnyCheckoutGitIsNeverRun) {
  // With no git to be found, an attempt to run it would fail the write, so a successful put proves
  // that none was made. This relies on the temporary directory not lying inside some checkout.
  test::ScopedEnv path("PATH", "/nonexistent");
  put("FOO", "v");
  EXPECT_EQ(read_file(proj / ".env.local"), "FOO=v\n");
  EXPECT_FALSE(fs::exists(proj / ".gitignore"));
}

TEST_F(EnvFile, TopOfACheckoutGetsTheRuleOnce) {
  git_init(proj);
  put("FOO", "v");
  const std::string rule = std::string(kRuleComment) + "\n.env.local\n";
  EXPECT_EQ(read_file(proj / ".gitignore"), rule);
  // Spells out the comment constant, so that a change to its wording fails here even though the
  // other checks use the constant. The three escaped bytes are one UTF-8 dash.
  EXPECT_EQ(rule, "# added by bramblekey \xE2\x80\x94 never commit injected secrets\n.env.local\n");
  // A different name forces the env file to be rewritten, while .gitignore must keep its single
  // rule.
  put("BAR", "w");
  EXPECT_EQ(read_file(proj / ".gitignore"), rule);
  EXPECT_EQ(read_file(proj / ".env.local"), "FOO=v\nBAR=w\n");
}

TEST_F(EnvFile, ExistingGitignoreIsExtendedOrLeftAlone) {
  git_init(proj);
  const std::string rule = std::string(kRuleComment) + "\n.env.local\n";
  // A pattern ending in a slash matches directories only, and one with an inner slash points
  // elsewhere, so neither counts and the rule is added. After a negation the rule is appended
  // below it, where as the last match it takes effect.
  struct Case {
    const char* before;
    std::string after;
  } cases[] = {
      {"node_modules", "node_modules\n" + rule},  // no final line feed: one is added
      {"dist/\n", "dist/\n" + rule},
      {".env*\n", ".env*\n"},
      {"*.local\n", "*.local\n"},
      {"/.env.local\r\n", "/.env.local\r\n"},
      {".env.local/\n", ".env.local/\n" + rule},
      {"config/.env.local\n", "config/.env.local\n" + rule},
      {".env.local\n!.env.local\n", ".env.local\n!.env.local\n" + rule},
  };
  for (const Case& c : cases) {
    // Only .gitignore is reset between cases. From the second case on the env file already holds
    // FOO=v, so these cases also show that the ignore check runs when the env file itself needs no
    // change.
    write_file(proj / ".gitignore", c.before);
    put("FOO", "v");
    EXPECT_EQ(read_file(proj / ".gitignore"), c.after) << c.before;
  }
}

TEST_F(EnvFile, ProjectBelowTheTopUsesTheTopRuleWhenItMatches) {
  fs::path repo = d / "repo";
  git_init(repo);
  fs::path app = repo / "app";
  fs::create_directories(app);
  // A pattern without a slash matches at any depth, so one line at the top also covers
  // app/.env.local and the project needs no file of its own.
  write(app, ".env.local", "FOO", Secret("v"));
  EXPECT_EQ(read_file(repo / ".gitignore"), std::string(kRuleComment) + "\n.env.local\n");
  EXPECT_FALSE(fs::exists(app / ".gitignore"));

  // A rule with a slash is anchored at the top and misses the project's file,
  // so the project's own .gitignore gets it as well.
  fs::create_directories(app / "config");
  write(app, "config/.env", "FOO", Secret("v"));
  EXPECT_EQ(read_file(repo / ".gitignore"), std::string(kRuleComment) + "\n.env.local\n" +
                                                std::string(kRuleComment) + "\nconfig/.env\n");
  EXPECT_EQ(read_file(app / ".gitignore"), std::string(kRuleComment) + "\nconfig/.env\n");
  // Asks git itself, confirming that the two written rules together really hide the file.
  EXPECT_EQ(git_check_ignore(repo, app / "config/.env"), Ignore::Ignored);
  // Rules with a slash never count as covering; our own line still keeps
  // later writes from adding it again.
  const std::string top = read_file(repo / ".gitignore"), own = read_file(app / ".gitignore");
  write(app, "config/.env", "BAR", Secret("w"));
  EXPECT_EQ(read_file(repo / ".gitignore"), top);
  EXPECT_EQ(read_file(app / ".gitignore"), own);
}

TEST_F(EnvFile, HomeCheckoutsAndSharedDirectoriesAreNotTheUsersTree) {
  // A dotfiles checkout at the home directory: its .gitignore is not ours to
  // change; the project's own one is.
  fs::path home = d / "home";
  git_init(home);
  write_file(home / ".gitignore", "*.swp\n");
  // Makes the checkout above count as the home directory for the rest of this test.
  test::ScopedEnv h("HOME", home.string());
  fs::path app = home / "code/app";
  fs::create_directories(app);
  write(app, ".env.local", "FOO", Secret("v"));
  EXPECT_EQ(read_file(home / ".gitignore"), "*.swp\n");
  EXPECT_EQ(read_file(app / ".gitignore"), std::string(kRuleComment) + "\n.env.local\n");

  // A world-writable directory between the project and its checkout.
  fs::path repo = d / "repo";
  git_init(repo);
  fs::path shared = repo / "shared";
  // The mode is set separately afterwards because the one used at creation is reduced by the
  // umask.
  fs::create_directories(shared / "proj");
  ::chmod(shared.c_str(), 0777);
  write(shared / "proj", ".env.local", "FOO", Secret("v"));
  // The search for a checkout must not climb past the directory others can write to, so repo is
  // left alone and the project gets its own rule.
  EXPECT_FALSE(fs::exists(repo / ".gitignore"));
  EXPECT_EQ(read_file(shared / "proj/.gitignore"), std::string(kRuleComment) + "\n.env.local\n");
}

TEST_F(EnvFile, TrackedFilesAndReIncludedFilesAreRefusedBeforeWriting) {
  git_init(proj);
  write_file(proj / "config/.env", "OLD=1\n");
  git(proj, {"add", "config/.env"});
  // The setting is given with a leading ./, yet the suggested command shows the reduced path,
  // ready to be pasted.
  EXPECT_EQ(error_of([&] { put("FOO", "v", "./config/.env"); }),
            s(proj / "config/.env") +
                " is tracked by git, so .gitignore cannot keep it out of the next commit. Run "
                "`git rm --cached config/.env` (keeps the local file) and re-run.");
  EXPECT_EQ(read_file(proj / "config/.env"), "OLD=1\n");
  // The tracked check comes before the ignore rules are touched, so a refused write leaves
  // .gitignore uncreated.
  EXPECT_FALSE(fs::exists(proj / ".gitignore"));

  // A nested .gitignore re-includes the file: the rules stay, no secret lands.
  write_file(proj / "sub/.gitignore", "!.env.local\n");
  // Here the order shows: the rule is added first, git is then asked whether it works, and only a
  // yes lets the secret be written. The nearer .gitignore outranks the one at the top.
  EXPECT_EQ(error_of([&] { put("FOO", "v", "sub/.env.local"); }),
            "git still does not ignore " + s(proj / "sub/.env.local") +
                " after updating .gitignore (a nested rule re-includes it); refusing to write a "
                "secret there");
  EXPECT_FALSE(fs::exists(proj / "sub/.env.local"));
  EXPECT_EQ(read_file(proj / ".gitignore"), std::string(kRuleComment) + "\nsub/.env.local\n");
}

TEST_F(EnvFile, GitVariablesOfTheCallerDoNotChangeTheAnswers) {
  // Another repository where the same name is tracked and not ignored.
  fs::path other = d / "other";
  git_init(other);
  write_file(other / ".env.local", "X=1\n");
  git(other, {"add", "-f", ".env.local"});
  // Has to happen before the variables below are set, since git init would otherwise act on the
  // other repository.
  git_init(proj);
  test::ScopedEnv dir("GIT_DIR", (other / ".git").string());
  test::ScopedEnv tree("GIT_WORK_TREE", other.string());
  test::ScopedEnv index("GIT_INDEX_FILE", (other / ".git/index").string());
  put("FOO", "v");
  EXPECT_EQ(read_file(proj / ".env.local"), "FOO=v\n");
  EXPECT_FALSE(is_git_tracked(proj, proj / ".env.local"));
  process::Command c = git_cmd(proj);
  EXPECT_EQ(c.program, "git");
  // The command carries only the directory; a subcommand is left for the user of it to add.
  EXPECT_EQ(c.args, (std::vector<std::string>{"-C", proj.string()}));
  // The environment must be given explicitly, as value() throws when it is absent. An inherited
  // GIT_DIR would take precedence over the directory passed with -C.
  for (const auto& e : c.env.value())
    EXPECT_NE(e.rfind("GIT_", 0), 0u) << e;
}

TEST_F(EnvFile, PathsReachGitLiterally) {
  git_init(proj);
  // A leading ":" would be pathspec magic to git; here it is a file name.
  put("FOO", "v", ":secrets.env");
  EXPECT_EQ(read_file(proj / ":secrets.env"), "FOO=v\n");
  EXPECT_EQ(read_file(proj / ".gitignore"), std::string(kRuleComment) + "\n:secrets.env\n");
  // A glob in the setting matches no tracked file but itself.
  write_file(proj / "prod.env", "P=1\n");
  git(proj, {"add", "prod.env"});
  // Read as a glob, *.env would match the tracked prod.env and wrongly report the file as tracked.
  EXPECT_FALSE(git_trackedness(proj, proj / "*.env"));
  EXPECT_TRUE(git_trackedness(proj, proj / "prod.env"));
}

TEST_F(EnvFile, WhenGitCannotAnswerNothingIsWritten) {
  git_init(proj);
  {
    // Limited to this block, because the broken checkout below needs a git that can be run.
    test::ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(error_of([&] { put("FOO", "v"); }),
              "cannot run git to determine whether " + s(proj / ".env.local") +
                  " is tracked; refusing to write a secret that might be committed: No such file "
                  "or directory (os error 2)");
    EXPECT_EQ(git_check_ignore(proj, proj / ".env.local"), Ignore::CannotTell);
    // When the answer is unknown, the yes-or-no form says tracked, the cautious reading, while the
    // writing path reports the reason as an error.
    EXPECT_TRUE(is_git_tracked(proj, proj / ".env.local"));
  }
  EXPECT_FALSE(fs::exists(proj / ".env.local"));

  // A broken checkout: git exits with its own error status.
  fs::path broken = d / "broken";
  fs::create_directories(broken);
  // A .git file marks the directory as a checkout, but the repository it names does not exist, so
  // git starts and then fails, unlike the case above where it could not start.
  write_file(broken / ".git", "gitdir: /nonexistent/repo\n");
  EXPECT_EQ(error_of([&] { write(broken, ".env.local", "FOO", Secret("v")); }),
            "cannot ask git whether " + s(broken / ".env.local") +
                " is tracked: `git ls-files` exited with status 128; fix the repo and re-run; "
                "refusing to write a secret that might be committed");
  EXPECT_TRUE(is_git_tracked(broken, broken / ".env.local"));
  EXPECT_EQ(git_check_ignore(broken, broken / ".env.local"), Ignore::CannotTell);
  // A path outside the given directory has its own message, without an exit status.
  EXPECT_EQ(error_of([&] { git_trackedness(broken, d / "elsewhere/.env"); }),
            "checking whether " + s(d / "elsewhere/.env") + " is tracked in " + s(broken));
  EXPECT_FALSE(fs::exists(broken / ".env.local"));
}

TEST_F(EnvFile, SymlinkedOrSpecialGitignoreIsNeverModified) {
  git_init(proj);
  write_file(d / "shared-ignore", "x\n");
  fs::create_symlink(d / "shared-ignore", proj / ".gitignore");
  // The write adds what the refusal means for the secret; append_rule, called directly below,
  // reports only the link.
  EXPECT_EQ(error_of([&] { put("FOO", "v"); }),
            s(proj / ".gitignore") +
                " is a symlink; refusing to modify it (and cannot guarantee .env.local stays "
                "uncommitted)");
  EXPECT_EQ(error_of([&] { append_rule(proj / ".gitignore", ".env.local"); }),
            s(proj / ".gitignore") + " is a symlink; refusing to modify it");
  EXPECT_EQ(read_file(d / "shared-ignore"), "x\n");
  // Removes the link and not its target, which frees the name for a directory.
  fs::remove(proj / ".gitignore");
  fs::create_directory(proj / ".gitignore");
  EXPECT_EQ(error_of([&] { put("FOO", "v"); }),
            s(proj / ".gitignore") + " is not a regular file; refusing to modify it");
  EXPECT_FALSE(fs::exists(proj / ".env.local"));
}

TEST_F(EnvFile, AnotherUsersCheckoutIsRefusedWithItsOwnMessage) {
  auto nobody = other_user();
  if (!nobody) GTEST_SKIP() << "handing a checkout to another user needs root";
  fs::path repo = d / "theirs";
  git_init(repo);
  fs::create_directories(repo / "app");
  // Only the top directory changes hands; .git and app keep their owner. That alone has to be
  // enough for the refusal, including for a project in app.
  ASSERT_EQ(::chown(repo.c_str(), *nobody, static_cast<gid_t>(-1)), 0);
  const std::string message = s(repo) +
                              " is a git checkout owned by another user; refusing to write a "
                              "secret into a tree whose .gitignore is not yours";
  EXPECT_EQ(error_of([&] { write(repo, ".env.local", "FOO", Secret("v")); }), message);
  EXPECT_EQ(error_of([&] { write(repo / "app", ".env.local", "FOO", Secret("v")); }), message);
  // Throws for a foreign checkout, whereas having no checkout at all is an ordinary empty result.
  EXPECT_EQ(error_of([&] { owned_git_root(repo / "app"); }), message);
  EXPECT_FALSE(fs::exists(repo / ".env.local"));
  EXPECT_FALSE(fs::exists(repo / "app/.env.local"));
}

TEST(GitRoot, WalksUpToTheNearestGitEntry) {
  TempDir d;
  fs::path repo = d / "repo";
  git_init(repo);
  fs::create_directories(repo / "a/b");
  EXPECT_EQ(git_root(repo / "a/b"), repo);
  EXPECT_EQ(owned_git_root(repo / "a/b"), repo);
  EXPECT_EQ(git_root(d.path()), std::nullopt);
  // A linked worktree or submodule has a .git file.
  write_file(repo / "a/.git", "gitdir: ../.git\n");
  // From the same starting point the answer moves from repo to repo/a, because the nearest entry
  // wins and a file counts as much as a directory.
  EXPECT_EQ(git_root(repo / "a/b"), repo / "a");
  // A directory that is not a checkout, under /tmp's sticky bit: no owned root.
  EXPECT_EQ(owned_git_root(d.path()), std::nullopt);
}

}  // namespace
}  // namespace bramblekey::envfile
