// `registry`: the built-in provider list, for anyone.
#pragma once

#include <iosfwd>

namespace bramblekey::cli::cmd::registry {

// Every registry entry on a line of its own, then the count and where to add
// a missing one. Touches no state.
int print_registry(std::ostream& out);
// The command: the list on standard output.
int registry();

}  // namespace bramblekey::cli::cmd::registry
