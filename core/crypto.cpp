#include "crypto.hpp"

#include <sodium.h>

#include "error.hpp"
#include "text.hpp"

namespace bramblekey::crypto {
namespace {
void ensure_init() {
  static const int ok = sodium_init();
  if (ok < 0) throw Error("libsodium could not be initialised");
}
}  // namespace

std::string sha256(std::string_view bytes) {
  ensure_init();
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  return text::hex(sha256(bytes));
}

std::string random_bytes(size_t n) {
  ensure_init();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string random_hex(size_t n) {
  return text::hex(random_bytes(n));
}

}  // namespace bramblekey::crypto
