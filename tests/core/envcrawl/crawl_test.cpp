#include "core/envcrawl/crawl.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "support/support.hpp"

namespace bramblekey::envcrawl {
namespace {

using test::TempDir;
using test::write_file;

const std::string kKeyA = "sk-proj-A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6";
const std::string kKeyB = "sk-proj-Z9y8X7w6V5u4T3s2R1q0P9o8N7m6L5k4";
const std::string kLoose = "u7Kp2Qx9Lm4Rt6Vw8Yz1Ab3Cd5Ef7Gh";

std::string key(int i) {
  return fmt::format("sk-proj-{:032d}", i);
}
const std::string kAnt = "sk-ant-api03-Q1w2E3r4T5y6U7i8O9p0A1s2D3f4";

const Candidate* find(const Crawl& c, std::string_view name, std::string_view value) {
  for (const Candidate& cand : c.candidates)
    if (cand.name == name && cand.value.view() == value) return &cand;
  return nullptr;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

void git(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = test::run_process(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

// An empty tree is one where nothing was found; a root that cannot be
// listed is one where nothing was looked at, and says why.
TEST(Crawl, AnEmptyTreeFindsNothingAndAnUnreadableRootSaysWhy) {
  TempDir d;
  fs::create_directory(d / "empty");
  Crawl empty = crawl(d / "empty");
  EXPECT_TRUE(empty.candidates.empty());
  EXPECT_TRUE(empty.notes.empty());
  EXPECT_EQ(empty.files, 0u);
  EXPECT_EQ(empty.root_error, 0);
  EXPECT_EQ(empty.unreadable, 0u);

  write_file(d / "file", "OPENAI_API_KEY=" + kKeyA + "\n");
  for (auto [root, error] : {std::pair("missing", ENOENT), std::pair("file", ENOTDIR)}) {
    Crawl c = crawl(d / root);
    EXPECT_TRUE(c.candidates.empty()) << root;
    EXPECT_EQ(c.root_error, error) << root;
    EXPECT_TRUE(c.notes.empty()) << root;
  }
}

// One tree with every kind of thing a crawl must pass over, beside the few
// files it must read.
TEST(Crawl, ReadsOnlyTheUsersOwnUntrackedEnvFilesWithinTheLimits) {
  TempDir t;
  fs::path root = t / "root";
  write_file(root / "app/.env",
             "# the app\nOPENAI_API_KEY=" + kKeyA +
                 "\nPORT=3000000\nNEXT_PUBLIC_STRIPE_KEY=pk_live_1234567890abcdefghijklmn\n"
                 "api_key=" +
                 kLoose + "\n");
  write_file(root / "other/.env.production", "export OPENAI_API_KEY=\"" + kKeyA + "\"\n");
  write_file(root / "other/.env.example", "OPENAI_API_KEY=" + key(1) + "\n");
  write_file(root / "other/.env.sample.local", "OPENAI_API_KEY=" + key(2) + "\n");
  write_file(root / "other/.env.bak", "OPENAI_API_KEY=" + key(3) + "\n");
  write_file(root / "other/.env.LOCAL", "ANTHROPIC_API_KEY=" + key(4) + "\n");
  write_file(root / ".hidden/.env.staging", "MY_SECRET_TOKEN=" + kLoose + "\n");
  // Links are never followed, to files or to directories.
  write_file(t / "outside/secrets", "OPENAI_API_KEY=" + key(5) + "\n");
  write_file(t / "outside/dir/.env", "OPENAI_API_KEY=" + key(6) + "\n");
  fs::create_directories(root / "links");
  fs::create_symlink(t / "outside/secrets", root / "links/.env");
  fs::create_directory_symlink(t / "outside/dir", root / "links/dir");
  // Dependencies and build output are not entered.
  write_file(root / "node_modules/pkg/.env", "OPENAI_API_KEY=" + key(7) + "\n");
  write_file(root / "app/build/.env", "OPENAI_API_KEY=" + key(8) + "\n");
  write_file(root / "app/env/.env", "OPENAI_API_KEY=" + key(9) + "\n");
  // A FIFO named like an env file is not waited on.
  fs::create_directories(root / "fifo");
  ASSERT_EQ(::mkfifo((root / "fifo/.env").c_str(), 0600), 0);
  // Size: exactly the limit is read, one byte more is not.
  std::string line = "OPENAI_API_KEY=" + key(10) + "\n";
  write_file(root / "exact/.env", line + std::string(kMaxFileBytes - line.size(), '#'));
  write_file(root / "big/.env",
             "OPENAI_API_KEY=" + key(11) + "\n" + std::string(kMaxFileBytes, '#'));
  write_file(root / "latin1/.env", "OPENAI_API_KEY=" + key(12) + "\n# caf\xe9\n");
  // A committed env file is a fixture; an untracked one beside it is read.
  write_file(root / "repo/.env", "OPENAI_API_KEY=" + key(13) + "\n");
  write_file(root / "repo/sub/.env.local", "OPENAI_API_KEY=" + key(14) + "\n");
  git(root / "repo", {"init", "-q"});
  git(root / "repo", {"add", ".env"});
  // Directories down to depth 12 are read; the one below is only a note.
  fs::path deep = root;
  for (int i = 1; i <= 12; ++i)
    deep /= fmt::format("d{}", i);
  write_file(deep / ".env", "OPENAI_API_KEY=" + key(15) + "\n");
  write_file(deep / "d13/.env", "OPENAI_API_KEY=" + key(16) + "\n");

  Crawl c = crawl(root);

  std::vector<std::string> found;
  for (const Candidate& cand : c.candidates)
    found.push_back(cand.name + "=" + std::string(cand.value.view()));
  EXPECT_EQ(sorted(found), sorted({
                               "OPENAI_API_KEY=" + kKeyA,
                               "ANTHROPIC_API_KEY=" + key(4),
                               "MY_SECRET_TOKEN=" + kLoose,
                               "OPENAI_API_KEY=" + key(10),
                               "OPENAI_API_KEY=" + key(14),
                               "OPENAI_API_KEY=" + key(15),
                           }));
  const Candidate* a = find(c, "OPENAI_API_KEY", kKeyA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->paths, (std::vector<fs::path>{root / "app/.env", root / "other/.env.production"}));
  EXPECT_EQ(a->cls, Class::Plausible);
  EXPECT_EQ(a->provider, "OpenAI");
  EXPECT_TRUE(a->also_as.empty());
  const Candidate* loose = find(c, "MY_SECRET_TOKEN", kLoose);
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->cls, Class::Unregistered);
  EXPECT_FALSE(loose->provider);
  EXPECT_FALSE(loose->sensitive);

  EXPECT_EQ(sorted(c.notes),
            sorted({
                (root / "big/.env").string() + " \u2014 larger than 1048576 bytes, skipped",
                (root / "latin1/.env").string() + " \u2014 not UTF-8 text, skipped",
                (root / "repo/.env").string() +
                    " \u2014 tracked by git, skipped (committed env files are fixtures or plants, "
                    "not your secrets)",
                (deep / "d13").string() + " \u2014 deeper than 12 levels, not scanned",
            }));
  // app/.env, other/.env.production, other/.env.LOCAL, .hidden/.env.staging,
  // exact/.env, repo/sub/.env.local and the deepest .env.
  EXPECT_EQ(c.files, 7u);
}

TEST(Crawl, PassesOverWhatBelongsToAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_TRUE(nobody);
  TempDir t;
  write_file(t / "theirs/.env", "OPENAI_API_KEY=" + kKeyA + "\n");
  write_file(t / "theirdir/.env", "OPENAI_API_KEY=" + kKeyB + "\n");
  write_file(t / "mine/.env", "MY_SECRET_TOKEN=" + kLoose + "\n");
  ASSERT_EQ(::chown((t / "theirs/.env").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chown((t / "theirdir").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  Crawl c = crawl(t.path());
  ASSERT_EQ(c.candidates.size(), 1u);
  EXPECT_EQ(c.candidates[0].name, "MY_SECRET_TOKEN");
  EXPECT_EQ(c.notes, std::vector<std::string>{(t / "theirs/.env").string() +
                                              " \u2014 not owned by you, skipped"});
  EXPECT_EQ(c.files, 1u);
}

TEST(Crawl, OneValueUnderARegisteredAndALooseNameIsOneCandidateInEitherOrder) {
  // A file in a directory is read before the files of its subdirectories.
  for (bool registered_first : {true, false}) {
    SCOPED_TRACE(registered_first);
    TempDir t;
    std::string reg = "OPENAI_API_KEY=" + kKeyA + "\n";
    std::string loose = "MY_SECRET_TOKEN=" + kKeyA + "\n";
    write_file(t / ".env", registered_first ? reg : loose);
    write_file(t / "sub/.env", registered_first ? loose : reg);
    write_file(t / "sub/deeper/.env.local", reg + loose);
    Crawl c = crawl(t.path());
    ASSERT_EQ(c.candidates.size(), 1u);
    const Candidate& cand = c.candidates[0];
    EXPECT_EQ(cand.name, "OPENAI_API_KEY");
    EXPECT_EQ(cand.also_as, std::vector<std::string>{"MY_SECRET_TOKEN"});
    EXPECT_EQ(cand.cls, Class::Plausible);
    EXPECT_EQ(cand.provider, "OpenAI");
    EXPECT_EQ(cand.paths,
              (std::vector<fs::path>{t / ".env", t / "sub/.env", t / "sub/deeper/.env.local"}));
  }
}

TEST(Crawl, DifferentValuesUnderOneNameAreSeparateAndNumbered) {
  TempDir t;
  write_file(t / "b/.env", "OPENAI_API_KEY=" + kKeyB + "\n");
  write_file(t / "a/.env", "OPENAI_API_KEY=" + kKeyA + "\n");
  write_file(t / "c/.env",
             "OPENAI_API_KEY=changeme\nMY_TOKEN=changeme\nZZ_SECRET=" + kLoose + "\n");
  write_file(t / "c/.envrc", "export ANTHROPIC_API_KEY=" + kAnt + "\n");
  Crawl c = crawl(t.path());
  ASSERT_EQ(c.candidates.size(), 5u);
  // Plausible first, then by name, then by first path.
  EXPECT_EQ(c.candidates[0].name, "ANTHROPIC_API_KEY");
  EXPECT_EQ(c.candidates[1].value.view(), kKeyA);
  EXPECT_EQ(c.candidates[2].value.view(), kKeyB);
  EXPECT_EQ(c.candidates[3].cls, Class::Placeholder);
  EXPECT_EQ(c.candidates[3].name, "OPENAI_API_KEY");
  EXPECT_EQ(c.candidates[4].name, "ZZ_SECRET");

  EXPECT_FALSE(is_ambiguous(c.candidates, 0));
  EXPECT_FALSE(is_ambiguous(c.candidates, 4));
  for (size_t i : {1, 2, 3})
    EXPECT_TRUE(is_ambiguous(c.candidates, i));
  EXPECT_EQ(identity_for(c.candidates, 0, "default"), "default");
  EXPECT_EQ(identity_for(c.candidates, 1, "default"), "default");
  EXPECT_EQ(identity_for(c.candidates, 2, "default"), "default2");
  EXPECT_EQ(identity_for(c.candidates, 3, "work"), "work3");
  auto only = [](std::vector<size_t> chosen) {
    return [chosen](size_t i) { return std::count(chosen.begin(), chosen.end(), i) > 0; };
  };
  EXPECT_EQ(identity_among(c.candidates, 2, "default", only({2})), "default");
  EXPECT_EQ(identity_among(c.candidates, 3, "default", only({1, 3})), "default2");
  EXPECT_EQ(identity_among(c.candidates, 3, "default", only({1, 2, 3})), "default3");
}

TEST(Crawl, ShellLinesAreSkippedOnlyInDirenvFiles) {
  TempDir t;
  std::string lines =
      "export OPENAI_API_KEY=$(pass show openai)\n"
      "ANTHROPIC_API_KEY=`pass show anthropic`\n"
      "source ./more-secrets.sh\n"
      "MY_SECRET_TOKEN=${OTHER_TOKEN}\n";
  write_file(t / "direnv/.envrc", lines);
  write_file(t / "direnv/.envrc.private", lines);
  Crawl shell = crawl(t / "direnv");
  EXPECT_TRUE(shell.candidates.empty());
  EXPECT_EQ(shell.files, 2u);

  write_file(t / "plain/.env", lines);
  Crawl plain = crawl(t / "plain");
  // In a plain env file the same lines reach the parser: the registered
  // names come out as placeholders (their values have the wrong shape).
  std::vector<std::string> names;
  for (const Candidate& cand : plain.candidates) {
    names.push_back(cand.name);
    EXPECT_EQ(cand.cls, Class::Placeholder) << cand.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ANTHROPIC_API_KEY", "OPENAI_API_KEY"}));
}

TEST(Crawl, ByteOrderMarkAndCarriageReturnsAreNotPartOfTheLine) {
  TempDir t;
  write_file(t / ".env", "\xEF\xBB\xBFOPENAI_API_KEY=" + kKeyA + "\r\nMY_SECRET_TOKEN=" + kLoose);
  Crawl c = crawl(t.path());
  ASSERT_EQ(c.candidates.size(), 2u);
  EXPECT_EQ(c.candidates[0].value.view(), kKeyA);
  EXPECT_EQ(c.candidates[1].value.view(), kLoose);
}

TEST(Crawl, StopsAtFiveHundredValuesAndNamesEachFileItStopped) {
  TempDir t;
  std::string many;
  for (int i = 0; i < 501; ++i)
    many += fmt::format("OPENAI_API_KEY={}\n", key(i));
  write_file(t / ".env", many);
  // Files in subdirectories are read later; even a value already known is
  // not merged once the cap is reached.
  write_file(t / "a/.env", "# nothing\nPORT=8080\nOPENAI_API_KEY=" + key(0) + "\n");
  write_file(t / "b/.env", "DEBUG=1\n");
  Crawl c = crawl(t.path());
  EXPECT_EQ(c.candidates.size(), kMaxCandidates);
  EXPECT_EQ(sorted(c.notes),
            sorted({(t / ".env").string() +
                        ":501 \u2014 more than 500 distinct values; the rest were not read",
                    (t / "a/.env").string() +
                        ":3 \u2014 more than 500 distinct values; the rest were not read"}));
  const Candidate* first = find(c, "OPENAI_API_KEY", key(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->paths, std::vector<fs::path>{t / ".env"});
  EXPECT_EQ(c.files, 3u);
}

TEST(Crawl, PathsAreShownWithoutControlCharacters) {
  EXPECT_EQ(text::for_terminal(fs::path("/tmp/a\x1b[31mb\x7f"
                                        "c\xc2\x85"
                                        "d/\xff.env")),
            "/tmp/a[31mbcd/\uFFFD.env");
  TempDir t;
  fs::path odd = t / "ev\x1bil";
  write_file(odd / ".env", "OPENAI_API_KEY=" + key(1) + "\n# caf\xe9\n");
  Crawl c = crawl(t.path());
  ASSERT_EQ(c.notes.size(), 1u);
  EXPECT_EQ(text::for_terminal(c.notes[0]),
            (t / "evil/.env").string() + " \u2014 not UTF-8 text, skipped");
}

TEST(EnvFileNames, WhichFilesAreRead) {
  for (const char* name :
       {".env", ".envrc", ".envrc.local", ".envrc.private", ".env.local", ".env.LOCAL",
        ".env.staging", ".env.production", ".env.development.local", ".env.\xef\xbf\xbd"})
    EXPECT_TRUE(is_env_file_name(name)) << name;
  for (const char* name :
       {".env.example", ".env.EXAMPLE", ".env.Sample", ".env.sample.local", ".env.template",
        ".env.dist", ".env.bak", ".env.local.bak", ".env.local.BAK", ".env-local", ".envfoo",
        ".envrc.foo", "env", ".ENV", "x.env"})
    EXPECT_FALSE(is_env_file_name(name)) << name;
}

TEST(SkippedDirs, ExactNamesOnly) {
  for (const char* name : {".git", "node_modules", "target", "build", ".venv", "env", "Library",
                           ".Trash", "pkg", "site-packages"})
    EXPECT_TRUE(skipped_dir_name(name)) << name;
  for (const char* name : {"Build", "builds", "envs", ".github", "lib", "packages", "src"})
    EXPECT_FALSE(skipped_dir_name(name)) << name;
}

}  // namespace
}  // namespace bramblekey::envcrawl
