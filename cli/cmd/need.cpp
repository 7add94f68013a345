#include "need.hpp"

#include <fmt/core.h>

#include "core/project.hpp"

namespace bramblekey::cmd::need {

void notify_pending(util::App& app, const std::filesystem::path& project, std::string_view agent,
                    const std::vector<PendingCard>& pending, const InboxStarter& start) {
  // Ensured on every call, new cards or not: an agent repeating its request
  // is also how a stopped inbox comes back.
  notify::InboxState state = start ? start(app.config) : notify::ensure_inbox(app.config);

  std::vector<const PendingCard*> fresh;
  for (const PendingCard& p : pending) {
    bool first = true;
    try {
      first = app.db.mark_notified(p.task_id);
    } catch (const std::exception&) {
      // Better a second notice later than a card nobody hears of.
    }
    if (first) fresh.push_back(&p);
  }
  if (fresh.empty()) return;

  std::string names;
  for (const PendingCard* p : fresh)
    names += (names.empty() ? "" : ", ") + p->name;
  try {
    std::string title = fmt::format("{} needs {}", project::short_path(project), names);
    std::string body = fmt::format("requested by {}", agent);
    std::string link = util::inbox_notice(app.config, fresh.front()->task_id, state);
    notify::desktop(app.config, title, body, link);
  } catch (const std::exception&) {
    // The notice is a courtesy; the request's outcome stands without it.
  }
}

}  // namespace bramblekey::cmd::need
