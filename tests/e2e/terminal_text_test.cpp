// Text from outside reaches the person's terminal without what could drive
// it: a directory named with an escape sequence (here one that retitles the
// window) is shown by every command that names it, as a name and nothing
// more.
#include <gtest/gtest.h>

#include <string>

#include "support/support.hpp"
#include "world.hpp"

namespace bramblekey::e2e {
namespace {

const std::string kHostile = "x\x1b]0;pwned\x07";
const std::string kShown = "x]0;pwned";

void expect_inert(const std::string& shown, const std::string& what) {
  EXPECT_NE(shown.find(kShown), std::string::npos) << what << " does not name it:\n" << shown;
  for (char c : {'\x1b', '\x07'})
    EXPECT_EQ(shown.find(c), std::string::npos) << what << ":\n" << shown;
}

TEST(TerminalText, ADirectoryNamedWithAnEscapeSequenceIsShownInert) {
  World world;
  fs::path odd = world.project(kHostile);

  // The agent's pipes: a refusal names the directory.
  fs::path tool_dir = world.user() / ".claude" / kHostile;
  fs::create_directories(tool_dir);
  auto refused = world.agent(tool_dir, {"need", "ACME_API_KEY"});
  EXPECT_EQ(refused.status, 1);
  expect_inert(refused.err, "need's refusal");

  // A key stored for the directory, then reported rejected there: its
  // reason names the directory, and so do its card and its pairing.
  auto filed = world.agent(odd, {"need", "ACME_API_KEY"});
  ASSERT_EQ(filed.status, 10) << filed.err;
  expect_inert(world.person(odd, {"tasks"}).out, "tasks");
  world.stored("acme-odd-dir-13579bdf");
  auto answered = world.agent(odd, {"answer", "--stdin"}, "acme-odd-dir-13579bdf\n");
  ASSERT_EQ(answered.status, 0) << answered.err;
  ASSERT_EQ(world.agent(odd, {"report-bad", "ACME_API_KEY"}).status, 0);

  expect_inert(world.person(odd, {"list"}).out, "list");
  expect_inert(world.person(odd, {"workspaces"}).out, "workspaces");
  expect_inert(world.person(odd, {"workspaces", "revoke", "."}).out, "workspaces revoke");
  world.expect_no_value_leaked({odd / ".env.local"});
}

}  // namespace
}  // namespace bramblekey::e2e
