// `import` at a terminal: refusals that change nothing, the conflict plans
// and the person's answers, rotation carried over, bindings listed or
// applied, and a bundle sealed by an independent writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli/cmd/bundle/import.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "machine.hpp"

namespace bramblekey::test {
namespace {

// The passphrase that `seal` encrypts with and that `run` types unless a test passes another, so a
// plain `run` gets past decryption.
const std::string kImportPass = "import pass phrase";

// Looks in `r.out` alone. For runs at a terminal that is where the tests find prompts, reports and
// error lines together, so one search covers them.
bool shows(const ProcessResult& r, const std::string& text) {
  return r.out.find(text) != std::string::npos;
}

// Each test gets its own machine and a path for one bundle. The path names no file until `seal` or
// `write_bytes` puts one there, so a test that calls `run` first would be testing a missing file.
class Import : public ::testing::Test {
 protected:
  Machine m;
  fs::path file = m.user() / "in.bundle";

  // Replaces whatever bundle was at `file`, which lets one test seal and import several bundles in
  // turn on the same machine.
  void seal(const bundle::Payload_& p) { write_bytes(file, cheap_seal(p, kImportPass)); }
  // Types `pass` at the passphrase prompt and `answers` at the questions after it; `close_input`
  // is for a person who ends the input instead of answering. The flags come by value because the
  // command line is built in place around them.
  ProcessResult run(std::vector<std::string> flags, const std::string& answers = {},
                    const std::string& pass = kImportPass, bool close_input = false) {
    // The subcommand goes in front and the file at the end: `{"--no-verify"}` becomes `import
    // --no-verify <user>/in.bundle`.
    flags.insert(flags.begin(), "import");
    flags.push_back(file.string());
    return m.at_terminal(flags, pass, answers, close_input);
  }
};

// The creation time is fixed because tests compare it literally in the line "bundle from
// 2026-12-01T00:00:00Z (...)". Changing it here breaks those expectations.
bundle::Payload_ payload(std::vector<bundle::Entry> entries,
                         std::vector<bundle::Binding> bindings = {}) {
  bundle::Payload_ p;
  p.created = "2026-12-01T00:00:00Z";
  p.tool_version = "0.2.0";
  p.entries = std::move(entries);
  p.bindings = std::move(bindings);
  return p;
}

// Built with `push_back` because a braced initializer list would copy the entry out of the list
// instead of moving it.
std::vector<bundle::Entry> one(bundle::Entry e) {
  std::vector<bundle::Entry> v;
  v.push_back(std::move(e));
  return v;
}

// The payload is plain JSON written out by hand and sealed by `bundle_tool`, so neither the
// program's serializer nor its sealing code takes part. An error that the program's writer and
// reader share would pass a round trip but not this test.
TEST_F(Import, ABundleSealedByAnIndependentWriterWithFourLanes) {
  // The nesting of braces matters to nlohmann::json: the value of "entries" is a list holding one
  // list of name/value pairs, which becomes an array of one object. One level fewer would make it
  // a bare object.
  nlohmann::json p = {{"created", "2026-12-02T00:00:00Z"},
                      {"tool_version", "9.9"},
                      {"entries",
                       {{{"name", "RESEND_API_KEY"},
                         {"identity", "default"},
                         {"value", "re_1234567890"},
                         {"sensitive", false},
                         {"created", "2026-01-01T00:00:00Z"},
                         {"stale", false}}}}};
  // The numbers are the memory in KiB, the passes and the lanes of the key derivation, here 19456,
  // 2 and 4. The tool reads the passphrase from the first line of its input and the payload from
  // the rest.
  ProcessResult sealed =
      bundle_tool({"seal", file.string(), "19456", "2", "4"}, kImportPass + "\n" + p.dump());
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  ProcessResult r = run({"--no-verify"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(shows(r, "bundle from 2026-12-02T00:00:00Z (1 entries, 0 bindings)\n")) << r.out;
  EXPECT_TRUE(
      shows(r, "\u2713 1 added, 0 replaced, 0 unchanged, 0 kept; 0 of 0 bindings applied\n"));
  EXPECT_TRUE(shows(r, fmt::format("delete {} when you are done with it\n", file.string())));
  EXPECT_EQ(m.value("RESEND_API_KEY", "default"), "re_1234567890");
  std::optional<db::SecretMeta> row = m.db().get_secret("RESEND_API_KEY", "default");
  ASSERT_TRUE(row);
  // `--no-verify` is remembered on the stored row and does more than skip the check of this run.
  EXPECT_TRUE(row->verify_off);
  // No provider in the entry: the registry's.
  EXPECT_TRUE(row->provider && !row->provider->empty());
  // The audit row names the file the keys came from, so the expected detail has to be the same
  // path that `run` put on the command line.
  auto audit = m.db().recent_audit(1);
  EXPECT_EQ(audit[0].action, "import");
  EXPECT_EQ(audit[0].detail, "from " + file.string());
}

// Each case is a complete file with the one error it must give. The machine's state is recorded
// once before the loop and compared after each case, so a refusal that had already stored
// something shows up under that case's label.
TEST_F(Import, RefusalsChangeNothing) {
  // Gives the state something to lose: on an empty machine a refusal that wiped the stash would
  // look the same as one that left it alone.
  m.store("KEPT_TOKEN", "default", "kept-value-1");
  std::string good =
      cheap_seal(payload(one(entry("NEW_TOKEN", "default", "new-value-1"))), kImportPass);
  // Rewrites the three key-derivation costs in the header of a good bundle and leaves the rest as
  // sealed. The result could not be decrypted with the changed costs, so getting the message about
  // the limits proves that they are checked before any key is derived.
  auto costs = [&](std::uint32_t mem, std::uint32_t t, std::uint32_t p) {
    std::string b = good;
    // Memory, passes and lanes are 32-bit little-endian numbers at bytes 14, 18 and 22. For
    // example 19455 is 0x4BFF, so bytes 14 to 17 become FF 4B 00 00.
    for (auto [at, v] : {std::pair{14, mem}, {18, t}, {22, p}})
      for (int k = 0; k < 4; ++k)
        b[static_cast<size_t>(at + k)] = static_cast<char>((v >> (8 * k)) & 0xFF);
    return b;
  };
  // An XOR with a nonzero constant changes the byte whatever it was. Writing a fixed value could
  // by chance match what the sealing put there and leave the bundle intact.
  auto flip = [&](size_t at) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ 0x20);
    return b;
  };
  // The format version is a 16-bit little-endian number at bytes 12 and 13, just before the costs:
  // version 2 is stored as 02 00.
  auto version = [&](std::uint16_t v) {
    std::string b = good;
    b[12] = static_cast<char>(v & 0xFF);
    b[13] = static_cast<char>(v >> 8);
    return b;
  };
  // The two `work` entries clash although their values differ, and the `default` one between them
  // does not clash with either. A check that compared names only, or neighbours only, would give a
  // different result.
  std::vector<bundle::Entry> twice;
  twice.push_back(entry("TWICE_TOKEN", "work", "first-value-1"));
  twice.push_back(entry("TWICE_TOKEN", "default", "other-identity"));
  twice.push_back(entry("TWICE_TOKEN", "work", "second-value-2"));
  bundle::Entry undated = entry("SOME_TOKEN", "default", "value-123456");
  undated.created = "yesterday";
  bundle::Entry used = entry("SOME_TOKEN", "default", "value-123456");
  used.last_used = "2026-01-01T00:00:00Z\x1b[2J";
  // Entry 500 is the bad one, with 500 good entries ahead of it. An import that stored entries
  // while still checking the list would leave those behind and change the state.
  std::vector<bundle::Entry> thousand;
  for (int k = 0; k < 1000; ++k)
    thousand.push_back(entry(fmt::format("KEY_{}", k), "default", "value-long-enough"));
  thousand[500].identity = "bad.identity";
  // Written by another writer than ours: the twelfth entry's value is a
  // number.
  nlohmann::json numbered = {{"created", "2026-12-02T00:00:00Z"},
                             {"tool_version", "9.9"},
                             {"entries", nlohmann::json::array()}};
  for (int k = 0; k < 12; ++k)
    numbered["entries"].push_back({{"name", fmt::format("KEY_{}", k)},
                                   {"identity", "default"},
                                   {"value", "value-long-enough"},
                                   {"sensitive", false},
                                   {"created", "2026-01-01T00:00:00Z"},
                                   {"stale", false}});
  numbered["entries"][11]["value"] = 12345678;
  const fs::path numbered_file = m.user() / "numbered.bundle";
  ProcessResult sealed = bundle_tool({"seal", numbered_file.string(), "19456", "2", "1"},
                                     kImportPass + "\n" + numbered.dump());
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  // Taken as bytes so that the loop can write this bundle to `file` just like those made by
  // `cheap_seal`.
  const std::string numbered_bytes = read_file(numbered_file);
  // A mistyped passphrase, a cut file and a changed byte share one message, because a failed
  // authentication cannot tell them apart.
  const std::string wrong = "wrong passphrase, or the bundle was modified";
  // `bytes` is the whole file, `pass` what is typed when the program asks, and `error` the text
  // that follows "bramblekey: error: " on the last line.
  struct Case {
    std::string what, bytes, pass, error;
  };
  // Limits are tried one step outside: 19455 KiB against the accepted 19456, and a value of 16385
  // bytes. Losing 5 bytes still leaves enough to attempt decryption, while a file of 81 bytes is
  // refused for its length. The string holding a NUL is given its length, 9, because the
  // constructor without one would stop at "abc". The prepared vectors and entries are moved into
  // their cases and must not be used afterwards.
  const std::vector<Case> cases = {
      {"wrong passphrase", good, "not the passphrase", wrong},
      {"truncated", good.substr(0, good.size() - 5), kImportPass, wrong},
      {"too short", good.substr(0, 81), kImportPass, "not a bramblekey bundle (too short)"},
      {"header byte", flip(30), kImportPass, wrong},
      {"ciphertext byte", flip(good.size() - 20), kImportPass, wrong},
      {"memory below", costs(19455, 2, 1), kImportPass,
       "bundle refuses: its key-derivation parameters are below the safety floor (m=19455 KiB, "
       "t=2, p=1); the file may have been tampered with"},
      {"time above", costs(19456, 17, 1), kImportPass,
       "bundle refuses: its key-derivation parameters are above the ceiling (m=19456 KiB, t=17); "
       "not spending that much memory or time on an unauthenticated header"},
      {"memory above", costs(1048577, 2, 1), kImportPass,
       "bundle refuses: its key-derivation parameters are above the ceiling (m=1048577 KiB, "
       "t=2); not spending that much memory or time on an unauthenticated header"},
      {"lanes above", costs(19456, 2, 17), kImportPass,
       "bundle refuses: its key-derivation parameters are above the ceiling (m=19456 KiB, t=2, "
       "p=17); not spending that much memory or time on an unauthenticated header"},
      {"no lanes", costs(19456, 2, 0), kImportPass,
       "bundle refuses: its key-derivation parameters are below the safety floor (m=19456 KiB, "
       "t=2, p=0); the file may have been tampered with"},
      {"bad magic", flip(3), kImportPass, "not a bramblekey bundle (bad magic)"},
      {"another version", version(2), kImportPass,
       "bundle version 2 is not supported by this bramblekey (supports 1); update bramblekey"},
      {"one bad entry of a thousand", cheap_seal(payload(std::move(thousand)), kImportPass),
       kImportPass,
       "refusing the whole import: entry KEY_500 has an invalid identity \"bad.identity\""},
      {"value off its registry pattern",
       cheap_seal(payload(one(entry("OPENAI_API_KEY", "default", "not-an-openai-key"))),
                  kImportPass),
       kImportPass,
       "entry OPENAI_API_KEY@default does not match the expected shape for OPENAI_API_KEY; "
       "refusing the whole import"},
      {"a value holding a NUL",
       cheap_seal(payload(one(entry("NUL_TOKEN", "default", std::string("abc\0defgh", 9)))),
                  kImportPass),
       kImportPass,
       "refusing the whole import: entry NUL_TOKEN@default: value contains control characters: " +
           std::string(value::kRule)},
      {"a value one byte too long",
       cheap_seal(payload(one(entry("BIG_TOKEN", "default", std::string(16385, 'v')))),
                  kImportPass),
       kImportPass,
       "refusing the whole import: entry BIG_TOKEN@default: value length out of range: " +
           std::string(value::kRule)},
      {"a value that is no string", numbered_bytes, kImportPass,
       "bundle payload is not valid: entry 12: `value` must be a string at line 1 column " +
           std::to_string(numbered.dump().find("12345678") + 1)},
      {"one key twice", cheap_seal(payload(std::move(twice)), kImportPass), kImportPass,
       "the bundle holds TWICE_TOKEN@work twice; refusing the whole import"},
      {"a created time that is none", cheap_seal(payload(one(std::move(undated))), kImportPass),
       kImportPass,
       "refusing the whole import: entry SOME_TOKEN@default: created \"yesterday\" is not an "
       "RFC 3339 time"},
      {"a last use that is no time", cheap_seal(payload(one(std::move(used))), kImportPass),
       kImportPass,
       "refusing the whole import: entry SOME_TOKEN@default: last_used "
       "\"2026-01-01T00:00:00Z\\u{1b}[2J\" is not an RFC 3339 time"},
      {"a binding of no variable",
       cheap_seal(payload({}, {{m.user().string(), "A-TOKEN", "work"}}), kImportPass), kImportPass,
       "refusing the whole import: a binding names \"A-TOKEN\", which is not a valid variable "
       "name"},
      {"a binding to a path with control characters",
       cheap_seal(payload({}, {{m.user().string() + "/\x1b[2J", "A_TOKEN", "work"}}), kImportPass),
       kImportPass,
       "refusing the whole import: the binding of A_TOKEN@work is for \"" + m.user().string() +
           "/\\u{1b}[2J\", a path with control characters"},
  };
  // Taken after the setup, so that only the imports in the loop can make a difference.
  const std::string before = m.state();
  for (const Case& c : cases) {
    write_bytes(file, c.bytes);
    // What the header alone tells is told before a passphrase is asked for.
    bool header = text::starts_with(c.error, "not a bramblekey") ||
                  text::starts_with(c.error, "bundle refuses") ||
                  text::starts_with(c.error, "bundle version");
    // A case the header settles runs without a passphrase to type; the others go through `run`,
    // which supplies the one of the case.
    ProcessResult r = header ? m.person(m.user(), {"import", file.string()}) : run({}, "", c.pass);
    EXPECT_EQ(r.status, 1) << c.what;
    // Matching the end of the output also proves that nothing is printed after the error, such as
    // a summary of an import that went on.
    EXPECT_TRUE(text::ends_with(r.out, "bramblekey: error: " + c.error + "\n")) << c.what << "\n"
                                                                                << r.out;
    // Checks both directions: no prompt when the header is enough to refuse, and a prompt when the
    // fault lies in the encrypted part.
    EXPECT_EQ(r.out.find("passphrase: ") == std::string::npos, header) << c.what;
    EXPECT_EQ(m.state(), before) << c.what;
  }
}

// An equal value would otherwise count as unchanged and need no write. The shape check therefore
// has to come before the comparison with the stash, or the verdict on a bundle would depend on
// what the machine already holds.
TEST_F(Import, AShapeRefusalHoldsEvenWhenTheSameValueIsStored) {
  m.store("OPENAI_API_KEY", "default", "not-an-openai-key");
  seal(payload(one(entry("OPENAI_API_KEY", "default", "not-an-openai-key"))));
  ProcessResult r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(shows(r, "does not match the expected shape for OPENAI_API_KEY")) << r.out;
}

// The paths include ones that would never finish if read blindly: /dev/zero has no end, and
// opening a FIFO for reading normally blocks until a writer appears. A missing check on the file
// type would show as a hang rather than a wrong message.
TEST_F(Import, RefusesWhatIsNotABundleFileBeforeThePassphrase) {
  fs::create_directories(m.user() / "dir");
  ASSERT_EQ(::mkfifo((m.user() / "fifo").c_str(), 0600), 0);
  {
    // Sparse: 64 MiB and one byte without writing them.
    write_file(m.user() / "huge", "");
    // (64 << 20) + 1 is 67108865, the size the expected message quotes.
    fs::resize_file(m.user() / "huge", (64u << 20) + 1);
  }
  struct Case {
    std::string path, error;
  };
  const std::vector<Case> cases = {
      {"/dev/zero", "reading /dev/zero: not a regular file"},
      {(m.user() / "dir").string(),
       "reading " + (m.user() / "dir").string() + ": not a regular file"},
      {(m.user() / "fifo").string(),
       "reading " + (m.user() / "fifo").string() + ": not a regular file"},
      {(m.user() / "gone").string(),
       "reading " + (m.user() / "gone").string() + ": No such file or directory (os error 2)"},
      {(m.user() / "huge").string(),
       (m.user() / "huge").string() + " is 67108865 bytes; a bundle is never that large"},
  };
  for (const Case& c : cases) {
    // Run without a passphrase, since each of these files has to be refused before one is asked
    // for.
    ProcessResult r = m.person(m.user(), {"import", c.path});
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_TRUE(text::ends_with(r.out, "bramblekey: error: " + c.error + "\n")) << r.out;
    EXPECT_EQ(r.out.find("passphrase: "), std::string::npos) << c.path;
  }
}

// The accepting side of the size limit, where "huge" above covers the refusing side. Only the
// reading is tested: the file is a run of zero bytes and no bundle, so it goes to
// `read_bundle_file` directly and needs no machine.
TEST(ReadBundleFile, TakesAFileOfExactlyTheLimit) {
  TempDir d;
  write_file(d / "limit", "");
  fs::resize_file(d / "limit", cli::cmd::bundle::kMaxBundleBytes);
  EXPECT_EQ(cli::cmd::bundle::read_bundle_file(d / "limit").size(),
            cli::cmd::bundle::kMaxBundleBytes);
}

// The bundle meets three situations at once: CONF_TOKEN is here with another value, ONLY_STASH has
// a value here but no index row, and FRESH_TOKEN is new. The first two are conflicts, settled by a
// flag or by an answer; the third is added whatever the plan.
TEST_F(Import, ConflictPlans) {
  struct Case {
    std::string what;
    std::vector<std::string> flags;
    std::string answers;
    bool close_input;
    bool replaced;
  };
  // Only a lone y, in either case and with spaces around it ignored, agrees to a replacement. The
  // default is to keep, so the word "yes", an empty line and the end of input leave the local
  // value in place.
  const std::vector<Case> cases = {
      {"keep-existing", {"--keep-existing"}, "", false, false},
      {"replace", {"--replace"}, "", false, true},
      {"the word yes keeps", {}, "yes\n", false, false},
      {"a capital Y among spaces replaces", {}, "  Y \n", false, true},
      {"an empty line keeps", {}, "\n", false, false},
      {"closed input keeps", {}, "", true, false},
  };
  for (const Case& c : cases) {
    // A new machine for each case, because a replacement in one case would remove the conflict the
    // next one needs.
    Machine fresh;
    db::SecretMeta here;
    here.name = "CONF_TOKEN";
    here.created = "2026-02-02T02:02:02Z";
    here.stale = true;
    here.stale_reason = "rejected";
    here.stale_source = "probe";
    fresh.store(here, "the-local-value");
    fresh.store("ONLY_STASH", "default", "stash-only-here");
    {
      // Drops the index row but not the stashed value, which is the state a store leaves when it
      // stops between the two writes. The inner scope closes the database before the program opens
      // it.
      db::Db db = fresh.db();
      db.delete_secret("ONLY_STASH", "default");
    }
    bundle::Entry e = entry("CONF_TOKEN", "default", "the-bundle-value");
    // Stale on both sides, so the question has to show both marks: STALE for this machine and a
    // lower-case stale for the bundle.
    e.stale = true;
    e.stale_reason = "rejected";
    std::vector<bundle::Entry> entries;
    entries.push_back(std::move(e));
    entries.push_back(entry("ONLY_STASH", "default", "stash-only-there"));
    entries.push_back(entry("FRESH_TOKEN", "default", "fresh-value-1"));
    fs::path f = fresh.user() / "in.bundle";
    write_bytes(f, cheap_seal(payload(std::move(entries)), kImportPass));
    std::vector<std::string> args = {"import", "--no-verify"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(f.string());
    // Both conflicts get the same answer.
    std::string answers = c.answers + c.answers;
    ProcessResult r = fresh.at_terminal(args, kImportPass, answers, c.close_input);
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.out;
    // Either flag settles conflicts in advance, so the questions must appear exactly when no flag
    // was given. That includes the case with closed input, where the question is printed and then
    // finds no answer.
    bool asked = c.flags.empty();
    EXPECT_EQ(shows(r,
                    "CONF_TOKEN@default differs from what this machine has (here: stored "
                    "2026-02-02T02:02:02Z, STALE; bundle: stored 2025-05-05T05:05:05Z, "
                    "stale) \u2014 replace it? [y/N] "),
              asked)
        << c.what << "\n"
        << r.out;
    // In the stash only: no date after "here: stored".
    EXPECT_EQ(shows(r,
                    "ONLY_STASH@default differs from what this machine has (here: stored ; "
                    "bundle: stored 2025-05-05T05:05:05Z) \u2014 replace it? [y/N] "),
              asked)
        << c.what;
    EXPECT_EQ(fresh.value("CONF_TOKEN", "default"),
              c.replaced ? "the-bundle-value" : "the-local-value")
        << c.what;
    EXPECT_EQ(fresh.value("ONLY_STASH", "default"),
              c.replaced ? "stash-only-there" : "stash-only-here")
        << c.what;
    EXPECT_EQ(fresh.value("FRESH_TOKEN", "default"), "fresh-value-1");
    // The value only the stash knew is indexed whichever value stays: the
    // bundle's as an entry, this machine's as any reader finishes it.
    EXPECT_TRUE(fresh.db().get_secret("ONLY_STASH", "default")) << c.what;
    // This line belongs to the kept value alone. When the bundle's value replaces it, storing the
    // entry writes the index row and there is nothing left to report.
    EXPECT_EQ(shows(r,
                    "  ONLY_STASH@default: found in the stash but not in this home's index (a "
                    "store cut short); indexed now\n"),
              !c.replaced)
        << c.what << "\n"
        << r.out;
    // A conflict settled for this machine's value is kept, not unchanged.
    EXPECT_TRUE(shows(r, fmt::format("\u2713 1 added, {} replaced, 0 unchanged, {} kept; 0 of 0 "
                                     "bindings applied\n",
                                     c.replaced ? 2 : 0, c.replaced ? 0 : 2)))
        << c.what << "\n"
        << r.out;
  }
}

// The values are equal here and in the bundle, so only the stale mark could change. ROT_TOKEN
// takes over the request to rotate; STALE_HERE is already stale and keeps its own reason and
// source; OTHER_REASON shows that a provider's rejection reported by another machine is not taken
// over for a value that is unchanged here.
TEST_F(Import, ARotationAskedForElsewhereIsCarriedOverOnce) {
  m.store("ROT_TOKEN", "default", "same-value-1");
  m.store("STALE_HERE", "default", "same-value-2");
  m.db().mark_stale("STALE_HERE", "default", true, "rejected", "probe");
  m.store("OTHER_REASON", "default", "same-value-3");
  std::vector<bundle::Entry> entries;
  for (const char* name : {"ROT_TOKEN", "STALE_HERE"}) {
    bundle::Entry e = entry(name, "default", "");
    e.value = Secret(std::string(name) == "ROT_TOKEN" ? "same-value-1" : "same-value-2");
    e.stale = true;
    e.stale_reason = "you asked to rotate it (2026-11-11)";
    entries.push_back(std::move(e));
  }
  bundle::Entry other = entry("OTHER_REASON", "default", "same-value-3");
  other.stale = true;
  other.stale_reason = "rejected (HTTP 401)";
  entries.push_back(std::move(other));
  seal(payload(std::move(entries)));
  ProcessResult r = run({});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(shows(r,
                    "  ROT_TOKEN@default: same value, marked for rotation as on the exporting "
                    "machine\n"))
      << r.out;
  EXPECT_FALSE(shows(r, "STALE_HERE@default: same value"));
  // Taking over the mark does not count as a replacement: ROT_TOKEN is among the three unchanged
  // keys.
  EXPECT_TRUE(shows(r, "\u2713 0 added, 0 replaced, 3 unchanged, 0 kept;"));
  auto rot = m.db().get_secret("ROT_TOKEN", "default");
  EXPECT_TRUE(rot->stale);
  EXPECT_EQ(rot->stale_reason, "you asked to rotate it (2026-11-11)");
  // The source is recorded as "rotate" although the bundle's entry sets none, so it is derived
  // from the reason. STALE_HERE keeps "probe" below, which shows that the import did not rewrite
  // its row.
  EXPECT_EQ(rot->stale_source, "rotate");
  EXPECT_EQ(m.db().get_secret("STALE_HERE", "default")->stale_source, "probe");
  EXPECT_FALSE(m.db().get_secret("OTHER_REASON", "default")->stale);
  // Every entry is stale in the bundle: nothing to sweep.
  EXPECT_FALSE(shows(r, "verifying imported keys"));
}

// Three imports on one machine, each with a single new key: a stale one, a live one, and a live
// one with `--no-verify`. Only the second has anything to verify, and each bundle replaces the
// previous one at `file`.
TEST_F(Import, TheSweepIsAnnouncedOnlyWhenThereIsSomethingToSweep) {
  bundle::Entry stale = entry("STALE_ONE", "default", "stale-value-1");
  stale.stale = true;
  seal(payload(one(std::move(stale))));
  ProcessResult r = run({});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(shows(r, "verifying imported keys"));
  // An added stale key without a reason is stale "at the source".
  auto row = m.db().get_secret("STALE_ONE", "default");
  EXPECT_EQ(row->stale_reason, "stale at the source");
  EXPECT_EQ(row->stale_source, "report");

  seal(payload(one(entry("LIVE_ONE", "default", "live-value-1"))));
  r = run({});
  EXPECT_TRUE(shows(r,
                    "verifying imported keys against their providers (--no-verify to "
                    "skip)\u2026\n"))
      << r.out;
  // Paired with the check on LIVE_TWO below: verification is turned off on the row only when the
  // flag was given.
  EXPECT_FALSE(m.db().get_secret("LIVE_ONE", "default")->verify_off);
  seal(payload(one(entry("LIVE_TWO", "default", "live-value-2"))));
  r = run({"--no-verify"});
  EXPECT_FALSE(shows(r, "verifying imported keys"));
  EXPECT_TRUE(m.db().get_secret("LIVE_TWO", "default")->verify_off);
}

TEST_F(Import, BindingsAreListedAndAppliedOnlyWhereTheDirectoryIsPaired) {
  fs::path paired = m.project("paired"), unpaired = m.project("unpaired");
  std::string paired_id;
  {
    db::Db db = m.db();
    // `workspace_for` is what sets the two directories apart: both exist, but only this one gets a
    // workspace on this machine. Its id is kept to look the binding up after each run.
    paired_id = db.workspace_for(paired).id;
  }
  // Four bindings, of which two can be matched to a directory here. The relative path and the one
  // that does not exist get no line of their own, but they still count in "of 4 bindings applied".
  std::vector<bundle::Binding> bindings = {{paired.string(), "A_TOKEN", "work"},
                                           {unpaired.string(), "A_TOKEN", "home"},
                                           {"relative/dir", "A_TOKEN", "x"},
                                           {(m.user() / "nowhere").string(), "A_TOKEN", "y"}};
  seal(payload({}, bindings));
  // The report shortens the home directory to ~, so the expected text cannot use the full paths
  // that went into the bundle.
  const std::string p = "~/projects/paired", u = "~/projects/unpaired";
  ProcessResult r = run({});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(shows(r, "bundle from 2026-12-01T00:00:00Z (0 entries, 4 bindings)\n"));
  // The two lines and the summary are matched as one piece, which proves that nothing is printed
  // between them about the other two bindings.
  EXPECT_TRUE(
      shows(r, "  binding NOT applied (use --apply-bindings): " + p +
                   " \u2192 A_TOKEN@work\n  binding NOT applied (use --apply-bindings): " + u +
                   " \u2192 A_TOKEN@home\n\u2713 0 added, 0 replaced, 0 unchanged, 0 kept; 0 "
                   "of 4 bindings applied\n"))
      << r.out;
  // Being listed must not have stored anything; the same bundle is then imported again with the
  // flag.
  EXPECT_FALSE(m.db().binding(paired_id, "A_TOKEN"));

  r = run({"--apply-bindings"});
  EXPECT_TRUE(
      shows(r, "  binding applied: " + p +
                   " \u2192 A_TOKEN@work\n  binding NOT applied (directory not paired on "
                   "this machine yet): " +
                   u +
                   " \u2192 A_TOKEN@home\n\u2713 0 added, 0 replaced, 0 unchanged, 0 kept; 1 "
                   "of 4 bindings applied\n"))
      << r.out;
  EXPECT_EQ(m.db().binding(paired_id, "A_TOKEN"), "work");
}

TEST_F(Import, ControlCharactersFromTheBundleNeverReachTheTerminal) {
  bundle::Payload_ p = payload(one(entry("SOME_TOKEN", "default", "value-123456")));
  // The escape character and the bell frame a sequence that sets a terminal's title. Only these
  // control bytes are dropped: the printable rest, "]0;owned", stays visible in the expected line.
  // Unlike the times of an entry, the bundle's own creation time is shown and not refused for its
  // form.
  p.created = "2026\x1b]0;owned\x07-12-01";
  seal(p);
  ProcessResult r = run({"--no-verify"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(shows(r, "bundle from 2026]0;owned-12-01 (1 entries")) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

// Where a value or a time with control characters is refused, descriptive texts are cleaned and
// kept. The test follows them to the index row and then to the output of `list`.
TEST_F(Import, TextsThatCouldDriveATerminalAreStoredWithoutTheirControlCharacters) {
  bundle::Entry e = entry("SOME_TOKEN", "default", "value-123456");
  e.provider = "Acme\x1b]0;owned\x07 Cloud";
  e.source_url = "https://acme.example/keys\x1b[2J";
  e.stale = true;
  // The bytes C2 9B are the UTF-8 form of U+009B, a single character that starts a control
  // sequence just as ESC [ does, so a filter that knows only ASCII would miss it. The literal is
  // split because \x takes in as many hex digits as follow, and "31" would become part of the
  // escape.
  e.stale_reason =
      "rejected\r\xc2\x9b"
      "31m (HTTP 401)";
  e.stale_source = "probe\n";
  // One hour ahead of UTC, so 01:00:00+01:00 is stored as 00:00:00Z. The last use below loses its
  // fraction of a second for the same uniform form.
  e.created = "2026-01-01T01:00:00+01:00";
  e.last_used = "2026-03-03T03:03:03.250Z";
  seal(payload(one(std::move(e))));
  ProcessResult r = run({"--no-verify"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::optional<db::SecretMeta> row = m.db().get_secret("SOME_TOKEN", "default");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->provider, "Acme]0;owned Cloud");
  EXPECT_EQ(row->source_url, "https://acme.example/keys[2J");
  EXPECT_EQ(row->stale_reason, "rejected31m (HTTP 401)");
  EXPECT_EQ(row->stale_source, "probe");
  // Times take the one form the index compares as text.
  EXPECT_EQ(row->created, "2026-01-01T00:00:00Z");
  EXPECT_EQ(row->last_used, "2026-03-03T03:03:03Z");
  ProcessResult listed = m.person(m.user(), {"list"});
  ASSERT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("Acme]0;owned Cloud"), std::string::npos) << listed.out;
  for (char c : {'\x1b', '\x07', '\r'})
    EXPECT_EQ(listed.out.find(c), std::string::npos) << listed.out;
}

// A right-to-left override in a provider's name would reverse the rest of
// its line in `list`: what the program stores, and what `list` shows of an
// index that already holds one, carries none.
TEST_F(Import, BidirectionalFormattingFromTheBundleNeverReachesTheTerminal) {
  bundle::Entry e = entry("SOME_TOKEN", "default", "value-123456");
  e.provider = "Acme \u202eduolC\u202c";
  e.source_url = "https://acme.example/\u2066keys\u2069\u200f";
  seal(payload(one(std::move(e))));
  ProcessResult r = run({"--no-verify"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::optional<db::SecretMeta> row = m.db().get_secret("SOME_TOKEN", "default");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->provider, "Acme duolC");
  EXPECT_EQ(row->source_url, "https://acme.example/keys");

  // Stored directly, past the cleaning an import does, so that the raw characters are in the
  // index. What `list` prints of this row can only be clean if `list` filters it on output.
  db::SecretMeta older;
  older.name = "OLDER_TOKEN";
  older.identity = "default";
  older.provider = "Evil\u202e\x1b]0;owned\x07 Corp";
  older.created = "2026-01-01T00:00:00Z";
  older.stale = true;
  older.stale_reason = "rejected \u2067by\u2069 \u061cthe provider";
  m.store(older, "older-value-123456");
  ProcessResult listed = m.person(m.user(), {"list"});
  ASSERT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("Acme duolC"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("Evil]0;owned Corp"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("rejected by the provider"), std::string::npos) << listed.out;
  // Compared as strings because each of the bidirectional characters takes two or three bytes in
  // UTF-8 and does not fit a `char`.
  for (const char* c : {"\u202e", "\u202c", "\u2067", "\u2069", "\u061c", "\x1b", "\x07"})
    EXPECT_EQ(listed.out.find(c), std::string::npos) << listed.out;
}

TEST_F(Import, TheEntryLimit) {
  std::vector<bundle::Entry> many;
  // The loop runs up to and including the limit, which makes 10000 + 1 entries, the smallest
  // number that is refused.
  for (size_t k = 0; k <= cli::cmd::bundle::kMaxEntries; ++k)
    many.push_back(entry(fmt::format("K{}", k), "default", "vvvvvv"));
  seal(payload(std::move(many)));
  ProcessResult r = run({});
  EXPECT_EQ(r.status, 1);
  // The line describing the bundle comes first: the count is known only once the payload has been
  // decrypted, so this refusal cannot come before the passphrase.
  EXPECT_TRUE(shows(r,
                    "bundle from 2026-12-01T00:00:00Z (10001 entries, 0 bindings)\n"
                    "bramblekey: error: bundle has 10001 entries; refusing more than 10000\n"))
      << r.out;
  // K0 would be the first key stored if the count were checked too late. The stash file need not
  // exist after a refusal, so its existence is tested before a value is looked up.
  EXPECT_FALSE(fs::exists(m.home() / "insecure-stash.json") &&
               m.value("K0", "default").has_value());
}

// The home's own index refuses every row of `name` as a full disk would: the
// program meets a real SQLite failure after the stash has taken the value.
void fill_index_for(Machine& m, const std::string& name) {
  // Triggers are part of the database file, so they outlast this connection and also act in the
  // program's own process.
  db::Db db = m.db();
  // Both statements are covered because a new key arrives as an insert and a known one may be
  // changed by an update. ABORT undoes the failing statement and hands its text to the caller,
  // which is how the message reaches the program's error line.
  for (const char* op : {"INSERT", "UPDATE"})
    db.exec(
        fmt::format("CREATE TRIGGER full_{0} BEFORE {0} ON secrets WHEN NEW.name = '{1}' "
                    "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                    op, name));
}
// Needs `fill_index_for` to have run on the same machine: without IF EXISTS, dropping a trigger
// that is not there is an error in SQLite.
void free_index(Machine& m) {
  db::Db db = m.db();
  db.exec("DROP TRIGGER full_INSERT");
  db.exec("DROP TRIGGER full_UPDATE");
}

// `export` at a terminal with one passphrase typed twice; what it sealed.
bundle::Payload_ export_sealed_at(Machine& m, ProcessResult& r) {
  const std::string pass = "exported pass phrase";
  // The output path is relative and ends up in the user's directory, where the terminal is started
  // and where the bundle is read back from.
  auto t = m.terminal(m.user(), {"export", "-o", "out.bundle"});
  // The second prompt is awaited only after the first was answered. If the export fails early and
  // never asks, the function still goes on to collect its status and output.
  if (t->wait_for("passphrase: ")) {
    t->type(pass + "\n");
    if (t->wait_for("again: ")) t->type(pass + "\n");
  }
  r.status = t->wait();
  r.out = t->output();
  m.keep_output(r.out);
  // A failed export gives an empty payload, so callers have to check `r.status` before they look
  // at the entries.
  if (r.status != 0) return {};
  return bundle::open(read_file(m.user() / "out.bundle"), Secret(pass));
}

// An import the index stops halfway (a full disk, a kill) leaves the key it
// was storing as it found it, says so, and keeps the keys before it; the
// next import stores the rest, and every key is listed and exported.
TEST_F(Import, AnInterruptedImportLeavesItsKeyAsItWasAndTheNextOneFinishesIt) {
  struct Case {
    std::string what;
    std::optional<std::string> before;  // SRC_KEY_1's value here
  };
  for (const Case& c : {Case{"a new key", std::nullopt}, Case{"a replacement", "old-value-1"}}) {
    SCOPED_TRACE(c.what);
    Machine here;
    if (c.before) here.store("SRC_KEY_1", "default", *c.before);
    std::vector<bundle::Entry> entries;
    // The order is the point: the blocked key stands in the middle, so there is one key before it
    // that must stay stored and one after it that must not be reached.
    entries.push_back(entry("SRC_KEY_0", "default", "value-zero-0"));
    entries.push_back(entry("SRC_KEY_1", "default", "value-one-1"));
    entries.push_back(entry("SRC_KEY_2", "default", "value-two-2"));
    for (const char* v : {"value-zero-0", "value-one-1", "value-two-2", "old-value-1"})
      here.stored(v);
    fs::path f = here.user() / "b.bundle";
    write_bytes(f, cheap_seal(payload(std::move(entries)), kImportPass));
    // The row is compared as serialized JSON, which covers the fields in one go instead of only
    // the value. An empty string stands for no row.
    const std::string before_row =
        c.before ? nlohmann::ordered_json(*here.db().get_secret("SRC_KEY_1", "default")).dump()
                 : "";

    fill_index_for(here, "SRC_KEY_1");
    ProcessResult r =
        here.at_terminal({"import", "--replace", "--no-verify", f.string()}, kImportPass);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(text::ends_with(
        r.out,
        "bramblekey: error: nothing was stored for SRC_KEY_1@default: database or disk is "
        "full\n"))
        << r.out;
    EXPECT_EQ(here.value("SRC_KEY_0", "default"), "value-zero-0");
    // The value had already gone into the stash when the index refused it, so this holds only if
    // the stash was put back: to old-value-1 in one case, to no value at all in the other.
    EXPECT_EQ(here.value("SRC_KEY_1", "default"), c.before);
    EXPECT_EQ(here.value("SRC_KEY_2", "default"), std::nullopt);
    std::optional<db::SecretMeta> row = here.db().get_secret("SRC_KEY_1", "default");
    EXPECT_EQ(row ? nlohmann::ordered_json(*row).dump() : "", before_row);

    free_index(here);
    r = here.at_terminal({"import", "--replace", "--no-verify", f.string()}, kImportPass);
    ASSERT_EQ(r.status, 0) << r.out;
    // SRC_KEY_0 survived the first run and is now the unchanged one. With a new key the other two
    // are added, giving 2 and 0; with a replacement SRC_KEY_1 is replaced and only SRC_KEY_2 is
    // added, giving 1 and 1.
    EXPECT_TRUE(shows(r, fmt::format("\u2713 {} added, {} replaced, 1 unchanged, 0 kept;",
                                     c.before ? 1 : 2, c.before ? 1 : 0)))
        << r.out;
    ProcessResult listed = here.person(here.user(), {"list"});
    // The newline in front ties the match to the start of a line, so a mention of the key
    // elsewhere in the output does not count.
    EXPECT_TRUE(shows(listed, "\nSRC_KEY_1 ")) << listed.out;
    EXPECT_TRUE(shows(listed, "\n3 secrets in the insecure-file stash")) << listed.out;
    ProcessResult exported;
    // The round trip through `export` shows that the stash and the index agree again: it has to
    // find a value for each of the three indexed keys.
    bundle::Payload_ sealed = export_sealed_at(here, exported);
    ASSERT_EQ(exported.status, 0) << exported.out;
    EXPECT_TRUE(shows(exported, "Exporting 3 of 3 indexed secrets to ")) << exported.out;
    ASSERT_EQ(sealed.entries.size(), 3u);
    EXPECT_EQ(sealed.entries[1].name, "SRC_KEY_1");
    EXPECT_EQ(sealed.entries[1].value.view(), "value-one-1");
    here.expect_no_value_leaked({});
  }
}

// A value the stash already holds under a key this home's index does not
// know (left by an earlier build's cut-short store) is the bundle's entry
// recorded, not an unchanged key.
TEST_F(Import, ASameValueTheIndexDoesNotKnowIsRecordedNotUnchanged) {
  // Written to the stash alone, under its `name@identity` key, so the index has no row for it.
  m.file_stash().set("SRC_KEY_1@default", Secret("value-one-1"));
  m.stored("value-one-1");
  bundle::Entry e = entry("SRC_KEY_1", "default", "value-one-1");
  e.provider = "Acme";
  seal(payload(one(std::move(e))));
  ProcessResult r = run({"--no-verify"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(shows(r,
                    "  SRC_KEY_1@default: in the stash but not in this home's index (a store cut "
                    "short); recorded\n"
                    "\u2713 1 added, 0 replaced, 0 unchanged, 0 kept;"))
      << r.out;
  std::optional<db::SecretMeta> row = m.db().get_secret("SRC_KEY_1", "default");
  ASSERT_TRUE(row);
  // The date and the provider are those of the bundle's entry, which proves that the entry was
  // recorded. A row made up from the stashed value alone could not know them.
  EXPECT_EQ(row->created, "2025-05-05T05:05:05Z");
  EXPECT_EQ(row->provider, "Acme");
  EXPECT_EQ(m.db().recent_audit(1)[0].action, "import");
}

// A value a paste cut short left here (a missing key's, or a rotation's
// over the key it replaces) waits for its card: the prompt says so, and
// replacing it names that card and closes it, so that no card is left
// asking for a key the import stored.
TEST_F(Import, AValueACutShortPasteLeftNamesItsCardAndReplacingItClosesIt) {
  // The paste has to be killed at one exact moment, which `killed_once_stashed` needs strace for.
  // Where tracing is not possible the test is skipped instead of failing.
  if (!e2e::World::can_trace()) GTEST_SKIP() << "strace cannot trace here";
  for (bool rotated : {false, true}) {
    SCOPED_TRACE(rotated ? "a rotation" : "a missing key");
    Machine here;
    fs::path a = here.project("a");
    const std::string old_value = "sk-old-value-0123", cut = "sk-cut-short-4567",
                      bundled = "sk-from-the-bundle-89";
    for (const std::string& v : {old_value, cut, bundled})
      here.stored(v);
    // Status 10 goes with a card left open for a person; the checks below count on exactly one.
    ASSERT_EQ(here.agent(a, {"need", "FOO_API_KEY"}).status, 10);
    // For the rotation the first card is answered with the old value and `rotate` then opens a new
    // one. Both variants thus arrive at the same point with one open card, differing in whether a
    // value was there before.
    if (rotated) {
      ProcessResult r = here.agent(a, {"answer", "--stdin", "--skip-check"}, old_value + "\n");
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      ASSERT_EQ(here.person(a, {"rotate", "FOO_API_KEY"}).status, 10);
    }
    std::vector<db::Task> open = here.open_cards();
    ASSERT_EQ(open.size(), 1u);
    // A copy, because `open` is assigned again further down while the id is still needed.
    const db::Task card = open[0];
    {
      // The inner scope ends the terminal process before the import starts. The nonzero exit alone
      // does not tell when the process died, so the stash is checked right after it.
      PtyProcess t(here.killed_once_stashed({"answer", card.id, "--skip-check"}), here.base(a));
      ASSERT_TRUE(t.wait_for("Paste FOO_API_KEY (input hidden): ")) << t.output();
      t.type(cut + "\n");
      EXPECT_NE(t.wait(), 0) << t.output();
      here.keep_output(t.output());
    }
    ASSERT_EQ(here.value("FOO_API_KEY", "default"), cut) << "the paste was not cut after the stash";

    fs::path f = here.user() / "in.bundle";
    write_bytes(f, cheap_seal(payload(one(entry("FOO_API_KEY", "default", bundled))), kImportPass));
    // Answering n first shows that asking alone changes nothing: the cut value stays and its card
    // is still pending, ready for the second import with `--replace`.
    ProcessResult r = here.at_terminal({"import", "--no-verify", f.string()}, kImportPass, "n\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(shows(r,
                      "FOO_API_KEY@default differs from what this machine has (here: the value "
                      "a paste for card " +
                          card.id +
                          " left when it was cut short, which waits for that card; bundle: "
                          "stored 2025-05-05T05:05:05Z) \u2014 replace it? [y/N] "))
        << r.out;
    EXPECT_EQ(here.value("FOO_API_KEY", "default"), cut);
    EXPECT_EQ(here.card(card.id)->status, db::TaskStatus::Pending);

    r = here.at_terminal({"import", "--replace", "--no-verify", f.string()}, kImportPass);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(shows(r, "  FOO_API_KEY@default: replaced the value a paste for card " + card.id +
                             " left when it was cut short; card " + card.id +
                             " is closed\n\u2713 0 added, 1 replaced, 0 unchanged, 0 kept;"))
        << r.out;
    EXPECT_EQ(here.value("FOO_API_KEY", "default"), bundled);
    EXPECT_EQ(here.card(card.id)->status, db::TaskStatus::Answered);
    // The note says how the card was closed, since nobody answered it by hand.
    EXPECT_EQ(here.card(card.id)->note, "stored by an import of a bundle");
    EXPECT_TRUE(here.open_cards().empty());

    // The directory that asked is served where its grant allows, and
    // otherwise asks for approval: one card, not two.
    ProcessResult need = here.agent(a, {"need", "FOO_API_KEY"});
    // In the rotation the directory had already answered a card for this key, so `need` succeeds
    // and the new value reaches its environment. For the missing key no answer was ever completed
    // there, so `need` ends with 10 again, and the single open card now asks for approval and not
    // for a value.
    if (rotated) {
      EXPECT_EQ(need.status, 0) << need.out << need.err;
      EXPECT_EQ(here.env_value(a, "FOO_API_KEY"), bundled);
    } else {
      EXPECT_EQ(need.status, 10) << need.out << need.err;
      open = here.open_cards();
      ASSERT_EQ(open.size(), 1u);
      EXPECT_EQ(open[0].kind, db::TaskKind::Approval);
    }
    here.expect_no_value_leaked({a / ".env.local"});
  }
}

}  // namespace
}  // namespace bramblekey::test
