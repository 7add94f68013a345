// Opening bundles: any file, and any plaintext sealed under a valid header,
// is either refused with an error or read into a payload whose entries
// write and read back unchanged. Built with the low key-derivation costs of
// the fuzz build, so every input can reach the payload reader.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/bundle/format.hpp"
#include "core/error.hpp"

namespace bundle = bramblekey::bundle;

namespace {

const bramblekey::Secret kPass("fuzzing passphrase");

void check(bool ok) {
  if (!ok) std::abort();
}

// `plain` sealed under a fixed header at the lowest costs.
std::string seal_text(std::string_view plain) {
  std::string b(bundle::kMagic);
  const unsigned char costs[14] = {1, 0, 8, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  b.append(reinterpret_cast<const char*>(costs), sizeof costs);
  b.append(std::string(bundle::kSaltSize, 's'));
  b.append(std::string(bundle::kNonceSize, 'n'));
  bramblekey::Secret key = bundle::derive_key(kPass.view(), b.substr(26, 16), 8, 1, 1);
  std::string ct(plain.size() + bundle::kTagSize, '\0');
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(ct.data()), &n,
      reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
      reinterpret_cast<const unsigned char*>(b.data()), bundle::kHeaderSize, nullptr,
      reinterpret_cast<const unsigned char*>(b.data() + 42),
      reinterpret_cast<const unsigned char*>(key.view().data()));
  return b + ct;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte chooses: a whole file, or a plaintext to seal first.
  std::string file = (data[0] & 1) ? seal_text(rest) : std::string(rest);
  try {
    bundle::Payload_ p = bundle::open(file, kPass);
    bundle::Payload_ again = bundle::read_payload(bundle::write_payload(p).view());
    check(again.entries.size() == p.entries.size());
    check(again.bindings == p.bindings);
    for (size_t k = 0; k < p.entries.size(); ++k) {
      check(again.entries[k].name == p.entries[k].name);
      check(again.entries[k].value == p.entries[k].value);
      check(again.entries[k].stale_reason == p.entries[k].stale_reason);
      try {
        bundle::validate_entry(p.entries[k]);
      } catch (const bramblekey::Error&) {
      }
    }
  } catch (const bramblekey::Error&) {
  }
  return 0;
}
