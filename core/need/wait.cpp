#include "wait.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/registry.hpp"
#include "core/stash/stash.hpp"
#include "core/tasks/answer.hpp"
#include "core/tasks/card.hpp"
#include "core/tasks/deliver.hpp"
#include "core/text.hpp"

namespace bramblekey::need {
namespace {

using std::chrono::steady_clock;

std::string env_path_text(const tasks::Ctx& ctx, const fs::path& root) {
  return text::lossy_utf8(root / ctx.config.env_file);
}

// A new approval card for one key that an answer did not cover here.
void ask_again(const tasks::Ctx& ctx, const fs::path& root, const db::Task& answered, Outcome& o) {
  bool sensitive = answered.expects == db::Expects::Sensitive;
  if (answered.kind == db::TaskKind::Secret) {
    const registry::Provider* entry = registry::lookup(o.name);
    std::optional<db::SecretMeta> rec = ctx.db.get_secret(o.name, o.identity);
    sensitive = (entry && entry->sensitive) || (rec && rec->sensitive);
  }
  tasks::ApprovalGroup group =
      sensitive ? tasks::ApprovalGroup::Sensitive : tasks::ApprovalGroup::Pairing;
  db::Task card = tasks::create_approval_task(ctx, root, answered.agent,
                                              {stash::stash_key(o.name, o.identity)}, group);
  o = Outcome::pending(o.name, o.identity, card.id, card.title, std::nullopt);
}

bool covers(const tasks::Ctx& ctx, const fs::path& root, const db::Task& card,
            const std::string& key, std::string_view name, std::string_view identity) {
  if (card.expects == db::Expects::Once)
    return std::find(card.names.begin(), card.names.end(), key) != card.names.end();
  std::optional<db::Workspace> ws = ctx.db.find_workspace(root);
  return ws && ctx.db.grant_source(ws->id, name, identity).has_value();
}

// Acts on the answered card of a pending outcome; true while the outcome
// keeps the wait going.
bool settle_answered(const tasks::Ctx& ctx, const fs::path& root, const db::Task& card, Outcome& o,
                     Budget& budget, std::vector<Failure>& failures) {
  std::string key = stash::stash_key(o.name, o.identity);
  bool approval = card.kind == db::TaskKind::Approval;
  std::optional<Secret> value = ctx.stash.get(key);
  if (!value) {
    // An approval answer closes its card before it generates the keys the
    // card lists that have a generation rule; that value is on its way.
    const registry::Provider* entry = registry::lookup(o.name);
    if (approval && entry && entry->generate) return true;
    throw Error::format("task {} is answered but {}@{} is not in the stash", card.id, o.name,
                        o.identity);
  }

  std::string label = "paste";
  if (approval) {
    label = card.expects == db::Expects::Sensitive ? "sensitive"
            : card.expects == db::Expects::Once    ? "once"
                                                   : "pairing";
    if (!covers(ctx, root, card, key, o.name, o.identity)) {
      ask_again(ctx, root, card, o);
      return true;
    }
  } else if (tasks::closed_by_sibling(card) && !covers(ctx, root, card, key, o.name, o.identity)) {
    // A secret card closed because another directory's card stored the
    // value: that value is not this directory's until the person says so.
    ask_again(ctx, root, card, o);
    return true;
  }

  std::optional<tasks::Settled> s;
  try {
    s = tasks::deliver_answered(ctx, root, card.agent, o.name, o.identity, *value, "after-answer",
                                label, budget);
  } catch (Error& e) {
    e.context(fmt::format("{} is stored but could not be delivered to {}", o.name,
                          env_path_text(ctx, root)));
    throw;
  }
  if (s->kind() == tasks::Settled::Kind::Replacing) {
    const db::Task& replacement = s->card();
    o = Outcome::pending(o.name, o.identity, replacement.id, replacement.title, replacement.url);
    return true;
  }
  if (s->failure()) failures.push_back(Failure{o.name, o.identity, *s->failure()});
  o = Outcome::injected(o.name, o.identity, text::lossy_utf8(s->path()), false, s->unverified());
  return false;
}

// The card as it stands now. No other reader of cards may come by during a
// long wait: a card past its deadline must end the wait, not be outlasted by
// it. Only then is the index written, so that waiters do not take its write
// lock at every look.
std::optional<db::Task> read_card(db::Db& db, const std::string& id) {
  std::optional<db::Task> card = db.get_task(id);
  if (card && card->status == db::TaskStatus::Pending && card->deadline < bramblekey::now()) {
    db.expire_overdue();
    card = db.get_task(id);
  }
  return card;
}

// The one loop of every wait: `look` at once and after every pause, until it
// says nothing is left to wait for or the deadline has come.
template <typename Look>
void poll(const Pace& pace, Look look) {
  while (look() && pace.pause()) {
  }
}

// Reads the card of a pending outcome and acts on its state; true while the
// outcome keeps the wait going.
bool watch(const tasks::Ctx& ctx, const fs::path& root, Outcome& o, Budget& budget,
           std::vector<Failure>& failures) {
  std::optional<db::Task> card = read_card(ctx.db, o.task_id);
  // A card deleted meanwhile has nothing more to say.
  if (!card) return false;
  switch (card->status) {
    case db::TaskStatus::Pending:
      return true;
    case db::TaskStatus::Denied:
      o = Outcome::denied(o.name, card->id);
      return false;
    case db::TaskStatus::Expired:
      o = Outcome::expired(o.name, card->id);
      return false;
    case db::TaskStatus::Answered:
      return settle_answered(ctx, root, *card, o, budget, failures);
  }
  return false;
}

}  // namespace

Pace Pace::within(std::chrono::milliseconds timeout, const Clock& clock) {
  return Pace{deadline_after(clock.now(), timeout), kPollInterval, clock};
}

bool Pace::pause() const {
  steady_clock::time_point at = clock.now();
  if (at >= until) return false;
  clock.sleep(std::min<steady_clock::duration>(every, until - at));
  return true;
}

std::vector<Failure> wait(const tasks::Ctx& ctx, const fs::path& project,
                          std::vector<Outcome>& outcomes, const Pace& pace) {
  std::error_code ec;
  fs::path root = fs::canonical(project, ec);
  if (ec) root = project;
  Budget budget{0};
  std::vector<Failure> failures;
  if (outcomes.empty()) return failures;

  poll(pace, [&] {
    bool going = false;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      Outcome& o = outcomes[i];
      if (o.status != Outcome::Status::Pending) continue;
      try {
        if (watch(ctx, root, o, budget, failures)) going = true;
      } catch (const std::exception& e) {
        // The wait ends here; what it learnt of the other cards stands.
        failures.push_back(Failure{o.name, o.identity, e.what()});
        outcomes.erase(outcomes.begin() + static_cast<std::ptrdiff_t>(i));
        return false;
      }
    }
    return going;
  });
  // A card filed during the wait may have taken in keys of others since:
  // each pending outcome carries its card's title as it now reads.
  for (Outcome& o : outcomes) {
    if (o.status != Outcome::Status::Pending) continue;
    try {
      if (std::optional<db::Task> card = ctx.db.get_task(o.task_id)) o.title = card->title;
    } catch (const std::exception&) {
      // The title it was filed with still names the card.
    }
  }
  return failures;
}

db::Task wait_for_card(db::Db& db, db::Task card, const Pace& pace) {
  poll(pace, [&] {
    if (std::optional<db::Task> fresh = read_card(db, card.id)) card = std::move(*fresh);
    return card.status == db::TaskStatus::Pending;
  });
  return card;
}

}  // namespace bramblekey::need
