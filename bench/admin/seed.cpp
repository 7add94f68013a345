// Prepares a home for the `list` and `tasks` benchmark: COUNT keys named
// BENCH_KEY_00000, BENCH_KEY_00001, ... in the index (a third of them stale,
// every seventh stored without re-checks) and COUNT pending cards for
// PROJECT, a third of them approvals and a third human steps. Only the index
// is filled: neither command reads a value.
//
//   bench_admin_seed HOME COUNT PROJECT
#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/db/db.hpp"
#include "core/db/transaction.hpp"

using namespace bramblekey;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_admin_seed HOME COUNT PROJECT\n");
    return 2;
  }
  ::setenv("BRAMBLEKEY_HOME", argv[1], 1);
  int count = std::atoi(argv[2]);
  std::string project = argv[3];
  try {
    config::Config cfg;
    cfg.notifications = false;
    cfg.save();
    db::Db db = db::Db::open_default();
    db::Transaction tx(db);
    std::string created = now();
    std::string deadline = now_plus(7 * 24 * 3600);
    for (int i = 0; i < count; ++i) {
      db::SecretMeta s;
      s.name = fmt::format("BENCH_KEY_{:05}", i);
      s.provider = "Bench";
      s.created = created;
      s.last_used = created;
      s.stale = i % 3 == 0;
      if (s.stale) s.stale_reason = "rejected by the provider (HTTP 401) during a check";
      s.verify_off = i % 7 == 0;
      db.upsert_secret(s);

      db::Task t;
      t.id = fmt::format("{}_{:06x}", "tah"[i % 3], i);
      t.kind = i % 3 == 0   ? db::TaskKind::Secret
               : i % 3 == 1 ? db::TaskKind::Approval
                            : db::TaskKind::Human;
      t.project = project;
      t.agent = "bench";
      t.name = s.name;
      t.title = fmt::format("Bench step {}", i);
      if (t.kind == db::TaskKind::Approval) {
        t.names = {s.name + "@default", "*"};
        t.expects = db::Expects::Pairing;
      } else if (t.kind == db::TaskKind::Human) {
        t.name.reset();
        t.expects = db::Expects::Confirm;
      }
      t.created = created;
      t.deadline = deadline;
      db.insert_task(t);
    }
    tx.commit();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_admin_seed: %s\n", e.what());
    return 1;
  }
  return 0;
}
