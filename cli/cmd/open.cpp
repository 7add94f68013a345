#include "open.hpp"

#include <fmt/core.h>

#include <iostream>
#include <string>

#include "cli/notify.hpp"
#include "cli/platform/browser.hpp"
#include "cli/util.hpp"
#include "core/config.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::cmd::open {

std::string redirect_page(const std::string& link) {
  // The script reads the address from the anchor, so it is escaped once,
  // for the markup, and never spliced into script text.
  std::string href = text::escape_markup(link, true);
  return fmt::format(
      "<!doctype html><html><head><meta charset=utf-8><meta name=referrer "
      "content=no-referrer><meta http-equiv=refresh content=\"0;url={0}\"><title>bramblekey "
      "inbox</title></head><body><a id=go href=\"{0}\">Open the bramblekey inbox</a><script>"
      "location.replace(document.getElementById(\"go\").href)</script></body></html>\n",
      href);
}

int open_inbox() {
  // The link carries the full session, which can approve cards: no agent
  // may get it, so nothing is started before this check.
  util::require_human("open", "it prints the full inbox session, which can approve cards");
  config::Config cfg = util::load_config();
  // A port held by another process is told once, below: the start would
  // only say it first in other words.
  notify::InboxState state = notify::inbox_state(cfg);
  if (state == notify::InboxState::NotRunning) state = notify::ensure_inbox(cfg);
  if (auto why = util::inbox_unavailable(cfg, state)) {
    std::cerr << "bramblekey: " << *why << "\n";
    std::cerr.flush();
    return 1;
  }
  std::string link = util::inbox_url_human(cfg, std::nullopt, state);
  // The link goes to the browser through a page in a private file, never as
  // an argument: other local users can read a process's command line.
  std::optional<std::string> missed =
      platform::browser::show_private_page(redirect_page(link), config::config_dir());
  std::cout << link << "\n";
  if (missed) {
    std::cout.flush();
    util::tell_failure(std::cerr, "no browser was opened: " + *missed,
                       "; open the link above in your browser by hand.");
  }
  return 0;
}

}  // namespace bramblekey::cli::cmd::open
