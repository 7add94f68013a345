// The payload's JSON: what the writer emits byte for byte, what the reader
// accepts in either record form, and the rules an entry must keep.
#include "core/bundle/payload.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/value.hpp"
#include "support/support.hpp"

namespace bramblekey::bundle {
namespace {

// Sets only the fields that every entry here needs. The optional fields stay empty and the flags
// false, which the tests rely on when they check defaults.
Entry entry(std::string name, std::string value) {
  Entry e;
  e.name = std::move(name);
  e.identity = "default";
  e.value = Secret(value);
  e.created = "2026-01-02T03:04:05Z";
  return e;
}

TEST(WritePayload, CompactObjectsInTheirFixedKeyOrder) {
  Payload_ p;
  p.created = "2026-12-16T04:00:00Z";
  p.tool_version = "0.2.0";
  Entry e = entry("OPENAI_API_KEY", "sk-\"quoted\"\\\n\x01\xc3\xa9");
  e.provider = "OpenAI";
  e.stale = true;
  e.stale_reason = "you asked to rotate it";
  p.entries.push_back(std::move(e));
  p.bindings.push_back({"/home/u/p", "OPENAI_API_KEY", "work"});
  // Unset optional fields are written as null and false flags are written out, so a record has the
  // same keys whatever it holds. The comparison is of exact text, so reordering the fields in the
  // writer fails here.
  EXPECT_EQ(write_payload(p).view(),
            "{\"created\":\"2026-12-16T04:00:00Z\",\"tool_version\":\"0.2.0\",\"entries\":[{"
            "\"name\":\"OPENAI_API_KEY\",\"identity\":\"default\",\"value\":\"sk-\\\"quoted\\\"\\\\"
            "\\n\\u0001\xc3\xa9\",\"provider\":\"OpenAI\",\"sensitive\":false,\"source_url\":null,"
            "\"created\":\"2026-01-02T03:04:05Z\",\"last_used\":null,\"stale\":true,"
            "\"stale_reason\":\"you asked to rotate it\",\"stale_source\":null,\"verify_off\":"
            "false}],\"bindings\":[{\"project\":\"/home/u/p\",\"name\":\"OPENAI_API_KEY\","
            "\"identity\":\"work\"}]}");
  Payload_ empty;
  // Empty lists are still written as `[]`, not left out.
  EXPECT_EQ(write_payload(empty).view(),
            "{\"created\":\"\",\"tool_version\":\"\",\"entries\":[],\"bindings\":[]}");
}

TEST(ReadPayload, ReadsBackEverythingTheWriterWrote) {
  Payload_ p;
  p.created = "2026-12-16T04:00:00Z";
  p.tool_version = "0.2.0";
  // Covers escapes the reader has to undo, together with a three-byte UTF-8 character that passes
  // through as it is.
  Entry a = entry("A_KEY", "value\twith \"escapes\" \\ and \xe2\x82\xac");
  a.provider = "Prov";
  a.sensitive = true;
  a.source_url = "https://example.test/keys";
  a.last_used = "2026-02-02T00:00:00Z";
  a.stale = true;
  a.stale_reason = "rejected";
  a.stale_source = "probe";
  a.verify_off = true;
  p.entries.push_back(std::move(a));
  p.entries.push_back(entry("B_KEY", "bbbbbbbb"));
  p.bindings.push_back({"/x", "A_KEY", "work"});

  // Both directions run together here, so a mistake the writer and reader shared would go unseen.
  // The exact-text test above fixes the writer's side independently.
  Payload_ back = read_payload(write_payload(p).view());
  EXPECT_EQ(back.created, p.created);
  EXPECT_EQ(back.tool_version, "0.2.0");
  ASSERT_EQ(back.entries.size(), 2u);
  const Entry& r = back.entries[0];
  EXPECT_EQ(r.name, "A_KEY");
  EXPECT_EQ(r.value.view(), p.entries[0].value.view());
  EXPECT_EQ(r.provider, "Prov");
  EXPECT_TRUE(r.sensitive);
  EXPECT_EQ(r.source_url, "https://example.test/keys");
  EXPECT_EQ(r.created, "2026-01-02T03:04:05Z");
  EXPECT_EQ(r.last_used, "2026-02-02T00:00:00Z");
  EXPECT_TRUE(r.stale);
  EXPECT_EQ(r.stale_reason, "rejected");
  EXPECT_EQ(r.stale_source, "probe");
  EXPECT_TRUE(r.verify_off);
  // The second entry left its optional fields unset, so the nulls written for them must come back
  // as empty and not as empty strings.
  const Entry& b = back.entries[1];
  EXPECT_FALSE(b.provider || b.source_url || b.last_used || b.stale_reason || b.stale_source);
  EXPECT_FALSE(b.sensitive || b.stale || b.verify_off);
  EXPECT_EQ(back.bindings, p.bindings);
}

// Holds just the required fields. `provider`, `source_url`, `last_used`, `stale_reason`,
// `stale_source` and `verify_off` are absent, and the reader has to supply their defaults.
constexpr const char* kEntry =
    R"({"name":"N_KEY","identity":"default","value":"vvvvvv","sensitive":false,)"
    R"("created":"2026-01-01T00:00:00Z","stale":false})";

// Pastes its arguments in as raw JSON. Several entries need their own commas, and `rest` has to
// start with one because it follows the closing bracket of `entries`.
std::string payload_with(const std::string& entries, const std::string& rest = "") {
  return R"({"created":"c","tool_version":"t","entries":[)" + entries + "]" + rest + "}";
}

TEST(ReadPayload, AcceptsTheArrayFormAndDefaultsAndSkipsUnknownKeys) {
  // Arrays in field order, trailing defaulted fields left out.
  Payload_ p = read_payload(
      R"(["c","t",[["N_KEY","work","v\u00e9\ud83d\ude00vvv",null,true,"https://s","cr",null,true,)"
      R"("why","rotate"]],[["/p","N_KEY","work"]]])");
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(p.entries[0].identity, "work");
  EXPECT_EQ(p.entries[0].value.view(), "v\xc3\xa9\xf0\x9f\x98\x80vvv");
  EXPECT_TRUE(p.entries[0].sensitive);
  EXPECT_EQ(p.entries[0].stale_source, "rotate");
  EXPECT_FALSE(p.entries[0].verify_off);
  ASSERT_EQ(p.bindings.size(), 1u);
  EXPECT_EQ(p.bindings[0].project, "/p");

  // No bindings, no verify_off, unknown keys of every JSON kind at each level.
  p = read_payload(
      R"( {"x":{"y":[1,-2.5e+3,true,null,{"z":"w"}]},"created":"c","tool_version":"t",)"
      R"("entries":[{"name":"N_KEY","identity":"default","value":"vvvvvv","sensitive":false,)"
      R"("created":"c","stale":false,"colour":[],"provider":null}],"later":0} )"
      "\n\t");
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_TRUE(p.bindings.empty());
  EXPECT_FALSE(p.entries[0].verify_off);
  EXPECT_FALSE(p.entries[0].provider);
}

TEST(ReadPayload, RefusesBrokenRecordsNamingTheRecord) {
  // `says` needs to be only a part of the message. Some rows stop after "column ", which leaves
  // the exact column open.
  struct Case {
    std::string json;
    std::string says;
  };
  // Records are numbered from 1. Problems met while reading, such as a repeated key or a wrong
  // type, are reported before missing fields: the entry holding only `name` twice is refused for
  // the repeat. The array of 7 fields stops before `stale`, which is required. In `01` the number
  // ends after the 0, so the reader wants `}` next. The deep nesting sits under an unknown key, so
  // the depth limit also holds for values that are skipped.
  const std::vector<Case> cases = {
      {payload_with(R"({"name":"N","identity":"d","value":"vvvvvv","created":"c","stale":false})"),
       "entry 1: `sensitive` is missing"},
      {payload_with(
           R"({"name":"N","identity":"d","value":"vvvvvv","sensitive":true,"created":"c"})"),
       "entry 1: `stale` is missing"},
      {R"({"created":"c","entries":[]})", "`tool_version` is missing"},
      {payload_with(kEntry, R"(,"bindings":[{"project":"/p","name":"N"}])"),
       "binding 1: `identity` is missing"},
      {payload_with(R"({"name":"N","name":"M"})"), "entry 1: `name` is given twice"},
      {R"({"created":"c","created":"d"})", "`created` is given twice"},
      {payload_with(R"({"name":"N","identity":"d","value":"vvvvvv","sensitive":"yes"})"),
       "entry 1: `sensitive` must be true or false at line 1 column "},
      {payload_with(R"({"name":7})"), "entry 1: `name` must be a string at line 1 column "},
      {payload_with(R"({"name":"N","value":{"v":"x"}})"), "entry 1: `value` must be a string"},
      {payload_with(R"({"name":"N","provider":false})"),
       "entry 1: `provider` must be a string or null"},
      {R"({"created":"c","tool_version":"t","entries":{}})", "`entries` must be a list of entries"},
      {payload_with(kEntry, R"(,"bindings":7)"), "`bindings` must be a list of bindings"},
      {payload_with("42"), "entry 1: an entry must be an object (or an array of its fields)"},
      {R"("just text")", "the payload must be an object (or an array of its fields)"},
      {payload_with(R"(["N","d","vvvvvv",null,false,null,"c",null,false,null,null,false,"extra"])"),
       "entry 1: given as an array, an entry has more than its 12 fields"},
      {payload_with(R"(["N","d","vvvvvv",null,false,null,"c"])"), "entry 1: `stale` is missing"},
      {payload_with(kEntry, R"(,"bindings":[["/p","N","d","x"]])"),
       "binding 1: given as an array, a binding has more than its 3 fields"},
      {payload_with(kEntry) + " x", "trailing characters after the payload"},
      {payload_with(kEntry) + "{}", "trailing characters after the payload"},
      {R"({"created":"c")", "expected `}`, found the end"},
      {R"({"created":"a)"
       "\x01"
       R"("})",
       "control character in a string"},
      {R"({"created":"\ud800"})", "unpaired surrogate in a string"},
      {R"({"created":"\q"})", "invalid escape in a string"},
      {"{\"created\":\"\xff\"}", "invalid UTF-8 in a string"},
      {R"({"x":01})", "expected `}`"},
      {R"({"x":[)" + std::string(200, '[') + std::string(201, ']') + "}", "nested too deeply"},
      {"", "the payload must be an object"},
  };
  for (const Case& c : cases) {
    std::string err = test::error_of([&] { read_payload(c.json); });
    // The input is printed with the message because many rows differ by only a few characters.
    EXPECT_NE(err.find(c.says), std::string::npos) << c.json << "\n  gave: " << err;
  }
}

