// The retired trust roots through the built program: the explanation, the
// roots an older config.toml still lists, and tidying them away.
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "e2e/world.hpp"
#include "support/support.hpp"

namespace bramblekey {
namespace {

namespace fs = std::filesystem;
using e2e::World;

// Kept without a line break at the end, because the tests use it alone, before the list of
// leftover roots, and after "nothing to add".
const std::string kRetired =
    "trust roots are retired: the first time a directory asks for stored keys you approve exactly "
    "which ones (one card), and they are silent there afterwards. See `bramblekey workspaces`.";

class Trust : public ::testing::Test {
 protected:
  fs::path config() const { return world.home() / "config.toml"; }
  // The settings with the given roots and a value of its own in every key.
  void write_config(const std::vector<std::string>& roots) {
    std::string list;
    // Builds the inside of a TOML array: the first root gets no comma, so /a and /b become "/a",
    // "/b". Nothing is escaped, so a root passed here must not hold a quote or a backslash.
    for (const std::string& r : roots)
      list += (list.empty() ? "\"" : ", \"") + r + "\"";
    // The port is the world's own, so replacing the settings file does not point the program at
    // another one.
    test::write_file(config(), fmt::format("trust_roots = [{}]\nenv_file = \".env.dev\"\n"
                                           "inbox_port = {}\ntask_ttl_hours = 5\n"
                                           "stash_backend = \"insecure-file\"\n"
                                           "notifications = false\nverify_every = \"2h\"\n",
                                           list, world.port()));
  }
  // Parses the file afresh on each call, which lets a test take one copy before a command and
  // another after it.
  config::Config settings() const { return config::Config::parse(test::read_file(config())); }
  // Run the way an agent would: the command has no person test.
  test::ProcessResult trust(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    // An empty `cwd` stands for the user's directory, so relative paths in `args` resolve there
    // unless a test says otherwise.
    std::vector<std::string> all{"trust"};
    all.insert(all.end(), args.begin(), args.end());
    return world.agent(cwd.empty() ? world.user() : cwd, all);
  }
  World world;
};

TEST_F(Trust, ListAndAddExplainTheRetirementAndChangeNothing) {
  EXPECT_EQ(trust({}).out, kRetired + "\n");
  EXPECT_EQ(trust({"list"}).out, kRetired + "\n");

  fs::path a = world.project("a"), b = world.project("b");
  // The roots are deliberately out of alphabetical order: the expected listing has b,
  // /srv/elsewhere, a, which shows that file order is kept.
  write_config({b.string(), "/srv/elsewhere", a.string()});
  const std::string before = test::read_file(config());
  const std::string listed = kRetired +
                             "\nstill listed in config (no effect; `bramblekey trust rm <dir>` "
                             "to tidy):\n    ~/projects/b\n    /srv/elsewhere\n    ~/projects/a\n";
  for (auto args : {std::vector<std::string>{}, {"list"}}) {
    auto r = trust(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, listed);
  }
  auto r = trust({"add", a.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "nothing to add \u2014 " + kRetired + "\n");
  // `add` reports success yet writes nothing; comparing the bytes would also catch a file
  // rewritten with equal settings.
  EXPECT_EQ(test::read_file(config()), before);
}

TEST_F(Trust, RmRemovesEveryMatchingEntryAndKeepsEveryOtherSetting) {
  fs::path a = world.project("a"), b = world.project("b");
  // Root a appears three times, once with a trailing slash. One `rm` must take all three and leave
  // b and /srv/elsewhere in their order.
  write_config({a.string(), b.string(), a.string() + "/", "/srv/elsewhere", a.string()});
  config::Config before = settings();

  // A relative path through a link names the root by its canonical path.
  fs::create_directory_symlink(a, world.user() / "link-to-a");
  // The command runs in the user's directory, where the link was just made, so the bare name
  // resolves through it to a. The message then prints a, not the link.
  auto r = trust({"rm", "link-to-a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 removed ~/projects/a from the retired list\n");

  config::Config after = settings();
  EXPECT_EQ(after.trust_roots, (std::vector<fs::path>{b, "/srv/elsewhere"}));
  // Putting the old roots back makes them equal on both sides, so the comparison of whole settings
  // tests the other fields without naming them.
  after.trust_roots = before.trust_roots;
  EXPECT_EQ(after, before) << "every other setting keeps its value";
  // Pins one value to the literal written in the file, since `before` and `after` both come from
  // the same parser.
  EXPECT_EQ(settings().env_file, ".env.dev");
}

TEST_F(Trust, RmOfAPathNotListedFailsAndLeavesTheFileAlone) {
  fs::path a = world.project("a");
  fs::create_directory_symlink(a, world.user() / "link-to-a");
  struct Case {
    std::string typed;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Stored as the link, typed as the link: the canonical path is compared.
      {(world.user() / "link-to-a").string(), a.string() + " is not in the (retired) trust roots"},
      // A path that does not exist is compared as typed.
      {"no/such/dir", "no/such/dir is not in the (retired) trust roots"},
  };
  // The entry holds the link's own spelling, while the typed link resolves to a. The stored text
  // is not resolved for the comparison, so the two differ and nothing is removed.
  write_config({(world.user() / "link-to-a").string(), "/srv/elsewhere"});
  const std::string before = test::read_file(config());
  for (const Case& c : cases) {
    auto r = trust({"rm", c.typed});
    EXPECT_EQ(r.status, 1) << c.typed;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "bramblekey: error: " + c.error + "\n");
    // Checked after each case, so a failed `rm` must leave the file byte for byte as it was, ready
    // for the next one.
    EXPECT_EQ(test::read_file(config()), before);
  }
}

TEST_F(Trust, RmKeepsEveryOtherLineAndComment) {
  fs::path a = world.project("a"), b = world.project("b");
  // A comment line, a setting with a comment behind it and a blank line: text that parsing and
  // writing out again would be likely to lose.
  const std::string head =
      fmt::format("# written by hand\ninbox_port = {}  # the inbox\n\n", world.port());
  // Each root stands on its own line with its own comment, so the test can tell which comment
  // leaves with which entry.
  test::write_file(config(), head + fmt::format("trust_roots = [\n  \"{}\",  # work\n  \"{}\",  "
                                                "# old\n]\n# the end\n",
                                                a.string(), b.string()));
  auto r = trust({"rm", b.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The comment "# old" goes with b's entry, while a keeps its line, its comma and "# work".
  EXPECT_EQ(test::read_file(config()),
            head + fmt::format("trust_roots = [\n  \"{}\",  # work\n]\n# the end\n", a.string()));
  r = trust({"rm", a.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // Removing the last root leaves an empty array in place; the key itself is not deleted.
  EXPECT_EQ(test::read_file(config()), head + "trust_roots = [\n]\n# the end\n");
}

TEST_F(Trust, IsHiddenFromTheHelpButRuns) {
  auto help = world.agent(world.user(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.find("Deprecated since 0.2"), std::string::npos) << help.out;
  // Finding a visible command shows that help was really printed, so the missing text before it is
  // not just empty output.
  EXPECT_NE(help.out.find("workspaces"), std::string::npos) << help.out;
  write_config({"/srv/old"});
  auto r = trust({"rm", "/srv/old"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(settings().trust_roots.empty());
  // A missing PATH is the parser's to refuse.
  EXPECT_EQ(trust({"rm"}).status, 2);
}

}  // namespace
}  // namespace bramblekey
