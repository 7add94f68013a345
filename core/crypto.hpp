// Hashing and randomness on libsodium, shared by the modules that need them
// (lock-file names, per-project identities, ids, generated values, tokens).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/secret.hpp"

namespace bramblekey::crypto {

// 32-byte SHA-256 digest.
std::string sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// `n` bytes from the operating system's secure random source.
std::string random_bytes(size_t n);
// `n` random bytes as 2n lower-case hexadecimal digits.
std::string random_hex(size_t n);
// The same for a token or key, made straight in its wiping holder.
Secret random_hex_secret(size_t n);

}  // namespace bramblekey::crypto
