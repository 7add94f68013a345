// `open`: the person's way into the inbox, started if need be and opened in
// the browser with the full session.
#pragma once

#include <string>

namespace bramblekey::cli::cmd::open {

// Makes sure the inbox runs, opens the full-session link in the browser and
// prints it. Only for a person at a terminal; 1 (with the reason on standard
// error) when there is no inbox to send the person to.
int open_inbox();

// A page that takes the browser straight on to `link`.
std::string redirect_page(const std::string& link);

}  // namespace bramblekey::cli::cmd::open
