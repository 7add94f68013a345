#include "core/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <thread>

#include "core/error.hpp"
#include "core/validate/validate.hpp"

namespace bramblekey::registry {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

const std::vector<std::string> kDocumentOrder = {
    "OPENAI_API_KEY",
    "ANTHROPIC_API_KEY",
    "GEMINI_API_KEY",
    "GOOGLE_API_KEY",
    "GROQ_API_KEY",
    "MISTRAL_API_KEY",
    "OPENROUTER_API_KEY",
    "XAI_API_KEY",
    "DEEPSEEK_API_KEY",
    "TOGETHER_API_KEY",
    "FIREWORKS_API_KEY",
    "PERPLEXITY_API_KEY",
    "COHERE_API_KEY",
    "HF_TOKEN",
    "REPLICATE_API_TOKEN",
    "FAL_KEY",
    "ELEVENLABS_API_KEY",
    "DEEPGRAM_API_KEY",
    "TAVUS_API_KEY",
    "TAVILY_API_KEY",
    "EXA_API_KEY",
    "SERPER_API_KEY",
    "FIRECRAWL_API_KEY",
    "BRAVE_API_KEY",
    "STRIPE_SECRET_KEY",
    "STRIPE_PUBLISHABLE_KEY",
    "NEXT_PUBLIC_STRIPE_PUBLISHABLE_KEY",
    "STRIPE_WEBHOOK_SECRET",
    "RESEND_API_KEY",
    "SENDGRID_API_KEY",
    "POSTMARK_SERVER_TOKEN",
    "TWILIO_ACCOUNT_SID",
    "TWILIO_AUTH_TOKEN",
    "SUPABASE_URL",
    "NEXT_PUBLIC_SUPABASE_URL",
    "SUPABASE_ANON_KEY",
    "NEXT_PUBLIC_SUPABASE_ANON_KEY",
    "SUPABASE_SERVICE_ROLE_KEY",
    "DATABASE_URL",
    "NEON_API_KEY",
    "UPSTASH_REDIS_REST_URL",
    "UPSTASH_REDIS_REST_TOKEN",
    "VERCEL_TOKEN",
    "GITHUB_TOKEN",
    "CLOUDFLARE_API_TOKEN",
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "CLERK_SECRET_KEY",
    "NEXT_PUBLIC_CLERK_PUBLISHABLE_KEY",
    "AUTH_SECRET",
    "NEXTAUTH_SECRET",
    "SESSION_SECRET",
    "JWT_SECRET",
    "ENCRYPTION_KEY",
    "GOOGLE_CLIENT_ID",
    "GOOGLE_CLIENT_SECRET",
    "GITHUB_CLIENT_ID",
    "GITHUB_CLIENT_SECRET",
    "MAPBOX_ACCESS_TOKEN",
    "NEXT_PUBLIC_MAPBOX_TOKEN",
    "GOOGLE_MAPS_API_KEY",
    "OPENWEATHER_API_KEY",
    "PINECONE_API_KEY",
    "SENTRY_DSN",
    "NEXT_PUBLIC_POSTHOG_KEY",
    "POSTHOG_API_KEY",
    "LANGSMITH_API_KEY",
    "SLACK_BOT_TOKEN",
    "DISCORD_BOT_TOKEN",
    "NOTION_API_KEY",
    "LINEAR_API_KEY",
    "AIRTABLE_API_KEY",
    "ALGOLIA_APP_ID",
    "ALGOLIA_API_KEY",
    "CLOUDINARY_URL",
    "UPLOADTHING_TOKEN",
    "RAILWAY_TOKEN",
    "FLY_API_TOKEN",
    "NPM_TOKEN",
};

std::vector<std::string> names_where(bool (*pred)(const Provider&)) {
  std::vector<std::string> out;
  for (const Provider* p : all())
    if (pred(*p)) out.push_back(p->name);
  return out;
}

Provider bare(std::string name, std::string provider, std::string url,
              std::vector<std::string> steps = {}) {
  Provider p;
  p.name = std::move(name);
  p.provider = std::move(provider);
  p.url = std::move(url);
  p.steps = std::move(steps);
  return p;
}

const Provider& entry(std::string_view name) {
  const Provider* p = lookup(name);
  if (!p) throw std::runtime_error("no entry " + std::string(name));
  return *p;
}

TEST(ShippedRegistry, HoldsTheNamedEntriesInDocumentOrderAndListsThemByName) {
  RegistryFile doc = parse(detail::embedded_json());
  std::vector<std::string> order;
  for (const Provider& p : doc.providers)
    order.push_back(p.name);
  EXPECT_THAT(order, ElementsAreArray(kDocumentOrder));

  EXPECT_EQ(count(), 79u);
  std::vector<const Provider*> listed = all();
  ASSERT_EQ(listed.size(), 79u);
  EXPECT_EQ(listed.front()->name, "AIRTABLE_API_KEY");
  EXPECT_EQ(listed.back()->name, "XAI_API_KEY");
  EXPECT_TRUE(
      std::is_sorted(listed.begin(), listed.end(),
                     [](const Provider* a, const Provider* b) { return a->name < b->name; }));
}

TEST(ShippedRegistry, EveryEntryTellsWhereAndHowAndItsPatternsCompile) {
  for (const Provider* p : all()) {
    SCOPED_TRACE(p->name);
    EXPECT_FALSE(p->provider.empty());
    EXPECT_THAT(p->url, StartsWith("https://"));
    EXPECT_FALSE(p->steps.empty());
    for (const std::optional<std::string>& pat : {p->pattern, p->sensitive_pattern}) {
      if (!pat) continue;
      // Loose prefix patterns, anchored at the start, that RE2 accepts.
      EXPECT_THAT(*pat, StartsWith("^"));
      EXPECT_NO_THROW(validate::matches_pattern(*pat, ""));
    }
    if (p->check) {
      EXPECT_THAT(p->check->url, StartsWith("https://"));
      EXPECT_EQ(p->check->method, "GET");
    }
  }
}

TEST(ShippedRegistry, CountsAndListsOfSensitivityChecksAndGeneration) {
  EXPECT_EQ(names_where([](const Provider& p) { return p.pattern.has_value(); }).size(), 46u);
  EXPECT_THAT(
      names_where([](const Provider& p) { return p.sensitive; }),
      UnorderedElementsAreArray(
          {"TWILIO_AUTH_TOKEN", "SUPABASE_SERVICE_ROLE_KEY", "DATABASE_URL", "NEON_API_KEY",
           "UPSTASH_REDIS_REST_TOKEN", "VERCEL_TOKEN", "GITHUB_TOKEN", "CLOUDFLARE_API_TOKEN",
           "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "GOOGLE_CLIENT_SECRET",
           "GITHUB_CLIENT_SECRET", "SLACK_BOT_TOKEN", "DISCORD_BOT_TOKEN", "ALGOLIA_API_KEY",
           "CLOUDINARY_URL", "RAILWAY_TOKEN", "FLY_API_TOKEN", "NPM_TOKEN"}));
  EXPECT_THAT(
      names_where([](const Provider& p) { return p.sensitive_pattern.has_value(); }),
      UnorderedElementsAreArray({"STRIPE_SECRET_KEY", "CLERK_SECRET_KEY", "MAPBOX_ACCESS_TOKEN"}));
  EXPECT_EQ(names_where([](const Provider& p) { return p.check.has_value(); }).size(), 27u);
  EXPECT_THAT(
      names_where([](const Provider& p) { return p.check && p.check->at_use; }),
      UnorderedElementsAreArray(
          {"OPENAI_API_KEY",     "ANTHROPIC_API_KEY",     "GROQ_API_KEY",      "MISTRAL_API_KEY",
           "OPENROUTER_API_KEY", "DEEPSEEK_API_KEY",      "TOGETHER_API_KEY",  "COHERE_API_KEY",
           "HF_TOKEN",           "REPLICATE_API_TOKEN",   "DEEPGRAM_API_KEY",  "STRIPE_SECRET_KEY",
           "SENDGRID_API_KEY",   "POSTMARK_SERVER_TOKEN", "NEON_API_KEY",      "VERCEL_TOKEN",
           "GITHUB_TOKEN",       "PINECONE_API_KEY",      "DISCORD_BOT_TOKEN", "NOTION_API_KEY"}));

  // No shipped check names a method: the key is absent from the document.
  auto doc = nlohmann::json::parse(detail::embedded_json());
  EXPECT_EQ(doc["$schema_note"].get<std::string>(),
            "One entry per env var. Fields: name, provider, url (where to create the key), st"
            "eps[], pattern (regex), sensitive (bool), sensitive_pattern (regex: sensitive on"
            "ly if value matches), check {method,url,auth,headers,reject_status[],at_use}, ge"
            "nerate. auth: bearer | header:<Name> | prefix:<Scheme> | basic-user | query:<par"
            "am>. reject_status: extra HTTP statuses that mean the credential was rejected, f"
            "or providers whose documented auth-failure code is not 401 (403 is not-permitted"
            ", never dead: a restricted key is a live key). at_use: the probe may run unatten"
            "ded on every need (free, read-only, 401 unambiguous); off for metered endpoints,"
            " generic-400 providers, and body-verdict endpoints.");
  for (const auto& p : doc["providers"])
    if (p.contains("check")) {
      EXPECT_FALSE(p["check"].contains("method")) << p["name"];
    }

  std::map<std::string, std::string> generated;
  for (const Provider* p : all()) {
    if (!p->generate) continue;
    generated[p->name] = *p->generate;
    EXPECT_THAT(p->steps, ElementsAreArray({"Generated locally — no account needed"}));
  }
  EXPECT_EQ(generated, (std::map<std::string, std::string>{{"AUTH_SECRET", "base64:32"},
                                                           {"NEXTAUTH_SECRET", "base64:32"},
                                                           {"SESSION_SECRET", "hex:32"},
                                                           {"JWT_SECRET", "base64:32"},
                                                           {"ENCRYPTION_KEY", "hex:32"}}));
}

TEST(ShippedRegistry, AuthenticationKindsRejectingStatusesAndHeadersOfTheChecks) {
  std::map<std::string, std::vector<std::string>> by_auth;
  std::map<std::string, std::vector<std::uint16_t>> rejecting;
  std::set<std::string> with_headers;
  for (const Provider* p : all()) {
    if (!p->check) continue;
    by_auth[p->check->auth].push_back(p->name);
    if (!p->check->reject_status.empty()) rejecting[p->name] = p->check->reject_status;
    if (!p->check->headers.empty()) with_headers.insert(p->name);
  }
  EXPECT_EQ(by_auth["bearer"].size(), 17u);
  std::map<std::string, std::vector<std::string>> others(by_auth);
  others.erase("bearer");
  EXPECT_EQ(others, (std::map<std::string, std::vector<std::string>>{
                        {"query:key", {"GEMINI_API_KEY", "GOOGLE_API_KEY"}},
                        {"header:x-api-key", {"ANTHROPIC_API_KEY"}},
                        {"header:xi-api-key", {"ELEVENLABS_API_KEY"}},
                        {"header:X-Subscription-Token", {"BRAVE_API_KEY"}},
                        {"header:X-Postmark-Server-Token", {"POSTMARK_SERVER_TOKEN"}},
                        {"header:Api-Key", {"PINECONE_API_KEY"}},
                        {"prefix:Token", {"DEEPGRAM_API_KEY"}},
                        {"prefix:Bot", {"DISCORD_BOT_TOKEN"}},
                        {"basic-user", {"STRIPE_SECRET_KEY"}},
                    }));
  EXPECT_EQ(rejecting, (std::map<std::string, std::vector<std::uint16_t>>{
                           {"GEMINI_API_KEY", {400}},
                           {"GOOGLE_API_KEY", {400}},
                           {"XAI_API_KEY", {400}},
                           {"RESEND_API_KEY", {400}},
                           {"BRAVE_API_KEY", {422}},
                           {"VERCEL_TOKEN", {403}},
                       }));
  EXPECT_EQ(with_headers, (std::set<std::string>{"ANTHROPIC_API_KEY", "NOTION_API_KEY"}));
  EXPECT_EQ(entry("ANTHROPIC_API_KEY").check->headers,
            (std::map<std::string, std::string>{{"anthropic-version", "2023-06-01"}}));
}

std::string path_of(const std::string& url) {
  size_t host = url.find("://") + 3;
  size_t slash = url.find('/', host);
  std::string path = url.substr(slash);
  return path.substr(0, path.find('?'));
}

TEST(ShippedRegistry, EntriesToldInFull) {
  const Provider& openai = entry("OPENAI_API_KEY");
  EXPECT_EQ(openai.provider, "OpenAI");
  EXPECT_THAT(openai.steps,
              ElementsAreArray({"Sign in or create an account", "Create new secret key",
                                "Copy it — it is shown once"}));
  EXPECT_EQ(openai.check->auth, "bearer");
  EXPECT_EQ(path_of(openai.check->url), "/v1/models");
  EXPECT_TRUE(openai.check->at_use);

  const Provider& anthropic = entry("ANTHROPIC_API_KEY");
  EXPECT_EQ(anthropic.provider, "Anthropic");
  EXPECT_THAT(anthropic.steps,
              ElementsAreArray({"Sign in or create an account", "Create Key", "Copy it"}));
  EXPECT_EQ(path_of(anthropic.check->url), "/v1/models");
  // Its prefix is longer than OpenAI's and begins with it.
  EXPECT_TRUE(validate::matches_pattern(*openai.pattern, "sk-ant-api03-abc"));
  EXPECT_TRUE(validate::matches_pattern(*anthropic.pattern, "sk-ant-api03-abc"));
  EXPECT_FALSE(validate::matches_pattern(*anthropic.pattern, "sk-proj-abc"));

  const Provider& gemini = entry("GEMINI_API_KEY");
  EXPECT_EQ(gemini.provider, "Google AI Studio");
  EXPECT_THAT(gemini.steps, ElementsAreArray({"Sign in with Google", "Create API key", "Copy it"}));
  EXPECT_EQ(path_of(gemini.check->url), "/v1beta/models");
  EXPECT_FALSE(gemini.check->at_use);

  const Provider& deepgram = entry("DEEPGRAM_API_KEY");
  EXPECT_EQ(deepgram.provider, "Deepgram");
  EXPECT_THAT(deepgram.steps, ElementsAreArray({"Sign in", "API Keys → Create", "Copy it"}));
  EXPECT_FALSE(deepgram.pattern);
  EXPECT_EQ(path_of(deepgram.check->url), "/v1/projects");

  const Provider& stripe = entry("STRIPE_SECRET_KEY");
  EXPECT_EQ(stripe.provider, "Stripe");
  EXPECT_THAT(stripe.steps,
              ElementsAreArray({"Sign in or create an account", "Developers → API keys",
                                "Reveal and copy the Secret key (use the test key while "
                                "prototyping)"}));
  EXPECT_EQ(path_of(stripe.check->url), "/v1/balance");

  const Provider& vercel = entry("VERCEL_TOKEN");
  EXPECT_EQ(vercel.provider, "Vercel");
  EXPECT_THAT(
      vercel.steps,
      ElementsAreArray({"Sign in", "Create token (scope it to one team if possible)", "Copy it"}));
  EXPECT_EQ(path_of(vercel.check->url), "/v2/user");

  const Provider& discord = entry("DISCORD_BOT_TOKEN");
  EXPECT_EQ(discord.provider, "Discord");
  EXPECT_THAT(discord.steps,
              ElementsAreArray({"Create an application", "Bot → Reset Token", "Copy it"}));
  EXPECT_EQ(path_of(discord.check->url), "/api/v10/users/@me");

  const Provider& db = entry("DATABASE_URL");
  EXPECT_EQ(db.provider, "Database");
  EXPECT_THAT(db.steps,
              ElementsAreArray({"Create a database (Neon, Supabase, Railway, or local Postgres)",
                                "Copy the connection string"}));
  EXPECT_EQ(db.pattern,
            "^(postgres|postgresql|mysql|mariadb|mongodb|libsql|sqlserver|mssql|redis|rediss|"
            "sqlite|file)(\\+srv)?:");
  EXPECT_FALSE(db.check);

  const Provider& session = entry("SESSION_SECRET");
  EXPECT_EQ(session.provider, "local");
  EXPECT_FALSE(session.pattern);
  EXPECT_FALSE(session.check);
  EXPECT_EQ(entry("AUTH_SECRET").provider, "Auth.js");

  const Provider& fal = entry("FAL_KEY");
  EXPECT_EQ(fal, bare("FAL_KEY", "fal", fal.url, {"Sign in", "Add key", "Copy it"}));
}

// A sample of well-formed and malformed values per pattern, so a typo in a
// pattern shows up as a refused paste here rather than for a person.
TEST(ShippedRegistry, PatternsAcceptTheProvidersKeyShapes) {
  struct Case {
    const char* name;
    const char* value;
    bool matches;
  } cases[] = {
      {"OPENAI_API_KEY", "sk-proj-Ab12", true},
      {"OPENAI_API_KEY", "pk-proj-Ab12", false},
      {"GEMINI_API_KEY", "AIzaSyA-1234", true},
      {"GEMINI_API_KEY", "AQ.Ab8RN6", true},
      {"GEMINI_API_KEY", "xAIzaSy", false},
      {"GROQ_API_KEY", "gsk_abc", true},
      {"OPENROUTER_API_KEY", "sk-or-v1-abc", true},
      {"OPENROUTER_API_KEY", "sk-abc", false},
      {"HF_TOKEN", "hf_abc", true},
      {"REPLICATE_API_TOKEN", "r8_abc", true},
      {"STRIPE_SECRET_KEY", "sk_test_abc", true},
      {"STRIPE_SECRET_KEY", "rk_live_abc", true},
      {"STRIPE_SECRET_KEY", "sk_org_live_abc", true},
      {"STRIPE_SECRET_KEY", "pk_test_abc", false},
      {"STRIPE_PUBLISHABLE_KEY", "pk_live_abc", true},
      {"STRIPE_WEBHOOK_SECRET", "whsec_abc", true},
      {"SENDGRID_API_KEY", "SG.abc.def", true},
      {"SENDGRID_API_KEY", "SGxabc", false},
      {"TWILIO_ACCOUNT_SID", "AC0123456789abcdef", true},
      {"DATABASE_URL", "postgresql://u:p@h/db", true},
      {"DATABASE_URL", "mongodb+srv://h/db", true},
      {"DATABASE_URL", "https://h/db", false},
      {"GITHUB_TOKEN", "github_pat_11AB", true},
      {"GITHUB_TOKEN", "ghp_abc", true},
      {"GITHUB_TOKEN", "gh_abc", false},
      {"AWS_ACCESS_KEY_ID", "AKIAIOSFODNN7EXAMPLE", true},
      {"GOOGLE_CLIENT_ID", "123-abc.apps.googleusercontent.com", true},
      {"GOOGLE_CLIENT_SECRET", "GOCSPX-abc", true},
      {"MAPBOX_ACCESS_TOKEN", "pk.eyJ1", true},
      {"MAPBOX_ACCESS_TOKEN", "sk.eyJ1", true},
      {"NEXT_PUBLIC_MAPBOX_TOKEN", "sk.eyJ1", false},
      {"SENTRY_DSN", "https://0123abcd@o1.ingest.sentry.io/2", true},
      {"SLACK_BOT_TOKEN", "xoxb-1-2-abc", true},
      {"SLACK_BOT_TOKEN", "xoxp-1-2-abc", false},
      {"NOTION_API_KEY", "ntn_abc", true},
      {"NOTION_API_KEY", "secret_abc", true},
      {"AIRTABLE_API_KEY", "patAbCdEfGh123456.0123abcd", true},
      {"AIRTABLE_API_KEY", "pattern", false},
      {"CLOUDINARY_URL", "cloudinary://1:a@cloud", true},
      {"NPM_TOKEN", "npm_abc", true},
      {"UPSTASH_REDIS_REST_URL", "https://eu1-fine-cat-123.upstash.io", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.value);
    const Provider& p = entry(c.name);
    ASSERT_TRUE(p.pattern);
    EXPECT_EQ(validate::matches_pattern(*p.pattern, c.value), c.matches);
  }
}

TEST(Lookup, MatchesTheNameExactly) {
  EXPECT_NE(lookup("OPENAI_API_KEY"), nullptr);
  EXPECT_EQ(lookup("openai_api_key"), nullptr);
  EXPECT_EQ(lookup(" OPENAI_API_KEY"), nullptr);
  EXPECT_EQ(lookup("OPENAI_API_KEY "), nullptr);
  EXPECT_EQ(lookup(""), nullptr);
}

// A look-up reads one entry of the document on its own: it must give what
// the whole document gives, for every entry, and the same record each time.
TEST(Lookup, GivesEachEntryAsTheWholeDocumentHasIt) {
  for (const Provider* listed : all()) {
    SCOPED_TRACE(listed->name);
    const Provider* found = lookup(listed->name);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, *listed);
    EXPECT_EQ(lookup(listed->name), found);
  }
  EXPECT_EQ(lookup("OPENAI_API_KEY_"), nullptr);
  EXPECT_EQ(lookup("A"), nullptr);
  EXPECT_EQ(lookup("ZZZZ"), nullptr);
}

