#include "answer.hpp"

#include <fmt/core.h>
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>

#include <iostream>
#include <iterator>

#include "cli/platform/terminal.hpp"
#include "cli/util.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/paste.hpp"
#include "core/project/project.hpp"
#include "core/secret.hpp"
#include "core/stash/stash.hpp"
#include "core/tasks/answer.hpp"
#include "core/tasks/card.hpp"
#include "core/text.hpp"
#include "core/value.hpp"

namespace bramblekey::cli::cmd::answer {
namespace {

namespace fs = std::filesystem;

// Far more than the longest value with any white space around it: input
// past this is no value, and is not read on (a pipe may never end).
constexpr size_t kMaxPastedBytes = size_t{1} << 20;

// Everything on standard input, read past the stream buffers straight into
// a wiping holder; none when it runs past `limit` bytes.
std::optional<Secret> read_all_stdin(size_t limit = std::numeric_limits<size_t>::max()) {
  Secret all;
  char buf[4096];
  WipeOnExit wiped(buf);
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw sys_error(errno, "reading standard input");
    if (n == 0) break;
    if (static_cast<size_t>(n) > limit - all.size()) return std::nullopt;
    all.append(std::string_view(buf, static_cast<size_t>(n)));
  }
  return all;
}

// One rule for a report that cannot be written, so that the exit code says
// whether the card was answered: a report lost before the answer is recorded
// stops the command with nothing recorded, and once it is recorded the
// answer stands and exits 0, standard error saying the report was lost.
void require_output() {
  std::cout.flush();
  if (!std::cout) throw Error("writing standard output failed; the card was not answered");
}

// After the answer is recorded: a lost report is said on standard error, and
// what is left of it goes nowhere, so that no later flush fails the command.
void note_lost_output(const db::Task& card) {
  std::cout.flush();
  if (std::cout) return;
  std::cerr << fmt::format(
      "bramblekey: writing standard output failed; task {} was answered all the same\n",
      card.id);
  fsutil::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null) ::dup2(null.get(), 1);
  std::fflush(stdout);
  std::cout.clear();
}

// Same directory, compared component by component.
bool same_project(const std::string& card_project, const fs::path& here) {
  fs::path a = fs::path(card_project).lexically_normal();
  fs::path b = here.lexically_normal();
  return fsutil::same_path(a, b);
}

db::Task choose(util::App& app, const AnswerArgs& a) {
  if (a.id) {
    if (auto t = app.db.find_task(*a.id)) return std::move(*t);
    throw Error::format("no task matching '{}'", *a.id);
  }
  std::string here = text::lossy_utf8(project::current());
  auto open = app.db.list_tasks(here, true);
  if (open.empty()) throw Error("no open tasks in this project");
  // A piped value must not land on whichever card happens to be oldest.
  if (open.size() > 1) {
    for (const db::Task& t : open)
      std::cerr << fmt::format("  {}  {}  {}\n", t.id, t.kind.text(), text::for_terminal(t.title));
    throw Error::format(
        "{} cards are open in this project; name the one to answer: `bramblekey answer ID`",
        open.size());
  }
  return std::move(open.front());
}

void print_steps(const std::vector<std::string>& steps) {
  for (size_t i = 0; i < steps.size(); ++i)
    std::cout << fmt::format("  {}. {}\n", i + 1, text::for_terminal(steps[i]));
}

// The refusal names the command as it was typed: a reply piped to the
// prompt gave no --allow.
std::string approval_command(const AnswerArgs& a) {
  std::string words = "answer";
  if (a.allow) words += " --allow";
  if (a.allow_broad) words += " --allow-broad";
  return words;
}

int answer_approval(tasks::Ctx& ctx, const db::Task& card, const AnswerArgs& a) {
  util::require_human(
      approval_command(a), "approving a card is your decision, not an agent's",
      util::Streams::InputAndOutput,
      {.input = "Run it at your terminal with nothing piped in, and answer at its prompt"});
  std::cout << text::for_terminal(card.title) << "\n";
  if (card.why) std::cout << "  " << text::for_terminal(*card.why) << "\n";
  std::cout << "  keys: " << text::join(util::approval_names(card.names), ", ") << "\n";
  require_output();

  tasks::ApprovalDecision decision = tasks::ApprovalDecision::Deny;
  if (a.allow_broad) {
    decision = tasks::ApprovalDecision::AllowBroadly;
  } else if (a.allow) {
    decision = tasks::ApprovalDecision::Allow;
  } else {
    Secret reply = platform::terminal::read_hidden("Allow? [y/N] (input hidden) ");
    std::string_view r = text::trim(reply.view());
    if (r == "y" || r == "Y" || r == "yes") decision = tasks::ApprovalDecision::Allow;
  }
  // The names as loaded are what the person saw, whatever the display hid.
  tasks::AnswerResult result = tasks::answer_approval(ctx, card, decision, card.names);
  note_lost_output(card);
  if (result.kind == tasks::AnswerResult::Kind::Approved) {
    std::cout << "\u2713 approved; injected "
              << (result.injected.empty() ? std::string("nothing new")
                                          : text::join(result.injected, ", "))
              << "\n";
    if (!result.rejected.empty())
      std::cout << fmt::format(
          "  {} rejected by the provider at delivery \u2014 a Replace card is waiting\n",
          text::join(result.rejected, ", "));
    for (const auto& [name, reason] : result.held)
      std::cout << fmt::format("  {} not delivered: {} \u2014 a Replace card is waiting\n", name,
                               text::for_terminal(reason));
    for (const stash::BadEntry& bad : result.unusable)
      std::cout << fmt::format("  not delivered: {}\n", stash::unusable_text(bad));
  } else {
    std::cout << "\u2717 denied\n";
  }
  return 0;
}

