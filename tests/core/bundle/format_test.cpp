// The sealed file: its header byte for byte, the order of the checks that
// open it, and that any change to a sealed file is caught.
#include "core/bundle/format.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>
#include <string>

#include "core/error.hpp"
#include "core/text.hpp"
#include "support/support.hpp"

namespace bramblekey::bundle {
namespace {

// The cheapest costs a bundle may carry, so each test derives in a moment.
constexpr Costs kCheap{19456, 2, 1};
// At 21 characters this clears the 12 that sealing demands, so tests using it fail only for the
// reason they set up.
const Secret kPass("correct horse battery");

// Builds the same content on every call, which lets a test compare the size of a sealed file with
// a separately written copy of the payload.
Payload_ sample() {
  Payload_ p;
  p.created = "2026-12-16T04:00:00Z";
  p.tool_version = "0.2.0";
  Entry e;
  e.name = "OPENAI_API_KEY";
  e.identity = "default";
  e.value = Secret("sk-test-value-1");
  e.created = "2026-01-01T00:00:00Z";
  p.entries.push_back(std::move(e));
  return p;
}

// Stores the value least significant byte first, overwriting in place: 65536 becomes 00 00 01 00.
// The string must already reach `at` + 4 bytes, as nothing here makes it grow.
void put_u32(std::string& b, size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k)
    b[at + static_cast<size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

// A file sealed by hand around any plaintext, as a foreign writer would.
std::string seal_text(std::string_view plain, std::string_view pass, Costs c) {
  // Lays the header out by offset: 12 bytes of magic, the version at 12, memory, time and lanes at
  // 14, 18 and 22, the salt at 26 and the nonce at 42, ending at 66. The version literal is given
  // its length because it contains a zero byte.
  std::string b(kMagic);
  b += std::string("\x01\x00", 2);
  b.resize(26);
  put_u32(b, 14, c.memory_kib);
  put_u32(b, 18, c.time);
  put_u32(b, 22, c.lanes);
  b += std::string(16, 's') + std::string(24, 'n');
  // The salt is taken from the header just built, so a reader deriving from the same bytes arrives
  // at the same key.
  Secret key = derive_key(pass, b.substr(26, 16), c.memory_kib, c.time, c.lanes);
  std::string ct(plain.size() + kTagSize, '\0');
  unsigned long long n = 0;
  // The whole header is passed as associated data: it stays readable but is covered by the tag, so
  // altering a cost or the salt breaks authentication. The nonce is read straight from offset 42,
  // and the output is the ciphertext followed by the tag.
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(ct.data()), &n,
      reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
      reinterpret_cast<const unsigned char*>(b.data()), kHeaderSize, nullptr,
      reinterpret_cast<const unsigned char*>(b.data() + 42),
      reinterpret_cast<const unsigned char*>(key.view().data()));
  return b + ct;
}

TEST(Seal, WritesTheFixedHeaderAndOpensBack) {
  std::string sealed = seal(sample(), kPass);
  // Only the first 26 bytes are predictable, since the random salt starts there. In little-endian
  // order they spell version 1, 65536 KiB, time 3 and one lane, the costs `seal` picks by itself.
  const std::string prefix = text::hex(std::string_view(sealed).substr(0, 26));
  EXPECT_EQ(prefix,
            "42524d4b455942554e444c45"
            "0100"
            "00000100"
            "03000000"
            "01000000");
  // The cipher adds no padding, so the file is exactly the header, the payload's own length and
  // the tag.
  EXPECT_EQ(sealed.size(), kHeaderSize + write_payload(sample()).size() + kTagSize);
  Payload_ back = open(sealed, kPass);
  ASSERT_EQ(back.entries.size(), 1u);
  EXPECT_EQ(back.entries[0].value.view(), "sk-test-value-1");
}

// The passphrase and payload are the same both times, so any difference comes from the random
// parts. A repeated salt and nonce would mean encrypting twice under the same key and nonce, which
// this cipher must not do.
TEST(Seal, FreshSaltAndNonceEveryTime) {
  std::string a = seal_with_costs(sample(), kPass, kCheap);
  std::string b = seal_with_costs(sample(), kPass, kCheap);
  EXPECT_NE(a.substr(26, 16), b.substr(26, 16));
  EXPECT_NE(a.substr(42, 24), b.substr(42, 24));
  EXPECT_NE(a.substr(kHeaderSize), b.substr(kHeaderSize));
}

TEST(Seal, CountsPassphraseCharactersNotBytes) {
  const std::string refusal =
      "passphrase must be at least 12 characters (or use the generated one)";
  // Eleven ASCII characters, one below the limit.
  EXPECT_EQ(test::error_of([] { seal_with_costs(sample(), Secret("elevenchars"), kCheap); }),
            refusal);
  // Twelve two-byte characters.
  std::string twelve;
  for (int k = 0; k < 12; ++k)
    twelve += "\xc3\xa9";
  // These 12 characters take 24 bytes. Dropping the first two bytes below removes one whole
  // character, so the text stays valid UTF-8.
  std::string sealed = seal_with_costs(sample(), Secret(twelve), kCheap);
  EXPECT_EQ(open(sealed, Secret(twelve)).entries.size(), 1u);
  // Eleven of them are 22 bytes and still too few.
  EXPECT_EQ(test::error_of([&] { seal_with_costs(sample(), Secret(twelve.substr(2)), kCheap); }),
            refusal);
}

// The order shown is size, magic, version, cost floor, cost ceiling and only then the passphrase.
// Costs come from a header that is not yet authenticated, so they have to be bounded before any
// key is derived from them.
TEST(Open, ChecksInOrderBeforeSpendingAnyWork) {
  std::string good = seal_with_costs(sample(), kPass, kCheap);
  // Each call patches a fresh copy of the good file, leaving the rest of its bytes as they were.
  auto with_costs = [&](std::uint32_t m, std::uint32_t t, std::uint32_t p) {
    std::string b = good;
    put_u32(b, 14, m);
    put_u32(b, 18, t);
    put_u32(b, 22, p);
    return b;
  };
  const std::string floor =
      "bundle refuses: its key-derivation parameters are below the safety floor (m={} KiB, t={}, "
      "p={}); the file may have been tampered with";
  const std::string ceiling =
      "bundle refuses: its key-derivation parameters are above the ceiling (m={} KiB, t={}); not "
      "spending that much memory or time on an unauthenticated header";
  // Replaces the first remaining `{}` each time, so values fill the text from left to right. There
  // must be a placeholder for every value: with none left, replace would throw.
  auto fill = [](std::string f, std::vector<std::uint32_t> v) {
    for (std::uint32_t x : v)
      f.replace(f.find("{}"), 2, std::to_string(x));
    return f;
  };
  std::string v2 = good;
  // Offset 12 is the low byte of the version, right after the magic.
  v2[12] = 2;
  std::string magic = good;
  magic[0] = 'X';
  struct Case {
    std::string bytes;
    std::string error;
  };
  // Each refused cost sits one step outside its range or far beyond it: memory 19455 against a
  // floor of 19456 and 1048577 against a ceiling of 1048576, time 1 and 17 around 2 to 16, lanes 0
  // and 17 around 1 to 16. Too many lanes gets a wording that also names p. The 81-byte file is
  // one byte short of the smallest accepted size.
  const std::vector<Case> cases = {
      {good.substr(0, 81), "not a bramblekey bundle (too short)"},
      {magic, "not a bramblekey bundle (bad magic)"},
      {v2, "bundle version 2 is not supported by this bramblekey (supports 1); update bramblekey"},
      {with_costs(19455, 3, 1), fill(floor, {19455, 3, 1})},
      {with_costs(65536, 1, 1), fill(floor, {65536, 1, 1})},
      {with_costs(65536, 3, 0), fill(floor, {65536, 3, 0})},
      {with_costs(65536, 3, 17),
       "bundle refuses: its key-derivation parameters are above the ceiling (m=65536 KiB, t=3, "
       "p=17); not spending that much memory or time on an unauthenticated header"},
      {with_costs(1048577, 3, 1), fill(ceiling, {1048577, 3})},
      {with_costs(65536, 17, 1), fill(ceiling, {65536, 17})},
      {with_costs(0xFFFFFFFF, 0xFFFFFFFF, 1), fill(ceiling, {0xFFFFFFFF, 0xFFFFFFFF})},
      // The floor is judged before the ceiling.
      {with_costs(0xFFFFFFFF, 0xFFFFFFFF, 0), fill(floor, {0xFFFFFFFF, 0xFFFFFFFF, 0})},
  };
  for (const Case& c : cases) {
    // The header is judged before the passphrase, empty or not.
    EXPECT_EQ(test::error_of([&] { open(c.bytes, Secret()); }), c.error);
    EXPECT_EQ(test::error_of([&] { open(c.bytes, kPass); }), c.error);
  }
  // With nothing wrong in the header, the empty passphrase is finally what gets refused.
  EXPECT_EQ(test::error_of([&] { open(good, Secret()); }), "empty passphrase");
}

TEST(Open, AnyChangeIsTheSameRefusalAsAWrongPassphrase) {
  const std::string refusal = "wrong passphrase, or the bundle was modified";
  std::string good = seal_with_costs(sample(), kPass, kCheap);
  // One message serves both causes, since a failed tag cannot tell a wrong key from altered bytes.
  EXPECT_EQ(test::error_of([&] { open(good, Secret("correct horse battery!")); }), refusal);
  // Header bytes that still pass the checks: costs within range, salt, nonce.
  for (size_t at :
       {size_t{18}, size_t{26}, size_t{41}, size_t{42}, size_t{65}, kHeaderSize, good.size() - 1}) {
    // The offsets cover the low byte of the time cost, the first and last bytes of the salt (26,
    // 41) and of the nonce (42, 65), the first byte of ciphertext and the last byte of the tag.
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ (at == 18 ? 0x07 : 0x01));  // t 2 becomes 5
    EXPECT_EQ(test::error_of([&] { open(b, kPass); }), refusal) << "byte " << at;
  }
  // One byte shorter is still above the minimum size, so the loss is found by the tag and not by
  // the length check.
  EXPECT_EQ(test::error_of([&] { open(good.substr(0, good.size() - 1), kPass); }), refusal);
  // The smallest well-formed file gets as far as authentication.
  EXPECT_EQ(test::error_of([&] { open(good.substr(0, kMinFileSize), kPass); }), refusal);
  // A short passphrase is only refused when sealing.
  std::string short_pass = seal_text(write_payload(sample()).view(), "abc", kCheap);
  // The file is sealed by hand because `seal_with_costs` would refuse a three-character
  // passphrase.
  EXPECT_EQ(open(short_pass, Secret("abc")).entries.size(), 1u);
}

TEST(Open, APayloadThatDoesNotParseIsInvalidWithTheReason) {
  // The plaintext is authentic but lacks `entries`, so decryption succeeds and the failure comes
  // from the payload reader.
  std::string b = seal_text(R"({"created":"c","tool_version":"t"})", "pass phrase 12", kCheap);
  // Declared outside the try block so that the caught error can be examined after the handler
  // ends. `FAIL` returns from the test if `open` throws nothing.
  Error e("");
  try {
    open(b, Secret("pass phrase 12"));
    FAIL() << "opened";
  } catch (const Error& caught) {
    e = caught;
  }
  EXPECT_EQ(e.message(), "bundle payload is not valid");
  ASSERT_EQ(e.causes().size(), 1u);
  EXPECT_EQ(e.causes()[0], "`entries` is missing");
}

// The lane count feeds into the key, so 1 and 16 lanes give different keys from the same input,
// while repeating a call gives the same one.
TEST(DeriveKey, EveryLaneCountTheFormatAcceptsAndTheLibrarysErrors) {
  const std::string salt(16, 'x');
  Secret one = derive_key("pw", salt, 19456, 2, 1);
  Secret sixteen = derive_key("pw", salt, 19456, 2, 16);
  EXPECT_EQ(one.size(), 32u);
  EXPECT_EQ(sixteen.size(), 32u);
  EXPECT_FALSE(one == sixteen);
  EXPECT_TRUE(one == derive_key("pw", salt, 19456, 2, 1));
  // libsodium's own Argon2id (one lane) gives the same key.
  unsigned char ref[32];
  // crypto_pwhash takes its memory limit in bytes, hence 19456 * 1024 for a cost stated in KiB.
  ASSERT_EQ(
      crypto_pwhash(ref, sizeof ref, "pw", 2, reinterpret_cast<const unsigned char*>(salt.data()),
                    2, 19456 * 1024, crypto_pwhash_ALG_ARGON2ID13),
      0);
  EXPECT_TRUE(one.equals(std::string_view(reinterpret_cast<const char*>(ref), 32)));
  // Argon2 needs at least 8 KiB per lane and a salt of at least 8 bytes. These calls pass 4 KiB
  // and then 5 bytes, and the library's own message comes through behind an `argon2: ` prefix.
  EXPECT_EQ(test::error_of([&] { derive_key("pw", salt, 4, 2, 1); }),
            "argon2: Memory cost is too small");
  EXPECT_EQ(test::error_of([&] { derive_key("pw", "short", 19456, 2, 1); }),
            "argon2: Salt is too short");
}

TEST(GeneratePassphrase, FiveGroupsOfFourFromTheAlphabet) {
  // The letters i, l and o and the digits 0 and 1 are absent, leaving 23 letters and 8 digits.
  const std::string alphabet = "abcdefghjkmnpqrstuvwxyz23456789";
  std::set<char> drawn;
  std::set<std::string> seen;
  for (int round = 0; round < 200; ++round) {
    Secret p = generate_passphrase();
    std::string_view v = p.view();
    ASSERT_EQ(v.size(), 24u);
    for (size_t k = 0; k < v.size(); ++k) {
      // Five groups of four and four dashes make 24 characters, with the dashes at 4, 9, 14 and
      // 19, where k % 5 is 4.
      if (k % 5 == 4) {
        EXPECT_EQ(v[k], '-') << v;
      } else {
        EXPECT_NE(alphabet.find(v[k]), std::string::npos) << v;
        drawn.insert(v[k]);
      }
    }
    seen.insert(std::string(v));
  }
  // Each of the 200 rounds yields 20 characters, so with even draws a repeated passphrase or an
  // undrawn character is too unlikely to disturb the test.
  EXPECT_EQ(seen.size(), 200u);
  // 4000 draws reach every one of the 31 characters.
  EXPECT_EQ(drawn.size(), alphabet.size());
}

}  // namespace
}  // namespace bramblekey::bundle