TEST(Lookup, ThreadsLoadingAtOnceAllSeeTheWholeTable) {
  std::vector<std::thread> threads;
  std::vector<const Provider*> found(8);
  for (size_t i = 0; i < found.size(); ++i)
    threads.emplace_back([&found, i] { found[i] = lookup("GITHUB_TOKEN"); });
  for (auto& t : threads)
    t.join();
  EXPECT_THAT(found, ::testing::Each(lookup("GITHUB_TOKEN")));
}

TEST(Lookup, ThreadsListingAtOnceAllSeeTheWholeTable) {
  std::vector<std::thread> threads;
  std::vector<size_t> seen(8);
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = count(); });
  for (auto& t : threads)
    t.join();
  EXPECT_THAT(seen, ::testing::Each(79u));
}

TEST(IsSensitive, FollowsTheFlagThenTheValuePattern) {
  const Provider* stripe = lookup("STRIPE_SECRET_KEY");
  EXPECT_FALSE(is_sensitive(stripe, "sk_test_abc"));
  EXPECT_FALSE(is_sensitive(stripe, "rk_test_abc"));
  EXPECT_TRUE(is_sensitive(stripe, "sk_live_abc"));
  EXPECT_TRUE(is_sensitive(stripe, "rk_live_abc"));
  EXPECT_TRUE(is_sensitive(stripe, "sk_org_live_abc"));
  EXPECT_FALSE(is_sensitive(lookup("CLERK_SECRET_KEY"), "sk_test_abc"));
  EXPECT_TRUE(is_sensitive(lookup("CLERK_SECRET_KEY"), "sk_live_abc"));
  EXPECT_FALSE(is_sensitive(lookup("MAPBOX_ACCESS_TOKEN"), "pk.abc"));
  EXPECT_TRUE(is_sensitive(lookup("MAPBOX_ACCESS_TOKEN"), "sk.abc"));
  EXPECT_TRUE(is_sensitive(lookup("GITHUB_TOKEN"), ""));
  EXPECT_TRUE(is_sensitive(lookup("GITHUB_TOKEN"), "anything"));
  EXPECT_FALSE(is_sensitive(lookup("OPENAI_API_KEY"), "sk-live"));
  EXPECT_FALSE(is_sensitive(nullptr, "sk_live_abc"));

  Provider broken = bare("X", "x", "https://x", {"s"});
  broken.sensitive_pattern = "(unclosed";
  EXPECT_THROW(is_sensitive(&broken, "v"), Error);
}