int answer_human(tasks::Ctx& ctx, const db::Task& card, const AnswerArgs& a) {
  std::cout << text::for_terminal(card.title) << "\n";
  if (card.why) std::cout << "  why: " << text::for_terminal(*card.why) << "\n";
  if (card.url) std::cout << "  at: " << text::for_terminal(*card.url) << "\n";
  print_steps(card.steps);
  std::optional<std::string> reply = a.note;
  if (!reply && card.expects == db::Expects::Text) {
    std::cout << "Your answer is returned to the agent word for word. Do not put a password, a "
                 "key, or anything private in it; the agent should request secrets with "
                 "`bramblekey need`.\n"
              << "Enter your answer, then Ctrl-D:\n";
  }
  require_output();
  if (!reply && card.expects == db::Expects::Text) {
    Secret typed = std::move(*read_all_stdin());
    reply = std::string(text::trim(typed.view()));
  }
  tasks::answer_human(ctx, card, reply);
  note_lost_output(card);
  std::cout << "\u2713 marked done\n";
  return 0;
}

// Who must be at the terminal to answer `card`, and what to tell a person
// whose streams are not.
struct PersonTest {
  util::Streams streams = util::Streams::InputAndOutput;
  std::string pipe_in;
  util::Instead instead() const {
    util::Instead out;
    if (!pipe_in.empty()) out.input = pipe_in;
    return out;
  }
  void require(std::string_view reason) const {
    util::require_human("answer", reason, streams, instead());
  }
};

PersonTest person_test(const db::Task& card, const AnswerArgs& a) {
  PersonTest test;
  if (card.kind != db::TaskKind::Secret || a.deny) return test;
  // With --stdin the value is on standard input by design (`answer ID
  // --stdin < key.pem`): the person is the one whose terminal the session
  // still writes to.
  if (a.stdin) test.streams = util::Streams::OutputOrError;
  test.pipe_in = fmt::format(
      "Paste it at the prompt with nothing piped in, or pipe it in with `--stdin`: `bramblekey "
      "answer {} --stdin < key.pem`",
      card.id);
  return test;
}

