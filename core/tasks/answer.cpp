#include "answer.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "core/config.hpp"
#include "core/db/audit.hpp"
#include "core/db/transaction.hpp"
#include "core/envfile/file.hpp"
#include "core/envfile/git.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/project/project.hpp"
#include "core/registry.hpp"
#include "core/stash/stash.hpp"
#include "core/tasks/card.hpp"
#include "core/tasks/deliver.hpp"
#include "core/tasks/rotate.hpp"
#include "core/tasks/store.hpp"
#include "core/text.hpp"
#include "core/validate/validate.hpp"
#include "core/value.hpp"

namespace bramblekey::tasks {
namespace {

// " (stored through task t_...)" when the card was closed by the value that
// came for its key another way, else nothing: the person whose paste is
// refused is told where the key they meant to give came from.
std::string closed_by(const std::optional<db::Task>& card) {
  if (!card || !closed_by_sibling(*card)) return {};
  return fmt::format(" ({})", *card->note);
}

// The answer lost the race for its card.
Error answered_elsewhere(const db::Task& t, const std::optional<db::Task>& now) {
  return Error::format(
      "task {} was answered somewhere else while this was in flight{}; nothing was "
      "stored",
      t.id, closed_by(now));
}

// The arguments of a `need` (or `rotate`) that names the key.
std::string key_args(std::string_view name, std::string_view identity) {
  return identity == "default" ? std::string(name) : fmt::format("{} --identity {}", name, identity);
}

// A plain card asks for a key that was missing when it was filed. Once a
// value is stored, pasting through another such card would overwrite the
// key every other holder relies on; a new holder asks for approval instead,
// and the card's own directory, when it holds a grant already (the card was
// filed while the stash could not give the key), just asks again.
Error already_stored(db::Db& db, const std::string& name, const std::string& identity,
                     const std::string& project) {
  std::string key = display_key(stash::stash_key(name, identity));
  std::string flags = key_args(name, identity);
  std::vector<std::string> holders;
  bool granted_here = false;
  for (const db::Workspace& ws : db.workspaces_granted(name, identity, false)) {
    holders.push_back(project::short_path(fs::path(ws.root)));
    granted_here = granted_here || ws.root == project;
  }
  std::string used =
      holders.empty() ? std::string() : fmt::format(" (used by {})", text::join(holders, ", "));
  if (granted_here)
    return Error::format(
        "{} is already stored{}, and this directory already receives it: re-run `bramblekey need "
        "{}` in {} to have it written into its env file, or replace the key on purpose with "
        "`bramblekey rotate {}`",
        key, used, flags, project::short_path(fs::path(project)), flags);
  return Error::format(
      "{} is already stored{}; approve this directory's request for it, or replace the key on "
      "purpose with `bramblekey rotate {}`",
      key, used, flags);
}

// Whether the key holds a value that another paste must not overwrite. A
// value the index has no record of was left by a store that never committed
// (a paste killed between the stash and the index): the key still counts as
// missing, and a paste through its card finishes that store.
bool stored_and_recorded(const Ctx& ctx, const std::string& name, const std::string& identity,
                         stash::Bound bound) {
  if (!ctx.db.get_secret(name, identity)) return false;
  return ctx.stash.get(stash::stash_key(name, identity), bound).has_value();
}

// A paste outside the value rule is refused before anything is looked up:
// the stash, a bundle and the env file could not all give it back whole. A
// value too short to be a key is told so plainly; every other fault names
// the rule.
void refuse_outside_rule(std::string_view v) {
  std::optional<value::Fault> f = value::fault(v);
  if (!f) return;
  if (*f == value::Fault::TooShort) throw Error::format("{}. Not stored.", value::fault_text(*f));
  throw Error::format("{}. Not stored.", value::refusal(*f));
}

// Where the person answers a card no link may answer: their own inbox.
std::string_view persons_way(const config::Config& cfg) {
  return cfg.notifications ? "from the desktop notification or run `bramblekey open`"
                           : "with `bramblekey open`";
}

// The card as it stands under the write lock, refused when it can no longer
// take this paste.
db::Task current_card(const Ctx& ctx, Channel channel, const db::Task& task) {
  std::optional<db::Task> current = ctx.db.get_task(task.id);
  if (!current || current->status != db::TaskStatus::Pending)
    throw answered_elsewhere(task, current);
  if (current->expects != task.expects)
    throw Error("this card changed since you read it; reload it and try again");
  switch (is_limited(channel) ? limited_paste_bar(ctx, *current) : PasteBar::None) {
    case PasteBar::None:
      break;
    case PasteBar::FiledByPerson:
      throw Error::format("you filed this card yourself, so only you can answer it: open it {}",
                          persons_way(ctx.config));
    case PasteBar::FansOut:
      throw Error::format(
          "other directories hold this key, so the paste would reach them too: open this card {}",
          persons_way(ctx.config));
  }
  return std::move(*current);
}

// The value the stash holds for the key while the index has no record of
// it: one a store cut short left there.
std::optional<Secret> left_unrecorded(const Ctx& ctx, const std::string& name,
                                      const std::string& identity) {
  if (ctx.db.get_secret(name, identity)) return std::nullopt;
  try {
    return ctx.stash.get(stash::stash_key(name, identity), stash::kLockedBound);
  } catch (const stash::Unusable&) {
    // A replacement is the way out of a value outside the rule.
    return std::nullopt;
  }
}

// Before its value reaches the stash, a paste marks its card in a
// transaction of its own, so that a paste cut short after the stash write
// leaves its value tied to the card it came through. Such a value is
// replaced through no other card, and a person's through no agent's channel.
void claim_paste(const Ctx& ctx, Channel channel, const db::Task& task, const std::string& name,
                 const Secret& value) {
  db::Db& db = ctx.db;
  db::Transaction tx = with_context("locking the index", [&] { return db::Transaction(db); });
  db::Task card = current_card(ctx, channel, task);
  std::optional<Secret> left = left_unrecorded(ctx, name, card.identity);
  std::optional<LeftBy> by;
  if (left) {
    by = left_by_paste(db, name, card.identity);
  } else if (std::optional<db::Task> replacing =
                 replacement_left(db, ctx.stash, name, card.identity, stash::kLockedBound)) {
    // A replacement cut short: the index still records the value it
    // replaces, and only the mark's digest tells the stash took the new one.
    std::optional<std::pair<db::Task, std::string>> marked = db.marked_paste(name, card.identity);
    by = LeftBy{std::move(*replacing), marked ? std::move(marked->second) : std::string()};
  }
  if (by) {
    if (by->card.status == db::TaskStatus::Pending && by->card.id != card.id)
      throw Error::format(
          "a paste for {} through card {} ({}) was cut short after the stash took its value, and "
          "that value waits for that card: this paste would replace it. Not stored. Paste it "
          "again through {} to finish it (`bramblekey answer {}`), or decline {} (`bramblekey "
          "answer {} --deny`) to keep the value it left as the stored key",
          key_label(card), by->card.id, project::short_path(fs::path(by->card.project)),
          by->card.id, by->card.id, by->card.id, by->card.id);
    if (by->card.status == db::TaskStatus::Pending) {
      std::optional<Channel> before = channel_of_detail(by->channel);
      if (before && !is_limited(*before) && is_limited(channel))
        throw Error::format(
            "the person's own paste through this card was cut short after the stash took its "
            "value, and only they replace it. Not stored. They finish it {}with `bramblekey open`",
            config::notification_way(ctx.config.notifications,
                                     "from the desktop notification or "));
    } else if (left && card.expects == db::Expects::Secret) {
      // The card it came through is closed, so nothing will finish it: it is
      // kept as the stored key, which a plain card's paste does not replace.
      adopt_stored(db, name, card.identity, &*left, card.project, card.agent);
      tx.commit();
      throw already_stored(db, name, card.identity, card.project);
    }
  }
  std::optional<std::string> digest;
  if (card.expects == db::Expects::Replace) digest = paste_digest(value);
  db.mark_paste(card.id, name, card.identity, channel_detail(channel), digest);
  tx.commit();
}

}  // namespace

void close_sibling_secret_cards(db::Db& db, const db::Task& answered, bool limited) {
  if (!answered.name) return;
  std::string note = fmt::format("{}{}", kStoredThroughNote, answered.id);
  for (const db::Task& t : db.open_secret_tasks(*answered.name, answered.identity))
    if (t.id != answered.id && !(limited && filed_by_person(t)))
      db.close_task_if_open(t.id, db::TaskStatus::Answered, note);
}

void close_secret_cards_in(db::Db& db, std::string_view project, std::string_view name,
                           std::string_view identity, std::string_view note) {
  for (const db::Task& t : db.open_secret_tasks(name, identity, std::string(project)))
    db.close_task_if_open(t.id, db::TaskStatus::Answered, std::string(note));
}

bool closed_by_sibling(const db::Task& card) {
  if (card.kind != db::TaskKind::Secret || card.status != db::TaskStatus::Answered || !card.note)
    return false;
  for (std::string_view note : {kStoredThroughNote, kDeliveredThroughNote, kGeneratedHereNote,
                                kKeptFromEnvNote, kDeliveredHereNote, kImportedNote})
    if (text::starts_with(*card.note, note)) return true;
  return false;
}

namespace {

constexpr std::pair<Channel, std::string_view> kChannelDetails[] = {
    {Channel::Inbox, "pasted in the full inbox"},
    {Channel::Terminal, "pasted with `answer` at a terminal"},
    {Channel::CardLink, "pasted through a one-card link"},
    {Channel::AgentAnswer, "pasted with `answer` by an agent or a script (no terminal)"},
};

}  // namespace

bool is_limited(Channel channel) {
  return channel == Channel::CardLink || channel == Channel::AgentAnswer;
}

std::string_view channel_detail(Channel channel) {
  for (const auto& [c, detail] : kChannelDetails)
    if (c == channel) return detail;
  return {};
}

std::optional<Channel> channel_of_detail(std::string_view detail) {
  for (const auto& [c, d] : kChannelDetails)
    if (d == detail) return c;
  return std::nullopt;
}

PasteBar limited_paste_bar(const Ctx& ctx, const db::Task& card) {
  if (filed_by_person(card)) return PasteBar::FiledByPerson;
  if (fans_out(ctx, card)) return PasteBar::FansOut;
  return PasteBar::None;
}

AnswerResult answer_secret_by(const Ctx& ctx, Channel channel, const db::Task& task, Secret value,
                              bool skip_check) {
  if (task.kind != db::TaskKind::Secret)
    throw Error::format("task {} is not a secret task", task.id);
  if (task.status != db::TaskStatus::Pending) {
    if (closed_by_sibling(task))
      throw Error::format("task {} is already answered ({}); the value given here was not stored",
                          task.id, *task.note);
    throw Error::format("task {} is already {}", task.id, task.status.text());
  }
  if (!task.name) throw Error("secret task without name");
  const std::string& name = *task.name;
  refuse_outside_rule(value.view());
  if (task.pattern && !validate::matches_pattern(*task.pattern, value.view()))
    throw Error::format("value does not match the expected pattern for {} ({}). Not stored.", name,
                        *task.pattern);
  // An env file that cannot be written is refused while nothing is stored:
  // the card stays open for the paste once that is mended.
  if (fs::path here(task.project); fsutil::is_dir(here)) {
    try {
      envfile::require_dir(here, ctx.config.env_file);
    } catch (const Error& e) {
      throw Error::format("{}. Not stored.", text::without_full_stop(e.full()));
    }
  }

  // A value for a plain card's key that was stored meanwhile is refused
  // under the lock below; it is not sent to the provider's check first.
  std::string key = stash::stash_key(name, task.identity);
  bool seen_stored = false;
  if (task.expects == db::Expects::Secret) {
    std::optional<db::Task> now_card = ctx.db.get_task(task.id);
    seen_stored = now_card && now_card->status == db::TaskStatus::Pending &&
                  stored_and_recorded(ctx, name, task.identity, stash::kCallBound);
  }

  const registry::Provider* entry = registry::lookup(name);
  std::optional<validate::Liveness> liveness;
  if (entry && !skip_check && entry->check && !seen_stored) {
    liveness = ctx.probe.run(*entry->check, value, kAnswerProbeTimeout);
    if (liveness && liveness->kind == validate::Liveness::Kind::Rejected)
      throw Error::format(
          "{} rejected this key (HTTP {}). Not stored. Re-run with --skip-check to store anyway.",
          entry->provider, liveness->status);
  }
  bool sensitive = registry::is_sensitive(entry, value.view());
  db::OptText provider;
  if (entry) provider = entry->provider;
  StoreCheck check = StoreCheck::Unchecked;
  if (liveness && liveness->kind == validate::Liveness::Kind::Live)
    check = StoreCheck::Passed;
  else if (skip_check && entry && entry->check)
    check = StoreCheck::Skipped;

  // The card is re-read under the write lock, so of two answers racing for
  // it exactly one stores its value.
  db::Db& db = ctx.db;
  db::Task card;
  StoreRecord rec;
  auto admit = [&] {
    card = current_card(ctx, channel, task);
    // Another paste for the key marked its card since: the value this one
    // left would be tied to that card.
    std::optional<std::pair<db::Task, std::string>> marked = db.marked_paste(name, card.identity);
    if (!marked || marked->first.id != card.id)
      throw Error::format(
          "another paste for {} began{} while this one was in flight; nothing was stored",
          key_label(card), marked ? fmt::format(" through card {}", marked->first.id) : "");
    if (card.expects == db::Expects::Secret) {
      if (stored_and_recorded(ctx, name, card.identity, stash::kLockedBound))
        throw already_stored(db, name, card.identity, card.project);
      // The check was skipped for a value that is gone again: start over.
      if (seen_stored) throw Error("this card changed since you read it; reload it and try again");
    }
    if (!db.close_task_if_open(card.id, db::TaskStatus::Answered, std::nullopt))
      throw answered_elsewhere(task, db.get_task(task.id));
    close_sibling_secret_cards(db, card, is_limited(channel));
    db.clear_paste(card.id);
    rec = {.name = name,
           .identity = card.identity,
           .provider = provider,
           .source_url = card.url,
           .sensitive = sensitive,
           .project = card.project,
           .agent = card.agent,
           .check = check,
           .grant = "paste"};
  };
  // Once the stash was written, the error says whether it was put back.
  store_recorded(db, ctx.stash, key, value,
                 {.record = [&] { record_stored(db, rec, channel_detail(channel)); },
                  .before_lock = [&] { claim_paste(ctx, channel, task, name, value); },
                  .admit = admit,
                  .named = key,
                  .named_from_start = false},
                 ctx.time);

  // Committed: the key is stored and the card answered. A failure from here
  // on must not be taken for a paste that did not happen, and a replacement
  // still reaches the other directories, which are told in the failure.
  fs::path project(card.project);
  // The env file's value for the name, read as the paste is about to be
  // written there: for a key that was missing, one that differs is a value
  // no stash holds, and the person is told that the paste replaced it.
  bool over_env_value = false;
  if (card.expects == db::Expects::Secret)
    if (std::optional<Secret> held = envfile::read_value(project, ctx.config.env_file, name))
      over_env_value = !held->equals(value.view());
  Injected done = inject_stored(ctx, rec, value, card.id, key_args(name, card.identity));
  std::optional<fs::path> written = std::move(done.written);
  std::optional<std::string> failed = std::move(done.failure);
  std::optional<RotationReport> rotation;
  if (card.expects == db::Expects::Replace) {
    try {
      rotation = rewrite_replaced_value(ctx, name, card.identity, value, card.project);
    } catch (const std::exception& e) {
      if (!failed) throw;
      *failed += fmt::format("; the other directories that hold it were not updated: {}", e.what());
    }
  }
  if (rotation && !rotation->unrecorded.empty()) {
    // The other directories hold the new value; what is not on record is
    // said, after what was done here.
    std::string unrecorded = text::join(rotation->unrecorded, "; ");
    if (failed)
      *failed += "; " + unrecorded;
    else if (written)
      failed = fmt::format("{} was stored (card {} answered) and written to {}; {}",
                           key_label(card), card.id, text::lossy_utf8(*written), unrecorded);
    else
      failed =
          fmt::format("{} was stored (card {} answered); {}", key_label(card), card.id, unrecorded);
  }
  if (failed) {
    if (rotation) *failed += rotation_text(*rotation);
    if (!written && card.expects == db::Expects::Replace)
      *failed += fmt::format("; revoke the old key only once {} has the new one",
                             project::short_path(project));
    throw Error(*failed);
  }
  bool replaced = over_env_value && written;
  AnswerResult r =
      AnswerResult::stored(std::move(written), std::move(rotation), std::move(liveness), sensitive);
  r.replaced_env_value = replaced;
  return r;
}

bool filed_by_person(const db::Task& card) {
  return card.agent == kPersonAgent;
}

bool fans_out(const Ctx& ctx, const db::Task& task) {
  if (task.expects == db::Expects::Replace) return true;
  if (!task.name) return false;
  const registry::Provider* entry = registry::lookup(*task.name);
  bool broad = entry && !entry->sensitive;
  for (const db::Workspace& ws : ctx.db.workspaces_granted(*task.name, task.identity, broad))
    if (ws.root != task.project) return true;
  return false;
}

std::pair<std::string, std::string> split_identity(std::string_view t) {
  size_t at = t.find('@');
  if (at == std::string_view::npos || at + 1 == t.size()) return {std::string(t), "default"};
  return {std::string(t.substr(0, at)), std::string(t.substr(at + 1))};
}

AnswerResult answer_approval(const Ctx& ctx, const db::Task& passed, ApprovalDecision decision,
                             const std::optional<std::vector<std::string>>& seen) {
  if (passed.kind != db::TaskKind::Approval)
    throw Error::format("task {} is not an approval task", passed.id);
  if (passed.status != db::TaskStatus::Pending)
    throw Error::format("task {} is already {}", passed.id, passed.status.text());
  db::Db& db = ctx.db;
  std::optional<db::Task> reread = db.get_task(passed.id);
  const db::Task& task = reread ? *reread : passed;

  if (seen) {
    std::vector<std::string> a = task.names, b = *seen;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) {
      std::vector<std::string> shown;
      for (const std::string& n : task.names)
        shown.push_back(display_key(n));
      throw Error::format(
          "this card changed since you read it (it now lists {}); reload it and decide again",
          text::join(shown, ", "));
    }
  }

