/*
 * Turns a payload into bytes sealed under a passphrase, and back. Sealing writes the header,
 * derives the key from the passphrase and salt, and encrypts the JSON from write_payload. Opening
 * goes the other way: check_header, the derivation with the costs it returns, decryption, and only
 * then read_payload, which therefore sees authenticated text alone. Both directions must agree on
 * the offsets, the little-endian numbers and the inputs of derive_key, or a bundle will not open.
 */
#include "format.hpp"

#include <argon2.h>
#include <fmt/core.h>
#include <sodium.h>

#include <cstring>

#include "core/bundle/argon2.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace bramblekey::bundle {
namespace {

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k)
    out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}
// The highest byte is the last of the four: 00 00 01 00 gives 65536. The cast keeps a byte of 0x80
// or more from being sign-extended. The caller must know that four bytes exist from `at`.
std::uint32_t get_u32(std::string_view b, size_t at) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k)
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(k)]);
  return v;
}
std::uint16_t get_u16(std::string_view b, size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

}  // namespace

Secret derive_key(std::string_view passphrase, std::string_view salt, std::uint32_t memory_kib,
                  std::uint32_t time, std::uint32_t lanes) {
  unsigned char key[32];
  // Wipes the stack copy of the key on both ways out, the throw below included.
  WipeOnExit wiped(key);
  // id_hash_raw takes time before memory, the reverse of derive_key; both are 32-bit numbers, so
  // the compiler would not notice a swap.
  int rc = argon2::id_hash_raw(time, memory_kib, lanes, passphrase.data(), passphrase.size(),
                               salt.data(), salt.size(), key, sizeof key);
  if (rc != ARGON2_OK) throw Error(fmt::format("argon2: {}", argon2::error_message(rc)));
  return Secret(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
}

std::string seal(const Payload_& payload, const Secret& passphrase) {
  return seal_with_costs(payload, passphrase, kSealCosts);
}

// The costs are written as given: a bundle sealed with costs outside kFloor to kCeiling is refused
// later by check_header.
std::string seal_with_costs(const Payload_& payload, const Secret& passphrase, Costs costs) {
  if (text::loose_char_count(passphrase.view()) < 12)
    throw Error("passphrase must be at least 12 characters (or use the generated one)");
  std::string salt = crypto::random_bytes(kSaltSize);
  // Drawn anew for each bundle, as the cipher must not meet the same key and nonce twice.
  std::string nonce = crypto::random_bytes(kNonceSize);
  std::string out;
  out.append(kMagic);
  put_u16(out, kVersion);
  put_u32(out, costs.memory_kib);
  put_u32(out, costs.time);
  put_u32(out, costs.lanes);
  out += salt;
  out += nonce;

  Secret key = derive_key(passphrase.view(), salt, costs.memory_kib, costs.time, costs.lanes);
  Secret json = write_payload(payload);
  // Sized before the pointers below are taken, since growing the string afterwards could move it
  // and leave them dangling.
  out.resize(kHeaderSize + json.size() + kTagSize);
  auto* header = reinterpret_cast<const unsigned char*>(out.data());
  auto* cipher = reinterpret_cast<unsigned char*>(out.data() + kHeaderSize);
  unsigned long long written = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      cipher, &written, reinterpret_cast<const unsigned char*>(json.view().data()), json.size(),
      header, kHeaderSize, nullptr, reinterpret_cast<const unsigned char*>(nonce.data()),
      reinterpret_cast<const unsigned char*>(key.view().data()));
  if (rc != 0) throw Error("encryption failed");
  out.resize(kHeaderSize + written);
  return out;
}

Costs check_header(std::string_view bytes) {
  // Comes first so that the fixed offsets below lie inside the input: 12 bytes of magic, the
  // version at 12, the costs at 14, 18 and 22.
  if (bytes.size() < kMinFileSize) throw Error("not a bramblekey bundle (too short)");
  if (bytes.substr(0, kMagic.size()) != kMagic) throw Error("not a bramblekey bundle (bad magic)");
  std::uint16_t version = get_u16(bytes, 12);
  if (version != kVersion)
    throw Error(fmt::format(
        "bundle version {} is not supported by this bramblekey (supports {}); update bramblekey",
        version, kVersion));
  Costs c{get_u32(bytes, 14), get_u32(bytes, 18), get_u32(bytes, 22)};
  // Each cost is held to its own limit: with the normal floor, 65536 KiB and t=1 is refused
  // because t must be at least 2, however large the memory.
  if (c.memory_kib < kFloor.memory_kib || c.time < kFloor.time || c.lanes < kFloor.lanes)
    throw Error(fmt::format(
        "bundle refuses: its key-derivation parameters are below the safety floor (m={} KiB, "
        "t={}, p={}); the file may have been tampered with",
        c.memory_kib, c.time, c.lanes));
  if (c.memory_kib > kCeiling.memory_kib || c.time > kCeiling.time || c.lanes > kCeiling.lanes)
    throw Error(fmt::format(
        "bundle refuses: its key-derivation parameters are above the ceiling (m={} KiB, t={}{}); "
        "not spending that much memory or time on an unauthenticated header",
        c.memory_kib, c.time,
        c.lanes > kCeiling.lanes ? fmt::format(", p={}", c.lanes) : std::string()));
  return c;
}

Payload_ open(std::string_view bytes, const Secret& passphrase) {
  Costs c = check_header(bytes);
  if (passphrase.empty()) throw Error("empty passphrase");

  // 26 is 12 + 2 + 3 x 4 (magic, version, costs), 42 adds the 16 of the salt, and the nonce ends
  // at 66, kHeaderSize. A change to the layout has to be made here and in check_header too.
  std::string_view salt = bytes.substr(26, kSaltSize);
  std::string_view nonce = bytes.substr(42, kNonceSize);
  Secret key = derive_key(passphrase.view(), salt, c.memory_kib, c.time, c.lanes);
  std::string_view sealed = bytes.substr(kHeaderSize);
  // Cannot wrap: check_header has required at least 82 bytes, the header and a tag.
  std::string plain(sealed.size() - kTagSize, '\0');
  WipeOnExit wiped(plain);
  unsigned long long n = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(plain.data()), &n, nullptr,
      reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
      reinterpret_cast<const unsigned char*>(bytes.data()), kHeaderSize,
      reinterpret_cast<const unsigned char*>(nonce.data()),
      reinterpret_cast<const unsigned char*>(key.view().data()));
  if (rc != 0) throw Error("wrong passphrase, or the bundle was modified");
  try {
    return read_payload(std::string_view(plain.data(), n));
  } catch (const Error& e) {
    Error out(e);
    out.context("bundle payload is not valid");
    throw out;
  }
}

Secret generate_passphrase() {
  static constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
  static_assert(kAlphabet.size() == 31);
  // A byte below 248 (8 x 31) picks a character uniformly; the rest are
  // drawn again.
  constexpr unsigned kLimit = 8 * kAlphabet.size();
  Secret out;
  out.reserve(24);
  while (out.size() < 24) {
    // Places 4, 9, 14 and 19 take the dash. The loop ends at 24, before another falls due, which
    // leaves 20 random characters.
    if (out.size() % 5 == 4) {
      out.push_back('-');
      continue;
    }
    std::string byte = crypto::random_bytes(1);
    unsigned b = static_cast<unsigned char>(byte[0]);
    // A byte of 100 picks index 7 (100 % 31), an "h"; 252 adds nothing and the loop draws again.
    if (b < kLimit) out.push_back(kAlphabet[b % kAlphabet.size()]);
  }
  return out;
}

}  // namespace bramblekey::bundle
