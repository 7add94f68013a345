#include "request.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/db/audit.hpp"
#include "core/envfile/file.hpp"
#include "core/envfile/git.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/names.hpp"
#include "core/project/project.hpp"
#include "core/registry.hpp"
#include "core/stash/stash.hpp"
#include "core/tasks/answer.hpp"
#include "core/tasks/card.hpp"
#include "core/tasks/deliver.hpp"
#include "core/tasks/store.hpp"
#include "core/text.hpp"
#include "core/trust/gate.hpp"
#include "core/trust/roots.hpp"
#include "core/validate/validate.hpp"

namespace bramblekey::need {
namespace {

std::string bare_name(std::string_view key) {
  return std::string(key.substr(0, key.find('@')));
}

bool lists(const db::Task& card, std::string_view key) {
  std::string bare = bare_name(key);
  return std::any_of(card.names.begin(), card.names.end(),
                     [&](const std::string& n) { return n == key || n == bare; });
}

// A pending outcome still waiting for its group's card.
bool waiting(const Outcome& o, const std::string& key) {
  return o.status == Outcome::Status::Pending && o.task_id.empty() &&
         stash::stash_key(o.name, o.identity) == key;
}

// One request in progress: the project, the outcomes so far and the keys
// waiting for an approval card.
struct Decision {
  const tasks::Ctx& ctx;
  const fs::path& root;
  const db::Workspace& ws;
  std::string ptext;
  std::string agent;
  const Mode& mode;
  Budget& budget;
  std::string since;
  std::vector<Outcome> outcomes;
  std::vector<Failure> failures;
  // By group: pairing, sensitive, once; each key once.
  std::vector<std::string> groups[3];
  // What undeliverable() found; not judged yet when empty.
  std::optional<std::optional<std::string>> unwritable;
  // Whether the directory held no grant when the request began: a key the
  // request generates for it is granted at once, and does not make it a
  // directory that already receives stored keys.
  bool first_keys;

  void fail(const std::string& name, const std::string& identity, std::string error) {
    failures.push_back(Failure{name, identity, std::move(error)});
  }

  // A pending outcome that gets its group's card (or a denial) at the end.
  void to_group(tasks::ApprovalGroup g, const std::string& name, const std::string& identity) {
    std::string key = stash::stash_key(name, identity);
    auto& keys = groups[static_cast<int>(g)];
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    outcomes.push_back(Outcome::pending(name, identity, "", "", std::nullopt));
  }

  std::optional<std::string> recent_denial(const std::string& name, const std::string& identity) {
    if (mode.force) return std::nullopt;
    std::optional<db::Task> t = ctx.db.recent_denial(ptext, name, identity, since);
    if (!t) return std::nullopt;
    return t->id;
  }

  // A new value by the entry's rule, stored and delivered; false when the
  // rule cannot be used.
  bool generate_and_store(const std::string& name, const std::string& identity,
                          const registry::Provider& entry) {
    std::optional<Secret> made = generate(*entry.generate);
    if (!made) return false;
    injected_here(name, identity, store(name, identity, entry, *made, "generated"), true,
                  tasks::kGeneratedHereNote);
    return true;
  }

  // The person said no to this key here lately: that is the outcome.
  bool honour_denial(const std::string& name, const std::string& identity) {
    std::optional<std::string> denied = recent_denial(name, identity);
    if (!denied) return false;
    outcomes.push_back(Outcome::denied(name, *denied));
    return true;
  }

  std::string store(const std::string& name, const std::string& identity,
                    const registry::Provider& entry, const Secret& value, std::string_view grant) {
    std::optional<fs::path> path = tasks::store_and_inject(ctx,
                                                           {.name = name,
                                                            .identity = identity,
                                                            .provider = entry.provider,
                                                            .project = root,
                                                            .agent = agent,
                                                            .grant = grant},
                                                           value);
    return path ? text::lossy_utf8(*path) : std::string();
  }

  // A value stored and written here: the outcome says so before this
  // directory's open cards for the key are closed, so a failure to close
  // them cannot hide the delivery.
  void injected_here(const std::string& name, const std::string& identity, std::string path,
                     bool generated, std::string_view note) {
    outcomes.push_back(Outcome::injected(name, identity, std::move(path), generated, false));
    tasks::close_secret_cards_in(ctx.db, ptext, name, identity, note);
  }

