/*
 * Files or finds a card for a step a person must do, announces it, and reports its state as text
 * or JSON and as an exit code. declare_options fills an AskArgs, which ask consumes; the label,
 * time conversion and link helpers are shared with the rest of the namespace. The order in ask
 * matters: expire old cards, create, announce, wait, then probe the inbox and print.
 */
#include "ask.hpp"

#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/announce.hpp"
#include "cli/cmd/need/shared.hpp"
#include "cli/notify.hpp"
#include "cli/util.hpp"
#include "core/need/types.hpp"
#include "core/need/wait.hpp"
#include "core/project/project.hpp"
#include "core/tasks/card.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::cmd::need {
namespace {

namespace fs = std::filesystem;

// Expired breaks out to the final return, which also covers a value outside the enum.
int status_code(db::TaskStatus s) {
  switch (s) {
    case db::TaskStatus::Pending:
      return 10;
    case db::TaskStatus::Answered:
      return 0;
    case db::TaskStatus::Denied:
      return 20;
    case db::TaskStatus::Expired:
      break;
  }
  return 30;
}

}  // namespace

// The options write into `args` through references held by CLI11, so it must live until parsing is
// done.
void declare_options(CLI::App& sub, AskArgs& a) {
  sub.add_option("TITLE", a.title, "What you need the human to do")->required()->type_name("TITLE");
  sub.add_option("--why", a.why)->type_name("WHY");
  sub.add_option("--url", a.url)->type_name("URL");
  // One value per --step, repeats collected in order, so a TITLE placed after it is not taken as
  // another step.
  sub.add_option("--step", a.steps)
      ->type_name("STEPS")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  sub.add_option("--expects", a.expects,
                 "confirm | text. A `text` answer is returned to the agent \u2014 tell the human "
                 "not to paste secrets into it")
      ->type_name("EXPECTS")
      ->capture_default_str();
  CLI::Option* blocking = sub.add_flag("--blocking", a.blocking);
  // Unlike check, transform lets the validator rewrite the text before it is converted to a
  // number.
  sub.add_option("--timeout", a.timeout, "Seconds to wait when --blocking")
      ->type_name("TIMEOUT")
      ->transform(kSeconds)
      ->needs(blocking)
      ->capture_default_str();
  sub.add_option("--agent", a.agent)->type_name("AGENT");
  sub.add_flag("--json", a.json);
}

int ask(AskArgs a) {
  // The index keeps only the answers a card knows how to take.
  util::App app = util::App::open();
  fs::path project = project::current();
  std::string agent = agent_label(a.agent);
  tasks::Ctx ctx{tasks::Probe::Live{}, app.config, app.db, *app.stash};

  // A card past its deadline must not be found as the open twin of this one.
  app.db.expire_overdue();
  db::Task card = tasks::create_human_task(
      ctx, project, agent,
      tasks::HumanRequest{a.title, a.why, a.url, a.steps, db::Expects::parse(a.expects)});

  // Comes before the wait, since a blocked command depends on the person hearing of the card.
  announce::human_card(app, project, agent, card);

  // The card is moved in and replaced by the one returned. If it is still pending when the time
  // runs out, the exit code is 10.
  if (a.blocking && card.status == db::TaskStatus::Pending)
    card = bramblekey::need::wait_for_card(app.db, std::move(card),
                                           bramblekey::need::Pace::within(seconds_to_ms(a.timeout)));

  // Probed after the wait, so the link reflects the inbox at the time of printing.
  notify::InboxState state = notify::inbox_state(app.config);
  if (a.json) {
    nlohmann::json task = card;
    std::string link = util::inbox_member(app.config, &app.db, card.id, state);
    std::cout << util::json_document(nlohmann::json{{"inbox", link}, {"task", std::move(task)}});
  } else {
    // Title and note pass through for_terminal only in this branch; the JSON branch hands the
    // card's own text to the serializer.
    std::cout << fmt::format("{} {} \u2014 task {} \u2192 {}\n", util::status_mark(card.status),
                             text::for_terminal(card.title), card.id,
                             card_link(app, card.id, state));
    if (card.note) std::cout << fmt::format("  note: {}\n", text::for_terminal(*card.note));
  }
  std::cout.flush();
  return status_code(card.status);
}

}  // namespace bramblekey::cli::cmd::need
