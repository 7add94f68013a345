/*
 * Calls libargon2 through two function pointers, which functions() fills on the first call from
 * either wrapper and both wrappers then share.
 */
#include "argon2.hpp"

#include <argon2.h>

#include <mutex>

#include "core/platform/library.hpp"

namespace bramblekey::bundle::argon2 {
namespace {

struct Functions {
  decltype(&::argon2id_hash_raw) id_hash_raw;
  decltype(&::argon2_error_message) error_message;
};

const Functions& functions() {
  static Functions fns;
  static std::once_flag loaded;
  // If loading or binding throws, the flag stays unset and the next call tries again; callers that
  // arrive together wait here until the pointers are filled.
  std::call_once(loaded, [] {
    platform::Library lib(BRAMBLEKEY_ARGON2_LIBRARY);
    lib.bind(fns.id_hash_raw, "argon2id_hash_raw");
    lib.bind(fns.error_message, "argon2_error_message");
    // Comes after both binds; the pointers outlive `lib`, which ends with this lambda.
    lib.keep();
  });
  return fns;
}

}  // namespace

int id_hash_raw(std::uint32_t time, std::uint32_t memory_kib, std::uint32_t lanes,
                const void* passphrase, std::size_t passphrase_size, const void* salt,
                std::size_t salt_size, void* out, std::size_t out_size) {
  return functions().id_hash_raw(time, memory_kib, lanes, passphrase, passphrase_size, salt,
                                 salt_size, out, out_size);
}

const char* error_message(int code) {
  return functions().error_message(code);
}

}  // namespace bramblekey::bundle::argon2
