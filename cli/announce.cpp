#include "announce.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "cli/platform/terminal.hpp"
#include "core/config.hpp"
#include "core/project/project.hpp"
#include "core/tasks/answer.hpp"
#include "core/tasks/card.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::announce {

using need::Outcome;

bool any_pending(const std::vector<Outcome>& outcomes) {
  return std::any_of(outcomes.begin(), outcomes.end(),
                     [](const Outcome& o) { return o.status == Outcome::Status::Pending; });
}

void pending(util::App& app, const std::filesystem::path& project, std::string_view agent,
             const std::vector<Outcome>& outcomes, const InboxStarter& start) {
  // Ensured on every call, new cards or not: an agent repeating its request
  // is also how a stopped inbox comes back.
  notify::InboxState state = start ? start(app.config) : notify::ensure_inbox(app.config);

  std::vector<const Outcome*> fresh;
  for (const Outcome& o : outcomes) {
    if (o.status != Outcome::Status::Pending) continue;
    bool first = true;
    try {
      first = app.db.mark_notified(o.task_id);
    } catch (const std::exception&) {
      // Better a second notice later than a card nobody hears of.
    }
    if (first) fresh.push_back(&o);
  }
  if (fresh.empty()) return;

  try {
    // An approval card may hold keys of earlier requests merged into it: the
    // notice names what the card asks, as its page does.
    std::vector<std::string> names;
    for (const Outcome* o : fresh) {
      std::optional<db::Task> card;
      try {
        card = app.db.get_task(o->task_id);
      } catch (const std::exception&) {
        // The outcome's own name stands for the card.
      }
      std::vector<std::string> asked{tasks::key_label(o->name, o->identity)};
      if (card && card->kind == db::TaskKind::Approval && !card->names.empty())
        asked = util::approval_names(card->names);
      for (std::string& n : asked)
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
    }
    std::string title =
        fmt::format("{} needs {}", project::short_path(project), text::join(names, ", "));
    std::string body = fmt::format("requested by {}", agent);
    std::string link = util::inbox_notice(app.config, fresh.front()->task_id, state);
    notify::desktop(app.config, title, body, link);
  } catch (const std::exception&) {
    // The notice is a courtesy; the request's outcome stands without it.
  }
}

void human_card(util::App& app, const std::filesystem::path& project, std::string_view agent,
                const db::Task& card) {
  notify::InboxState started = notify::ensure_inbox(app.config);
  bool first = true;
  try {
    first = app.db.mark_notified(card.id);
  } catch (const std::exception&) {
    // A failed mark counts as a first notice.
  }
  if (!first) return;
  try {
    notify::desktop(app.config, card.title,
                    fmt::format("{} \u00b7 {}", project::short_path(project), agent),
                    util::inbox_notice(app.config, card.id, started));
  } catch (const std::exception&) {
    // The notice is a courtesy; the card stands without it.
  }
}

notify::InboxState reply_state(const config::Config& cfg, const std::vector<Outcome>& outcomes) {
  return any_pending(outcomes) ? notify::inbox_state(cfg) : notify::InboxState::NotRunning;
}

bool persons_own(util::App& app, const db::Task& card) {
  const tasks::Ctx ctx{tasks::Probe::Live{}, app.config, app.db, *app.stash};
  return card.kind == db::TaskKind::Secret &&
         tasks::limited_paste_bar(ctx, card) != tasks::PasteBar::None;
}

bool stash_lost(util::App& app, const db::Task& card) {
  return card.kind == db::TaskKind::Secret && card.expects == db::Expects::Secret && card.name &&
         app.db.get_secret(*card.name, card.identity).has_value();
}

std::string waiting_link(util::App& app, notify::InboxState state, const db::Task& card) {
  if (state != notify::InboxState::Running) return util::inbox_notice(app.config, card.id, state);
  if (util::looks_human() && platform::terminal::is_tty(STDERR_FILENO))
    return util::inbox_url_human(app.config, card.id, state);
  bool link_answers = card.kind == db::TaskKind::Human ||
                      (card.kind == db::TaskKind::Secret && !persons_own(app, card));
  if (link_answers) return util::inbox_url_agent(app.config, &app.db, card.id, state);
  return fmt::format(
      "{}run `bramblekey open` in a terminal",
      config::notification_way(app.config.notifications, "click the desktop notification, or "));
}

std::string port_held_remedy(std::string_view who) {
  return fmt::format(
      "stop that process or change inbox_port in {}; until then {} can answer in a terminal "
      "with `bramblekey answer`",
      text::for_terminal(config::config_path()), who);
}

std::string waiting_line(util::App& app, notify::InboxState state, const db::Task& card,
                         std::string_view names) {
  std::string waiting = names.empty() ? "bramblekey: waiting for you"
                                      : fmt::format("bramblekey: waiting for you ({})", names);
  // The start that found the port has said whose it is, just above.
  if (state == notify::InboxState::HeldByOther)
    return fmt::format(
        "{} with no inbox link, as another process holds the inbox port (see above): {}", waiting,
        port_held_remedy("you"));
  return fmt::format("{} \u2192 {}", waiting, waiting_link(app, state, card));
}

}  // namespace bramblekey::cli::announce
