// Opens a link in the person's default browser.
#pragma once

#include <string>

namespace bramblekey::browser {

// Starts xdg-open on `url`, detached and not waited for; a failure to start it
// is ignored (callers print the link either way).
void open(const std::string& url);

}  // namespace bramblekey::browser
