#include "request.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/db/audit.hpp"
#include "core/envfile/file.hpp"
#include "core/envfile/git.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/need/wait.hpp"
#include "core/registry.hpp"
#include "core/stash.hpp"
#include "core/tasks/card.hpp"
#include "core/tasks/deliver.hpp"
#include "core/tasks/store.hpp"
#include "core/text.hpp"
#include "core/trust/gate.hpp"
#include "core/trust/roots.hpp"
#include "core/validate.hpp"

namespace bramblekey::need {
namespace {

constexpr size_t kMaxNameBytes = 128;
constexpr size_t kMaxIdentityBytes = 64;
constexpr size_t kSlugChars = 24;

bool valid_identity(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdentityBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return text::is_ascii_alpha(c) || text::is_ascii_digit(c) || c == '-' || c == '_';
  });
}

std::string bare_name(std::string_view key) {
  return std::string(key.substr(0, key.find('@')));
}

bool lists(const db::Task& card, std::string_view key) {
  std::string bare = bare_name(key);
  return std::any_of(card.names.begin(), card.names.end(),
                     [&](const std::string& n) { return n == key || n == bare; });
}

std::string env_text(const tasks::Ctx& ctx, const fs::path& root) {
  return text::display(root / ctx.config.env_file);
}

// One request in progress: the project, the outcomes so far and the keys
// waiting for an approval card.
struct Request {
  const tasks::Ctx& ctx;
  const fs::path& root;
  const db::Workspace& ws;
  std::string ptext;
  std::string agent;
  const NeedOpts& opts;
  Budget& budget;
  std::string since;
  std::vector<Outcome> outcomes;
  // By group: pairing, sensitive, once; each key once.
  std::vector<std::string> groups[3];

  // A pending outcome that gets its group's card (or a denial) at the end.
  void to_group(tasks::ApprovalGroup g, const std::string& name, const std::string& identity) {
    std::string key = stash::stash_key(name, identity);
    auto& keys = groups[static_cast<int>(g)];
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    outcomes.push_back(Outcome::pending(name, identity, "", "", std::nullopt));
  }

  std::optional<std::string> recent_denial(const std::string& name, const std::string& identity) {
    if (opts.force) return std::nullopt;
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
    std::string path = store(name, identity, entry, *made, "generated");
    outcomes.push_back(Outcome::injected(name, identity, path, true, false));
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
    std::optional<fs::path> path =
        tasks::store_and_inject(ctx, name, identity, value, entry.provider, std::nullopt, false,
                                root, agent, tasks::StoreCheck::Unchecked, grant);
    return path ? text::display(*path) : std::string();
  }

  void missing(const std::string& name, const std::string& identity,
               const registry::Provider* entry);
  void stored(const std::string& name, const std::string& identity, const registry::Provider* entry,
              const Secret& value);
  void stale(const std::string& name, const std::string& identity, const registry::Provider* entry,
             const std::string& reason);
  void settle_group(tasks::ApprovalGroup g);
};

void Request::missing(const std::string& name, const std::string& identity,
                      const registry::Provider* entry) {
  if (entry && entry->generate) {
    if (opts.once) {
      to_group(tasks::ApprovalGroup::Once, name, identity);
      return;
    }
    // Racing requests make one value: the first under the key's lock makes
    // and stores it, the others find it stored.
    std::string key = stash::stash_key(name, identity);
    std::optional<Secret> meanwhile;
    bool made = fsutil::with_lock_elsewhere(config::locks_dir(), fs::path("stash-key:" + key), [&] {
      if ((meanwhile = ctx.stash.get(key))) return false;
      if (std::optional<Secret> found = adoptable(root, ctx.config.env_file, name)) {
        std::string path = store(name, identity, *entry, *found, "on_disk");
        ctx.db.audit(ptext, agent, db::action::kAdoptGenerated, name, identity,
                     "kept the value this project's env file already held instead of generating "
                     "a new one");
        outcomes.push_back(Outcome::injected(name, identity, path, false, false));
        return true;
      }
      return generate_and_store(name, identity, *entry);
    });
    if (meanwhile) {
      stored(name, identity, entry, *meanwhile);
      return;
    }
    if (made) return;
    // A rule that cannot be used: the person is asked for the value.
  }
  if (honour_denial(name, identity)) return;
  db::Task card = tasks::create_secret_task_kind(ctx.config, ctx.db, root, agent, name, identity,
                                                 opts.request, db::Expects::Secret);
  outcomes.push_back(Outcome::pending(name, identity, card.id, card.title, card.url));
}

