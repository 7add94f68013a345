#include "core/stash/open.hpp"

#include <iostream>

#include "core/stash/file.hpp"
#include "core/stash/keyring.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"

namespace bramblekey::stash {
namespace {

constexpr const char* kWarning =
    "bramblekey: WARNING — using insecure-file stash (plaintext, 0600). For CI/tests only.\n";

}  // namespace

std::unique_ptr<Stash> open(const config::Config& cfg) {
  return open(cfg, std::cerr);
}

std::unique_ptr<Stash> open(const config::Config& cfg, std::ostream& warnings) {
  std::string choice = "auto";
  std::optional<std::string> env = sys::env("BRAMBLEKEY_STASH");
  if (env && text::valid_utf8(*env))
    choice = *env;
  else if (cfg.stash_backend)
    choice = *cfg.stash_backend;

  if (choice == "keyring") return std::make_unique<KeyringStash>();
  if (choice == "insecure-file") {
    warnings << kWarning << std::flush;
    return std::make_unique<FileStash>(FileStash::create(warnings));
  }
  if (choice == "auto") {
    // Never a fall-back to the plaintext file: that would store secrets in
    // the clear without the person having chosen it.
    KeyringStash::open_proven();
    return std::make_unique<KeyringStash>();
  }
  throw Error::format("unknown stash backend '{}'", choice);
}

}  // namespace bramblekey::stash
