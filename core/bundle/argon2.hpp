// Argon2id from libargon2, loaded the first time a bundle key is derived
// (platform/library.hpp says why). libsodium, linked into the program, holds
// an Argon2 of its own under the same function names; only libargon2's is
// ever called, found in the library itself rather than by name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bramblekey::bundle::argon2 {

// libargon2's argon2id_hash_raw: ARGON2_OK, or the library's error code.
// Throws "cannot load {library}: {why}" when the library cannot be loaded.
int id_hash_raw(std::uint32_t time, std::uint32_t memory_kib, std::uint32_t lanes,
                const void* passphrase, std::size_t passphrase_size, const void* salt,
                std::size_t salt_size, void* out, std::size_t out_size);

// The library's text for an error code.
const char* error_message(int code);

}  // namespace bramblekey::bundle::argon2
