/*
 * Stores and reads the metadata rows of the secrets table, found by name and identity. Reads share
 * one column list and one row decoder. Each write is a single SQL statement, so the rules for
 * staleness marks and probe times are settled inside SQLite rather than by reading the row first.
 */
#include "core/clock.hpp"
#include "core/db/db.hpp"

namespace bramblekey::db {
namespace {

// row_to_secret reads these by position and upsert_secret binds its values in this order, so a
// column added or moved here must change in both.
#define BK_SECRET_COLUMNS                                                                       \
  "name, identity, provider, sensitive, source_url, created, last_used, stale, last_verified, " \
  "stale_reason, stale_source, next_probe, verify_off"

SecretMeta row_to_secret(const Statement& st) {
  SecretMeta s;
  s.name = st.text(0);
  s.identity = st.text(1);
  s.provider = st.opt_text(2);
  s.sensitive = st.boolean(3);
  s.source_url = st.opt_text(4);
  s.created = st.text(5);
  s.last_used = st.opt_text(6);
  s.stale = st.boolean(7);
  s.last_verified = st.opt_text(8);
  s.stale_reason = st.opt_text(9);
  s.stale_source = st.opt_text(10);
  s.next_probe = st.opt_text(11);
  s.verify_off = st.boolean(12);
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Secret records

std::optional<SecretMeta> Db::get_secret(std::string_view name, std::string_view identity) {
  Statement st = prepare("SELECT " BK_SECRET_COLUMNS " FROM secrets WHERE name=?1 AND identity=?2");
  st.bind_all(name, identity);
  if (!st.step()) return std::nullopt;
  return row_to_secret(st);
}

std::vector<SecretMeta> Db::list_secrets() {
  std::vector<SecretMeta> out;
  Statement st = prepare("SELECT " BK_SECRET_COLUMNS " FROM secrets ORDER BY name, identity");
  while (st.step())
    out.push_back(row_to_secret(st));
  return out;
}

void Db::upsert_secret(const SecretMeta& s) {
  // On a conflict the row takes the new values, except that an empty last_used keeps the stored
  // one; other optional fields are cleared when empty.
  run("INSERT INTO secrets (" BK_SECRET_COLUMNS
      ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13) "
      "ON CONFLICT(name, identity) DO UPDATE SET "
      "provider=excluded.provider, sensitive=excluded.sensitive, "
      "source_url=excluded.source_url, created=excluded.created, "
      "last_used=COALESCE(excluded.last_used, secrets.last_used), stale=excluded.stale, "
      "last_verified=excluded.last_verified, stale_reason=excluded.stale_reason, "
      "stale_source=excluded.stale_source, next_probe=excluded.next_probe, "
      "verify_off=excluded.verify_off",
      s.name, s.identity, s.provider, s.sensitive, s.source_url, s.created, s.last_used, s.stale,
      s.last_verified, s.stale_reason, s.stale_source, s.next_probe, s.verify_off);
}

void Db::touch_secret(std::string_view name, std::string_view identity) {
  run("UPDATE secrets SET last_used=?3 WHERE name=?1 AND identity=?2", name, identity, now());
}

bool Db::delete_secret(std::string_view name, std::string_view identity) {
  return run("DELETE FROM secrets WHERE name=?1 AND identity=?2", name, identity) > 0;
}

void Db::mark_stale(std::string_view name, std::string_view identity, bool stale, OptText reason,
                    OptText source) {
  // A row that is not stale holds no reason or source, whatever the caller passed.
  if (!stale) reason = source = std::nullopt;
  run("UPDATE secrets SET stale=?3, stale_reason=?4, stale_source=?5 WHERE name=?1 AND "
      "identity=?2",
      name, identity, stale, reason, source);
}

void Db::set_verified(std::string_view name, std::string_view identity) {
  // SQLite evaluates the right-hand sides against the row as it was, so all three CASE tests see
  // the old stale_source. A "rotate" mark survives verification; a mark from another source, or
  // with NULL as its source, is cleared.
  run("UPDATE secrets SET last_verified=?3, next_probe=NULL, verify_off=0, "
      "stale=CASE WHEN stale_source=?4 THEN stale ELSE 0 END, "
      "stale_reason=CASE WHEN stale_source=?4 THEN stale_reason ELSE NULL END, "
      "stale_source=CASE WHEN stale_source=?4 THEN stale_source ELSE NULL END "
      "WHERE name=?1 AND identity=?2",
      name, identity, now(), "rotate");
}

bool Db::claim_probe(std::string_view name, std::string_view identity, std::string_view next) {
  // Test and update are one statement, so of two processes that find a probe due, one changes the
  // row and the other gets false, provided `next` lies after the current time. With next_probe
  // 10:00 and now 10:05, the first claim writes 10:20, and the second finds that 10:20 is not yet
  // due.
  return run("UPDATE secrets SET next_probe=?3 WHERE name=?1 AND identity=?2 AND "
             "(next_probe IS NULL OR next_probe <= ?4)",
             name, identity, next, now()) == 1;
}

void Db::set_next_probe(std::string_view name, std::string_view identity, std::string_view next) {
  // Overwrites the time whether or not a probe is due, unlike claim_probe.
  run("UPDATE secrets SET next_probe=?3 WHERE name=?1 AND identity=?2", name, identity, next);
}

}  // namespace bramblekey::db