  if (decision == ApprovalDecision::Deny) {
    if (!db.close_task_if_open(task.id, db::TaskStatus::Denied, std::nullopt))
      throw Error::format("task {} was already answered somewhere else", task.id);
    db.audit(task.project, task.agent, db::action::kDeny, std::nullopt, std::nullopt,
             text::join(task.names, ","));
    return AnswerResult::denied();
  }

  bool broadly = decision == ApprovalDecision::AllowBroadly;
  if (broadly && task.expects != db::Expects::Pairing)
    throw Error("only a pairing card can grant broadly");
  std::string scope = task.expects == db::Expects::Sensitive ? "sensitive"
                      : task.expects == db::Expects::Once    ? "once"
                                                             : "pairing";
  bool once = scope == "once";
  fs::path project(task.project);

  {
    db::Transaction tx(db);
    if (!once) {
      std::optional<db::Workspace> ws = db.find_workspace(project);
      if (!ws) {
        if (!fsutil::is_dir(project))
          throw Error::format("{} no longer exists", project::short_path(project));
        ws = db.repair_workspace(project);
      }
      for (const std::string& entry : task.names) {
        if (entry == "*") continue;
        auto [name, identity] = split_identity(entry);
        db.grant(ws->id, name, identity, "key", scope);
        if (broadly) db.grant(ws->id, "*", identity, "broad", "pairing");
      }
    }
    if (!db.close_task_if_open(task.id, db::TaskStatus::Answered, std::nullopt))
      throw Error::format("task {} was already answered somewhere else; nothing was granted",
                          task.id);
    db.audit(task.project, task.agent, db::action::kApprove, std::nullopt, std::nullopt,
             fmt::format("{}{}: {}", task.expects.text(), broadly ? "+broad" : "",
                         text::join(task.names, ",")));
    with_context("recording approval", [&] { tx.commit(); });
  }