void Request::stored(const std::string& name, const std::string& identity,
                     const registry::Provider* entry, const Secret& value) {
  db::Db& db = ctx.db;
  std::optional<db::SecretMeta> rec = db.get_secret(name, identity);
  if (!rec) {
    // Stored by another home, or by a store interrupted before its commit.
    db::SecretMeta m;
    m.name = name;
    m.identity = identity;
    if (entry) m.provider = entry->provider;
    try {
      m.sensitive = registry::is_sensitive(entry, value.view());
    } catch (const Error&) {
      m.sensitive = true;
    }
    if (entry) m.source_url = entry->url;
    m.created = now();
    db.upsert_secret(m);
    db.audit(ptext, agent, db::action::kAdopt, name, identity,
             "found in the stash but not in this home's index");
    rec = m;
  }
  bool sensitive = rec->sensitive || (entry && entry->sensitive);

  if (opts.once) {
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
      if (trust::on_disk_equivalent(root, ctx.config.env_file, name, value))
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
  if ((label == "on_disk" || label == "broad") && !opts.force) {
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

  Delivery d = deliver(ctx, root, agent, name, identity, value, std::nullopt, label, budget);
  switch (d.kind) {
    case Delivery::Kind::Written:
      outcomes.push_back(
          Outcome::injected(name, identity, text::display(d.path), false, d.unverified));
      return;
    case Delivery::Kind::NeedsApproval:
      to_group(tasks::ApprovalGroup::Pairing, name, identity);
      return;
    case Delivery::Kind::Stale:
      stale(name, identity, entry, d.reason);
      return;
  }
}

void Request::stale(const std::string& name, const std::string& identity,
                    const registry::Provider* entry, const std::string& reason) {
  // A generated value may be what data or sessions depend on: only the
  // person's own rotation makes a new one.
  if (entry && entry->generate) {
    std::optional<db::SecretMeta> rec = ctx.db.get_secret(name, identity);
    if (rec && rec->stale_source == "rotate" && generate_and_store(name, identity, *entry)) return;
  }
  if (honour_denial(name, identity)) return;
  tasks::SecretRequest req;
  req.why = fmt::format("Replace {}: {}. The new value is written to {}.", name, reason,
                        env_text(ctx, root));
  req.steps = opts.request.steps;
  req.url = opts.request.url;
  req.pattern = opts.request.pattern;
  db::Task card = tasks::create_secret_task_kind(ctx.config, ctx.db, root, agent, name, identity,
                                                 req, db::Expects::Replace);
  outcomes.push_back(Outcome::pending(name, identity, card.id, card.title, card.url));
}

void Request::settle_group(tasks::ApprovalGroup g) {
  const std::vector<std::string>& keys = groups[static_cast<int>(g)];
  if (keys.empty()) return;
  auto waiting = [&](const Outcome& o, const std::string& key) {
    return o.status == Outcome::Status::Pending && o.task_id.empty() &&
           stash::stash_key(o.name, o.identity) == key;
  };

  std::vector<std::string> ask;
  std::vector<std::pair<std::string, std::string>> refused;  // key, card id
  std::vector<db::Task> denied;
  if (!opts.force) denied = ctx.db.recent_denied_approvals(ptext, since);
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

  db::Task card = tasks::create_approval_task(ctx, root, agent, ask, g);
  for (const std::string& key : ask)
    for (Outcome& o : outcomes)
      if (waiting(o, key)) {
        o.task_id = card.id;
        o.title = card.title;
      }
}

}  // namespace

void check_name(std::string_view name) {
  if (!valid_name(name))
    throw Error::format(
        "{} is not an environment variable name (letters, digits and underscores, not starting "
        "with a digit)",
        text::quoted(name));
}

void check_identity(std::string_view identity) {
  if (!valid_identity(identity))
    throw Error::format(
        "identity {} is not valid: use 1 to 64 ASCII letters, digits, \"-\" or \"_\"",
        text::quoted(identity));
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  if (!text::is_ascii_alpha(name[0]) && name[0] != '_') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return text::is_ascii_alpha(c) || text::is_ascii_digit(c) || c == '_';
  });
}

