#include "store.hpp"

#include <fmt/core.h>
#include <sodium.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/db/audit.hpp"
#include "core/envfile/file.hpp"
#include "core/fsutil.hpp"
#include "core/names.hpp"
#include "core/project/project.hpp"
#include "core/registry.hpp"
#include "core/stash/stash.hpp"
#include "core/tasks/card.hpp"
#include "core/tasks/deliver.hpp"
#include "core/text.hpp"
#include "core/value.hpp"

namespace bramblekey::tasks {

namespace {

// The stash side of a store. An unlock prompt must never be waited on while
// the index's write lock is held, so the stash is made ready first; inside the
// lock the stash calls share one limit below the index's busy time-out; and a
// store whose index writes do not commit leaves the stash as it was.
class StashWrite {
 public:
  // Readies the stash, waiting on the person for at most `time.unlock`;
  // made before the index's write lock is taken.
  StashWrite(stash::Stash& stash, std::string key, const Time& time, const stash::Write& right)
      : stash_(stash), right_(right), key_(std::move(key)), clock_(time.clock) {
    stash_.ready(time.unlock);
  }
  // Inside the transaction: notes the value stored now, then stores `value`.
  void write(const Secret& value);
  // Puts back the noted value (or removes the key when there was none), once
  // and only after a write; a failure becomes the outer context of `failure`.
  // A value the stash could not give back stays replaced: the new one is
  // left in its place, and `failure` says so. True when the stash holds
  // what it held before the write (nothing written counts).
  bool undo(Error& failure);

 private:
  // Whether the stash reads as it did before the write.
  bool unchanged();
  stash::Bound left() const;

