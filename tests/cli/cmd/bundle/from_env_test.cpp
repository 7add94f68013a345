#include "cli/cmd/bundle/from_env.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/util.hpp"
#include "core/error.hpp"
#include "core/stash/file.hpp"
#include "core/stash/stash.hpp"
#include "support/support.hpp"

namespace bramblekey::cli::cmd::bundle {
namespace {

namespace fs = std::filesystem;
using namespace onboarding;
using envcrawl::Candidate;
using envcrawl::Class;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

const std::string kKeyA = "sk-proj-A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6";
const std::string kKeyB = "sk-proj-Z9y8X7w6V5u4T3s2R1q0P9o8N7m6L5k4";
const std::string kLoose = "u7Kp2Qx9Lm4Rt6Vw8Yz1Ab3Cd5Ef7Gh";

// --- the selection line --------------------------------------------------

TEST(SelectionLine, TokensRangesAndWords) {
  // Five rows; row 4 holds a value that differs from the stash.
  const std::vector<bool> differs{false, false, false, true, false};
  struct Case {
    std::vector<bool> before;
    const char* line;
    Choice choice;
    std::vector<bool> after;
    const char* shown;
  } cases[] = {
      {{1, 0, 0, 0, 0}, "", Choice::Done, {1, 0, 0, 0, 0}, ""},
      {{1, 0, 0, 0, 0}, " \t ", Choice::Done, {1, 0, 0, 0, 0}, ""},
      {{1, 0, 0, 0, 0}, " q ", Choice::Quit, {1, 0, 0, 0, 0}, "nothing imported\n"},
      {{1, 0, 0, 0, 0}, "3 5", Choice::Again, {1, 0, 1, 0, 1}, "  ticked: 1 3 5\n"},
      {{1, 0, 0, 0, 0}, "1-99", Choice::Again, {0, 1, 1, 1, 1}, "  ticked: 2 3 4 5\n"},
      {{0, 0, 0, 0, 0}, "0-2", Choice::Again, {1, 1, 0, 0, 0}, "  ticked: 1 2\n"},
      {{0, 0, 0, 0, 0}, "5-3", Choice::Again, {0, 0, 0, 0, 0}, "  ticked: none\n"},
      {{0, 0, 0, 0, 0}, "7 x", Choice::Again, {0, 0, 0, 0, 0}, "  ? 7\n  ? x\n  ticked: none\n"},
      {{0, 1, 0, 0, 0}, "2 2", Choice::Again, {0, 1, 0, 0, 0}, "  ticked: 2\n"},
      {{0, 0, 0, 0, 0}, "+3 +1-+2", Choice::Again, {1, 1, 1, 0, 0}, "  ticked: 1 2 3\n"},
      {{0, 0, 0, 0, 0}, "0", Choice::Again, {0, 0, 0, 0, 0}, "  ? 0\n  ticked: none\n"},
      // A number too large to hold is no number, never a wrapped one.
      {{0, 0, 0, 0, 0},
       "18446744073709551617 1-18446744073709551617",
       Choice::Again,
       {0, 0, 0, 0, 0},
       "  ? 18446744073709551617\n  ? 1-18446744073709551617\n  ticked: none\n"},
      {{0, 0, 0, 0, 0},
       "- 3- -3 1--2 ++1",
       Choice::Again,
       {0, 0, 0, 0, 0},
       "  ? -\n  ? 3-\n  ? -3\n  ? 1--2\n  ? ++1\n  ticked: none\n"},
      {{0, 0, 0, 0, 0},
       "Q All NONE",
       Choice::Again,
       {0, 0, 0, 0, 0},
       "  ? Q\n  ? All\n  ? NONE\n  ticked: none\n"},
      {{0, 0, 0, 0, 0}, "all", Choice::Again, {1, 1, 1, 0, 1}, "  ticked: 1 2 3 5\n"},
      {{0, 0, 0, 1, 0}, "all", Choice::Again, {1, 1, 1, 1, 1}, "  ticked: 1 2 3 4 5\n"},
      {{1, 1, 0, 1, 1}, " none ", Choice::Again, {0, 0, 0, 0, 0}, "  ticked: none\n"},
      {{0, 0, 0, 0, 0}, "4", Choice::Again, {0, 0, 0, 1, 0}, "  ticked: 4\n"},
      {{0, 0, 0, 0, 0},
       "all q",
       Choice::Again,
       {0, 0, 0, 0, 0},
       "  ? all\n  ? q\n  ticked: none\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Selection sel{c.before, differs};
    std::string shown;
    EXPECT_EQ(select_line(c.line, sel, shown), c.choice);
    EXPECT_EQ(sel.ticked, c.after);
    EXPECT_EQ(shown, c.shown);
  }
}

TEST(SelectionLine, NumbersAndAnswers) {
  EXPECT_EQ(parse_count("0"), 0u);
  EXPECT_EQ(parse_count("+12"), 12u);
  EXPECT_EQ(parse_count("007"), 7u);
  EXPECT_EQ(parse_count("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "+", "++1", "-1", "1a", " 1", "18446744073709551616", "\u0661"})
    EXPECT_FALSE(parse_count(bad)) << bad;
  for (const char* yes : {"y", "Y", "  y\t"})
    EXPECT_TRUE(confirmed(yes)) << yes;
  for (const char* no : {"", "n", "yes", "yy", "N"})
    EXPECT_FALSE(confirmed(no)) << no;
}

// --- the table -----------------------------------------------------------

Candidate row(std::string name, Class cls, std::vector<fs::path> paths,
              std::optional<std::string> provider = "OpenAI") {
  Candidate c;
  c.name = std::move(name);
  c.cls = cls;
  c.paths = std::move(paths);
  c.provider = std::move(provider);
  c.value = Secret(kKeyA);
  return c;
}

TEST(Table, StatusAndDefaultTick) {
  std::vector<Candidate> rows;
  rows.push_back(row("ANTHROPIC_API_KEY", Class::Plausible, {"/p/.env"}, "Anthropic"));
  rows.push_back(row("OPENAI_API_KEY", Class::Plausible, {"/p/.env"}));
  rows.push_back(row("OPENAI_API_KEY", Class::Plausible, {"/q/.env"}));
  rows.push_back(row("GITHUB_TOKEN", Class::Placeholder, {"/p/.env"}, "GitHub"));
  rows.push_back(row("MY_SECRET_TOKEN", Class::Unregistered, {"/p/.env"}, std::nullopt));
  struct Case {
    size_t index;
    Stored stored;
    const char* text;
    bool ticked, differs;
  } cases[] = {
      {0, Stored::None, "Anthropic", true, false},
      {0, Stored::Same, "already in the stash", false, false},
      {0, Stored::Different,
       "DIFFERS from the stash \u2014 you will be asked before it replaces anything", false, true},
      {1, Stored::None, "OpenAI \u2014 several different values under this name; pick the real one",
       false, false},
      {2, Stored::Same, "already in the stash", false, false},
      {3, Stored::None, "GitHub \u2014 does not look like a real key (placeholder?)", false, false},
      {4, Stored::None, "unregistered; looks like a secret", false, false},
      {4, Stored::Different,
       "DIFFERS from the stash \u2014 you will be asked before it replaces anything", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    RowStatus st = row_status(rows, c.index, c.stored);
    EXPECT_EQ(st.text, c.text);
    EXPECT_EQ(st.ticked, c.ticked);
    EXPECT_EQ(st.differs, c.differs);
  }
  EXPECT_EQ(ticked_numbers({false, false}), "none");
  EXPECT_EQ(ticked_numbers({true, false, true, true}), "1 3 4");
}

TEST(Table, RowLines) {
  TempDir d;
  ScopedEnv home("HOME", d.path().string());
  std::vector<Candidate> rows;
  rows.push_back(row("OPENAI_API_KEY", Class::Plausible, {d / "a/.env"}));
  rows.push_back(
      row("OPENAI_API_KEY", Class::Plausible,
          {d / "a/.env.local", d / "b/.env", "/srv/x\x1b[2J/.env", d / "d/.env", d / "e/.env"}));
  rows.back().also_as = {"MY_SECRET_TOKEN", "OTHER_KEY"};
  rows.back().sensitive = true;
  rows.push_back(row("MY_SECRET_TOKEN", Class::Unregistered, {"/srv/app/.env"}, std::nullopt));
  EXPECT_EQ(row_text(rows, 0, false, "OpenAI"),
            "  1. [ ] OPENAI_API_KEY (value #1 of the 2 found under this name)  OpenAI\n"
            "       in ~/a/.env\n");
  EXPECT_EQ(row_text(rows, 1, true, "status"),
            "  2. [x] OPENAI_API_KEY (value #2 of the 2 found under this name) (also as "
            "MY_SECRET_TOKEN, OTHER_KEY)  SENSITIVE (asks once per project)  status\n"
            "       in ~/a/.env.local, ~/b/.env, /srv/x[2J/.env +2 more\n");
  EXPECT_EQ(row_text(rows, 2, false, "unregistered; looks like a secret"),
            "  3. [ ] MY_SECRET_TOKEN  unregistered; looks like a secret\n"
            "       in /srv/app/.env\n");
  std::vector<Candidate> many;
  for (int i = 0; i < 100; ++i)
    many.push_back(row(fmt::format("K{}_TOKEN", i), Class::Unregistered, {"/p/.env"}));
  EXPECT_EQ(row_text(many, 99, true, "s"), "100. [x] K99_TOKEN  s\n       in /p/.env\n");
}

// --- the whole onboarding ------------------------------------------------

FromEnvArgs args(std::string identity, bool no_verify = false) {
  FromEnvArgs a;
  a.identity = std::move(identity);
  a.no_verify = no_verify;
  return a;
}

// Stands in for the bundle entry writer and the sweep: stores the value in
// the real stash with its index row, as the writer leaves every key it
// stores, and records every call.
struct Recorder {
  struct Stored {
    std::string name, identity, source;
    bool no_verify;
    std::optional<std::string> provider;
    bool sensitive;
  };
  std::vector<Stored> stored;
  std::vector<std::vector<std::pair<std::string, std::string>>> sweeps;
  std::vector<std::string> validated;
  std::string refuse;  // a name validate_entry refuses

  FromEnvParts parts() {
    FromEnvParts p;
    p.validate_entry = [this](const NewKey& k) {
      validated.push_back(k.name + "@" + k.identity);
      if (k.name == refuse) throw Error("entry breaks a rule");
    };
    p.apply_entry = [this](util::App& app, const NewKey& k, std::string_view source, bool nv) {
      dynamic_cast<stash::FileStash&>(*app.stash)
          .set(stash::stash_key(k.name, k.identity), k.value);
      db::SecretMeta row;
      row.name = k.name;
      row.identity = k.identity;
      row.created = k.created;
      app.db.upsert_secret(row);
      stored.push_back({k.name, k.identity, std::string(source), nv, k.provider, k.sensitive});
    };
    p.sweep_pairs = [this](util::App&,
                           const std::vector<std::pair<std::string, std::string>>& pairs,
                           bool print) {
      EXPECT_TRUE(print);
      sweeps.push_back(pairs);
    };
    return p;
  }
};

class Onboard : public ::testing::Test {
 protected:
  TempDir d;
  ScopedEnv home_env{"BRAMBLEKEY_HOME", (d / "bk").string()};
  ScopedEnv stash_env{"BRAMBLEKEY_STASH", "insecure-file"};
  ScopedEnv user_home{"HOME", d.path().string()};
  fs::path tree = d / "tree";
  Recorder rec;
  std::string out, err;

  void SetUp() override { fs::create_directories(tree); }

  int run(const std::string& typed, FromEnvArgs args = {}) {
    if (args.dir.empty()) args.dir = tree;
    util::App app = util::App::open();
    std::istringstream in(typed);
    std::ostringstream o, e;
    int status = onboard(app, args, in, o, e, rec.parts());
    out = o.str();
    err = e.str();
    return status;
  }
  std::optional<std::string> stashed(const std::string& key) {
    util::App app = util::App::open();
    auto v = app.stash->get(key);
    return v ? std::optional<std::string>(std::string(v->view())) : std::nullopt;
  }
  void stash(const std::string& key, const std::string& value) {
    util::App app = util::App::open();
    dynamic_cast<stash::FileStash&>(*app.stash).set(key, Secret(value));
  }
  // No value found in the tree is ever shown.
  void expect_no_value_shown() {
    for (const std::string& v : {kKeyA, kKeyB, kLoose}) {
      EXPECT_EQ(out.find(v), std::string::npos);
      EXPECT_EQ(err.find(v), std::string::npos);
    }
  }
};

TEST_F(Onboard, TheDefaultSelectionIsShownStoredAndVerified) {
  write_file(tree / "a/.env", "OPENAI_API_KEY=" + kKeyA + "\n");
  write_file(tree / "b/.env.local", "MY_SECRET_TOKEN=" + kLoose + "\n");
  write_file(tree / "c/.env", "# caf\xe9\n");
  ASSERT_EQ(run("\ny\n"), 0);
  EXPECT_EQ(
      out,
      "scanning " + tree.string() +
          " \u2026\n"
          "scanned 2 env files; 2 distinct values found\n\n"
          "  1. [x] OPENAI_API_KEY  OpenAI\n"
          "       in ~/tree/a/.env\n"
          "  2. [ ] MY_SECRET_TOKEN  unregistered; looks like a secret\n"
          "       in ~/tree/b/.env.local\n"
          "\nticked by default: 1\n"
          "Type numbers to toggle (e.g. `3 7`, `1-5`), `all`, `none`; Enter when done; `q` to "
          "quit.\n"
          "> \n"
          "about to import 1 key(s):\n"
          "  OPENAI_API_KEY@default\n"
          "proceed? [y/N] "
          "\u2713 1 imported. Each directory asks once (a pairing card) before it receives any "
          "of them.\n"
          "verifying against providers (--no-verify to skip)\u2026\n");
  EXPECT_EQ(err, "  note: " + (tree / "c/.env").string() + " \u2014 not UTF-8 text, skipped\n");
  ASSERT_EQ(rec.stored.size(), 1u);
  EXPECT_EQ(rec.stored[0].source, "from " + (tree / "a/.env").string());
  EXPECT_EQ(rec.stored[0].provider, "OpenAI");
  EXPECT_FALSE(rec.stored[0].no_verify);
  EXPECT_EQ(rec.sweeps, (std::vector<std::vector<std::pair<std::string, std::string>>>{
                            {{"OPENAI_API_KEY", "default"}}}));
  EXPECT_EQ(stashed("OPENAI_API_KEY@default"), kKeyA);
  expect_no_value_shown();

  // A second run finds it stored, ticks nothing and stores nothing.
  rec = {};
  ASSERT_EQ(run("\n"), 0);
  EXPECT_NE(out.find("  1. [ ] OPENAI_API_KEY  already in the stash\n"), std::string::npos);
  EXPECT_NE(out.find("\nticked by default: none\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("> nothing ticked; nothing imported\n")) << out;
  EXPECT_TRUE(rec.stored.empty());
}

TEST_F(Onboard, QuittingOrDecliningStoresNothing) {
  write_file(tree / ".env", "OPENAI_API_KEY=" + kKeyA + "\n");
  for (const char* typed : {"q\n", "x 7\nq\n", "\nn\n", "\n", "none\n\n"}) {
    SCOPED_TRACE(typed);
    // End of input reads as Enter, and then as "no".
    ASSERT_EQ(run(typed), 0);
    EXPECT_TRUE(out.ends_with("nothing imported\n")) << out;
    EXPECT_TRUE(rec.stored.empty());
    EXPECT_TRUE(rec.validated.empty());
    EXPECT_FALSE(stashed("OPENAI_API_KEY@default"));
  }
  ASSERT_EQ(run("x 7\nq\n"), 0);
  EXPECT_NE(out.find(">   ? x\n  ? 7\n  ticked: 1\n> nothing imported\n"), std::string::npos)
      << out;
}

TEST_F(Onboard, SeveralValuesOfOneNameAreNumberedAmongTheChosen) {
  write_file(tree / "a/.env", "OPENAI_API_KEY=" + kKeyA + "\n");
  write_file(tree / "b/.env", "OPENAI_API_KEY=" + kKeyB + "\n");
  // Only the second is chosen: it takes the base identity.
  ASSERT_EQ(run("2\n\ny\n", args("work")), 0);
  EXPECT_NE(out.find("  1. [ ] OPENAI_API_KEY (value #1 of the 2 found under this name)  OpenAI "
                     "\u2014 several different values under this name; pick the real one\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  OPENAI_API_KEY@work\nproceed?"), std::string::npos) << out;
  EXPECT_EQ(stashed("OPENAI_API_KEY@work"), kKeyB);

  // Both chosen: the base, then the base with 2. The first is already
  // stored under the base by now, as the table says.
  rec = {};
  ASSERT_EQ(run("1-2\n\ny\n", args("work")), 0);
  EXPECT_NE(out.find("  OPENAI_API_KEY@work  (REPLACES the value in the stash \u2014 you will be "
                     "asked)\n  OPENAI_API_KEY@work2\n"),
            std::string::npos)
      << out;
  // Asked about the replacement; end of input keeps the stored value.
  std::string created = util::App::open().db.get_secret("OPENAI_API_KEY", "work")->created;
  EXPECT_NE(out.find("  OPENAI_API_KEY@work differs from the stash (stored " + created +
                     "); replace it with the value from ~/tree/a/.env? [y/N]   kept the stash "
                     "value\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(stashed("OPENAI_API_KEY@work"), kKeyB);
  EXPECT_EQ(stashed("OPENAI_API_KEY@work2"), kKeyB);
  ASSERT_EQ(rec.sweeps.size(), 1u);
  EXPECT_EQ(rec.sweeps[0],
            (std::vector<std::pair<std::string, std::string>>{{"OPENAI_API_KEY", "work2"}}));
  expect_no_value_shown();
}

TEST_F(Onboard, AStoredValueIsReplacedOnlyWhenThePersonSaysSo) {
  write_file(tree / ".env", "OPENAI_API_KEY=" + kKeyA + "\n");
  stash("OPENAI_API_KEY@default", kKeyB);
  {
    util::App app = util::App::open();
    db::SecretMeta m;
    m.name = "OPENAI_API_KEY";
    m.created = "2025-01-02T03:04:05Z";
    app.db.upsert_secret(m);
  }
  // "all" passes over a differing row; its number ticks it.
  ASSERT_EQ(run("all\n1\n\ny\nn\n"), 0);
  EXPECT_NE(out.find("  1. [ ] OPENAI_API_KEY  DIFFERS from the stash"), std::string::npos);
  EXPECT_NE(out.find(">   ticked: none\n>   ticked: 1\n> "), std::string::npos) << out;
  EXPECT_NE(out.find("  OPENAI_API_KEY@default differs from the stash (stored "
                     "2025-01-02T03:04:05Z); replace it with the value from ~/tree/.env? [y/N]   "
                     "kept the stash value\n\u2713 0 imported."),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("verifying"), std::string::npos);
  EXPECT_EQ(stashed("OPENAI_API_KEY@default"), kKeyB);

  ASSERT_EQ(run("1\n\ny\n Y \n"), 0);
  EXPECT_EQ(stashed("OPENAI_API_KEY@default"), kKeyA);
  EXPECT_EQ(rec.stored.size(), 1u);

  // A key the person asked to rotate is never replaced from an env file.
  stash("OPENAI_API_KEY@default", kKeyB);
  {
    util::App app = util::App::open();
    app.db.mark_stale("OPENAI_API_KEY", "default", true, "you asked to rotate it", "rotate");
  }
  rec = {};
  ASSERT_EQ(run("1\n\ny\ny\n"), 0);
  EXPECT_NE(out.find("  OPENAI_API_KEY@default: skipped \u2014 you asked to rotate this key; "
                     "paste the NEW one via `bramblekey rotate`, not an old env file\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(rec.stored.empty());
  EXPECT_EQ(stashed("OPENAI_API_KEY@default"), kKeyB);
  expect_no_value_shown();
}

TEST_F(Onboard, EveryChosenValueIsCheckedBeforeAnyIsStored) {
  write_file(tree / ".env",
             "ANTHROPIC_API_KEY=sk-ant-api03-Q1w2E3r4T5y6U7i8O9p0A1s2D3f4\n"
             "OPENAI_API_KEY=changeme-please\nMY_SECRET_TOKEN=" +
                 kLoose + "\n");
  // A value of the wrong shape, ticked by hand, is dropped with a word.
  ASSERT_EQ(run("3\n\ny\n", args("default", true)), 0);
  EXPECT_NE(out.find("  OPENAI_API_KEY@default: skipped \u2014 the value does not look like a "
                     "OpenAI key (a paste would be refused too)\n"),
            std::string::npos)
      << out;
  ASSERT_EQ(rec.stored.size(), 1u);
  EXPECT_EQ(rec.stored[0].name, "ANTHROPIC_API_KEY");
  EXPECT_TRUE(rec.stored[0].no_verify);
  EXPECT_TRUE(rec.sweeps.empty());
  EXPECT_EQ(out.find("verifying"), std::string::npos);

  // A refused entry ends the command, naming its row, before anything is
  // stored.
  rec = {};
  rec.refuse = "OPENAI_API_KEY";
  std::string e = test::error_of([&] { run("1-3\n\ny\n"); });
  EXPECT_EQ(e, "row 3 (OPENAI_API_KEY@default): entry breaks a rule");
  EXPECT_EQ(rec.validated,
            (std::vector<std::string>{"ANTHROPIC_API_KEY@default", "MY_SECRET_TOKEN@default",
                                      "OPENAI_API_KEY@default"}));
  EXPECT_TRUE(rec.stored.empty());
  EXPECT_FALSE(stashed("MY_SECRET_TOKEN@default"));
}

TEST_F(Onboard, NothingFoundOrNoDirectory) {
  write_file(tree / ".env", "PORT=8080\n");
  ASSERT_EQ(run(""), 0);
  EXPECT_EQ(out, "scanning " + tree.string() +
                     " \u2026\nscanned 1 env files; nothing that looks like a key\n");
  EXPECT_EQ(test::error_of([&] { run("", {.dir = "missing/dir"}); }),
            "missing/dir does not exist: No such file or directory");
}

TEST(FromEnv, RefusesAnAgentBeforeOpeningAnything) {
  TempDir d;
  ScopedEnv home_env("BRAMBLEKEY_HOME", (d / "bk").string());
  ScopedEnv agent("BRAMBLEKEY_AGENT", "some-agent");
  write_file(d / "tree/.env", "OPENAI_API_KEY=" + kKeyA + "\n");
  Recorder rec;
  EXPECT_EQ(test::error_of([&] { from_env({.dir = d / "tree"}, rec.parts()); }),
            "`bramblekey export --from-env` is for a person at a terminal, not an agent: it "
            "handles every value in the stash. Run it yourself.");
  EXPECT_FALSE(fs::exists(d / "bk"));
}

}  // namespace
}  // namespace bramblekey::cli::cmd::bundle
