// The sealed bundle file: a fixed 66-byte header (magic, version, the
// Argon2id costs, salt and nonce) followed by the payload JSON encrypted with
// XChaCha20-Poly1305 under a key derived from the passphrase. The header is
// the cipher's associated data, so a changed cost, salt or nonce fails
// authentication like a wrong passphrase does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bundle/payload.hpp"
#include "core/secret.hpp"

namespace bramblekey::bundle {

inline constexpr std::string_view kMagic = "BRMKEYBUNDLE";
inline constexpr std::uint16_t kVersion = 1;
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kHeaderSize = 66;
inline constexpr size_t kMinFileSize = kHeaderSize + kTagSize;

// The Argon2id costs a header carries.
struct Costs {
  std::uint32_t memory_kib = 65536;
  std::uint32_t time = 3;
  std::uint32_t lanes = 1;
};

// What every bundle is sealed with.
inline constexpr Costs kSealCosts{};
// The range a header's costs must lie in before any work is spent on it.
// The fuzz build lowers both ends so that each run derives in microseconds.
#ifdef BRAMBLEKEY_BUNDLE_LOW_COSTS
inline constexpr Costs kFloor{8, 1, 1};
inline constexpr Costs kCeiling{256, 2, 16};
#else
inline constexpr Costs kFloor{19456, 2, 1};
inline constexpr Costs kCeiling{1048576, 16, 16};
#endif

// Argon2id (version 0x13) of `passphrase` with `salt` and the costs: the
// 32-byte key, or "argon2: {why}".
Secret derive_key(std::string_view passphrase, std::string_view salt, std::uint32_t memory_kib,
                  std::uint32_t time, std::uint32_t lanes);

// The bundle bytes for `payload`, sealed under `passphrase` (at least 12
// characters) with fresh salt and nonce.
std::string seal(const Payload_& payload, const Secret& passphrase);
// The same with chosen costs, for tests and benchmarks that cannot spend a
// full derivation on every bundle.
std::string seal_with_costs(const Payload_& payload, const Secret& passphrase, Costs costs);

// What can be told of a bundle without its passphrase: its length, magic,
// version and the costs in their range. Returns the costs; the first failing
// check is the error.
Costs check_header(std::string_view bytes);

// Checks the header, derives the key, authenticates and decrypts, and reads
// the payload; the first failing check is the error.
Payload_ open(std::string_view bytes, const Secret& passphrase);

// Five groups of four characters from a 31-character alphabet without look-
// alikes, joined by "-".
Secret generate_passphrase();

}  // namespace bramblekey::bundle
