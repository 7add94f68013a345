// The env file as the built program writes it: the person's own lines kept
// as they were, values that the apps' own dotenv readers read back as
// stored, and no copy of the file left behind by a writer that died.
#include <nlohmann/json.hpp>

#include "core/envfile/file.hpp"
#include "core/envfile/gitignore.hpp"
#include "support/support.hpp"
#include "world.hpp"

namespace bramblekey::e2e {
namespace {

class EnvFileOnDisk : public ::testing::Test {
 protected:
  // Stores `value` for NAME in `project` the way a person does, which writes
  // it into the project's env file.
  void store(const fs::path& project, const std::string& name, const std::string& value) {
    auto filed = world.agent(project, {"need", name});
    ASSERT_EQ(filed.status, 10) << filed.out << filed.err;
    world.stored(value);
    auto answered = world.agent(project, {"answer", "--stdin"}, value);
    ASSERT_EQ(answered.status, 0) << answered.out << answered.err;
  }

  World world;
};

TEST_F(EnvFileOnDisk, ThePersonsLinesKeepTheirBytesAndLineBreaks) {
  fs::path app = world.project("app", true);
  const std::string gitignore = "# d\xe9j\xe0 vu\r\nnode_modules/\r\n";
  test::write_file(app / ".gitignore", gitignore);
  const std::string before =
      "# caf\xe9 \xa9 2024\r\nA=1\r\nexport FOO_KEY=old # x\r\nB='\xe9t\xe9'\r\nFOO_KEY=older";
  test::write_file(app / ".env.local", before);

  store(app, "FOO_KEY", "value-one");
  store(app, "BAR_KEY", "value two");
  EXPECT_EQ(test::read_file(app / ".env.local"),
            "# caf\xe9 \xa9 2024\r\nA=1\r\nFOO_KEY=value-one\r\nB='\xe9t\xe9'\r\n"
            "BAR_KEY=\"value two\"\r\n");
  // The rules added end as the .gitignore's own lines do.
  EXPECT_EQ(test::read_file(app / ".gitignore"), gitignore + std::string(envfile::kRuleComment) +
                                                     "\r\n.env.local\r\n.*.bramblekey-*.tmp\r\n");
}

// What python-dotenv (Debian's) and node's dotenv read from `file`, name by
// name; a reader that fails to run fails the test.
std::map<std::string, std::string> read_with(const std::vector<std::string>& reader,
                                             const fs::path& file) {
  std::vector<std::string> argv = reader;
  argv.push_back(file.string());
  auto r = test::run_process(argv);
  EXPECT_EQ(r.status, 0) << argv.front() << ": " << r.err
                         << " (scripts/setup --tests installs the readers)";
  std::map<std::string, std::string> out;
  if (r.status != 0) return out;
  nlohmann::json read = nlohmann::json::parse(r.out);
  for (auto& [k, v] : read.items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

const std::vector<std::string> kPython = {"/usr/bin/python3", "-c",
                                          "import json, sys\nfrom dotenv import dotenv_values\n"
                                          "print(json.dumps(dotenv_values(sys.argv[1])))"};
const std::vector<std::string> kNode = {
    "node", std::string(BRAMBLEKEY_SOURCE_DIR) + "/tests/dotenv-node/read.js"};

// The README's table of which readers read which values back, class by class.
TEST_F(EnvFileOnDisk, AppsDotenvReadersReadTheStoredValueBack) {
  struct Case {
    const char* what;
    std::string value;
    bool python, node;
  } cases[] = {
      {"plain", "sk-abc_123.XYZ", true, true},
      {"backslashes", "a\\b\\\\c-key", true, true},
      {"a Windows path", "C:\\new\\table", true, true},
      {"double quotes", "say \"hi\" now", true, true},
      {"a single quote", "it's-a-key", true, true},
      {"both quotes", "it's \"both\"", true, true},
      {"dollars", "$HOME/and$PATH", true, true},
      {"a # after a space", "abc # not a comment", true, true},
      {"inner spaces", "two  inner spaces", true, true},
      {"line breaks", "line one\nline two\r\nline three", true, true},
      {"a tab", "tab\tinside", true, true},
      {"non-ASCII", "cl\u00e9-\u00fcn\u00efc\u00f8d\u00e9-\u5bc6\u94a5", true, true},
      {"a final backslash", "it-ends\\", true, true},
      // python-dotenv expands ${...} in every form.
      {"${...}", "pre${HOME}post", false, true},
      // Quoted for the line break, and a backslash or a double quote: node's
      // dotenv keeps the escapes that python-dotenv and ours read.
      {"a line break and a backslash", "C:\\dir\nnext line", true, false},
      {"a line break and a double quote", "say \"hi\"\nbye", true, false},
      // ... and ending in a backslash, which python-dotenv reads as an
      // escaped closing quote.
      {"quoted and a final backslash", "# ends in\\", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("VALUE_{}_KEY", n);
    fs::path p = world.project(fmt::format("p{}", n++));
    // A line of the person's after ours, for a reader that reads past it.
    test::write_file(p / ".env.local", name + "=old\nAFTER=\"x y\"\nLAST='z'\n");
    store(p, name, c.value);
    auto ours = envfile::read_value(fs::canonical(p), ".env.local", name);
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->view(), c.value);
    for (auto [reader, want] : {std::pair{&kPython, c.python}, std::pair{&kNode, c.node}}) {
      SCOPED_TRACE(reader->front());
      auto got = read_with(*reader, p / ".env.local");
      EXPECT_EQ(got[name] == c.value, want)
          << "read " << nlohmann::json(got[name]).dump() << " from "
          << nlohmann::json(test::read_file(p / ".env.local")).dump();
      if (want) {
        EXPECT_EQ(got["AFTER"], "x y");
        EXPECT_EQ(got["LAST"], "z");
      }
    }
  }
}

// The temporary files of the program's writes in `dir`.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".bramblekey-") != std::string::npos)
      out.push_back(e.path().filename().string());
  return out;
}

TEST_F(EnvFileOnDisk, AWriterKilledAtTheRenameLeavesNothingForGitOrPastTheNextWrite) {
  if (test::run_process({"strace", "-qq", "true"}).status != 0)
    GTEST_SKIP() << "strace cannot trace here (scripts/setup --tests installs it)";
  fs::path app = fs::canonical(world.project("app", true));
  store(app, "FIRST_KEY", "first-value-1");
  store(app, "SECOND_KEY", "second-value-2");
  test::write_file(app / ".env.local", "FIRST_KEY=first-value-1\n");

  // Delivering the stored key, the write of the env file (the only file
  // this request replaces) is killed as it renames its temporary file into
  // place.
  test::ProcessOptions o = world.base(app);
  o.env["CLAUDECODE"] = "1";
  auto killed = world.keep(test::run_process(
      {"strace", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
       "inject=rename,renameat,renameat2:signal=KILL", test::program().string(), "need",
       "SECOND_KEY"},
      o));
  EXPECT_NE(killed.status, 0);
  std::vector<std::string> left = temporaries(app);
  ASSERT_EQ(left.size(), 1u) << "the writer was not stopped at its rename: " << killed.err;
  EXPECT_NE(test::read_file(app / left.front()).find("second-value-2"), std::string::npos);
  EXPECT_EQ(test::read_file(app / ".env.local"), "FIRST_KEY=first-value-1\n");

  // git neither lists it nor would commit it.
  auto status = test::run_process(
      {"git", "-C", app.string(), "status", "--porcelain", "--untracked-files=all"});
  EXPECT_EQ(status.out, "?? .gitignore\n");
  auto add = test::run_process({"git", "-C", app.string(), "add", "-A", "--dry-run"});
  EXPECT_EQ(add.out, "add '.gitignore'\n");

  // The next write removes what the dead writer left.
  auto delivered = world.agent(app, {"need", "SECOND_KEY"});
  EXPECT_EQ(delivered.status, 0) << delivered.err;
  EXPECT_EQ(test::read_file(app / ".env.local"),
            "FIRST_KEY=first-value-1\nSECOND_KEY=second-value-2\n");
  EXPECT_TRUE(temporaries(app).empty());
  world.expect_no_value_leaked({app / ".env.local"});
}

// With too few file descriptors to ask git, the write is refused for that
// reason, not for a git that is missing or a repo it refuses.
TEST_F(EnvFileOnDisk, GitThatCannotBeStartedForWantOfDescriptorsIsToldSo) {
  if (test::kSanitized)
    GTEST_SKIP() << "the sanitizers' own checks stop a program that has no descriptor left";
  fs::path app = fs::canonical(world.project("app", true));
  // Somewhere in this range a question to git is the first thing that finds
  // no descriptor; how many come before it depends on the build.
  int at_git = 0;
  for (int limit = 8; limit <= 16; ++limit) {
    SCOPED_TRACE(fmt::format("{} descriptors", limit));
    test::ProcessOptions o = world.base(app);
    o.env["CLAUDECODE"] = "1";
    auto r = world.keep(test::run_process(
        {"sh", "-c", fmt::format("ulimit -n {} && exec \"$0\" \"$@\"", limit),
         test::program().string(), "need", "SESSION_SECRET"},
        o));
    EXPECT_EQ(r.err.find("git is not runnable here"), std::string::npos) << r.err;
    if (r.err.find("cannot run git to determine whether") == std::string::npos) continue;
    EXPECT_NE(r.err.find("refusing to write a secret that might be committed: Too many open files "
                         "(os error 24)"),
              std::string::npos)
        << r.err;
    ++at_git;
  }
  EXPECT_GT(at_git, 0);
}

}  // namespace
}  // namespace bramblekey::e2e
