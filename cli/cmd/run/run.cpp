#include "run.hpp"

#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>

#include "cli/announce.hpp"
#include "cli/asking.hpp"
#include "cli/cmd/run/pump.hpp"
#include "cli/cmd/run/secrets.hpp"
#include "cli/notify.hpp"
#include "cli/util.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/need/types.hpp"
#include "core/platform/process.hpp"
#include "core/project/project.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::cmd::run {
namespace {

namespace fs = std::filesystem;
using need::Outcome;
using Status = Outcome::Status;

// A whole number in plain decimal that fits in `bits` bits. CLI11 alone
// would read "-1" into an unsigned option as its two's complement and a
// leading 0 as octal.
CLI::Validator whole_number(int bits) {
  return CLI::Validator(
      [bits](std::string& s) -> std::string {
        bool digits = !s.empty() &&
                      std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) return "Value " + s + " is not a whole number";
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
        bool fits = ec == std::errc() && end == s.data() + s.size() &&
                    (bits >= 64 || n < (std::uint64_t{1} << bits));
        if (!fits) return fmt::format("Value {} does not fit in {} bits", s, bits);
        s = std::to_string(n);
        return {};
      },
      "");
}

// Seconds as the wait takes them; a count past what milliseconds hold waits
// as long as they can.
std::chrono::milliseconds to_ms(std::uint64_t seconds) {
  using ms = std::chrono::milliseconds;
  const std::uint64_t most = static_cast<std::uint64_t>(ms::max().count() / 1000);
  return std::chrono::duration_cast<ms>(std::chrono::seconds(std::min(seconds, most)));
}

// The program in messages: the last component of its path.
std::string program_label(const std::string& program) {
  std::string name = fs::path(program).filename().string();
  return text::lossy_utf8(name.empty() ? program : name);
}

// The child's environment: ours with every env-file pair set on top.
bramblekey::platform::process::Environment child_environment(const EnvMap& env_file) {
  auto out = bramblekey::platform::process::Environment::inherited(
      env_file.size(),
      [&](std::string_view name) { return env_file.find(name) == env_file.end(); });
  for (const auto& [name, value] : env_file)
    out.add(name, value.view());
  return out;
}

// While a program runs, the terminal's Ctrl-C and Ctrl-\ reach it directly
// (it shares our process group) and are no reason for us to go before it;
// SIGTERM and SIGHUP, which are meant for us, are passed on to it. Once it
// has ended they act on us as usual again.
std::atomic<pid_t> g_child{-1};  // -1 not started yet, 0 ended
std::atomic<int> g_early{0};     // a signal that came before the start

