// The one way a value the program obtained itself enters the stash together
// with its index record, and the writes a store makes inside a transaction.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
// open transaction.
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
  // left in its place, and `failure` says so.
  void undo(Error& failure);

 private:
  stash::Bound left() const;

  stash::Stash& stash_;
  std::string key_;
  bool written_ = false;
  std::optional<Secret> before_;
  bool before_unusable_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

// Ends a failed store's transaction and gives back the error to throw,
// annotated when the transaction could not be ended. With `written`, the
// stash is put back first, while the lock still keeps other stores out.
Error rollback_store(db::Transaction& tx, Error failure);
Error rollback_store(db::Transaction& tx, Error failure, StashWrite& written);

}  // namespace bramblekey::tasks
