// The `doctor` command: one checklist line per part of the installation,
// and an exit code that tells a script whether the installation can work.
// It looks only: it never starts the inbox and never reads a stored value.
#pragma once

#include <iosfwd>

namespace bramblekey::cli::cmd::doctor {

// Prints the checklist to standard output; 1 when the settings file is
// missing, the stash fails its check, the index cannot be opened or the
// inbox port is held by another process, else 0.
int doctor();
int doctor(std::ostream& out);

}  // namespace bramblekey::cli::cmd::doctor