  // Committed: the approval stands whatever the deliveries below do.
  std::vector<std::string> injected, rejected, failures;
  std::vector<std::pair<std::string, std::string>> held;
  std::vector<stash::BadEntry> unusable;
  Budget budget{0};
  bool here = fsutil::is_dir(project);
  // Every key of the card goes into the one env file: git is asked about it
  // once for them all, as for the keys of one request.
  envfile::GitAnswers git_answers;
  // A secret card of this directory for a key delivered now has nothing
  // left to ask; a failure to close it holds up none of the other keys.
  auto close_here = [&](const std::string& name, const std::string& identity,
                        const std::string& note) {
    try {
      close_secret_cards_in(db, task.project, name, identity, note);
    } catch (const std::exception& e) {
      failures.push_back(fmt::format("{}: its open card could not be closed: {}", name, e.what()));
    }
  };
  // A stash that cannot be read (a keyring that stays locked) fails every
  // key after the first alike: they are named with its reason once, and the
  // approval, which stands, is said to.
  std::vector<std::string> unread;
  std::string unread_why;
  // The key's value as the stash gives it; false when it cannot be used,
  // which is recorded.
  auto read = [&](const std::string& name, const std::string& identity,
                  std::optional<Secret>& value) {
    try {
      value = ctx.stash.get(stash::stash_key(name, identity));
      return true;
    } catch (const stash::Unusable& bad) {
      // Like a value its provider rejects, it is not delivered, and the
      // person is told how to mend it; the other keys go out all the same.
      unusable.push_back(bad.entry());
    } catch (const stash::Doubled& doubled) {
      failures.push_back(fmt::format("{}: {}", name, doubled.full()));
    } catch (const std::exception& e) {
      unread_why = e.what();
      unread.push_back(name);
    }
    return false;
  };
  auto deliver_stored = [&](const std::string& name, const std::string& identity,
                            const Secret& value) {
    std::optional<Settled> settled;
    try {
      settled = deliver_answered(ctx, project, task.agent, name, identity, value,
                                 "after-approval", scope, budget);
    } catch (const std::exception& e) {
      failures.push_back(fmt::format("{}: {}", name, e.what()));
      return;
    }
    if (settled->kind() == Settled::Kind::Replacing) {
      // A replacement card that cannot be filed ends the answer: the key
      // it would ask for stays rejected with nobody asked.
      settled->card();
      if (settled->marked())
        held.emplace_back(name, *settled->marked());
      else
        rejected.push_back(name);
      return;
    }
    injected.push_back(name);
    close_here(name, identity, fmt::format("{}{}", kDeliveredThroughNote, task.id));
    if (settled->failure()) failures.push_back(fmt::format("{}: {}", name, *settled->failure()));
  };
  for (const std::string& entry : task.names) {
    if (entry == "*") continue;
    // Named, not bound, as the lambda below takes them.
    const std::pair<std::string, std::string> key = split_identity(entry);
    const std::string& name = key.first;
    const std::string& identity = key.second;
    if (!unread.empty()) {
      unread.push_back(name);
      continue;
    }
    std::optional<Secret> value;
    if (!read(name, identity, value)) continue;
    if (value) {
      if (here) deliver_stored(name, identity, *value);
      continue;
    }

    const registry::Provider* reg = registry::lookup(name);
    if (!reg || !reg->generate || !here) continue;
    // Made under the key's lock, as a request makes it: a value that a
    // racing request or approval stored meanwhile is the key, and is
    // delivered rather than written over.
    bool readable = true;
    with_key_lock(name, identity, [&] {
      if (!(readable = read(name, identity, value)) || value) return;
      std::string grant = "on_disk";
      std::optional<Secret> made = adoptable(project, ctx.config.env_file, name);
      if (!made) {
        made = generate(*reg->generate);
        grant = "generated";
      }
      if (!made) {
        failures.push_back(fmt::format("{}: could not generate a value", name));
        return;
      }
      try {
        store_and_inject(ctx,
                         {.name = name,
                          .identity = identity,
                          .provider = reg->provider,
                          .project = project,
                          .agent = task.agent,
                          .grant = grant},
                         *made);
        injected.push_back(name);
        close_here(name, identity, fmt::format("{}{}", kStoredThroughNote, task.id));
      } catch (const std::exception& e) {
        failures.push_back(fmt::format("{}: {}", name, e.what()));
      }
    });
    if (readable && value) deliver_stored(name, identity, *value);
  }