  stash::Stash& stash_;
  const stash::Write& right_;
  std::string key_;
  bool written_ = false;
  std::optional<Secret> before_;
  bool before_unusable_ = false;
  Clock clock_;
  std::chrono::steady_clock::time_point deadline_;
};

stash::Bound StashWrite::left() const {
  // A call past the shared limit still gets a moment, to put back what a
  // write that timed out may have stored after all.
  constexpr stash::Bound kAtLeast{250};
  auto rest =
      std::chrono::duration_cast<stash::Bound>(deadline_ - clock_.now());
  return std::max(rest, kAtLeast);
}

void StashWrite::write(const Secret& value) {
  deadline_ = clock_.now() + stash::kLockedBound;
  try {
    before_ = stash_.get(key_, left());
  } catch (const stash::Unusable&) {
    // A replacement is the way out of a value an earlier build stored
    // outside the rule.
    before_unusable_ = true;
  }
  written_ = true;
  try {
    stash_.set(right_, key_, value, left());
  } catch (...) {
    // A write refused before it changed anything (a full disk, a stash file
    // it will not overwrite) leaves nothing to put back; only a stash that
    // reads otherwise now may hold what the write stored after all.
    if (unchanged()) written_ = false;
    throw;
  }
}

bool StashWrite::unchanged() {
  try {
    std::optional<Secret> now = stash_.get(key_, left());
    if (before_unusable_) return false;
    return now.has_value() == before_.has_value() && (!now || *now == *before_);
  } catch (const stash::Unusable&) {
    // The value written is never one the stash withholds.
    return before_unusable_;
  } catch (const std::exception&) {
    return false;
  }
}

bool StashWrite::undo(Error& failure) {
  if (!written_) return true;
  written_ = false;
  if (before_unusable_) {
    failure.context(
        fmt::format("the new value stays in the stash in place of the unusable one {} held", key_));
    return false;
  }
  bool back = true;
  try {
    if (before_)
      stash_.set(right_, key_, *before_, left());
    else
      stash_.remove(right_, key_, left());
  } catch (const std::exception& e) {
    failure.context(fmt::format("putting the stash back also failed: {}", e.what()));
    back = false;
  }
  before_.reset();
  return back;
}

// Ends a store whose stash write has begun: the stash put back first, while
// the lock still keeps other stores out, then the index rolled back; with
// `named`, the failure's outer context says whether both are as they were.
Error settle_store(db::Transaction& tx, Error failure, StashWrite& written,
                   const std::optional<std::string>& named) {
  db::Db& db = tx.db();
  bool back = written.undo(failure);
  Error out = rollback_store(tx, std::move(failure));
  if (named)
    out.context(back && !db.in_transaction() ? fmt::format("nothing was stored for {}", *named)
                                             : fmt::format("storing {}", *named));
  return out;
}

Error as_error(const std::exception& e) {
  if (const Error* err = dynamic_cast<const Error*>(&e)) return *err;
  return Error(e.what());
}

// The value the stash holds for NAME@identity; none when it holds none or
// withholds it (a value outside the rule is no paste's to finish).
std::optional<Secret> held_value(stash::Stash& stash, std::string_view name,
                                 std::string_view identity, stash::Bound bound) {
  try {
    return stash.get(stash::stash_key(name, identity), bound);
  } catch (const stash::Withheld&) {
    return std::nullopt;
  }
}

// Whether the registry takes `value` for a sensitive key of its entry; a
// value its rule cannot judge is kept as sensitive.
bool judged_sensitive(const registry::Provider* entry, const Secret& value) {
  try {
    return registry::is_sensitive(entry, value.view());
  } catch (const Error&) {
    return true;
  }
}

}  // namespace

std::optional<fs::path> store_and_inject(const Ctx& ctx, const StoreRecord& key,
                                         const Secret& value) {
  // Its callers made or found the value themselves and checked it; this is
  // the last place before the stash to keep a value outside the rule out.
  value::check(value.view());
  // A file that cannot be written is refused before the value is stored:
  // afterwards it would be a key stored and not delivered.
  if (fsutil::is_dir(key.project)) envfile::require_dir(key.project, ctx.config.env_file);
  store_recorded(ctx.db, ctx.stash, stash::stash_key(key.name, key.identity), value,
                 {.record = [&] { record_stored(ctx.db, key); }}, ctx.time);
  // The directory resolves to this identity again, so the name alone
  // finishes the delivery.
  Injected done = inject_stored(ctx, key, value, std::nullopt, key.name);
  if (done.failure) throw Error(*done.failure);
  return done.written;
}

void record_stored(db::Db& db, const StoreRecord& key, db::OptText detail) {
  std::string ptext = text::lossy_utf8(key.project);
  std::string at = now();
  db::SecretMeta m;
  m.name = std::string(key.name);
  m.identity = std::string(key.identity);
  if (key.provider) m.provider = std::string(*key.provider);
  m.sensitive = key.sensitive;
  if (key.source_url) m.source_url = std::string(*key.source_url);
  m.created = at;
  m.last_used = at;
  if (key.check == StoreCheck::Passed) m.last_verified = at;
  m.verify_off = key.check == StoreCheck::Skipped;
  db.upsert_secret(m);
  db.audit(ptext, key.agent, db::action::kStore, key.name, key.identity, detail);

  if (!fsutil::is_dir(key.project)) return;
  db::Workspace ws = db.workspace_for(key.project);
  if (ws.same_dir) {
    db.grant(ws.id, key.name, key.identity, "key", key.grant);
  } else {
    db.audit(ptext, key.agent, db::action::kGrantSkipped, key.name, key.identity,
             "directory re-created since it was paired; it will pair again on its next request");
  }
}

void store_recorded(db::Db& db, stash::Stash& stash, const std::string& key, const Secret& value,
                    const StoreSteps& steps, const Time& time) {
  // Before the stash write nothing can have been stored.
  auto told = [&](Error e) {
    if (steps.named && steps.named_from_start)
      e.context(fmt::format("nothing was stored for {}", *steps.named));
    return e;
  };
  if (db.in_transaction()) throw Error("store_recorded called inside a transaction");
  const stash::Write right;
  // Emplaced, not moved: a transaction lives where it was begun.
  std::optional<StashWrite> sw;
  std::optional<db::Transaction> tx;
  try {
    with_context("storing the value", [&] { sw.emplace(stash, key, time, right); });
  } catch (Error& e) {
    throw told(std::move(e));
  }
  if (steps.before_lock) steps.before_lock();
  try {
    with_context("locking the index", [&] { tx.emplace(db); });
  } catch (Error& e) {
    throw told(std::move(e));
  }
  try {
    if (steps.admit) steps.admit();
  } catch (const std::exception& e) {
    throw rollback_store(*tx, as_error(e));
  }
  try {
    with_context("storing the value", [&] { sw->write(value); });
    if (steps.record) steps.record();
    with_context("recording the stored secret", [&] { tx->commit(); });
  } catch (const std::exception& e) {
    throw settle_store(*tx, as_error(e), *sw, steps.named);
  }
}

Injected inject_stored(const Ctx& ctx, const StoreRecord& key, const Secret& value,
                       std::optional<std::string_view> card, std::string_view need_args) {
  // Committed: from here on the key stays stored, recorded and granted, and
  // a failure must not be taken for a store that did not happen.
  Injected out;
  if (!fsutil::is_dir(key.project)) return out;
  Delivered done;
  try {
    done = write_delivery(ctx, key.project, key.agent, key.name, key.identity, value, std::nullopt,
                          key.grant);
  } catch (const std::exception& e) {
    out.failure =
        unwritten_text(key_label(key.name, key.identity), key.project, card, e.what(), need_args);
    return out;
  }
  out.written = std::move(done.path);
  out.failure = std::move(done.failure);
  return out;
}

Forgotten forget_stored(db::Db& db, stash::Stash& stash, std::string_view name,
                        std::string_view identity) {
  std::string key = stash::stash_key(name, identity);
  // As for a store: no unlock prompt is waited on under the lock.
  stash.ready();
  db::Transaction tx = with_context("locking the index", [&] { return db::Transaction(db); });
  Forgotten out;
  out.value = stash.remove(stash::Write(), key, stash::kLockedBound);
  out.row = db.delete_secret(name, identity);
  db.audit(std::nullopt, std::nullopt, db::action::kForget, name, identity, std::nullopt);
  tx.commit();
  return out;
}

db::SecretMeta adopt_stored(db::Db& db, std::string_view name, std::string_view identity,
                            const Secret* value, db::OptText project, db::OptText agent) {
  const registry::Provider* entry = registry::lookup(name);
  db::SecretMeta m;
  m.name = std::string(name);
  m.identity = std::string(identity);
  if (entry) m.provider = entry->provider;
  if (!value) {
    m.sensitive = entry && (entry->sensitive || entry->sensitive_pattern);
  } else {
    m.sensitive = judged_sensitive(entry, *value);
  }
  if (entry) m.source_url = entry->url;
  m.created = now();
  // A value its rule made for one directory's own identity, by a request
  // cut short before the index took it: no person ever saw it, and it is
  // that directory's, so it is granted there as that request would have.
  std::optional<db::Workspace> own;
  if (entry && entry->generate)
    for (db::Workspace& ws : db.list_workspaces())
      if (ws.same_dir && project::own_identity(fs::path(ws.root)) == identity) {
        own = std::move(ws);
        break;
      }
  db::Transaction tx = db::Transaction::join(db);
  // Read without the lock, the value may have been a store in progress,
  // which has committed since.
  if (std::optional<db::SecretMeta> known = db.get_secret(name, identity)) return std::move(*known);
  db.upsert_secret(m);
  // The card a paste cut short left the value by is closed: the other
  // cards for the key ask for what is stored now.
  if (std::optional<LeftBy> by = left_by_paste(db, name, identity);
      by && by->card.status != db::TaskStatus::Pending)
    close_cards_for(db, name, identity, fmt::format("{}{}", kStoredThroughNote, by->card.id));
  if (own) {
    db.audit(own->root, agent, db::action::kAdopt, name, identity,
             "made for this directory by a request cut short before it was recorded");
    db.grant(own->id, name, identity, "key", "generated");
  } else {
    db.audit(project, agent, db::action::kAdopt, name, identity,
             "found in the stash but not in this home's index");
  }
  tx.commit();
  return m;
}

namespace {

using Key = std::pair<std::string, std::string>;

struct Found {
  // The keys a request could ask for that the index does not hold.
  std::vector<Key> unindexed;
  // The stash keys that are no NAME@identity at all, then those held with
  // different values.
  std::vector<Stray> stray;
};

// What the stash holds beside `indexed`; the index is read (`indexed` none)
// only when the stash holds a key a request could ask for.
Found look(db::Db& db, stash::Stash& stash, stash::Bound bound,
           const std::vector<db::SecretMeta>* indexed) {
  Found out;
  std::vector<Key> asked;
  std::vector<Stray> doubled;
  std::vector<std::string> keys = stash.keys(bound);
  for (size_t i = 0, n = 1; i < keys.size(); i += n) {
    // A key held with different values is there once for each.
    for (n = 1; i + n < keys.size() && keys[i + n] == keys[i];)
      ++n;
    std::string& key = keys[i];
    if (!names::valid_key(key)) {
      out.stray.push_back({key, stash.removal_by_hand(key)});
    } else if (n > 1) {
      doubled.push_back({key, stash.removal_by_hand(key), n});
    } else {
      size_t at = key.find('@');
      asked.emplace_back(key.substr(0, at), key.substr(at + 1));
    }
  }
  out.stray.insert(out.stray.end(), std::make_move_iterator(doubled.begin()),
                   std::make_move_iterator(doubled.end()));
  if (asked.empty()) return out;
  std::vector<db::SecretMeta> read;
  if (!indexed) indexed = &(read = db.list_secrets());
  std::set<Key> known;
  for (const db::SecretMeta& m : *indexed)
    known.emplace(m.name, m.identity);
  for (Key& k : asked)
    if (!known.count(k)) out.unindexed.push_back(std::move(k));
  return out;
}

// The replacements whose paste was cut short once the stash held their
// value: the key is indexed, as the value they replace.
std::vector<Unindexed> replacements_left(db::Db& db, stash::Stash& stash) {
  std::vector<Unindexed> out;
  std::set<Key> marked;
  for (const db::Task& t : db.list_tasks(std::nullopt, true))
    if (t.kind == db::TaskKind::Secret && t.expects == db::Expects::Replace && t.name &&
        db.paste_digest(t.id))
      marked.emplace(*t.name, t.identity);
  // Nearly always no replacement is being pasted: then the stash is not
  // read and no lock is taken. A paste holds the write lock from its stash
  // write until it commits, so what is found under the lock is no paste
  // still in flight.
  if (marked.empty()) return out;
  stash.ready();
  db::Transaction tx(db);
  for (const auto& [name, identity] : marked)
    if (std::optional<db::Task> card =
            replacement_left(db, stash, name, identity, stash::kLockedBound))
      if (std::optional<db::SecretMeta> rec = db.get_secret(name, identity))
        out.push_back(Unindexed{std::move(*rec), card->id, std::nullopt, true});
  tx.commit();
  return out;
}

std::vector<Unindexed> adopt(db::Db& db, stash::Stash& stash,
                             const std::vector<db::SecretMeta>* indexed) {
  return with_context("indexing what the stash holds and this home's index does not know", [&] {
    Found found = look(db, stash, stash::kCallBound, indexed);
    // A key no request can name, or one held with different values, is
    // left as it is, and said: only the person can mend it.
    std::vector<Unindexed> strays = replacements_left(db, stash);
    for (Stray& stray : found.stray)
      strays.push_back(Unindexed{{}, std::nullopt, std::move(stray)});
    // Nearly always there is nothing to adopt: then nothing is written and
    // no lock is taken.
    if (found.unindexed.empty()) return strays;
    // A store holds the index's write lock from its stash write until it
    // commits or has put the stash back: what is found under the lock is no
    // store still in progress.
    stash.ready();
    db::Transaction tx(db);
    auto deadline = std::chrono::steady_clock::now() + stash::kLockedBound;
    auto left = [&] {
      return std::max(stash::Bound{250}, std::chrono::duration_cast<stash::Bound>(
                                             deadline - std::chrono::steady_clock::now()));
    };
    std::vector<Unindexed> out;
    for (const auto& [name, identity] : look(db, stash, left(), nullptr).unindexed) {
      // A paste cut short: adopting its value would make the person's next
      // paste through the card a second store of a key already there.
      if (std::optional<db::Task> waiting = paste_waiting(db, name, identity)) {
        db::SecretMeta m;
        m.name = name;
        m.identity = identity;
        out.push_back(Unindexed{std::move(m), waiting->id, std::nullopt});
        continue;
      }
      std::optional<Secret> value;
      bool unusable = false;
      try {
        value = stash.get(stash::stash_key(name, identity), left());
      } catch (const stash::Unusable&) {
        unusable = true;
      }
      if (!value && !unusable) continue;
      out.push_back(Unindexed{
          adopt_stored(db, name, identity, value ? &*value : nullptr, std::nullopt, std::nullopt),
          std::nullopt, std::nullopt});
    }
    tx.commit();
    out.insert(out.end(), std::make_move_iterator(strays.begin()),
               std::make_move_iterator(strays.end()));
    return out;
  });
}

}  // namespace

std::vector<Unindexed> adopt_unindexed(db::Db& db, stash::Stash& stash) {
  return adopt(db, stash, nullptr);
}

std::vector<Unindexed> adopt_unindexed(db::Db& db, stash::Stash& stash,
                                       const std::vector<db::SecretMeta>& indexed) {
  return adopt(db, stash, &indexed);
}

std::optional<LeftBy> left_by_paste(db::Db& db, std::string_view name, std::string_view identity) {
  if (auto marked = db.marked_paste(name, identity))
    return LeftBy{std::move(marked->first), std::move(marked->second)};
  std::vector<db::Task> open = db.open_secret_tasks(name, identity);
  if (open.empty()) return std::nullopt;
  return LeftBy{std::move(open.front()), {}};
}

std::optional<db::Task> paste_waiting(db::Db& db, std::string_view name,
                                      std::string_view identity) {
  std::optional<LeftBy> left = left_by_paste(db, name, identity);
  if (!left || left->card.status != db::TaskStatus::Pending) return std::nullopt;
  return std::move(left->card);
}

namespace {

constexpr size_t kDigestSaltBytes = 16;

// The digest of `value` under `salt`, in hexadecimal.
std::string salted_digest(std::string_view salt, const Secret& value) {
  unsigned char out[crypto_generichash_BYTES];
  std::string_view v = value.view();
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(v.data()), v.size(),
                     reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  return text::hex(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

bool digest_matches(std::string_view digest, const Secret& value) {
  size_t colon = digest.find(':');
  if (colon != kDigestSaltBytes * 2) return false;
  std::string salt;
  for (size_t i = 0; i + 1 < colon; i += 2) {
    int hi = text::hex_value(digest[i]), lo = text::hex_value(digest[i + 1]);
    if (hi < 0 || lo < 0) return false;
    salt.push_back(static_cast<char>(hi * 16 + lo));
  }
  std::string want = salted_digest(salt, value);
  std::string_view have = digest.substr(colon + 1);
  return have.size() == want.size() && sodium_memcmp(have.data(), want.data(), want.size()) == 0;
}

}  // namespace

std::string paste_digest(const Secret& value) {
  std::string salt = crypto::random_bytes(kDigestSaltBytes);
  return text::hex(salt) + ":" + salted_digest(salt, value);
}

std::optional<db::Task> replacement_left(db::Db& db, stash::Stash& stash, std::string_view name,
                                         std::string_view identity, stash::Bound bound) {
  std::optional<std::pair<db::Task, std::string>> marked = db.marked_paste(name, identity);
  if (!marked || marked->first.status != db::TaskStatus::Pending ||
      marked->first.expects != db::Expects::Replace)
    return std::nullopt;
  std::optional<std::string> digest = db.paste_digest(marked->first.id);
  if (!digest || !db.get_secret(name, identity)) return std::nullopt;
  std::optional<Secret> held = held_value(stash, name, identity, bound);
  if (!held || !digest_matches(*digest, *held)) return std::nullopt;
  return std::move(marked->first);
}

std::optional<db::Task> cut_short_card(db::Db& db, stash::Stash& stash, std::string_view name,
                                       std::string_view identity) {
  if (db.get_secret(name, identity))
    return replacement_left(db, stash, name, identity, stash::kCallBound);
  if (!held_value(stash, name, identity, stash::kCallBound)) return std::nullopt;
  return paste_waiting(db, name, identity);
}

void close_cards_for(db::Db& db, std::string_view name, std::string_view identity,
                     std::string_view note) {
  for (const db::Task& t : db.open_secret_tasks(name, identity))
    db.close_task_if_open(t.id, db::TaskStatus::Answered, std::string(note));
}

bool keep_left_value(db::Db& db, stash::Stash& stash, const db::Task& card) {
  if (card.kind != db::TaskKind::Secret || !card.name) return false;
  const std::string& name = *card.name;
  std::optional<std::pair<db::Task, std::string>> marked = db.marked_paste(name, card.identity);
  if (!marked || marked->first.id != card.id) return false;
  std::optional<std::string> digest = db.paste_digest(card.id);
  std::optional<Secret> held = held_value(stash, name, card.identity, stash::kLockedBound);
  std::optional<db::SecretMeta> rec = db.get_secret(name, card.identity);
  if (!rec) {
    // The card is closed and still marked, so the other cards close as
    // stored through it.
    if (!held) return false;
    adopt_stored(db, name, card.identity, &*held, card.project, card.agent);
    return true;
  }
  // Whatever the stash holds, the digest has served its purpose.
  db.clear_paste(card.id);
  if (!held || !digest || !digest_matches(*digest, *held)) return false;
  // The value the stash took is the key now: fresh, as a store leaves it,
  // with the grants the old value had, so that the directories that held it
  // receive the new one on their next request.
  db::SecretMeta m = std::move(*rec);
  std::string at = now();
  m.sensitive = m.sensitive || judged_sensitive(registry::lookup(name), *held);
  m.created = at;
  m.last_used = at;
  m.stale = false;
  m.stale_reason.reset();
  m.stale_source.reset();
  m.last_verified.reset();
  m.next_probe.reset();
  m.verify_off = false;
  db.upsert_secret(m);
  db.audit(card.project, card.agent, db::action::kAdopt, name, card.identity,
           fmt::format("kept as the stored key the value a paste through card {} left when it was "
                       "cut short",
                       card.id));
  close_cards_for(db, name, card.identity, fmt::format("{}{}", kStoredThroughNote, card.id));
  return true;
}

bool any_adopted(const std::vector<Unindexed>& found) {
  return std::any_of(found.begin(), found.end(),
                     [](const Unindexed& u) { return !u.card && !u.stray; });
}

std::string unindexed_text(const Unindexed& found) {
  if (found.stray && found.stray->values > 1)
    return stash::doubled_text(found.stray->key, found.stray->values, found.stray->removal);
  if (found.stray)
    return fmt::format(
        "{}: a stash entry whose key is no NAME@identity, so nothing reads it and bundles leave it "
        "out; {}",
        found.stray->key, found.stray->removal);
  if (found.card && found.replacing)
    return fmt::format(
        "{}@{}: the stash holds the replacement a paste for card {} left when it was cut short, "
        "and the index still the record of the value it replaces; paste it there again to finish "
        "replacing it (`bramblekey answer {}`), or decline {} (`bramblekey answer {} --deny`) to "
        "keep that value as the stored key",
        found.key.name, found.key.identity, *found.card, *found.card, *found.card, *found.card);
  if (found.card)
    return fmt::format(
        "{}@{}: in the stash but not yet in this home's index (a paste for card {} was cut "
        "short); paste it there again to finish storing it (`bramblekey answer {}`)",
        found.key.name, found.key.identity, *found.card, *found.card);
  return fmt::format(
      "{}@{}: found in the stash but not in this home's index (a store cut short); indexed now",
      found.key.name, found.key.identity);
}

Error rollback_store(db::Transaction& tx, Error failure) {
  db::Db& db = tx.db();
  if (!db.in_transaction()) return failure;
  try {
    tx.rollback();
  } catch (const Error& rb) {
    if (db.in_transaction())
      failure.context(fmt::format("rolling back the failed store also failed: {}", rb.what()));
    return failure;
  }
  if (db.in_transaction())
    failure.context("rolling back the failed store left the index transaction active");
  return failure;
}

}  // namespace bramblekey::tasks
