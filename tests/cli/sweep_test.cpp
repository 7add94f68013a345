// The liveness sweep against provider checks served on loopback: each
// verdict lands in the index, the filters pick the keys, and a failure stops
// the sweep without a half-printed table.
#include "cli/sweep.hpp"

#include <gmock/gmock.h>

#include <map>

#include "cli/cmd/admin/admin.hpp"
#include "core/registry.hpp"
#include "core/stash/file.hpp"
#include "core/validate/validate.hpp"
#include "support/http_server.hpp"

namespace bramblekey::cli::sweep {
namespace {

using test::HttpServer;
using ::testing::HasSubstr;

class Sweep : public test::AdminTest {
 protected:
  // One loopback server stands in for each provider a test names.
  HttpServer& provider(const std::string& name, int status) {
    auto& s = servers[registry::lookup(name)->check->url];
    if (!s) s = std::make_unique<HttpServer>();
    s->reply_with({status, status == 200 ? "OK" : "No", {}, "{}"});
    return *s;
  }
  // The provider check itself, sent to the stand-in of the registry's URL.
  tasks::Probe probe() {
    return tasks::Probe::Custom{
        [this](const registry::Check& c, const Secret& v, std::chrono::milliseconds limit) {
          registry::Check there = c;
          auto it = servers.find(c.url);
          there.url = it == servers.end() ? "https://127.0.0.1:1/" : it->second->url("/check");
          return std::optional(validate::liveness(there, v, limit));
        }};
  }
  // The pause between probes spares real providers; these are on loopback.
  static constexpr std::chrono::milliseconds kNoPause{0};
  std::map<std::string, std::unique_ptr<HttpServer>> servers;
  std::filesystem::path app_dir = world.project("app", true);
};

TEST_F(Sweep, EachVerdictIsRecordedAndShown) {
  store(app_dir, "OPENAI_API_KEY", "sk-live-4a5b6c7d8e9f");
  store(app_dir, "GROQ_API_KEY", "gsk_dead_0a1b2c3d4e5f");
  store(app_dir, "MISTRAL_API_KEY", "mistral-maybe-77665544");
  store(app_dir, "ACME_API_KEY", "acme-nocheck-11223344");
  store(app_dir, "RESEND_API_KEY", "re_gone_from_stash_5566");
  {
    // A value that left the stash while the index still lists it.
    stash::FileStash files(world.home() / "insecure-stash.json");
    ASSERT_TRUE(files.remove("RESEND_API_KEY@default"));
  }
  HttpServer& openai = provider("OPENAI_API_KEY", 200);
  provider("GROQ_API_KEY", 401);
  provider("MISTRAL_API_KEY", 503);
  ASSERT_TRUE(meta("OPENAI_API_KEY").verify_off);

  util::App app = util::App::open();
  test::CaptureOut out;
  auto rows = keys(app, {}, false, true, probe(), kNoPause);
  EXPECT_EQ(rows, (std::vector<Row>{
                      {"ACME_API_KEY", "default", "no check", false},
                      {"GROQ_API_KEY", "default", "REJECTED (HTTP 401) \u2192 stale", true},
                      {"MISTRAL_API_KEY", "default", "unknown (HTTP 503)", false},
                      {"OPENAI_API_KEY", "default", "ok", false},
                      {"RESEND_API_KEY", "default", "not in stash", false},
                  }));
  EXPECT_EQ(out.text(),
            "NAME                                 IDENTITY   RESULT\n"
            "ACME_API_KEY                         default    no check\n"
            "GROQ_API_KEY                         default    REJECTED (HTTP 401) \u2192 stale\n"
            "MISTRAL_API_KEY                      default    unknown (HTTP 503)\n"
            "OPENAI_API_KEY                       default    ok\n"
            "RESEND_API_KEY                       default    not in stash\n"
            "\n1 stale \u2014 the next `bramblekey need` for each asks for a replacement (or run "
            "`bramblekey rotate NAME`)\n");

  // The provider was asked with the stored key.
  ASSERT_EQ(openai.requests().size(), 1u);
  EXPECT_THAT(openai.requests()[0], HasSubstr("Authorization: Bearer sk-live-4a5b6c7d8e9f"));
  // Accepted: verified now, and re-checked before use again.
  db::SecretMeta ok = meta("OPENAI_API_KEY");
  EXPECT_TRUE(ok.last_verified);
  EXPECT_FALSE(ok.verify_off);
  EXPECT_FALSE(ok.stale);
  // Rejected: stale from the probe, with its reason and one audit row.
  db::SecretMeta dead = meta("GROQ_API_KEY");
  EXPECT_TRUE(dead.stale);
  EXPECT_EQ(dead.stale_source, "probe");
  EXPECT_THAT(dead.stale_reason.value_or(""),
              ::testing::MatchesRegex("rejected by the provider \\(HTTP 401\\) on "
                                      "[0-9-]+T[0-9:]+Z during a check"));
  auto audit = audit_rows();
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit.back().action, "check.rejected");
  EXPECT_EQ(audit.back().name, "GROQ_API_KEY");
  EXPECT_EQ(audit.back().identity, "default");
  EXPECT_EQ(audit.back().detail, "HTTP 401");
  EXPECT_EQ(audit.back().project, std::nullopt);
  EXPECT_EQ(audit.back().agent, std::nullopt);
  // No verdict: nothing written.
  db::SecretMeta unsure = meta("MISTRAL_API_KEY");
  EXPECT_FALSE(unsure.stale);
  EXPECT_FALSE(unsure.last_verified);
  EXPECT_TRUE(unsure.verify_off);

