// The one way a value the program obtained itself enters the stash together
// with its index record, and the writes a store makes inside a transaction.
#pragma once

#include <chrono>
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

// Stores the value in the stash and records it (record, "store" row, key
// grant for the project) in one transaction; then writes it into the
// project's env file with an "inject" row. Returns the env file written,
// none when the project is no longer a directory. Refuses to run inside an
// open transaction, and an env file whose directory is not there before
// anything is stored; a write that fails once the value is stored says that
// it is (unwritten_text).
std::optional<fs::path> store_and_inject(const Ctx& ctx, std::string_view name,
                                         std::string_view identity, const Secret& value,
                                         db::OptText provider, db::OptText source_url,
                                         bool sensitive, const fs::path& project,
                                         std::string_view agent, StoreCheck check,
                                         std::string_view grant);
// The index writes of a store, inside the caller's open transaction;
// `detail` goes on the "store" row (how a pasted value came in).
void record_stored(db::Db& db, std::string_view name, std::string_view identity,
                   db::OptText provider, db::OptText source_url, bool sensitive,
                   const fs::path& project, std::string_view agent, StoreCheck check,
                   std::string_view grant, db::OptText detail = std::nullopt);
// The stash side of a store. An unlock prompt must never be waited on while
// the index's write lock is held, so the stash is made ready first; inside the
// lock the stash calls share one limit below the index's busy time-out; and a
// store whose index writes do not commit leaves the stash as it was.
class StashWrite {
 public:
  // Readies the stash; call it before the index's write lock is taken.
  StashWrite(stash::Stash& stash, std::string key);
  // Inside the transaction: notes the value stored now, then stores `value`.
  void write(const Secret& value);
  // Puts back the noted value (or removes the key when there was none), once
  // and only after a write; a failure becomes the outer context of `failure`.
  // A value the stash could not give back stays replaced: the new one is
  // left in its place, and `failure` says so. True when the stash holds
  // what it held before the write (nothing written counts).
  bool undo(Error& failure);

 private:
  stash::Bound left() const;

  stash::Stash& stash_;
  std::string key_;
  bool written_ = false;
  std::optional<Secret> before_;
  bool before_unusable_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

// Stores `value` under `key` and runs `record`, the index writes that go
// with it, in one transaction: when they do not commit, the stash is put back
// as it was and the index rolled back, so a key is never in one store and
// not in the other. The failure is thrown; with `named`, its outer context
// names the key: "nothing was stored for {named}" when both stores are as
// they were before, else "storing {named}" (and the stash that could not be
// put back is said below it). Refuses to run inside an open transaction.
void store_recorded(db::Db& db, stash::Stash& stash, const std::string& key, const Secret& value,
                    const std::function<void()>& record,
                    std::optional<std::string> named = std::nullopt);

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
// Whether any of `found` was adopted (the index changed).
bool any_adopted(const std::vector<Unindexed>& found);
// What a reader tells the person of such an entry: indexed now, the card to paste it through
// again, or how to mend a stray key; it quotes the stash's keys as they are, for the display.
std::string unindexed_text(const Unindexed& found);

// Ends a failed store's transaction and gives back the error to throw,
// annotated when the transaction could not be ended. With `written`, the
// stash is put back first, while the lock still keeps other stores out.
Error rollback_store(db::Transaction& tx, Error failure);
Error rollback_store(db::Transaction& tx, Error failure, StashWrite& written);
// The same for a store whose stash write has begun, the way store_recorded
// ends one: with `named`, the failure's outer context says whether the
// stash and the index are as they were ("nothing was stored for {named}")
// or not ("storing {named}").
Error settle_store(db::Transaction& tx, Error failure, StashWrite& written,
                   std::optional<std::string_view> named);

}  // namespace bramblekey::tasks
