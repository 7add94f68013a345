// `audit`: the newest rows of the audit log, as lines and as JSON, through
// the built program at a terminal.
#include "cli/cmd/admin/audit.hpp"

#include <fmt/core.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "admin.hpp"

namespace bramblekey::cli::cmd::admin {
namespace {

using ::testing::HasSubstr;
using test::Keys;

// Pins the audit log's output in two steps. The first test hands rows made by hand to the two
// formatters and compares exact bytes, so the column layout and the JSON form are fixed here. The
// second fills a real log, runs the command at a terminal and formats the same rows with
// audit_lines, so it checks which rows are chosen, their order and the bounds of --limit.
TEST(AuditLines, WhoColumnProjectAgentDetailAndGrantSource) {
  // The first row's project lies under this HOME, so the lines shorten it to ~/projects/app;
  // /srv/app lies outside it and stays whole.
  std::string home = std::getenv("HOME");
  std::vector<db::AuditRow> rows = {
      {"2026-01-02T03:04:05Z", home + "/projects/app", "claude-code", "inject", "OPENAI_API_KEY",
       "default", std::nullopt, "pairing"},
      {"2026-01-02T03:04:04Z", std::nullopt, std::nullopt, "check.rejected", "GROQ_API_KEY", "work",
       "HTTP 401", std::nullopt},
      {"2026-01-02T03:04:03Z", "/srv/app", std::nullopt, "workspace.forget", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
  };
  // The action is padded to 14 columns but never cut: check.rejected fills them exactly, while
  // workspace.forget, with 16 characters, pushes the rest of its line two columns right. Only an
  // identity other than default is added to the name.
  EXPECT_EQ(audit_lines(rows),
            "2026-01-02T03:04:05Z  inject         OPENAI_API_KEY                 ~/projects/app    "
            "       claude-code   [via pairing]\n"
            "2026-01-02T03:04:04Z  check.rejected GROQ_API_KEY@work                                "
            "                    HTTP 401\n"
            "2026-01-02T03:04:03Z  workspace.forget                                /srv/app        "
            "                      \n");
  EXPECT_EQ(audit_lines({}), "");
  EXPECT_EQ(audit_json({}), "[]\n");
  // Every key, sorted, absent ones null, the project in full.
  EXPECT_EQ(audit_json({rows[0]}),
            "[\n  {\n    \"action\": \"inject\",\n    \"agent\": \"claude-code\",\n    \"detail\": "
            "null,\n    \"grant_source\": \"pairing\",\n    \"identity\": \"default\",\n    "
            "\"name\": \"OPENAI_API_KEY\",\n    \"project\": \"" +
                home + "/projects/app\",\n    \"ts\": \"2026-01-02T03:04:05Z\"\n  }\n]\n");
}

TEST_F(Keys, AuditAtATerminalShowsTheNewestRowsFirst) {
  store(app_dir, "OPENAI_API_KEY", "sk-audited-99887766");
  auto r = world.person(app_dir, {"audit", "--limit", "2"});
  EXPECT_EQ(r.status, 0);
  // audit_rows gives the oldest first, so the rows are turned round before the first two are kept.
  std::vector<db::AuditRow> newest = audit_rows();
  ASSERT_GE(newest.size(), 2u);
  std::reverse(newest.begin(), newest.end());
  newest.resize(2);
  EXPECT_EQ(after_warning(r.out), audit_lines(newest));
  EXPECT_THAT(r.out, HasSubstr("~/projects/app"));

  // Zero means no rows, not no limit.
  EXPECT_EQ(after_warning(world.person(app_dir, {"audit", "--limit", "0"}).out), "");
  auto json = world.person(app_dir, {"audit", "--json", "--limit", "0"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(after_warning(json.out), "[]\n");
  json = world.person(app_dir, {"audit", "--json"});
  auto doc = nlohmann::json::parse(after_warning(json.out));
  EXPECT_EQ(doc.size(), audit_rows().size());

  // A count that is not a whole number, or more than fit in 64 bits, is the
  // command line's fault.
  for (const char* bad : {"-1", "x", "1.5", "18446744073709551616", "99999999999999999999"}) {
    auto p = world.person(app_dir, {"audit", "--limit", bad});
    EXPECT_EQ(p.status, 2) << bad;
    // rfind from position 0 is a test for a prefix: nothing may be shown before the parser's
    // error.
    EXPECT_EQ(p.out.rfind(fmt::format("error: --limit: Value {} is ", bad), 0), 0u) << p.out;
  }
  // This is 2^64 - 1, the largest count accepted; the list above holds the next number up.
  EXPECT_EQ(world.person(app_dir, {"audit", "--limit", "18446744073709551615"}).status, 0);
  world.expect_no_value_leaked({app_dir / ".env.local"});
}

}  // namespace
}  // namespace bramblekey::cli::cmd::admin
