/*
 * Wraps libsodium's SHA-256 and random source, with hexadecimal forms built on the raw bytes. Each
 * function that calls libsodium directly runs ensure_init first.
 */
#include "crypto.hpp"

#include <sodium.h>

#include <algorithm>

#include "error.hpp"
#include "text.hpp"

namespace bramblekey::crypto {
namespace {
void ensure_init() {
  // A static runs sodium_init once, even with several threads. It returns 1 when already
  // initialised, so just negative results are failures.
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

Secret random_hex_secret(size_t n) {
  ensure_init();
  Secret out;
  out.reserve(2 * n);
  unsigned char buf[32];
  // Works in blocks of up to 32 bytes: n = 40 takes 32, then 8, and gives 80 digits.
  for (size_t done = 0; done < n;) {
    size_t k = std::min(n - done, sizeof buf);
    randombytes_buf(buf, k);
    for (size_t i = 0; i < k; ++i) {
      out.push_back(text::kLowerHex[buf[i] >> 4]);
      out.push_back(text::kLowerHex[buf[i] & 15]);
    }
    done += k;
  }
  // The raw bytes equal the secret, so they are cleared from the stack.
  wipe(reinterpret_cast<char*>(buf), sizeof buf);
  return out;
}

}  // namespace bramblekey::crypto