  if (!unread.empty())
    failures.push_back(fmt::format("{}: {}", text::join(unread, ", "), unread_why));
  if (failures.empty()) {
    AnswerResult r =
        AnswerResult::approved(std::move(injected), std::move(rejected), std::move(unusable));
    r.held = std::move(held);
    return r;
  }
  for (const stash::BadEntry& bad : unusable)
    failures.push_back(
        fmt::format("{}: {}", split_identity(bad.key).first, stash::unusable_text(bad)));
  // A failure may end a sentence of its own ("... and re-run."); the texts
  // below go on after it.
  std::string joined = text::join(failures, "; ");
  std::string_view what = text::without_full_stop(joined);
  if (once && injected.empty() && rejected.empty() && held.empty()) {
    std::optional<std::string> unopened;
    try {
      db.reopen_task(task.id);
    } catch (const std::exception& e) {
      unopened = e.what();
    }
    if (unopened)
      // The card stays answered, so the person cannot answer it again: only
      // a new request asks again.
      throw Error::format(
          "approval recorded, but nothing could be delivered: {}. The card could not be opened "
          "again ({}), so it stays answered — fix that and re-run `need` to be asked again.",
          what, text::without_full_stop(*unopened));
    throw Error::format(
        "approval recorded, but nothing could be delivered: {}. The card is still open — fix that "
        "and answer it again.",
        what);
  }
  if (once)
    throw Error::format(
        "approval recorded, but {} failed. A one-time approval covers only this run, so "
        "re-running `need` asks again for what did not arrive.",
        what);
  throw Error::format(
      "approval recorded, but injection failed for {}. Re-run `need`; the approval stands, so it "
      "will not ask again.",
      what);
}

