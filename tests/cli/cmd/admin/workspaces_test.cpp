// Paired directories at the terminal, through the built program: listed with
// what each may receive, revoked and forgotten.
#include <gtest/gtest.h>

#include "cli/cmd/admin/road.hpp"
#include "core/db/audit.hpp"
#include "support/support.hpp"

namespace bramblekey::admin_test {
namespace {

// Every form must be refused with exit status 1, nothing on standard output and the full refusal
// on standard error. The subcommand makes no difference to the wording, so one string serves all
// four `workspaces` rows.
TEST_F(Workspaces, AnAgentIsRefusedBeforeAnythingIsOpened) {
  fs::path app = world.project("app");
  const std::string ws_refusal =
      refusal("workspaces", "it lists and revokes every directory you have paired");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"workspaces"}, ws_refusal},
      {{"workspaces", "list"}, ws_refusal},
      {{"workspaces", "revoke", app.string()}, ws_refusal},
      {{"workspaces", "forget", app.string()}, ws_refusal},
      {{"bind", "ACME_API_KEY", "--identity", "work"},
       refusal("bind", "it decides which identity a project's keys come from")},
  };
  for (const Case& c : cases) {
    auto r = world.agent(app, c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The refusal has to come before the index is opened: had any of these runs opened it, the
  // database file would exist by now.
  EXPECT_FALSE(fs::exists(world.home() / "bramblekey.db"));
}

TEST_F(Workspaces, NothingPairedYetSaysHowPairingHappens) {
  // The bare command and `list` must give the same answer. The first element is spelled as a
  // vector so that the braces after it convert to the same type.
  for (auto args : {std::vector<std::string>{"workspaces"}, {"workspaces", "list"}}) {
    auto r = world.person(world.project("app"), args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(
        r.out.ends_with("no paired directories yet \u2014 the first stored key a "
                        "directory asks for pairs it (one card)\n"))
        << r.out;
  }
}

// Status 2 marks a usage error, apart from the 1 that a refusal or a failed command gives. The
// rows cover a missing directory for each action, an unknown action, and two actions on one line.
TEST_F(Workspaces, ALineThatNamesNoDirectoryOrAnUnknownActionIsTheParsersToRefuse) {
  fs::path app = world.project("app");
  for (auto args : {std::vector<std::string>{"workspaces", "revoke"},
                    {"workspaces", "forget"},
                    {"workspaces", "prune"},
                    {"workspaces", "list", "revoke", "x"}}) {
    auto r = world.person(app, args);
    EXPECT_EQ(r.status, 2) << args.back() << "\n" << r.out;
  }
  // These runs are made as a person, so the person test cannot be what kept the index closed;
  // parsing fails first.
  EXPECT_FALSE(fs::exists(world.home() / "bramblekey.db"));
}

TEST_F(Workspaces, ListShowsEveryDirectoryWithItsGrantsAndNotes) {
  fs::path app = world.project("app", true);
  fs::path other = world.project("other");
  store_key(world, app, "ACME_API_KEY", "default", "acme-live-1111aaaa2222");
  pair(world, other, "ACME_API_KEY");
  {
    // Grants the road makes less often: another identity, a broad one, and
    // a name longer than the column.
    db::Db db = index(world);
    // The handle lives only inside this block, so it is closed before the program is run against
    // the same index.
    auto ws = db.find_workspace(other);
    ASSERT_TRUE(ws);
    db.grant(ws->id, "ACME_API_KEY", "work", "key", "approval");
    db.grant(ws->id, "*", "default", "broad", "pairing");
    db.grant(ws->id, "A_VERY_LONG_VARIABLE_NAME_THAT_IS_WIDER_THAN_THE_COLUMN", "default", "key",
             "approval");
  }
  std::vector<db::GrantRow> app_grants =
      index(world).grants_for(index(world).find_workspace(app)->id);
  // Storing the key for app leaves one grant, and the count is asserted because `app_grants[0]` is
  // read without a further check.
  ASSERT_EQ(app_grants.size(), 1u);
  std::vector<db::GrantRow> other_grants =
      index(world).grants_for(index(world).find_workspace(other)->id);
  // One grant from pairing plus the three added by hand.
  ASSERT_EQ(other_grants.size(), 4u);
  // Looks up how the pairing grant was made instead of fixing the word here. A grant that is not
  // found gives "?", which then shows as a plain mismatch in the expected text.
  auto source = [&](const std::string& name, const std::string& identity) {
    for (const db::GrantRow& g : other_grants)
      if (g.name == name && g.identity == identity) return g.source;
    return std::string("?");
  };

  // Rows follow byte order of name, then identity: "*" sorts before "A", and "ACME" before "A_V"
  // because C precedes the underscore. The label column is 48 wide plus one space; the
  // 55-character name overruns it and keeps just the space. An ordinary key drops its default
  // identity, but the broad grant prints it.
  const std::string expected =
      "~/projects/app\n"
      "    ACME_API_KEY                                     via " +
      app_grants[0].source +
      "\n"
      "~/projects/other\n"
      "    any non-sensitive registry key @default          via pairing\n"
      "    ACME_API_KEY                                     via " +
      source("ACME_API_KEY", "default") +
      "\n"
      "    ACME_API_KEY@work                                via approval\n"
      "    A_VERY_LONG_VARIABLE_NAME_THAT_IS_WIDER_THAN_THE_COLUMN via approval\n";
  auto r = world.person(app, {"workspaces"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with(expected)) << r.out;
  EXPECT_EQ(world.person(app, {"workspaces", "list"}).out, r.out);

  // A directory removed and made again is listed with its old grants and
  // the note, but can no longer be revoked or forgotten by its path.
  fs::remove_all(other);
  // The path exists again with the same spelling, so a check on the path alone would notice no
  // change. The old pairing must still not pass to the new directory.
  fs::create_directories(other);
  r = world.person(app, {"workspaces"});
  EXPECT_NE(r.out.find("~/projects/other  (directory gone or re-created: grants no longer apply "
                       "until it pairs again)\n    any non-sensitive"),
            std::string::npos)
      << r.out;
  for (const char* sub : {"revoke", "forget"}) {
    r = world.person(app, {"workspaces", sub, other.string()});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(r.out.ends_with(
        fmt::format("bramblekey: error: {} is not a paired directory\n", other.string())))
        << r.out;
  }
  // Neither failed command removed a row, and making the directory again did not add one.
  EXPECT_EQ(index(world).list_workspaces().size(), 2u);
}

TEST_F(Workspaces, RevokeDropsTheGrantsAndTheNextRequestAsksAgain) {
  fs::path app = world.project("app", true);
  store_key(world, app, "ACME_API_KEY", "default", "acme-live-3333bbbb4444");
  // Status 0 shows that the grant works before it is revoked. This run also writes the value to
  // the env file, which is inspected afterwards.
  ASSERT_EQ(world.agent(app, {"need", "ACME_API_KEY"}).status, 0);

  // Run from the user's directory, so the relative path is resolved against the caller's
  // directory; the message then names the project in its short form.
  auto r = world.person(world.user(), {"workspaces", "revoke", "projects/app"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(
      r.out.ends_with("\u2713 revoked 1 grant(s) for ~/projects/app \u2014 values already "
                      "in its env file stay there; its next request asks again\n"))
      << r.out;
  // Revoking withdraws permission for later requests and does not take back what was already
  // delivered.
  EXPECT_NE(test::read_file(app / ".env.local").find("acme-live-3333bbbb4444"), std::string::npos);
  // The key is still stored, but without a grant the request files a card and ends with 10. An
  // open card is not a grant, so the next revocation counts 0.
  EXPECT_EQ(world.agent(app, {"need", "ACME_API_KEY"}).status, 10);

  // Nothing left to revoke is still a revocation, and still audited.
  r = world.person(app, {"workspaces", "revoke", app.string()});
  EXPECT_TRUE(
      r.out.ends_with("\u2713 revoked 0 grant(s) for ~/projects/app \u2014 values already "
                      "in its env file stay there; its next request asks again\n"))
      << r.out;
  std::vector<std::string> details;
  for (const db::AuditRow& row : index(world).recent_audit(100))
    if (row.action == db::action::kWorkspaceRevoke) {
      EXPECT_EQ(row.project, app.string());
      // A revocation belongs to the whole directory and was made by a person, so the row names no
      // agent, key or identity.
      EXPECT_FALSE(row.agent || row.name || row.identity);
      details.push_back(row.detail.value_or("(none)"));
    }
  // The audit comes newest first, hence the second revocation with 0 grants stands before the
  // first with 1.
  EXPECT_EQ(details, (std::vector<std::string>{"0 grants", "1 grants"}));
  world.expect_no_value_leaked({app / ".env.local"});
}

TEST_F(Workspaces, ForgetDropsTheDirectorySoItsNextRequestPairsAgain) {
  fs::path app = world.project("app", true);
  store_key(world, app, "ACME_API_KEY", "default", "acme-live-5555cccc6666");
  // The subdirectory really exists, so refusing to forget it cannot be blamed on a missing path.
  fs::create_directories(app / "src");
  {
    db::Db db = index(world);
    // Gives the directory a binding as well as its grant, so the test can see that forgetting
    // clears both.
    db.set_binding(db.find_workspace(app)->id, "OTHER_KEY", "work");
  }

  // The path is taken as typed: a subdirectory of the checkout is not it.
  auto r = world.person(app, {"workspaces", "forget", "src"});
  // The failure also leaves the pairing whole: the next command still finds the directory and
  // forgets it.
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(r.out.ends_with("bramblekey: error: src is not a paired directory\n")) << r.out;

  r = world.person(app, {"workspaces", "forget", "."});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with("\u2713 forgot ~/projects/app\n")) << r.out;
  db::Db db = index(world);
  EXPECT_TRUE(db.list_workspaces().empty());
  EXPECT_TRUE(db.list_bindings().empty());
  bool audited = false;
  // The row must carry the directory's path and neither a detail nor a key name; an entry for the
  // action with any of these wrong leaves the flag false.
  for (const db::AuditRow& row : db.recent_audit(100))
    if (row.action == db::action::kWorkspaceForget)
      audited = row.project == app.string() && !row.detail && !row.name;
  EXPECT_TRUE(audited);

  // Stored keys stay stored; the directory pairs again with one card.
  ASSERT_EQ(world.agent(app, {"need", "ACME_API_KEY"}).status, 10);
  // An approval card means that the value was found and only permission is lacking, so forgetting
  // a directory did not delete the key.
  EXPECT_EQ(world.open_cards().at(0).kind, db::TaskKind::Approval);
}

}  // namespace
}  // namespace bramblekey::admin_test
