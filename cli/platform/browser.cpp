#include "browser.hpp"

#include "core/platform/process.hpp"

namespace bramblekey::browser {

void open(const std::string& url) {
  process::Command c;
  c.program = "xdg-open";
  c.args = {url};
  c.in = c.out = c.err = process::Io::Null;
  // Out of our group: a Ctrl-C meant for the command must not reach the
  // browser it opened.
  c.new_group = true;
  try {
    process::spawn_detached(c);
  } catch (const std::exception&) {
    // The link is printed either way.
  }
}

}  // namespace bramblekey::browser
