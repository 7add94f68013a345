// Which inherited values `run` hides, and how the env file and spanning
// values fill the redactor.
#include "cli/cmd/run/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/support.hpp"

namespace bramblekey::cli::cmd::run {
namespace {

// The table runs against a scratch tree in which `tools` and `home/bin` are real directories,
// because whether a value stays readable can depend on what exists on disk. The API_TOKEN rows fix
// the length limit for an ordinary name: five characters stay readable and six are hidden.
TEST(RunSecrets, InheritedValuesAreHiddenByTheFixedRule) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "tools");
  std::filesystem::create_directories(dir / "home/bin");
  std::string tools = (dir / "tools").string();
  struct Case {
    std::string name, value;
    bool secret;
  } cases[] = {
      {"API_TOKEN", "abcde", false},
      {"API_TOKEN", "abcdef", true},
      {"API_TOKEN", "\u00e9\u00e9\u00e9\u00e9\u00e9", false},  // five characters, ten bytes
      {"API_TOKEN", "", false},
      // A name the registry knows is hidden at any length.
      {"OPENAI_API_KEY", "x", true},
      {"OPENAI_API_KEY", "", false},
      {"PATH", "/usr/local/nothing-here:/bin", false},
      {"LANG", "en_US.UTF-8", false},
      {"TERM_PROGRAM", "some-terminal", false},
      {"LC_ALL", "en_US.UTF-8", false},
      {"XDG_CONFIG_HOME", "/nowhere/config", false},
      {"BRAMBLEKEY_ANYTHING", "long-enough-value", false},
      {"path", "/nowhere/at/all", false},
      {"_", "/usr/bin/env-thing", false},
      // A value that starts with a directory stays readable.
      {"MY_TOOLS", tools + ":more-text-here", false},
      {"MY_TOOLS", tools, false},
      {"MY_TOOLS", "~/bin:other", false},
      {"MY_TOOLS", "~/missing:other", true},
      {"MY_TOOLS", tools + "-not:x", true},
      // An empty first segment names no directory.
      {"MY_TOOLS", ":" + tools, true},
      {"MY_DB", "postgres://u:pw@h/db", true},
  };
  for (const Case& c : cases) {
    // Several rows share a name, so the trace needs the value as well to show which one failed.
    SCOPED_TRACE(c.name + "=" + c.value);
    EXPECT_EQ(inherited_is_secret(c.name, c.value, dir / "home"), c.secret);
  }
  // The table expects this same value to be readable when a home directory is given. With none,
  // `~/bin` leads to no directory, so the value is hidden.
  EXPECT_TRUE(inherited_is_secret("MY_TOOLS", "~/bin:other", std::nullopt));
}

// KEY is written on one physical line with backslash escapes inside the quotes, so it loads as a
// variable, and its escapes become the line breaks that later split it for redaction.
TEST(RunSecrets, EnvFileValuesAndEveryLineOfASpanningValueAreHidden) {
  test::TempDir dir;
  test::write_file(dir / ".env.local",
                   "PORT=3000\nexport NAME=first\nNAME=second\n# a=comment\n"
                   "KEY=\"-----BEGIN KEY-----\\nAAAAbbbbCCCC\\r\\n-----END KEY-----\"\n");
  EnvFile env = read_env_file(dir / ".env.local");
  // PORT, NAME and KEY make three: the second NAME replaces the first, and the comment line adds
  // nothing although it contains an equals sign.
  ASSERT_EQ(env.vars.size(), 3u);
  EXPECT_EQ(env.vars.at("NAME").view(), "second");

  redact::Redactor r;
  // The inherited entries cover a value of two lines, one that starts with a real path, and an
  // entry without an equals sign, which must do no harm.
  fill(r, env, {"PEM_BLOB=line-one-secret\nline-two-secret", "SHELL=/bin/sh", "NOEQUALS"},
       std::nullopt);
  // The four characters of 3000 are hidden, so the six-character limit for inherited values does
  // not apply to the env file. `first` stays because a later line replaced it.
  EXPECT_EQ(r.redact("port 3000 name first second"), "port [redacted] name first [redacted]");
  EXPECT_EQ(r.redact("AAAAbbbbCCCC"), "[redacted]");
  EXPECT_EQ(r.redact("-----BEGIN KEY----- x"), "[redacted] x");
  EXPECT_EQ(r.redact("a line-two-secret b"), "a [redacted] b");
  EXPECT_EQ(r.redact("/bin/sh"), "/bin/sh");
}

// Here the quoted value contains real line breaks. It lands in `spanning` instead of `vars`, so it
// still reaches the redactor through fill().
TEST(RunSecrets, AQuotedValueOverSeveralLinesIsHiddenButNotLoaded) {
  test::TempDir dir;
  test::write_file(dir / ".env.local",
                   "A=one-value\nPEM=\"-----BEGIN-----\nAAAAbbbbCCCC\n-----END-----\" # x\n");
  EnvFile env = read_env_file(dir / ".env.local");
  ASSERT_EQ(env.vars.size(), 1u);
  ASSERT_EQ(env.spanning.size(), 1u);
  redact::Redactor r;
  fill(r, env, {}, std::nullopt);
  // The comma survives, which shows that each line is hidden by itself and without the closing
  // quote or the trailing comment.
  EXPECT_EQ(r.redact("key: AAAAbbbbCCCC, -----END-----"), "key: [redacted], [redacted]");
}

TEST(RunSecrets, WhateverTheEnvFileHoldsIsLoadedAndWhatCannotBeReadIsAnError) {
  test::TempDir dir;
  EXPECT_TRUE(read_env_file(dir / "missing").vars.empty());
  // Here the parent directory is missing too, and that also counts as an absent file, not as an
  // error.
  EXPECT_TRUE(read_env_file(dir / "missing/below").vars.empty());
  // A line in another encoding stops none of the others, and is loaded as
  // the bytes it is.
  test::write_file(dir / "real", "# caf\xe9\r\nA_KEY=value-one\nB_KEY=caf\xe9-two\n");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  for (const char* name : {"real", "link"}) {
    SCOPED_TRACE(name);
    EnvMap env = read_env_file(dir / name).vars;
    ASSERT_EQ(env.size(), 2u);
    EXPECT_EQ(env.at("A_KEY").view(), "value-one");
    EXPECT_EQ(env.at("B_KEY").view(), "caf\xe9-two");
  }
  std::filesystem::create_directories(dir / "adir");
  // Opening a FIFO for plain reading blocks until a writer appears, so a reader that did not look
  // at the file type would hang here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The loop is built in steps: `loop1` points to `link`, then `link` is removed and made again to
  // point to `loop1`.
  std::filesystem::create_symlink(dir / "link", dir / "loop1");
  std::filesystem::remove(dir / "link");
  std::filesystem::create_symlink(dir / "loop1", dir / "link");
  struct Case {
    const char* name;
    const char* reason;
  } cases[] = {
      {"adir", "it is a directory, not a regular file"},
      {"fifo", "it is a FIFO, not a regular file"},
      {"loop1", "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err = test::error_of([&] { read_env_file(dir / c.name); });
    EXPECT_NE(err.find((dir / c.name).string()), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace bramblekey::cli::cmd::run
