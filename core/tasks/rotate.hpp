// Replacing a key: the person's rotation, a replacement value reaching the
// other directories that hold the key, and an agent's report that the key
// it was given was rejected.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/db.hpp"
#include "core/secret.hpp"
#include "core/tasks/types.hpp"

namespace bramblekey::tasks {

// Writes a replacement value into the other directories that received the
// key and still hold a standing grant for it; reports the others.
RotationReport rewrite_replaced_value(const Ctx& ctx, std::string_view name,
                                      std::string_view identity, const Secret& value,
                                      std::string_view card_project);
// The report as clauses of a failure's text ("; also updated DIR", "; DIR
// still holds the OLD value (why)", then the warning those call for); empty
// for a report with nothing in it.
std::string rotation_text(const RotationReport& report);

// Marks the key stale because the person wants it replaced, and returns the
// replacement card (an open secret card for the key is reused).
db::Task rotate(const Ctx& ctx, const fs::path& project, std::string_view agent,
                std::string_view name, std::string_view identity);
// An agent says the key it was delivered was rejected. Believed only as far
// as the provider confirms it, once per project and key within the card
// lifetime.
int report_bad(const Ctx& ctx, const fs::path& project, std::string_view agent,
               std::string_view name, std::string_view identity,
               std::optional<std::uint16_t> status);

}  // namespace bramblekey::tasks
