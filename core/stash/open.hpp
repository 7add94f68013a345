// The choice of the stash backend, made once per command.
#pragma once

#include <iosfwd>
#include <memory>

#include "core/config.hpp"
#include "core/stash/stash.hpp"

namespace bramblekey::stash {

// The backend named by BRAMBLEKEY_STASH (when set to valid text, even empty),
// else by the settings' stash_backend, else "auto". The plaintext backend's
// warnings go to `warnings`.
std::unique_ptr<Stash> open(const config::Config& cfg);
std::unique_ptr<Stash> open(const config::Config& cfg, std::ostream& warnings);

}  // namespace bramblekey::stash