  // Asks the person for the key as if it were missing, on this directory's
  // open card for it when there is one.
  void ask_for(const Wanted& w, const std::string& identity) {
    if (honour_denial(w.name, identity)) return;
    if (refused_here(w.name, identity)) return;
    db::Task card = tasks::create_secret_task_kind(ctx.config, ctx.db, root, agent, w.name,
                                                   identity, w.request, db::Expects::Secret);
    // The key is missing, so a value the env file holds for the name is in
    // no stash: the card says so, as a paste through it writes over that.
    if (!card.env_held && adoptable(root, ctx.config.env_file, w.name))
      ctx.db.mark_env_held(card.id);
    outcomes.push_back(Outcome::pending(w.name, identity, card.id, card.title, card.url));
  }

  // Why no value could be written into this directory's env file, judged
  // once, before the first card the request would file; none when one
  // could.
  const std::optional<std::string>& undeliverable();
  // The env file would refuse any value: the key fails with that refusal
  // rather than wait on a card whose answer could never be delivered.
  bool refused_here(const std::string& name, const std::string& identity) {
    const std::optional<std::string>& why = undeliverable();
    if (why) fail(name, identity, *why);
    return why.has_value();
  }
  // The keys still waiting for a card fail with `error`, their outcomes
  // dropped; the others stand.
  void fail_waiting(const std::vector<std::string>& keys, const std::string& error);