  world.keep(test::ProcessResult{0, out.text(), {}});
  world.expect_no_value_leaked({app_dir / ".env.local"});
}

TEST_F(Sweep, FiltersPickKeysByNameIdentityAndEarlierStaleness) {
  store(app_dir, "OPENAI_API_KEY", "sk-work-aaaabbbbcccc", "work");
  store(app_dir, "OPENAI_API_KEY", "sk-home-ddddeeeeffff");
  store(app_dir, "GROQ_API_KEY", "gsk_other_998877665544");
  provider("OPENAI_API_KEY", 200);
  provider("GROQ_API_KEY", 200);
  util::App app = util::App::open();
  app.db.mark_stale("GROQ_API_KEY", "default", true, "rejected earlier", "probe");

  // A name under two identities gives two rows, by identity; unknown names none.
  auto rows = keys(app, {"OPENAI_API_KEY", "NOT_STORED_KEY"}, false, false, probe(), kNoPause);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].identity, "default");
  EXPECT_EQ(rows[1].identity, "work");
  // Names match exactly.
  EXPECT_TRUE(keys(app, {"openai_api_key"}, false, false, probe(), kNoPause).empty());

  // Stale-only judges by the flag before the sweep: the key it clears stays listed.
  rows = keys(app, {}, true, false, probe(), kNoPause);
  EXPECT_EQ(rows, (std::vector<Row>{{"GROQ_API_KEY", "default", "ok", false}}));
  EXPECT_FALSE(meta("GROQ_API_KEY").stale);
  EXPECT_TRUE(keys(app, {}, true, false, probe(), kNoPause).empty());

  // Pairs match name and identity together.
  rows = pairs(app, {{"OPENAI_API_KEY", "work"}, {"GROQ_API_KEY", "work"}}, false, probe(),
               kNoPause);
  EXPECT_EQ(rows, (std::vector<Row>{{"OPENAI_API_KEY", "work", "ok", false}}));

  test::CaptureOut out;
  EXPECT_TRUE(pairs(app, {}, true, probe(), kNoPause).empty());
  EXPECT_EQ(out.text(), "nothing to check\n");
}

TEST_F(Sweep, AStalenessThePersonAskedForOutlivesAnAcceptedCheck) {
  store(app_dir, "OPENAI_API_KEY", "sk-rotating-11112222");
  provider("OPENAI_API_KEY", 200);
  util::App app = util::App::open();
  app.db.mark_stale("OPENAI_API_KEY", "default", true, "you asked to rotate it", "rotate");
  // A key without a check is counted too when its stored flag is set.
  store(app_dir, "ACME_API_KEY", "acme-stale-33334444");
  app.db.mark_stale("ACME_API_KEY", "default", true, std::nullopt, "probe");

  auto rows = keys(app, {}, false, false, probe(), kNoPause);
  EXPECT_EQ(rows, (std::vector<Row>{{"ACME_API_KEY", "default", "no check", true},
                                    {"OPENAI_API_KEY", "default", "ok", true}}));
  EXPECT_EQ(meta("OPENAI_API_KEY").stale_source, "rotate");
  EXPECT_THAT(table(rows), HasSubstr("\n2 stale \u2014 "));
}

TEST_F(Sweep, AnUnknownVerdictShowsItsWholeReason) {
  store(app_dir, "OPENAI_API_KEY", "sk-unsure-55556666");
  util::App app = util::App::open();
  // Past 40 characters, with a three-byte one where a cut would have been.
  std::string reason = std::string(39, 'x') + "\u2014 and the rest";
  tasks::Probe says(
      tasks::Probe::Custom{[&](const registry::Check&, const Secret&, std::chrono::milliseconds) {
        return std::optional(validate::Liveness::unknown(reason));
      }});
  auto rows = keys(app, {}, false, false, says, kNoPause);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, "unknown (" + reason + ")");

  // A provider that cannot be reached is a verdict too, not an error.
  rows = keys(app, {}, false, false, probe(), kNoPause);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0].result, ::testing::StartsWith("unknown (provider check"));
}

TEST_F(Sweep, AStashFailureStopsTheSweepAndPrintsNothing) {
  store(app_dir, "GROQ_API_KEY", "gsk_first_0011223344");
  store(app_dir, "OPENAI_API_KEY", "sk-second-5566778899");
  util::App app = util::App::open();
  // The first probe breaks the stash file the second read needs.
  tasks::Probe breaks(
      tasks::Probe::Custom{[&](const registry::Check&, const Secret&, std::chrono::milliseconds) {
        test::write_file(world.home() / "insecure-stash.json", "{not json");
        return std::optional(validate::Liveness::rejected(401));
      }});
  test::CaptureOut out;
  EXPECT_NE(test::error_of([&] { keys(app, {}, false, true, breaks, kNoPause); }), "(no error)");
  EXPECT_EQ(out.text(), "");
  // The verdict recorded before the failure stays.
  EXPECT_TRUE(meta("GROQ_API_KEY").stale);
  EXPECT_FALSE(meta("OPENAI_API_KEY").stale);
}

}  // namespace
}  // namespace bramblekey::cli::sweep