void forward(int sig) {
  pid_t pid = g_child.load();
  if (pid > 0) {
    ::kill(pid, sig);
  } else if (pid < 0) {
    g_early.store(sig);
  } else {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
}

class Supervision {
 public:
  Supervision() {
    g_child.store(-1);
    g_early.store(0);
    struct sigaction ignore {
    }, pass{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    pass.sa_handler = forward;
    sigemptyset(&pass.sa_mask);
    pass.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &ignore, &old_[0]);
    ::sigaction(SIGQUIT, &ignore, &old_[1]);
    ::sigaction(SIGTERM, &pass, &old_[2]);
    ::sigaction(SIGHUP, &pass, &old_[3]);
  }
  Supervision(const Supervision&) = delete;
  Supervision& operator=(const Supervision&) = delete;
  ~Supervision() {
    ::sigaction(SIGINT, &old_[0], nullptr);
    ::sigaction(SIGQUIT, &old_[1], nullptr);
    ::sigaction(SIGTERM, &old_[2], nullptr);
    ::sigaction(SIGHUP, &old_[3], nullptr);
    g_child.store(-1);
  }
  void started(pid_t pid) {
    g_child.store(pid);
    if (int sig = g_early.exchange(0)) ::kill(pid, sig);
  }
  void ended() { g_child.store(0); }

 private:
  struct sigaction old_[4]{};
};

struct Attempt {
  int code = 0;
  Names names;                     // registry names the output mentioned, standard output's first
  std::vector<std::string> given;  // the env file's names
};

Attempt attempt(const RunArgs& a, const fs::path& env_path) {
  EnvFile env_file = read_env_file(env_path);
  auto r = std::make_shared<redact::Redactor>();
  fill(*r, env_file, bramblekey::platform::process::environment(), sys::user_home());

  bramblekey::platform::process::Command c;
  c.program = a.command.front();
  c.args.assign(a.command.begin() + 1, a.command.end());
  c.env = child_environment(env_file.vars);

  Supervision guard;
  Spawned s;
  // Once the program is gone the pumps take what it wrote and stop: its
  // background processes may keep the pipes open for as long as they run.
  auto join = [&] {
    s.ended.raise();
    if (s.out.joinable()) s.out.join();
    if (s.err.joinable()) s.err.join();
  };
  try {
    spawn(s, std::move(c), std::move(r));
  } catch (Error& e) {
    join();
    throw e.context(fmt::format("starting {}", text::lossy_utf8(fs::path(a.command.front()))));
  } catch (...) {
    join();
    throw;
  }
  guard.started(s.child->pid());
  bramblekey::platform::process::Status st;
  try {
    s.child->wait_ended();
    guard.ended();
    st = s.child->wait();
  } catch (...) {
    guard.ended();
    join();
    throw;
  }
  join();

  Attempt out;
  for (const auto& [name, value] : env_file.vars)
    out.given.push_back(name);
  out.code = st.signaled ? 1 : st.code;
  out.names = std::move(s.out_names);
  for (std::string& n : s.err_names)
    if (std::find(out.names.begin(), out.names.end(), n) == out.names.end())
      out.names.push_back(std::move(n));
  return out;
}

// The cards the pending outcomes wait on, each once, in the outcomes' order.
std::vector<db::Task> pending_cards(util::App& app, const std::vector<Outcome>& outcomes) {
  std::vector<db::Task> cards;
  for (const Outcome& o : outcomes) {
    if (o.status != Status::Pending) continue;
    bool seen = std::any_of(cards.begin(), cards.end(),
                            [&](const db::Task& c) { return c.id == o.task_id; });
    if (seen) continue;
    if (std::optional<db::Task> card = app.db.get_task(o.task_id)) cards.push_back(*card);
  }
  return cards;
}

std::string names_on(const std::vector<Outcome>& outcomes, const std::string& card_id) {
  std::vector<std::string> names;
  for (const Outcome& o : outcomes)
    if (o.status == Status::Pending && o.task_id == card_id) names.push_back(o.name);
  return text::join(names, ", ");
}

// What the person is asked, in the words of the cards: a missing key is
// pasted, a stored one approved. The words follow the names the line gave
// (`mentioned`): "it" or "them" when each of them is asked for, else the
// ones that are, by name.
std::string asked_for(const std::vector<std::string>& mentioned,
                      const std::vector<Outcome>& outcomes, const std::vector<db::Task>& cards) {
  std::vector<std::string> paste, approve;
  for (const Outcome& o : outcomes) {
    if (o.status != Status::Pending) continue;
    auto card = std::find_if(cards.begin(), cards.end(),
                             [&](const db::Task& c) { return c.id == o.task_id; });
    if (card == cards.end()) continue;
    std::vector<std::string>& to = card->kind == db::TaskKind::Approval ? approve : paste;
    if (std::find(to.begin(), to.end(), o.name) == to.end()) to.push_back(o.name);
  }
  if (paste.empty() && approve.empty()) return {};
  if (paste.size() + approve.size() == mentioned.size())
    return fmt::format(" \u2014 asking you to {} {}",
                       !paste.empty() && !approve.empty() ? "paste or approve"
                       : !paste.empty()                   ? "paste"
                                                          : "approve",
                       mentioned.size() == 1 ? "it" : "them");
  std::vector<std::string> asks;
  if (!paste.empty()) asks.push_back("paste " + text::join(paste, ", "));
  if (!approve.empty()) asks.push_back("approve " + text::join(approve, ", "));
  return " \u2014 asking you to " + text::join(asks, " and ");
}

// Why the program is not started again: the keys that did not arrive, by
// their state, then the keys that failed, with their errors last; none when
// every key arrived.
std::optional<Error> not_provided(const std::vector<Outcome>& outcomes,
                                  const std::vector<const need::Failure*>& failed) {
  // In the order the states first come, each key once.
  std::vector<std::pair<std::string_view, std::vector<std::string>>> left;
  for (const Outcome& o : outcomes) {
    if (o.status == Status::Injected) continue;
    auto group = std::find_if(left.begin(), left.end(),
                              [&](const auto& g) { return g.first == o.status_text(); });
    if (group == left.end()) group = left.insert(left.end(), {o.status_text(), {}});
    if (std::find(group->second.begin(), group->second.end(), o.name) == group->second.end())
      group->second.push_back(o.name);
  }
  if (left.empty() && failed.empty()) return std::nullopt;
  auto were = [](const std::vector<std::string>& names) {
    return fmt::format("{} {} not provided", text::join(names, ", "),
                       names.size() == 1 ? "was" : "were");
  };
  std::vector<std::string> parts;
  for (const auto& [state, names] : left)
    parts.push_back(parts.empty() ? fmt::format("{} ({})", were(names), state)
                                  : fmt::format("nor {} ({})", text::join(names, ", "), state));
  if (failed.empty()) return Error(text::join(parts, ", ") + "; not restarting");
  std::vector<std::string> names, errors;
  for (const need::Failure* f : failed) {
    names.push_back(f->name);
    if (std::find(errors.begin(), errors.end(), f->error) == errors.end())
      errors.push_back(f->error);
  }
  parts.push_back(parts.empty() ? were(names) : "nor " + text::join(names, ", "));
  return Error(text::join(parts, ", ") + "; not restarting", text::join(errors, "; "));
}

// What the person did that lets the program start again, in the words of
// the cards the keys waited on: a stored key approved, a missing one pasted.
std::string restarting(const std::vector<Outcome>& outcomes,
                       const std::map<std::string, db::TaskKind>& asked) {
  std::vector<std::string> approved, pasted;
  for (const Outcome& o : outcomes) {
    auto it = asked.find(o.name);
    if (it == asked.end()) continue;
    std::vector<std::string>& to = it->second == db::TaskKind::Approval ? approved : pasted;
    if (std::find(to.begin(), to.end(), o.name) == to.end()) to.push_back(o.name);
  }
  if (pasted.empty()) return "bramblekey: approved and injected, restarting";
  if (approved.empty()) return "bramblekey: pasted and injected, restarting";
  return fmt::format("bramblekey: {} approved and {} pasted; injected, restarting",
                     text::join(approved, ", "), text::join(pasted, ", "));
}

}  // namespace