TEST(Parse, AcceptsOptionalFieldsAbsentOrNullAndIgnoresUnknownTopLevelKeys) {
  RegistryFile f = parse(R"({
    "$schema_note": "ignored", "version": 3,
    "providers": [
      {"name": "A", "provider": "a", "url": "https://a"},
      {"name": "B", "provider": "b", "url": "https://b", "steps": ["one", "two"],
       "pattern": null, "sensitive_pattern": null, "check": null, "generate": null},
      {"name": "C", "provider": "c", "url": "https://c", "sensitive": true,
       "check": {"url": "https://c/check", "auth": "bearer", "headers": {"X-A": "1"},
                 "reject_status": [400, 65535], "at_use": true}, "generate": "hex:16"},
      {"name": "A", "provider": "again", "url": "https://a2"}
    ]})");
  ASSERT_EQ(f.providers.size(), 4u);
  EXPECT_EQ(f.providers[0], bare("A", "a", "https://a"));
  EXPECT_EQ(f.providers[1].steps, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(f.providers[1].pattern);
  EXPECT_FALSE(f.providers[1].check);
  const Check& c = *f.providers[2].check;
  EXPECT_EQ(c.method, "GET");
  EXPECT_EQ(c.method, default_get());
  EXPECT_EQ(c.reject_status, (std::vector<std::uint16_t>{400, 65535}));
  EXPECT_TRUE(c.at_use);
  EXPECT_EQ(f.providers[2].generate, "hex:16");
}

