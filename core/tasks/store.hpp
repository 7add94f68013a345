// The one way a value the program obtained itself enters the stash together
// with its index record, and the writes a store makes inside a transaction.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/db/db.hpp"
#include "core/db/transaction.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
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
// The index writes of a store, inside the caller's open transaction.
void record_stored(db::Db& db, std::string_view name, std::string_view identity,
                   db::OptText provider, db::OptText source_url, bool sensitive,
                   const fs::path& project, std::string_view agent, StoreCheck check,
                   std::string_view grant);
// Ends a failed store's transaction and gives back the error to throw,
// annotated when the transaction could not be ended.
Error rollback_store(db::Transaction& tx, Error failure);

}  // namespace bramblekey::tasks