TEST(ReadPayload, NamesTheElementOfABrokenEntry) {
  // The first entry is valid, so the number in the message has to come from the position of the
  // second.
  std::string err = test::error_of(
      [&] { read_payload(payload_with(std::string(kEntry) + "," + R"({"name":"N","stale":1})")); });
  // A reverse search limited to position 0 is a test for the start of the string.
  EXPECT_EQ(err.rfind("entry 2: `stale` must be true or false", 0), 0u) << err;
  // Type names and parser terms must not leak into an error that a person reads.
  for (const char* internal : {"struct", "Payload_", "element", "field `"})
    EXPECT_EQ(err.find(internal), std::string::npos) << err;
}

TEST(ValidateEntry, FirstBrokenRuleIsTheError) {
  // Each refused row breaks one rule, or several to show which wins, since the checks run from
  // name to identity to value.
  struct Case {
    std::string name, identity, value;
    std::string error;  // empty: valid
  };
  // Both sit exactly at the upper limit, 64 characters for an identity and 16384 for a value, so
  // adding one more character is enough to be refused.
  const std::string id64(64, 'a'), big(16384, 'v');
  // The minimum length counts characters: six two-byte characters pass, while five are refused
  // although they take 10 bytes. Tab, newline and carriage return are allowed, but other controls
  // are not, including U+0085, whereas the no-break space U+00A0 passes. A lone \xff is far too
  // short as well, yet the encoding is what gets reported. The value with a zero byte is built
  // with an explicit length of 8, as it would otherwise end at that byte.
  const std::vector<Case> cases = {
      {"OPENAI_API_KEY", "default", "sk-abcdef", ""},
      {"_x9", id64, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", ""},
      {"K", "a-b_C9", big, ""},
      {"K", "d", "tab\there\nline\r\n", ""},
      {"K", "d", "nbsp\xc2\xa0ok", ""},
      {"9KEY", "default", "vvvvvv", "entry name \"9KEY\" is not a valid variable name"},
      {"BAD-NAME", "default", "vvvvvv", "entry name \"BAD-NAME\" is not a valid variable name"},
      {"K\x1b[31m", "default", "vvvvvv",
       "entry name \"K\\u{1b}[31m\" is not a valid variable name"},
      {"", "default", "vvvvvv", "entry name \"\" is not a valid variable name"},
      {"K", "", "vvvvvv", "entry K has an invalid identity \"\""},
      {"K", id64 + "a", "vvvvvv", "entry K has an invalid identity \"" + id64 + "a\""},
      {"K", "a.b", "vvvvvv", "entry K has an invalid identity \"a.b\""},
      {"K", "d", "vvvvv", "entry K@d: value length out of range"},
      {"K", "d", big + "v", "entry K@d: value length out of range"},
      {"K", "d", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "entry K@d: value length out of range"},
      {"K", "d", "esc\x1b[0mxx", "entry K@d: value contains control characters"},
      {"K", "d", "del\x7fxxxx", "entry K@d: value contains control characters"},
      {"K", "d", "nel\xc2\x85xxxx", "entry K@d: value contains control characters"},
      {"K", "d", std::string("nul\0xxxx", 8), "entry K@d: value contains control characters"},
      // The reader never gives such a value; one built in memory is named
      // for what it is, not for its length.
      {"K", "d", "abcdefg\xff", "entry K@d: value is not valid UTF-8 text"},
      {"K", "d", "\xff", "entry K@d: value is not valid UTF-8 text"},
  };
  for (const Case& c : cases) {
    Entry e = entry(c.name, c.value);
    // Replaces the "default" set by the helper, so that each row controls its identity too.
    e.identity = c.identity;
    std::string err = test::error_of([&] { validate_entry(e); });
    // A refused value names the rule every door keeps.
    std::string want = c.error;
    // The rule text is appended only to value errors, recognised by ": value ". Name and identity
    // errors do not contain that and are compared as they stand.
    if (want.find(": value ") != std::string::npos) want += ": " + std::string(value::kRule);
    // For a valid row the helper is expected to return "(no error)", so an empty `want` is turned
    // into that text.
    EXPECT_EQ(err, want.empty() ? "(no error)" : want) << c.name << "@" << c.identity;
  }
}

}  // namespace
}  // namespace bramblekey::bundle