int answer_secret(tasks::Ctx& ctx, util::App& app, db::Task card, const AnswerArgs& a,
                  tasks::Channel channel, const PersonTest& person) {
  if (tasks::fans_out(ctx, card)) {
    // A card another paste has closed meanwhile reaches no directory at all:
    // it is refused for what happened to it, whoever is at the terminal.
    std::optional<db::Task> now = app.db.get_task(card.id);
    if (now && now->status != db::TaskStatus::Pending)
      card = std::move(*now);
    else
      person.require("this key is held by other directories, so the paste reaches them too");
  }
  const std::string key = tasks::key_label(card);
  std::cout << fmt::format("{}  [{}]\n", text::for_terminal(card.title),
                           project::short_path(card.project));
  if (card.why) std::cout << "  why: " << text::for_terminal(*card.why) << "\n";
  if (card.url) std::cout << "  get it at: " << text::for_terminal(*card.url) << "\n";
  print_steps(card.steps);
  if (card.env_held)
    std::cout << "  ! " << text::for_terminal(tasks::env_held_text(card, ctx.config.env_file))
              << "\n";
  require_output();

  paste::Trimmed given;
  {
    // A terminal on standard input would echo the key as it is pasted: there
    // `--stdin` reads at the hidden prompt instead. The untrimmed input goes
    // as soon as the trimmed copy exists.
    bool piped = a.stdin && !platform::terminal::is_tty(0);
    Secret raw;
    if (piped) {
      std::optional<Secret> all = read_all_stdin(kMaxPastedBytes);
      if (!all) throw Error::format("{}. Not stored.", value::refusal(value::Fault::TooLong));
      raw = std::move(*all);
    } else {
      platform::terminal::Paste pasted =
          platform::terminal::read_paste(fmt::format("Paste {} (input hidden): ", key));
      // Its first line alone would be stored as the key.
      if (pasted.several_lines)
        throw Error::format(
            "this paste has several lines, and this terminal passes them one at a time, so the "
            "value cannot be read whole here. Not stored. Pipe it in instead: `bramblekey answer "
            "{} --stdin < key.pem`",
            card.id);
      // A key cut at the terminal's line limit would be stored as another key.
      if (pasted.maybe_cut)
        throw Error::format(
            "a terminal passes at most {} bytes of one line, so this paste may have been cut "
            "short. Not stored. Pipe a longer value in: `bramblekey answer {} --stdin < FILE`",
            platform::terminal::kMaxLineBytes, card.id);
      raw = std::move(pasted.text);
    }
    given = paste::trim(std::move(raw));
  }
  if (given.value.empty()) throw Error("empty value; nothing stored");

  tasks::AnswerResult stored =
      tasks::answer_secret_by(ctx, channel, card, std::move(given.value), a.skip_check);
  note_lost_output(card);
  if (stored.rotation) {
    for (const auto& dir : stored.rotation->updated)
      std::cout << "  also updated \u2192 " << project::short_path(dir) << "\n";
    for (const auto& [dir, why] : stored.rotation->still_old)
      std::cout << fmt::format("  ! still holds the OLD value: {} \u2014 {}\n",
                               project::short_path(dir), text::for_terminal(why));
    if (!stored.rotation->still_old.empty())
      std::cout << "  fix those before revoking the old key\n";
  }
  std::cout << fmt::format("\u2713 {} stored in the {} stash{}\n", key, app.stash->backend(),
                           given.removed.empty() ? "" : "; " + given.removed);
  if (stored.liveness) std::cout << "  liveness: " << describe(*stored.liveness) << "\n";
  if (stored.sensitive) std::cout << "  tagged sensitive: will ask once per project\n";
  if (stored.written_to)
    std::cout << "  injected \u2192 " << text::for_terminal(*stored.written_to)
              << (stored.replaced_env_value
                      ? fmt::format(" (it replaced the value the file held for {})",
                                    card.name.value_or(""))
                      : std::string())
              << "\n";
  return 0;
}

}  // namespace

std::string describe(const validate::Liveness& l) {
  return util::liveness_text(l);
}

// No short forms and no relations: every combination parses, and the
// command decides which option wins.
void declare_options(CLI::App& sub, AnswerArgs& a) {
  sub.add_option("ID", a.id,
                 "Task id (or unique prefix). Omit to answer the one open task in this project")
      ->type_name("ID");
  sub.add_flag("--stdin", a.stdin,
               "Read the value from stdin instead of a masked prompt (for scripts/tests)");
  sub.add_flag("--skip-check", a.skip_check, "Skip the provider liveness check");
  sub.add_flag("--allow", a.allow, "Approve (approval tasks): exactly the listed keys");
  sub.add_flag("--allow-broad", a.allow_broad,
               "Approve a pairing card broadly: the listed keys plus any registry-confirmed "
               "non-sensitive key for the same identity in this directory");
  sub.add_flag("--deny", a.deny, "Deny / decline any task");
  sub.add_option("--note", a.note,
                 "Note for human tasks, or a reason when denying. Returned to the agent word for "
                 "word: an answer or a reason, never a secret")
      ->type_name("NOTE");
}

int answer(AnswerArgs a) {
  util::App app = util::App::open();
  app.db.expire_overdue();
  db::Task card = choose(app, a);
  const PersonTest person = person_test(card, a);
  if (!same_project(card.project, project::current()))
    person.require("this card belongs to another directory");
  if (tasks::filed_by_person(card))
    person.require("you filed this card yourself, so only you answer or decline it");
  tasks::Ctx ctx{tasks::Probe::Live{}, app.config, app.db, *app.stash};
  tasks::Channel channel = util::looks_human(person.streams) ? tasks::Channel::Terminal
                                                             : tasks::Channel::AgentAnswer;

  int code = 0;
  if (a.deny) {
    require_output();
    tasks::deny(ctx, card, a.note);
    std::cout << "\u2717 " << card.id << " denied\n";
  } else if (card.kind == db::TaskKind::Approval) {
    code = answer_approval(ctx, card, a);
  } else if (card.kind == db::TaskKind::Human) {
    code = answer_human(ctx, card, a);
  } else {
    code = answer_secret(ctx, app, card, a, channel, person);
  }
  note_lost_output(card);
  return code;
}

}  // namespace bramblekey::cli::cmd::answer