  void missing(const Wanted& w, const std::string& identity, const registry::Provider* entry);
  void stored(const Wanted& w, const std::string& identity, const registry::Provider* entry,
              const Secret& value);
  // What stands instead of a replacement card for a stale key: a new value
  // made by the rule for a key the person rotated, a recent no, or an env
  // file that would refuse any value. False when a card is to be filed.
  bool stale_otherwise(const Wanted& w, const std::string& identity,
                       const registry::Provider* entry);
  // Gives the keys of a group their card, or their denial.
  void settle_group(tasks::ApprovalGroup g);
  void ask_group(tasks::ApprovalGroup g);
};

const std::optional<std::string>& Decision::undeliverable() {
  if (!unwritable) {
    try {
      envfile::refuse_unwritable(root, ctx.config.env_file);
      unwritable.emplace();
    } catch (const Error& e) {
      unwritable.emplace(e.full());
    }
  }
  return *unwritable;
}

void Decision::fail_waiting(const std::vector<std::string>& keys, const std::string& error) {
  std::vector<Outcome> kept;
  for (Outcome& o : outcomes) {
    bool left = std::any_of(keys.begin(), keys.end(),
                            [&](const std::string& key) { return waiting(o, key); });
    if (left)
      fail(o.name, o.identity, error);
    else
      kept.push_back(std::move(o));
  }
  outcomes = std::move(kept);
}

void Decision::missing(const Wanted& w, const std::string& identity,
                       const registry::Provider* entry) {
  const std::string& name = w.name;
  if (entry && entry->generate) {
    if (mode.once) {
      to_group(tasks::ApprovalGroup::Once, name, identity);
      return;
    }
    // Racing requests make one value: the first under the key's lock makes
    // and stores it, the others find it stored.
    std::optional<Secret> meanwhile;
    bool made = false;
    tasks::with_key_lock(name, identity, [&] {
      if ((meanwhile = ctx.stash.get(stash::stash_key(name, identity)))) return;
      if (std::optional<Secret> found = adoptable(root, ctx.config.env_file, name)) {
        // Stored and written: so it is reported, whatever its row does.
        injected_here(name, identity, store(name, identity, *entry, *found, "on_disk"), false,
                      tasks::kKeptFromEnvNote);
        made = true;
        ctx.db.audit(ptext, agent, db::action::kAdoptGenerated, name, identity,
                     "kept the value this project's env file already held instead of generating "
                     "a new one");
        return;
      }
      made = generate_and_store(name, identity, *entry);
    });
    if (meanwhile) {
      stored(w, identity, entry, *meanwhile);
      return;
    }
    if (made) return;
    // A rule that cannot be used: the person is asked for the value.
  }
  ask_for(w, identity);
}

void Decision::stored(const Wanted& w, const std::string& identity, const registry::Provider* entry,
                      const Secret& value) {
  const std::string& name = w.name;
  db::Db& db = ctx.db;
  std::optional<db::SecretMeta> rec = db.get_secret(name, identity);
  if (!rec) {
    // A paste killed before its commit leaves its value here with its card
    // still open: a paste through that card finishes the store, so the key
    // stays missing until then, and is not taken in behind the person's back.
    if (tasks::paste_waiting(db, name, identity)) {
      ask_for(w, identity);
      return;
    }
    // Stored by another home, or by a store interrupted before its commit.
    rec = tasks::adopt_stored(db, name, identity, &value, ptext, agent);
  }
  bool sensitive = rec->sensitive || (entry && entry->sensitive);

  if (mode.once) {
    to_group(tasks::ApprovalGroup::Once, name, identity);
    return;
  }

  trust::Gate g = trust::gate(db, ws, name, identity, sensitive, entry != nullptr);
  std::string label;
  if (g.kind == trust::Gate::Kind::Granted) {
    label = g.source;
  } else if (g.sensitive) {
    to_group(tasks::ApprovalGroup::Sensitive, name, identity);
    return;
  } else {
    bool equivalent = false;
    if (!db.recent_on_disk_miss(ptext, name, identity, since) &&
        envfile::has(root, ctx.config.env_file, name)) {
      if (envfile::on_disk_equivalent(root, ctx.config.env_file, name, value))
        equivalent = true;
      else
        db.audit(ptext, agent, db::action::kOnDiskMiss, name, identity,
                 "env file not comparable or holds a different value; no comparison for this key "
                 "until the TTL passes");
    }
    if (!equivalent) {
      to_group(tasks::ApprovalGroup::Pairing, name, identity);
      return;
    }
    label = "on_disk";
  }

  // Grants the person never gave for this key do not overrule a no.
  if ((label == "on_disk" || label == "broad") && !mode.force) {
    std::optional<std::string> denied = recent_denial(name, identity);
    if (!denied) {
      if (std::optional<db::Task> t =
              denied_card_for(db, ptext, stash::stash_key(name, identity), since))
        denied = t->id;
    }
    if (denied) {
      db.audit(ptext, agent, db::action::kDenyHonored, name, identity,
               "a broad grant does not overrule a denial for this key here");
      outcomes.push_back(Outcome::denied(name, *denied));
      return;
    }
  }

  tasks::Settled s =
      deliver(ctx, root, agent, name, identity, value, std::nullopt, label, budget, w.request,
              [&](std::string_view) { return stale_otherwise(w, identity, entry); });
  switch (s.kind()) {
    case tasks::Settled::Kind::Injected:
      outcomes.push_back(
          Outcome::injected(name, identity, text::lossy_utf8(s.path()), false, s.unverified()));
      if (s.failure()) fail(name, identity, *s.failure());
      tasks::close_secret_cards_in(db, ptext, name, identity, tasks::kDeliveredHereNote);
      return;
    case tasks::Settled::Kind::Unapproved:
      to_group(tasks::ApprovalGroup::Pairing, name, identity);
      return;
    case tasks::Settled::Kind::Replacing: {
      const db::Task& card = s.card();
      outcomes.push_back(Outcome::pending(name, identity, card.id, card.title, card.url));
      return;
    }
    case tasks::Settled::Kind::TakenOtherwise:
      return;
  }
}

bool Decision::stale_otherwise(const Wanted& w, const std::string& identity,
                               const registry::Provider* entry) {
  const std::string& name = w.name;
  // A generated value may be what data or sessions depend on: only the
  // person's own rotation makes a new one.
  if (entry && entry->generate) {
    // Renewed under the key's lock, as it was made: of requests racing to
    // renew it the first makes the new value, and the others deliver it.
    bool made = false;
    std::optional<Secret> renewed;
    tasks::with_key_lock(name, identity, [&] {
      std::optional<db::SecretMeta> rec = ctx.db.get_secret(name, identity);
      if (rec && rec->stale && rec->stale_source == "rotate")
        made = generate_and_store(name, identity, *entry);
      else if (rec && !rec->stale)
        renewed = ctx.stash.get(stash::stash_key(name, identity));
    });
    if (made) return true;
    if (renewed) {
      stored(w, identity, entry, *renewed);
      return true;
    }
  }
  return honour_denial(name, identity) || refused_here(name, identity);
}

void Decision::settle_group(tasks::ApprovalGroup g) {
  const std::vector<std::string>& keys = groups[static_cast<int>(g)];
  if (keys.empty()) return;
  try {
    ask_group(g);
  } catch (const std::exception& e) {
    // The keys left without a card have no outcome; the others stand.
    fail_waiting(keys, e.what());
  }
}

void Decision::ask_group(tasks::ApprovalGroup g) {
  const std::vector<std::string>& keys = groups[static_cast<int>(g)];

  std::vector<std::string> ask;
  std::vector<std::pair<std::string, std::string>> refused;  // key, card id
  std::vector<db::Task> denied;
  if (!mode.force) denied = ctx.db.recent_denied_approvals(ptext, since);
  for (const std::string& key : keys) {
    const db::Task* match = nullptr;
    for (const db::Task& card : denied) {
      if (card.expects == db::Expects::Once && g != tasks::ApprovalGroup::Once) continue;
      if (lists(card, key)) {
        match = &card;
        break;
      }
    }
    if (match)
      refused.emplace_back(key, match->id);
    else
      ask.push_back(key);
  }

  for (const auto& [key, id] : refused)
    for (Outcome& o : outcomes)
      if (waiting(o, key)) o = Outcome::denied(o.name, id);
  if (ask.empty()) return;
  if (const std::optional<std::string>& why = undeliverable()) {
    fail_waiting(ask, *why);
    return;
  }

  db::Task card =
      tasks::create_approval_task(ctx, root, agent, ask, g, tasks::random_card_number, first_keys);
  for (const std::string& key : ask)
    for (Outcome& o : outcomes)
      if (waiting(o, key)) {
        o.task_id = card.id;
        o.title = card.title;
      }
}

// An env file holds one value per name, so a request may name a key twice
// only under one identity: the one the entry names (given, else the
// directory's binding, else "default"), as the agent sees it.
void refuse_two_identities(db::Db& db, const fs::path& project, const std::vector<Wanted>& wanted) {
  std::set<std::string_view> seen;
  bool twice = false;
  for (const Wanted& w : wanted)
    twice = !seen.insert(w.name).second || twice;
  if (!twice) return;
  std::optional<db::Workspace> ws = db.find_workspace(project);
  std::map<std::string, std::string> identities;
  for (const Wanted& w : wanted) {
    std::string identity = named_identity(db, ws ? &*ws : nullptr, w.name, w.identity);
    auto [it, fresh] = identities.emplace(w.name, identity);
    if (!fresh && it->second != identity)
      throw Error::format(
          "{} requested under two identities ({} and {}); a project env file can hold only one",
          w.name, it->second, identity);
  }
}

}  // namespace

void refuse_unserved(const fs::path& root) {
  if (std::optional<std::string> why = trust::refused_root(root))
    throw Error::format(
        "{} is {}; bramblekey does not deliver keys there. Run the agent (or this command) in the "
        "project directory.",
        text::lossy_utf8(root), *why);
}

std::string project_identity(const fs::path& project) {
  return project::own_identity(project);
}

std::string named_identity(db::Db& db, const db::Workspace* ws, std::string_view name,
                           const std::optional<std::string>& given) {
  if (given) return *given;
  std::optional<std::string> bound;
  if (ws) bound = db.binding(ws->id, name);
  return bound ? *bound : std::string("default");
}

std::optional<db::Task> denied_card_for(db::Db& db, std::string_view project, std::string_view key,
                                        std::string_view since) {
  for (db::Task& card : db.recent_denied_approvals(project, since))
    if (card.expects != db::Expects::Once && lists(card, key)) return std::move(card);
  return std::nullopt;
}

Result need(const tasks::Ctx& ctx, const fs::path& project, std::string_view agent,
            const std::vector<std::string>& names, const NeedOpts& opts) {
  std::vector<Wanted> wanted;
  wanted.reserve(names.size());
  for (const std::string& name : names)
    wanted.push_back(Wanted{name, opts.identity, opts.request});
  Budget budget{0};
  return request(ctx, project, agent, wanted, opts, budget);
}

Result request(const tasks::Ctx& ctx, const fs::path& project, std::string_view agent,
               const std::vector<Wanted>& wanted, const Mode& mode, Budget& budget) {
  db::Db& db = ctx.db;
  if (wanted.size() > kMaxNames)
    throw Error::format("a request may name at most {} keys; this one names {}. Nothing was filed",
                        kMaxNames, wanted.size());
  // A refusal comes before any key has had its effects, so that it never
  // hides what was written or filed for the keys before it.
  for (const Wanted& w : wanted) {
    names::check_name(w.name);
    if (w.identity) names::check_identity(*w.identity);
  }
  refuse_two_identities(db, project, wanted);
  db.expire_overdue();

  std::error_code ec;
  fs::path root = fs::canonical(project, ec);
  if (ec)
    throw Error(fmt::format("project directory {} does not exist", text::lossy_utf8(project)),
                ec.message());
  refuse_unserved(root);
  db::Workspace ws = db.workspace_for(root);

  Decision r{ctx,
             root,
             ws,
             text::lossy_utf8(root),
             std::string(agent),
             mode,
             budget,
             ctx.config.ttl_since(),
             {},
             {},
             {},
             std::nullopt,
             !ws.same_dir || db.grants_for(ws.id).empty()};
  r.outcomes.reserve(wanted.size());

  {
    // git's answers about the env file hold for the keys of this request, not
    // across a wait for the person, who may change the tree meanwhile.
    envfile::GitAnswers git_answers;
    struct Resolved {
      const registry::Provider* entry;
      std::string identity;
    };
    auto resolve = [&](const Wanted& w) {
      const registry::Provider* entry = registry::lookup(w.name);
      if (entry && entry->generate) return Resolved{entry, project_identity(root)};
      return Resolved{entry, named_identity(db, &ws, w.name, w.identity)};
    };
    // The keys are worked out, and the stash asked for all of them at once
    // where it can answer several in the time of one (the keyring), up to the
    // first key whose identity cannot be read, which the loop below meets in
    // its turn.
    std::vector<Resolved> resolved;
    resolved.reserve(wanted.size());
    try {
      for (const Wanted& w : wanted)
        resolved.push_back(resolve(w));
    } catch (const std::exception&) {
      // The loop below resolves that key again and reports its failure.
    }
    std::vector<std::optional<Secret>> early;
    if (resolved.size() > 1) {
      std::vector<std::string> keys;
      keys.reserve(resolved.size());
      for (std::size_t i = 0; i < resolved.size(); ++i)
        keys.push_back(stash::stash_key(wanted[i].name, resolved[i].identity));
      if (auto together = ctx.stash.get_together(keys)) early = std::move(*together);
    }

    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const Wanted& w = wanted[i];
      std::string identity = w.identity.value_or("default");
      // What was done for a key before a failure (a value written) keeps its
      // outcome.
      try {
        Resolved res = i < resolved.size() ? std::move(resolved[i]) : resolve(w);
        identity = res.identity;
        std::optional<Secret> value = i < early.size()
                                          ? std::move(early[i])
                                          : ctx.stash.get(stash::stash_key(w.name, res.identity));
        if (!value)
          r.missing(w, res.identity, res.entry);
        else
          r.stored(w, res.identity, res.entry, *value);
      } catch (const stash::Withheld& bad) {
        // A fault of this key alone, which only the person can mend: it
        // holds up none of the others. Its text names the key.
        r.fail(w.name, identity, bad.full());
      } catch (const std::exception& e) {
        // Anything else (the env file, the index, the stash) would fail
        // the keys after it alike: the decisions end here, and what was
        // decided so far is reported.
        r.fail(w.name, identity, e.what());
        break;
      }
    }

    r.settle_group(tasks::ApprovalGroup::Pairing);
    r.settle_group(tasks::ApprovalGroup::Sensitive);
    r.settle_group(tasks::ApprovalGroup::Once);
  }

  return Result{std::move(r.outcomes), std::move(r.failures)};
}

}  // namespace bramblekey::need
