#include "core/stash/open.hpp"

#include "core/stash/file.hpp"
#include "core/stash/keyring.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"

namespace bramblekey::stash {

std::unique_ptr<Stash> open(const config::Config& cfg, const Notices& notices) {
  std::string choice = "auto";
  std::optional<std::string> env = sys::env("BRAMBLEKEY_STASH");
  if (env && text::valid_utf8(*env))
    choice = *env;
  else if (cfg.stash_backend)
    choice = *cfg.stash_backend;

  if (choice == "keyring") return std::make_unique<KeyringStash>();
  if (choice == "insecure-file") {
    if (notices.plaintext_in_use) notices.plaintext_in_use();
    return std::make_unique<FileStash>(FileStash::create(notices));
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