void refuse_unserved(const fs::path& root) {
  if (std::optional<std::string> why = trust::refused_root(root))
    throw Error::format(
        "{} is {}; bramblekey does not deliver keys there. Run the agent (or this command) in the "
        "project directory.",
        text::display(root), *why);
}

std::string project_identity(const fs::path& project) {
  std::string last = text::lossy_utf8(project.filename().native());
  std::string slug;
  size_t chars = 0;
  for (size_t i = 0; i < last.size() && chars < kSlugChars; ++chars) {
    char32_t cp = 0;
    size_t n = text::decode_at(last, i, cp);
    if (n == 0) n = 1;
    char c = last[i];
    bool keep = n == 1 && (text::is_ascii_alpha(c) || text::is_ascii_digit(c) || c == '_');
    slug += keep ? c : '-';
    i += n;
  }
  if (slug.empty()) slug = "project";
  return fmt::format("{}-{}", slug, crypto::sha256_hex(project.native()).substr(0, 6));
}

std::optional<db::Task> denied_card_for(db::Db& db, std::string_view project, std::string_view key,
                                        std::string_view since) {
  for (db::Task& card : db.recent_denied_approvals(project, since))
    if (card.expects != db::Expects::Once && lists(card, key)) return std::move(card);
  return std::nullopt;
}

std::vector<Outcome> need(const tasks::Ctx& ctx, const fs::path& project, std::string_view agent,
                          const std::vector<std::string>& names, const NeedOpts& opts) {
  Budget budget{0};
  return need_with_budget(ctx, project, agent, names, opts, budget);
}

std::vector<Outcome> need_with_budget(const tasks::Ctx& ctx, const fs::path& project,
                                      std::string_view agent, const std::vector<std::string>& names,
                                      const NeedOpts& opts, Budget& budget) {
  db::Db& db = ctx.db;
  db.expire_overdue();

  std::error_code ec;
  fs::path root = fs::canonical(project, ec);
  if (ec)
    throw Error(fmt::format("project directory {} does not exist", text::display(project)),
                ec.message());
  refuse_unserved(root);
  db::Workspace ws = db.workspace_for(root);

  Request r{
      ctx, root, ws, text::display(root), std::string(agent), opts, budget, ctx.config.ttl_since(),
      {},  {}};
  r.outcomes.reserve(names.size());

  {
    // git's answers about the env file hold for the keys of this request, not
    // across the blocking wait, during which the person may change the tree.
    envfile::GitAnswers git_answers;
    auto identity_of = [&](const std::string& name, const registry::Provider* entry) {
      if (entry && entry->generate) return project_identity(root);
      std::optional<std::string> bound = db.binding(ws.id, name);
      return opts.identity ? *opts.identity : bound ? *bound : std::string("default");
    };
    // The stash is asked for every key at once where it can answer several
    // in the time of one (the keyring), up to the first name the loop below
    // will refuse, which it then refuses in its turn as before.
    std::vector<std::optional<Secret>> early;
    std::vector<std::string> identities;  // of the names the batch covers
    if (names.size() > 1) {
      std::vector<std::string> keys;
      try {
        for (const std::string& name : names) {
          check_name(name);
          if (opts.identity) check_identity(*opts.identity);
          identities.push_back(identity_of(name, registry::lookup(name)));
          keys.push_back(stash::stash_key(name, identities.back()));
        }
      } catch (const Error&) {
      }
      if (keys.size() > 1) {
        if (auto together = ctx.stash.get_together(keys)) early = std::move(*together);
      }
    }

    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      check_name(name);
      const registry::Provider* entry = registry::lookup(name);
      if (opts.identity) check_identity(*opts.identity);

      std::string identity = i < identities.size() ? identities[i] : identity_of(name, entry);
      std::optional<Secret> value =
          i < early.size() ? std::move(early[i]) : ctx.stash.get(stash::stash_key(name, identity));
      if (!value)
        r.missing(name, identity, entry);
      else
        r.stored(name, identity, entry, *value);
    }

    r.settle_group(tasks::ApprovalGroup::Pairing);
    r.settle_group(tasks::ApprovalGroup::Sensitive);
    r.settle_group(tasks::ApprovalGroup::Once);
  }

  bool pending = std::any_of(r.outcomes.begin(), r.outcomes.end(),
                             [](const Outcome& o) { return o.status == Outcome::Status::Pending; });
  if (opts.blocking && pending) wait(ctx, root, r.outcomes, opts.timeout);
  return std::move(r.outcomes);
}

}  // namespace bramblekey::need
