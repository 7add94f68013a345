// A private key as a person pastes one: made fresh by openssl for the test,
// so that no key is kept in the source tree.
#pragma once

#include <stdexcept>
#include <string>

#include "support.hpp"

namespace bramblekey::test {

// An RSA key of 2048 bits in PEM form: 28 lines of at most 64 characters,
// each ending with a line break.
inline std::string fresh_pem_key() {
  ProcessResult made =
      run_process({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
  if (made.status != 0 || made.out.rfind("-----BEGIN PRIVATE KEY-----\n", 0) != 0)
    throw std::runtime_error("openssl genpkey failed: " + made.err);
  return made.out;
}

}  // namespace bramblekey::test
