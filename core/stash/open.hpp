// The choice of the stash backend, made once per command.
#pragma once

#include <memory>

#include "core/config.hpp"
#include "core/stash/file.hpp"
#include "core/stash/stash.hpp"

namespace bramblekey::stash {

// The backend named by BRAMBLEKEY_STASH (when set to valid text, even empty),
// else by the settings' stash_backend, else "auto". The plaintext backend
// tells `notices` that it is in use and, from then on, what its reads put
// right; the program passes its own (cli::util::open_stash), so that the person
// hears of a stash that keeps values in the clear. There is no default: a
// caller says whom it tells, so none keeps quiet by leaving it out.
std::unique_ptr<Stash> open(const config::Config& cfg, const Notices& notices);

}  // namespace bramblekey::stash