TEST(Parse, RefusesDocumentsThatAreNotExactlyRight) {
  auto wrap = [](const std::string& entry) { return R"({"providers": [)" + entry + "]}"; };
  const std::string ok = R"("name": "A", "provider": "a", "url": "https://a")";
  struct Case {
    std::string doc;
    const char* why;
  } cases[] = {
      {"", "syntax"},
      {"[]", "not a JSON object"},
      {"{}", "missing key 'providers'"},
      {R"({"providers": {}})", "expected a list"},
      {R"({"providers": [], "providers": []})", "appears twice"},
      {wrap(R"({"provider": "a", "url": "https://a"})"), "missing key 'name'"},
      {wrap(R"({"name": "A", "url": "https://a"})"), "missing key 'provider'"},
      {wrap(R"({"name": "A", "provider": "a"})"), "missing key 'url'"},
      {wrap("{" + ok + R"(, "colour": "red"})"), "unknown key 'colour'"},
      {wrap("{" + ok + R"(, "name": "B"})"), "appears twice"},
      {wrap("{" + ok + R"(, "steps": "one"})"), "expected a list"},
      {wrap("{" + ok + R"(, "steps": [1]})"), "expected a string"},
      {wrap("{" + ok + R"(, "sensitive": "yes"})"), "expected true or false"},
      {wrap("{" + ok + R"(, "check": {"url": "https://c"}})"), "missing key 'auth'"},
      {wrap("{" + ok + R"(, "check": {"auth": "bearer"}})"), "missing key 'url'"},
      {wrap("{" + ok + R"(, "check": {"url": "u", "auth": "bearer", "timeout": 3}})"),
       "unknown key 'timeout'"},
      {wrap("{" + ok + R"(, "check": {"url": "u", "auth": "bearer", "auth": "basic-user"}})"),
       "appears twice"},
      {wrap("{" + ok + R"(, "check": {"url": "u", "auth": "bearer", "reject_status": [70000]}})"),
       "0 to 65535"},
      {wrap("{" + ok + R"(, "check": {"url": "u", "auth": "bearer", "reject_status": [-1]}})"),
       "0 to 65535"},
      {wrap("{" + ok + R"(, "check": {"url": "u", "auth": "bearer", "headers": {"A": 1}}})"),
       "expected a string"},
      {wrap("{" + ok + R"(, "check": "https://c"})"), "expected an object"},
      {wrap("{" + ok + R"(, "pattern": 5})"), "expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    try {
      parse(c.doc);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_THAT(e.full(), StartsWith("registry/providers.json is invalid: "));
      if (std::string(c.why) != "syntax") {
        EXPECT_THAT(e.full(), HasSubstr(c.why));
      }
    }
  }
}

}  // namespace
}  // namespace bramblekey::registry
