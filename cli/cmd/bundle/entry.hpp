// Storing one bundle entry on this machine: its value in the stash, its
// metadata in the index and one "import" audit row. Used by `import` and by
// onboarding from env files, both after every entry has passed
// bundle::validate_entry.
#pragma once

#include <string>
#include <string_view>

#include "cli/util.hpp"
#include "core/bundle/payload.hpp"

namespace bramblekey::cli::cmd::bundle {

// Stores the entry's value, indexes it and audits it with `source` as the
// detail, all or nothing: when the index does not take the row, the stash is
// put back as it was, and the error says that nothing was stored for the
// key.
void apply_entry(util::App& app, const bramblekey::bundle::Entry& entry, std::string_view source,
                 bool no_verify);

// Who marked a foreign stale key stale, in this system's three words:
// "probe", "rotate" or "report".
std::string stale_source_of(const bramblekey::bundle::Entry& entry);

}  // namespace bramblekey::cli::cmd::bundle
