// The one way a value enters the stash together with its index record (a
// paste, an import, a value the program obtained itself), the step that
// delivers it once stored, and the one way a key leaves both.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "core/db/transaction.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "core/stash/stash.hpp"
#include "core/tasks/types.hpp"

namespace bramblekey::tasks {

// What a store records of a key besides its value: the record, and who
// stored it for which directory (the "store" row, and the source of the
// directory's key grant, which also labels the "inject" row).
struct StoreRecord {
  std::string_view name = {};
  std::string_view identity = {};
  db::OptText provider = {};
  db::OptText source_url = {};
  bool sensitive = false;
  fs::path project = {};
  std::string_view agent = {};
  StoreCheck check = StoreCheck::Unchecked;
  std::string_view grant = {};
};

// Stores a value the program obtained itself through store_recorded, with
// the record, the "store" row and the project's key grant, then delivers it
// (inject_stored) and throws that step's failure. Returns the env file
// written, none when the project is no longer a directory. An env file whose
// directory is not there is refused before anything is stored.
std::optional<fs::path> store_and_inject(const Ctx& ctx, const StoreRecord& key,
                                         const Secret& value);
// The index writes of a store, inside the caller's open transaction;
// `detail` goes on the "store" row (how a pasted value came in).
void record_stored(db::Db& db, const StoreRecord& key, db::OptText detail = std::nullopt);

// What a caller adds to the one store path.
struct StoreSteps {
  // The index writes that go with the value.
  std::function<void()> record = {};
  // Once the stash is ready, before the index's write lock is taken: what
  // must be on record before the value can reach the stash (a paste marks
  // its card, so that a value it leaves there stays tied to that card).
  std::function<void()> before_lock = {};
  // Under the write lock, before the stash write: what must still hold for
  // this store (a paste re-reads its card and closes it and its siblings).
  // What it throws ends the store with nothing stored, as it was thrown.
  std::function<void()> admit = {};
  // The key as a failure names it in its outer context: "nothing was
  // stored for {named}" when both stores are as they were, else "storing
  // {named}" (and the stash that could not be put back is said below it).
  std::optional<std::string> named = {};
  // Whether a failure is named from the first step, the stash made ready
  // and the lock taken (a run of stores says at which key it stopped), or
  // only once the stash write has begun (a paste's refusals before it say
  // in their own words that nothing was stored).
  bool named_from_start = true;
};

// The one way a value enters the stash: the stash made ready while no lock
// is held, then under the index's write lock the caller's checks, the stash
// write and the index writes that go with it, in one transaction. When they
// do not commit, the stash is put back as it was and the index rolled back,
// so a key is never in one store and not in the other. The failure is
// thrown. Refuses to run inside an open transaction. `time` bounds the wait
// on the person before the lock and the stash calls under it.
void store_recorded(db::Db& db, stash::Stash& stash, const std::string& key, const Secret& value,
                    const StoreSteps& steps, const Time& time = {});

// The step after a store's commit, the same for every value stored for a
// directory: written into the project's env file with an "inject" row
// labelled with the key's grant. The store stands whatever this step does:
// a failure is given back as the words that say so (unwritten_text, naming
// `card` when a card was answered and `bramblekey need {need_args}` as the
// way to finish; or unrecorded_text).
struct Injected {
  // The env file written; none when the project is no longer a directory or
  // the write failed.
  std::optional<fs::path> written;
  std::optional<std::string> failure;
};
Injected inject_stored(const Ctx& ctx, const StoreRecord& key, const Secret& value,
                       std::optional<std::string_view> card, std::string_view need_args);

// What forgetting a key found.
struct Forgotten {
  bool value = false;  // the stash held a value
  bool row = false;    // the index held a record
};
// Removes NAME@identity from the stash and from the index, with a "forget"
// row, under the write lock every store takes, so that no store lands
// between the two. The value goes first: a failure after it leaves a record
// that points at nothing, never a value the index no longer knows of.
Forgotten forget_stored(db::Db& db, stash::Stash& stash, std::string_view name,
                        std::string_view identity);

// How every reader finishes a store that was cut short (or one an earlier
// build made) when it meets a stash value the index does not know: the key
// is recorded as found (the registry's provider and key page, sensitive by
// its value, created now) with an "adopt" row, and granted nowhere, so a
// directory still asks before it receives it; but a value a generation rule
// made for a paired directory's own identity is granted to that directory.
// `value` is null for a value outside the rule, recorded so that it can be
// rotated or forgotten (sensitive wherever the registry might judge it so).
// A key the index knows by the time the lock is taken is left as recorded.
db::SecretMeta adopt_stored(db::Db& db, std::string_view name, std::string_view identity,
                            const Secret* value, db::OptText project, db::OptText agent);
// A stash entry of this home that the index does not know, as a reader
// found it: adopted (recorded as above), or left for the open secret card
// whose paste was cut short after its stash write, which a new paste through
// that card finishes.
// A stash key that is no NAME@identity a request could ask for, or one the
// stash holds different values under (a stash file edited by hand): no
// command reads or removes it, so the person is told how to mend it
// themselves.
struct Stray {
  std::string key;
  std::string removal;
  // How many different values the stash holds under the key.
  size_t values = 1;
};
struct Unindexed {
  db::SecretMeta key;
  std::optional<std::string> card;
  // Set for a stray key, which is neither adopted nor waited for (`key` is
  // then empty).
  std::optional<Stray> stray;
  // The key is indexed, as the value `card` replaces: that card's paste was
  // cut short once the stash held the replacement.
  bool replacing = false;
};
// Finds every stash entry of this home that the index does not know, in key
// order, adopting each but those an open secret card waits for, then the
// stray keys, which are left as they are. A
// caller that has just listed the index passes what it read (`indexed`), so
// that finding nothing costs no second reading.
std::vector<Unindexed> adopt_unindexed(db::Db& db, stash::Stash& stash);
std::vector<Unindexed> adopt_unindexed(db::Db& db, stash::Stash& stash,
                                       const std::vector<db::SecretMeta>& indexed);
// The secret card a stash value the index does not know was left by: the
// card a paste was marked on before its stash write, else (a value an
// earlier build left) the oldest open secret card for the key; none when
// there is neither. `channel` is the marked paste's channel detail (empty
// when unmarked). A closed card no longer waits for the value.
struct LeftBy {
  db::Task card;
  std::string channel;
};
std::optional<LeftBy> left_by_paste(db::Db& db, std::string_view name, std::string_view identity);
// That card while it is pending: only a paste through it finishes the value.
std::optional<db::Task> paste_waiting(db::Db& db, std::string_view name, std::string_view identity);
// A paste through a replacement card overwrites a value the index already
// records, so the record alone cannot tell whether the stash took the new
// value: the mark carries a salted digest of the value pasted, which the
// store clears with the mark, and a decline with it.
std::string paste_digest(const Secret& value);
// The pending replacement card whose paste was cut short once the stash
// held its value: marked, with the digest of what the stash holds now.
std::optional<db::Task> replacement_left(db::Db& db, stash::Stash& stash, std::string_view name,
                                         std::string_view identity, stash::Bound bound);
// The pending card the value the stash holds for the key waits for, a paste
// through it having been cut short: a value the index does not know, or a
// replacement the index does not know yet.
std::optional<db::Task> cut_short_card(db::Db& db, stash::Stash& stash, std::string_view name,
                                       std::string_view identity);
// Declining `card`, inside the caller's transaction once the card is
// closed: a value its paste left in the stash when it was cut short is kept
// as the stored key (a replacement's as the fresh value of the key the
// directories that hold it are served), and the other cards open for the
// key close as stored through it. True when a value was kept.
bool keep_left_value(db::Db& db, stash::Stash& stash, const db::Task& card);
// Closes, as answered with `note`, every open secret card for the key: it
// has a value now, so their requests receive it where a grant allows, or
// ask for approval of it.
void close_cards_for(db::Db& db, std::string_view name, std::string_view identity,
                     std::string_view note);
// Whether any of `found` was adopted (the index changed).
bool any_adopted(const std::vector<Unindexed>& found);
// What a reader tells the person of such an entry: indexed now, the card to paste it through
// again, or how to mend a stray key; it quotes the stash's keys as they are, for the display.
std::string unindexed_text(const Unindexed& found);

// Ends a failed store's transaction and gives back the error to throw,
// annotated when the transaction could not be ended.
Error rollback_store(db::Transaction& tx, Error failure);

}  // namespace bramblekey::tasks