AnswerResult answer_human(const Ctx& ctx, const db::Task& task,
                          const std::optional<std::string>& answer) {
  if (task.kind != db::TaskKind::Human) throw Error::format("task {} is not a human task", task.id);
  if (answer && validate::looks_like_secret(*answer))
    throw Error(
        "that answer looks like a credential; it would be shown to the agent. Decline this task "
        "and have the agent request it with `bramblekey need NAME` instead.");
  db::OptText note;
  if (answer) note = *answer;
  if (!ctx.db.close_task_if_open(task.id, db::TaskStatus::Answered, note))
    throw Error::format("task {} was already answered somewhere else", task.id);
  ctx.db.audit(task.project, task.agent, db::action::kHumanDone, std::nullopt, std::nullopt,
               task.title);
  return AnswerResult::done();
}

AnswerResult deny(const Ctx& ctx, const db::Task& task, const std::optional<std::string>& note) {
  if (note && validate::looks_like_secret(*note))
    throw Error(
        "that note looks like a credential; it would be shown to the agent. Deny without it.");
  db::OptText n;
  if (note) n = *note;
  db::Db& db = ctx.db;
  // A paste through this card cut short after the stash took its value
  // leaves that value to the decline: it is kept as the stored key.
  bool marked = false;
  if (task.kind == db::TaskKind::Secret && task.name) {
    std::optional<std::pair<db::Task, std::string>> m = db.marked_paste(*task.name, task.identity);
    marked = m && m->first.id == task.id;
  }
  // As for a store: no unlock prompt is waited on under the lock.
  if (marked) ctx.stash.ready();
  db::Transaction tx = with_context("locking the index", [&] { return db::Transaction(db); });
  if (db.close_task_if_open(task.id, db::TaskStatus::Denied, n)) {
    db::OptText name;
    if (task.name) name = *task.name;
    db.audit(task.project, task.agent, db::action::kDeny, name, std::nullopt, std::nullopt);
    if (marked) keep_left_value(db, ctx.stash, task);
    tx.commit();
    return AnswerResult::denied();
  }
  tx.rollback();
  std::optional<db::Task> now_card = ctx.db.get_task(task.id);
  throw Error::format("task {} is already {}", task.id,
                      now_card ? std::string(now_card->status.text()) : std::string("gone"));
}

}  // namespace bramblekey::tasks
