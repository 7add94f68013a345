// `report-bad` through the built program: the agent's report of a rejected
// key, which always gets the same answer.
#include "cli/cmd/admin/report_bad.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "admin.hpp"
#include "core/need/request.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::cmd::admin {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::Cards;

TEST_F(Cards, AReportGetsTheSameAnswerWhateverItFinds) {
  store(app_dir, "ACME_API_KEY", "acme-reported-13579bdf", "work");
  {
    db::Db db = index();
    db.set_binding(db.find_workspace(app_dir)->id, "ACME_API_KEY", "work");
  }
  const std::string echoed = "sk-proj-echoedByTheProvider0123456789";
  world.stored(echoed);
  const std::string ok =
      "ok \u2014 run `bramblekey need ACME_API_KEY` again; if the key is dead the user will be "
      "asked for a replacement\n";
  auto r = world.agent(app_dir, {"report-bad", "ACME_API_KEY", "--status", "401", "--message",
                                 "invalid key " + echoed});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ok);
  // Unverifiable here, so believed once; the bound identity is the one marked.
  db::SecretMeta m = meta("ACME_API_KEY", "work");
  EXPECT_TRUE(m.stale);
  EXPECT_EQ(m.stale_source, "report");
  EXPECT_EQ(audit_rows().back().action, "report");
  EXPECT_EQ(audit_rows().back().detail, "HTTP 401");

  // Again, and for a key this directory never received: the same words.
  EXPECT_EQ(world.agent(app_dir, {"report-bad", "ACME_API_KEY"}).out, ok);
  auto never = world.agent(world.project("never"), {"report-bad", "OTHER_API_KEY"});
  EXPECT_EQ(never.status, 0);
  EXPECT_EQ(never.out,
            "ok \u2014 run `bramblekey need OTHER_API_KEY` again; if the key is dead the user will "
            "be asked for a replacement\n");
  world.expect_no_value_leaked({app_dir / ".env.local"});
}

TEST_F(Cards, AReportThatDoesNotParseOrCannotRunFails) {
  for (std::vector<std::string> args : {std::vector<std::string>{"report-bad"},
                                        {"report-bad", "A_KEY", "--status", "65536"},
                                        {"report-bad", "A_KEY", "--status", "-1"},
                                        {"report-bad", "A_KEY", "--status", "x"}}) {
    EXPECT_EQ(world.agent(app_dir, args).status, 2) << args.back();
  }
  EXPECT_EQ(world.agent(app_dir, {"report-bad", "A_KEY", "--status", "65535"}).status, 0);
  // A name or identity no request takes is refused by the name rule, and the
  // agent is not sent to ask for it again.
  struct Refused {
    std::vector<std::string> args;
    std::string says;
  } refused[] = {
      {{"report-bad", "NOPE NAME"},
       "bramblekey: error: \"NOPE NAME\" is not an environment variable name"},
      {{"report-bad", "A_KEY", "--identity", "no such"},
       "bramblekey: error: identity \"no such\" is not valid"},
  };
  for (const Refused& c : refused) {
    auto r = world.agent(app_dir, c.args);
    EXPECT_EQ(r.status, 1) << c.says;
    EXPECT_EQ(r.out, "") << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  test::write_file(world.home() / "config.toml", "no_such_setting = 1\n");
  EXPECT_EQ(world.agent(app_dir, {"report-bad", "A_KEY"}).status, 1);
}

}  // namespace
}  // namespace bramblekey::cli::cmd::admin
