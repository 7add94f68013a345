#include "entry.hpp"

#include <fmt/core.h>

#include "core/db/audit.hpp"
#include "core/registry.hpp"
#include "core/tasks/store.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::cmd::bundle {

// The reason text of a rotation the person asked for.
constexpr std::string_view kRotationReason = "you asked to rotate it";

std::string stale_source_of(const bramblekey::bundle::Entry& entry) {
  if (entry.stale_source) {
    if (*entry.stale_source == "probe" || *entry.stale_source == "rotate")
      return *entry.stale_source;
    return "report";
  }
  if (entry.stale_reason && text::starts_with(*entry.stale_reason, kRotationReason))
    return "rotate";
  return "report";
}

void apply_entry(util::App& app, const bramblekey::bundle::Entry& entry, std::string_view source,
                 bool no_verify) {
  const std::string key = stash::stash_key(entry.name, entry.identity);
  // What can fail without writing anything is done before the first write.
  const registry::Provider* known = registry::lookup(entry.name);
  bool sensitive = with_context(fmt::format("nothing was stored for {}", key),
                                [&] { return registry::is_sensitive(known, entry.value.view()); });

  // The entry's record, with what the registry knows where it is silent;
  // the checks of this machine start afresh.
  db::SecretMeta row = entry;
  row.last_verified.reset();
  row.next_probe.reset();
  if (!row.provider && known) row.provider = known->provider;
  row.sensitive = entry.sensitive || sensitive;
  if (!row.source_url && known) row.source_url = known->url;
  row.stale_reason.reset();
  row.stale_source.reset();
  if (entry.stale) {
    row.stale_reason = entry.stale_reason.value_or("stale at the source");
    row.stale_source = stale_source_of(entry);
  }
  row.verify_off = no_verify || entry.verify_off;

  // Stored as a pasted value is: a value the index does not record is not
  // left in the stash, where nothing would list, export or re-check it.
  tasks::store_recorded(app.db, *app.stash, key, entry.value,
                        {.record =
                             [&] {
                               app.db.upsert_secret(row);
                               app.db.audit(std::nullopt, std::nullopt, db::action::kImport,
                                            entry.name, entry.identity, source);
                             },
                         .named = key});
}

}  // namespace bramblekey::cli::cmd::bundle
