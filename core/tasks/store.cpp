#include "store.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "core/clock.hpp"
#include "core/db/audit.hpp"
#include "core/envfile/file.hpp"
#include "core/stash/stash.hpp"
#include "core/text.hpp"
#include "core/value.hpp"

namespace bramblekey::tasks {

std::optional<fs::path> store_and_inject(const Ctx& ctx, std::string_view name,
                                         std::string_view identity, const Secret& value,
                                         db::OptText provider, db::OptText source_url,
                                         bool sensitive, const fs::path& project,
                                         std::string_view agent, StoreCheck check,
                                         std::string_view grant) {
  db::Db& db = ctx.db;
  std::string ptext = text::display(project);
  // Its callers made or found the value themselves and checked it; this is
  // the last place before the stash to keep a value outside the rule out.
  value::check(value.view());
  if (db.in_transaction()) throw Error("store_and_inject called inside a transaction");
  StashWrite sw = with_context(
      "storing the value", [&] { return StashWrite(ctx.stash, stash::stash_key(name, identity)); });
  db::Transaction tx = with_context("locking the index", [&] { return db::Transaction(db); });
  try {
    with_context("storing the value", [&] { sw.write(value); });
    record_stored(db, name, identity, provider, source_url, sensitive, project, agent, check,
                  grant);
    with_context("recording the stored secret", [&] { tx.commit(); });
  } catch (Error& e) {
    throw rollback_store(tx, std::move(e), sw);
  } catch (const std::exception& e) {
    throw rollback_store(tx, Error(e.what()), sw);
  }

  // Committed: from here on the key stays stored, recorded and granted.
  std::error_code ec;
  if (!fs::is_directory(project, ec)) return std::nullopt;
  fs::path written = envfile::write(project, ctx.config.env_file, name, value);
  db.audit_grant(ptext, agent, db::action::kInject, name, identity, std::nullopt, grant);
  return written;
}

void record_stored(db::Db& db, std::string_view name, std::string_view identity,
                   db::OptText provider, db::OptText source_url, bool sensitive,
                   const fs::path& project, std::string_view agent, StoreCheck check,
                   std::string_view grant, db::OptText detail) {
  std::string ptext = text::display(project);
  std::string at = now();
  db::SecretMeta m;
  m.name = std::string(name);
  m.identity = std::string(identity);
  if (provider) m.provider = std::string(*provider);
  m.sensitive = sensitive;
  if (source_url) m.source_url = std::string(*source_url);
  m.created = at;
  m.last_used = at;
  if (check == StoreCheck::Passed) m.last_verified = at;
  m.verify_off = check == StoreCheck::Skipped;
  db.upsert_secret(m);
  db.audit(ptext, agent, db::action::kStore, name, identity, detail);

  std::error_code ec;
  if (!fs::is_directory(project, ec)) return;
  db::Workspace ws = db.workspace_for(project);
  if (ws.same_dir) {
    db.grant(ws.id, name, identity, "key", grant);
  } else {
    db.audit(ptext, agent, db::action::kGrantSkipped, name, identity,
             "directory re-created since it was paired; it will pair again on its next request");
  }
}

StashWrite::StashWrite(stash::Stash& stash, std::string key) : stash_(stash), key_(std::move(key)) {
  stash_.ready();
}

stash::Bound StashWrite::left() const {
  // A call past the shared limit still gets a moment, to put back what a
  // write that timed out may have stored after all.
  constexpr stash::Bound kAtLeast{250};
  auto rest =
      std::chrono::duration_cast<stash::Bound>(deadline_ - std::chrono::steady_clock::now());
  return std::max(rest, kAtLeast);
}

void StashWrite::write(const Secret& value) {
  deadline_ = std::chrono::steady_clock::now() + stash::kLockedBound;
  try {
    before_ = stash_.get(key_, left());
  } catch (const stash::Unusable&) {
    // A replacement is the way out of a value an earlier build stored
    // outside the rule.
    before_unusable_ = true;
  }
  written_ = true;
  stash_.set(key_, value, left());
}

void StashWrite::undo(Error& failure) {
  if (!written_) return;
  written_ = false;
  if (before_unusable_) {
    failure.context(
        fmt::format("the new value stays in the stash in place of the unusable one {} held", key_));
    return;
  }
  try {
    if (before_)
      stash_.set(key_, *before_, left());
    else
      stash_.remove(key_, left());
  } catch (const std::exception& e) {
    failure.context(fmt::format("putting the stash back also failed: {}", e.what()));
  }
  before_.reset();
}

Error rollback_store(db::Transaction& tx, Error failure, StashWrite& written) {
  written.undo(failure);
  return rollback_store(tx, std::move(failure));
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