void declare_options(CLI::App& sub, RunArgs& a) {
  sub.add_option("COMMAND", a.command, "Command to run (use `--` before it)")
      ->required()
      ->expected(1, -1)
      // The parser takes the program alone; every later word comes through
      // untouched as the prefix command's rest (a list option would read
      // "[a,b]" as two values).
      ->allow_extra_args(false)
      ->type_name("COMMAND");
  sub.add_option("--retries", a.retries, "Max restarts after injecting a missing key")
      ->type_name("RETRIES")
      ->transform(whole_number(32))
      ->capture_default_str();
  sub.add_option("--timeout", a.timeout, "Seconds to wait for the human each time")
      ->type_name("TIMEOUT")
      ->transform(whole_number(64))
      ->capture_default_str();
  // Once the command has begun, every word is its own, hyphenated or not.
  sub.prefix_command();
  CLI::App* s = &sub;
  // The words the parser did not take are known once the whole line is.
  sub.callback([&a, s] {
    // The parser keeps a "--" it read as its own marker (one that came
    // before the program) among the words it did not take; it is not the
    // program's.
    std::vector<std::string> rest = s->remaining();
    size_t marks = rest.size() - s->remaining_size();
    for (const std::string& w : rest) {
      if (marks > 0 && w == "--") {
        --marks;
        continue;
      }
      a.command.push_back(w);
    }
  });
}

int run(RunArgs a) {
  if (a.command.empty()) throw Error("no command to run");
  util::App app = util::App::open();
  fs::path project = project::current();
  std::string agent = need::clean_agent(project::detect_agent());
  fs::path env_path = project / app.config.env_file;

  for (std::uint32_t done = 0;;) {
    Attempt at = attempt(a, env_path);
    if (at.code == 0) return 0;
    if (done >= a.retries) return at.code;

    std::vector<std::string> missing;
    for (const std::string& name : at.names)
      if (std::find(at.given.begin(), at.given.end(), name) == at.given.end() &&
          !sys::env(name.c_str()))
        missing.push_back(name);
    if (missing.empty()) return at.code;

    tasks::SecretRequest why;
    why.why = fmt::format("`{}` exited {} and its output named this variable",
                          program_label(a.command.front()), at.code);
    std::vector<need::Wanted> wanted;
    for (const std::string& name : missing)
      wanted.push_back(need::Wanted{name, std::nullopt, why});
    need::Mode mode;
    mode.force = false;
    mode.once = true;

    asking::Steps steps;
    steps.wait_until = [&] {
      return std::optional(deadline_after(std::chrono::steady_clock::now(), to_ms(a.timeout)));
    };
    std::vector<db::Task> cards;
    // The kind of card each key waited on.
    std::map<std::string, db::TaskKind> asked;
    steps.decided = [&](const need::Result& r) {
      cards = pending_cards(app, r.outcomes);
      for (const Outcome& o : r.outcomes)
        for (const db::Task& card : cards)
          if (o.status == Status::Pending && card.id == o.task_id) asked.emplace(o.name, card.kind);
      std::cerr << fmt::format("\nbramblekey: command failed and mentioned {}{}\n",
                               text::join(missing, ", "), asked_for(missing, r.outcomes, cards));
      std::cerr.flush();
    };
    steps.announced = [&](const need::Result& r) {
      notify::InboxState state = notify::inbox_state(app.config);
      for (const db::Task& card : cards)
        std::cerr << announce::waiting_line(
                         app, state, card,
                         cards.size() == 1 ? std::string() : names_on(r.outcomes, card.id))
                  << "\n";
      std::cerr.flush();
    };
    need::Budget budget{0};
    need::Result r = asking::request(app, project, agent, wanted, mode, budget, steps);
    ++done;

    // A key whose value is in the env file is given to the program, though
    // something failed beside its delivery; the person still hears of it.
    std::vector<const need::Failure*> holding;
    for (const need::Failure& f : r.failures) {
      if (r.injected(f.name))
        util::tell_failure(std::cerr, f.error);
      else
        holding.push_back(&f);
    }
    std::cerr.flush();
    if (std::optional<Error> stop = not_provided(r.outcomes, holding)) throw *stop;
    std::cerr << restarting(r.outcomes, asked) << "\n\n";
    std::cerr.flush();
  }
}

}  // namespace bramblekey::cli::cmd::run
