// `list`: the person's inventory of keys, through the built program at a
// terminal, and refused to agents (as `audit` is).
#include "cli/cmd/admin/list.hpp"

#include <gmock/gmock.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "admin.hpp"
#include "core/value.hpp"

namespace bramblekey::cli::cmd::admin {
namespace {

using ::testing::HasSubstr;
using test::Keys;

// Checks the key inventory at two levels: list_table is called directly on records built by hand,
// and the other tests run `list` through the built program with keys stored first. after_warning
// strips what the program prints ahead of the listing, so the rest can be compared from its first
// character. The table is held to exact text or to the columns its header marks, and the JSON form
// to its fields and their order. Agents are refused before an index exists.
TEST(ListTable, FlagsReasonsAndTheNoVerifyNote) {
  db::SecretMeta all;
  all.name = "STRIPE_SECRET_KEY";
  all.identity = "work";
  all.provider = "Stripe";
  // All three flags at once fix their order and the comma between them. At 25 characters they
  // overrun the 24 of their column, and the row still keeps one space after them.
  all.sensitive = all.stale = all.verify_off = true;
  all.stale_reason = "rejected by the provider (HTTP 401)";
  db::SecretMeta bare;
  bare.name = "ACME_API_KEY";
  bare.stale = true;  // no stored reason
  bare.last_used = "2026-01-02T03:04:05Z";
  db::SecretMeta plain;
  plain.name = "A_VERY_LONG_NAME_THAT_IS_WIDER_THAN_ITS_COLUMN_X";
  // Rows come out in the order given, not sorted. The 48-character name overruns its 36 columns,
  // is printed whole and is followed by one space. The 48 spaces after its `default` are 4 to
  // finish the identity column, 19 for an empty provider and 25 for empty flags. A stale key with
  // no reason gets the bare word `stale` in the notes, and the plain key gets no note.
  EXPECT_EQ(
      list_table({bare, all, plain}, "insecure-file"),
      "NAME                                 IDENTITY   PROVIDER           FLAGS                    "
      "LAST USED\n"
      "ACME_API_KEY                         default                       STALE                    "
      "2026-01-02T03:04:05Z\n"
      "STRIPE_SECRET_KEY                    work       Stripe             "
      "sensitive,STALE,no-verify "
      "\n"
      "A_VERY_LONG_NAME_THAT_IS_WIDER_THAN_ITS_COLUMN_X default" +
          std::string(48, ' ') +
          "\n"
          "  ACME_API_KEY@default: stale\n"
          "  STRIPE_SECRET_KEY@work: rejected by the provider (HTTP 401)\n"
          "  no-verify: stored with --skip-check / --no-verify, so it is not re-checked before "
          "use; "
          "`bramblekey check NAME` turns that back on once the provider accepts it\n"
          "\n3 secrets in the insecure-file stash (values never shown)\n");
  // One key is still "secrets"; no note without a no-verify key.
  EXPECT_THAT(list_table({bare}, "os-keychain"),
              ::testing::EndsWith("\n1 secrets in the os-keychain stash (values never shown)\n"));
  // The colon tells the explanatory note from the flag of the same name.
  EXPECT_THAT(list_table({bare}, "x"), ::testing::Not(HasSubstr("no-verify:")));
}

TEST_F(Keys, ListAtATerminalShowsTheStoredKeysAndNeverAValue) {
  auto empty = world.person(app_dir, {"list"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(
      after_warning(empty.out),
      "no secrets indexed in " + world.home().string() +
          ". Run `bramblekey need SOME_KEY` from a project to start.\n"
          "(the insecure-file stash itself is per-user; a key stored under another "
          "BRAMBLEKEY_HOME is adopted here, and listed, the first time a project needs it)\n");
  // With no keys the JSON form is still an array, not the sentence above, so a program reading it
  // can parse it.
  auto json = world.person(app_dir, {"list", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(after_warning(json.out), "[]\n");

  store(app_dir, "OPENAI_API_KEY", "sk-listed-0a1b2c3d4e");
  store(app_dir, "TWILIO_AUTH_TOKEN", "twilio-listed-55667788", "work");
  auto r = world.person(app_dir, {"list"});
  EXPECT_EQ(r.status, 0);
  std::string shown = after_warning(r.out);
  // The expected text stops at the first digit of the last-used time, because the rest depends on
  // the clock.
  EXPECT_THAT(shown, ::testing::StartsWith("NAME                                 IDENTITY   "
                                           "PROVIDER           FLAGS                    LAST USED\n"
                                           "OPENAI_API_KEY                       default    "
                                           "OpenAI             no-verify                2"));
  EXPECT_THAT(shown, HasSubstr("\nTWILIO_AUTH_TOKEN                    work       Twilio "));
  // The space after the word means no other flag follows it; with more flags there would be a
  // comma.
  EXPECT_THAT(shown, HasSubstr("sensitive "));
  EXPECT_THAT(shown, ::testing::EndsWith("\n2 secrets in the insecure-file stash (values never "
                                         "shown)\n"));

  // The record form keeps its field order.
  json = world.person(app_dir, {"list", "--json"});
  // ordered_json keeps the fields as they were printed. The plain json type sorts them by name,
  // which would hide the order under test.
  auto doc = nlohmann::ordered_json::parse(after_warning(json.out));
  ASSERT_EQ(doc.size(), 2u);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc[0].items())
    keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "identity", "provider", "sensitive", "source_url",
                                      "created", "last_used", "stale", "last_verified",
                                      "stale_reason", "stale_source", "next_probe", "verify_off"}));
  EXPECT_EQ(doc[1]["identity"], "work");
  EXPECT_EQ(doc[1]["sensitive"], true);
  world.expect_no_value_leaked({app_dir / ".env.local"});
}

// A key whose stored value breaks the value rule (an earlier build took
// short ones) is marked where it is listed, with what a request for it ends
// with; the JSON records stay the index's own and the mark goes beside them.
TEST_F(Keys, AStoredValueOutsideTheRuleIsMarkedWhereverTheKeyIsListed) {
  store(app_dir, "GROQ_API_KEY", "gsk_listed_0a1b2c3d4e");
  store(app_dir, "OPENAI_API_KEY", "sk-listed-0a1b2c3d4e");
  const std::filesystem::path file = world.home() / "insecure-stash.json";
  std::string text = test::read_file(file);
  size_t at = text.find("gsk_listed_0a1b2c3d4e");
  // replace() throws on npos, so a value that is not found has to end the test here.
  ASSERT_NE(at, std::string::npos);
  // 21 is the length of the stored value, so only the text between its quotes changes and the file
  // stays valid JSON. The second key is left alone for comparison.
  test::write_file(file, text.replace(at, 21, "abc"));
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string verdict =
      "the value stored for GROQ_API_KEY@default cannot be used: " +
      value::refusal(value::Fault::TooShort) +
      "; `bramblekey forget GROQ_API_KEY` removes it, and the key can then be stored again";

  auto r = world.person(app_dir, {"list"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::string shown = after_warning(r.out);
  std::istringstream rows(shown);
  // Rows are filed under their first word. Note lines begin with spaces, so their first space is
  // at 0 and they all fall under the empty key, where they cannot replace a key's row.
  std::map<std::string, std::string> row_of;
  for (std::string line; std::getline(rows, line);)
    row_of.emplace(line.substr(0, line.find(' ')), line);
  EXPECT_THAT(row_of["GROQ_API_KEY"], HasSubstr(" UNUSABLE,no-verify "));
  EXPECT_THAT(row_of["OPENAI_API_KEY"], ::testing::Not(HasSubstr("UNUSABLE")));
  EXPECT_THAT(shown, HasSubstr("\n  " + verdict + "\n"));

  auto json = world.person(app_dir, {"list", "--json"});
  EXPECT_EQ(json.status, 0) << json.out;
  std::string printed = after_warning(json.out);
  // rfind from position 0 matches only at the start, so the verdict must come first, with the
  // array opening on the next line.
  EXPECT_EQ(printed.rfind("bramblekey: " + verdict + "\n[", 0), 0u) << printed;
  auto doc = nlohmann::ordered_json::parse(printed.substr(printed.find('[')));
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["name"], "GROQ_API_KEY");
  // The same 13 fields that the test of the record form names one by one.
  EXPECT_EQ(doc[0].size(), 13u) << "a record of the index, nothing added";
  // An unusable value is not a stale key: the mark is worked out for the listing and does not
  // change the record.
  EXPECT_EQ(doc[0]["stale"], false);
  world.expect_no_value_leaked({app_dir / ".env.local"});
}

TEST_F(Keys, TheColumnsHoldForTheIdentitiesOfGeneratedKeys) {
  // A generated value is kept per project, under the project's name and a hash.
  for (const char* project : {"my-app", "a-project-whose-name-is-longer-than-most"}) {
    // Status 0 means the value was generated and delivered with no card to answer. Both projects
    // ask for the same name, so their two records differ only in identity.
    auto r = world.agent(world.project(project), {"need", "SESSION_SECRET"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  store(app_dir, "OPENAI_API_KEY", "sk-listed-0a1b2c3d4e");
  auto r = world.person(app_dir, {"list"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::istringstream shown(after_warning(r.out));
  std::string header;
  std::getline(shown, header);
  // The bounds come from the header and not from fixed numbers, because the identity column widens
  // for long identities.
  const size_t identity_at = header.find("IDENTITY"), provider_at = header.find("PROVIDER"),
               flags_at = header.find("FLAGS"), used_at = header.find("LAST USED");
  ASSERT_NE(used_at, std::string::npos) << header;
  // substr throws when it starts past the end, so the start is held to the line's length. For a
  // blank cell find_last_not_of gives npos, npos + 1 wraps to 0, and the whole cell is erased to
  // an empty string.
  auto column = [](const std::string& line, size_t from, size_t to) {
    std::string cell = line.substr(std::min(from, line.size()), to - from);
    cell.erase(cell.find_last_not_of(' ') + 1);
    return cell;
  };
  std::vector<db::SecretMeta> keys = index().list_secrets();
  ASSERT_EQ(keys.size(), 3u);
  size_t longest = 0;
  // Records and printed lines are read in step, so the table must follow the order of
  // list_secrets.
  for (const db::SecretMeta& k : keys) {
    std::string line;
    std::getline(shown, line);
    SCOPED_TRACE(line);
    EXPECT_EQ(column(line, 0, identity_at), k.name);
    EXPECT_EQ(column(line, identity_at, provider_at), k.identity);
    EXPECT_EQ(column(line, provider_at, flags_at), k.provider.value_or(""));
    EXPECT_EQ(line.substr(std::min(used_at, line.size())), k.last_used.value_or(""));
    longest = std::max(longest, k.identity.size());
  }
  // Proves that the loop met an identity far wider than the 10 characters the column has for short
  // ones.
  EXPECT_EQ(longest, 31u) << "the longest identity a generated key gets";
}

TEST_F(Keys, AgentsAndPipesAreRefused) {
  // Asking for JSON changes neither the refusal nor its reason.
  struct Case {
    std::vector<std::string> args;
    std::string command, reason;
  } cases[] = {
      {{"list"}, "list", "it is an inventory of every key you hold"},
      {{"list", "--json"}, "list", "it is an inventory of every key you hold"},
      {{"audit"}, "audit", "it lists every directory and key"},
      {{"audit", "--json"}, "audit", "it lists every directory and key"},
  };
  for (const Case& c : cases)
    expect_refused(app_dir, c.args, c.command, c.reason);
  // Nothing was opened for them: no home was created.
  EXPECT_FALSE(std::filesystem::exists(world.home() / "bramblekey.db"));
}

}  // namespace
}  // namespace bramblekey::cli::cmd::admin
