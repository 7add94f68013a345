#include "shared.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <limits>

#include "core/need/types.hpp"
#include "core/project/project.hpp"

namespace bramblekey::cli::cmd::need {

// CLI11 on its own reads "-1" into an unsigned option as its two's
// complement, a leading 0 as octal and a number too large as the largest one.
const CLI::Validator kSeconds(
    [](std::string& s) -> std::string {
      bool digits = !s.empty() &&
                    std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!digits) return "Value " + s + " is not a whole number of seconds";
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
      if (ec != std::errc() || end != s.data() + s.size())
        return "Value " + s + " is more seconds than fit in 64 bits";
      s = std::to_string(n);
      return {};
    },
    "");

std::chrono::milliseconds seconds_to_ms(std::uint64_t s) {
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(s, kMax)) * 1000);
}

std::string agent_label(const std::optional<std::string>& given) {
  return bramblekey::need::clean_agent(given ? *given : project::detect_agent());
}

// A port held by another program has been announced already, by the start
// that found it; the line then only says that there is no link rather than
// repeat the notice.
std::string card_link(util::App& app, const std::string& id, notify::InboxState state) {
  if (state == notify::InboxState::HeldByOther)
    return "no link (the inbox port is held by another program; see above)";
  return util::inbox_url_agent(app.config, &app.db, id, state);
}

}  // namespace bramblekey::cli::cmd::need
