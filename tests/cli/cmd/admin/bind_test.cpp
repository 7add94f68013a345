// `bind` through the built program: which identity a paired directory's
// key comes from.
#include <gtest/gtest.h>

#include "cli/cmd/admin/road.hpp"
#include "support/support.hpp"

namespace bramblekey::admin_test {
namespace {

// Follows a binding from the person's command to the file an agent's next request writes, and
// checks which requests to bind are turned down. The commands run one after another on the same
// homes, so what one stores or binds is what the next one finds. A key is stored from the project
// first, because bind accepts only a directory that is already paired.
class Bind : public Workspaces {};

TEST_F(Bind, ABoundIdentityIsWhatTheNextRequestDelivers) {
  fs::path app = world.project("app", true);
  // The two values differ, so .env.local alone shows which identity was delivered.
  store_key(world, app, "ACME_API_KEY", "default", "acme-personal-7777dddd");
  store_key(world, app, "ACME_API_KEY", "work", "acme-work-8888eeee9999");
  // The state before binding: a request that names no identity gets the default one.
  ASSERT_EQ(world.agent(app, {"need", "ACME_API_KEY"}).status, 0);
  EXPECT_NE(test::read_file(app / ".env.local").find("acme-personal-7777dddd"), std::string::npos);

  // Given from a subdirectory, the project is the checkout's root.
  fs::create_directories(app / "src/deep");
  // The relative --project is taken from the working directory, so src and deep give app/src/deep,
  // and from there the root, app, is found.
  auto r = world.person(app / "src",
                        {"bind", "ACME_API_KEY", "--identity", "work", "--project", "deep"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with("\u2713 ACME_API_KEY \u2192 ACME_API_KEY@work for ~/projects/app\n"))
      << r.out;

  auto delivered = world.agent(app, {"need", "ACME_API_KEY"});
  // Status 0 means the work key came at once, with no card for a person to answer first.
  EXPECT_EQ(delivered.status, 0) << delivered.out << delivered.err;
  std::string env = test::read_file(app / ".env.local");
  EXPECT_NE(env.find("ACME_API_KEY=acme-work-8888eeee9999"), std::string::npos) << env;
  // The old value must be gone: the new one replaces it in the file and is not added beside it.
  EXPECT_EQ(env.find("acme-personal-7777dddd"), std::string::npos) << env;

  // A second binding replaces the first; binding writes no audit row.
  r = world.person(app, {"bind", "ACME_API_KEY", "--identity", "default"});
  EXPECT_EQ(r.status, 0) << r.out;
  auto bindings = index(world).list_bindings();
  // Still one row for this project and name, now with the later identity.
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].identity, "default");
  for (const db::AuditRow& row : index(world).recent_audit(100))
    EXPECT_EQ(row.action.find("bind"), std::string::npos) << row.action;
  world.expect_no_value_leaked({app / ".env.local"});
}

TEST_F(Bind, OnlyAPairedDirectoryAndUsableNamesCanBeBound) {
  fs::path app = world.project("app", true);
  fs::path fresh = world.project("fresh");
  store_key(world, app, "ACME_API_KEY", "default", "acme-live-aaaa0000bbbb");
  struct Case {
    fs::path cwd;
    std::vector<std::string> args;
    std::string error;
  };
  // Each case has one fault only, so its message can come from no other check: the first has a
  // usable name and identity but the wrong directory, the other two start from the paired one.
  const std::vector<Case> cases = {
      {fresh,
       {"bind", "ACME_API_KEY", "--identity", "work"},
       "~/projects/fresh is not a paired directory yet; run `bramblekey need ACME_API_KEY` there "
       "first (the card pairs it), then bind"},
      {app,
       {"bind", "9LIVES", "--identity", "work"},
       "\"9LIVES\" is not an environment variable name (letters, digits and underscores, not "
       "starting with a digit)"},
      {app,
       {"bind", "ACME_API_KEY", "--identity", "work mode"},
       "identity \"work mode\" is not valid: use 1 to 64 ASCII letters, digits, \"-\" or \"_\""},
  };
  for (const Case& c : cases) {
    auto r = world.person(c.cwd, c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(r.out.ends_with("bramblekey: error: " + c.error + "\n")) << r.out;
  }
  // A refused line must leave nothing behind, whichever check stopped it.
  EXPECT_TRUE(index(world).list_bindings().empty());

  // The identity is required: the parser refuses the line.
  auto r = world.person(app, {"bind", "ACME_API_KEY"});
  // The parser's refusals end with 2, the command's own, as above, with 1.
  EXPECT_EQ(r.status, 2) << r.out;
}

}  // namespace
}  // namespace bramblekey::admin_test
