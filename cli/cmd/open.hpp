// The two commands the entry point carries out itself: `open` (the person's
// way into the inbox) and `registry` (the built-in provider list).
#pragma once

#include <iosfwd>
#include <string>

namespace bramblekey::cmd::open {

// Makes sure the inbox runs, opens the full-session link in the browser and
// prints it. Only for a person at a terminal; 1 (with the reason on standard
// error) when there is no inbox to send the person to.
int open_inbox();

// A page that takes the browser straight on to `link`.
std::string redirect_page(const std::string& link);

// Every registry entry on a line of its own, then the count and where to add
// a missing one. Touches no state.
int print_registry(std::ostream& out);

}  // namespace bramblekey::cmd::open
