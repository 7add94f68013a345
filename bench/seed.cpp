// Prepares a home for the `need` benchmark: COUNT keys named BENCH_KEY_0000,
// BENCH_KEY_0001, ... in the plaintext stash, indexed and granted to PROJECT,
// with provider re-checks and desktop notifications off.
//
//   bench_seed HOME PROJECT COUNT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/db/db.hpp"
#include "core/db/transaction.hpp"
#include "core/secret.hpp"
#include "core/stash.hpp"
#include "core/tasks.hpp"

using namespace bramblekey;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_seed HOME PROJECT COUNT\n");
    return 2;
  }
  ::setenv("BRAMBLEKEY_HOME", argv[1], 1);
  ::setenv("BRAMBLEKEY_STASH", "insecure-file", 1);
  std::filesystem::path project = argv[2];
  int count = std::atoi(argv[3]);
  try {
    config::Config cfg;
    cfg.verify_every = config::VerifyEvery::never();
    cfg.notifications = false;
    cfg.save();
    db::Db db = db::Db::open_default();
    auto stash = stash::open(cfg);
    db::Transaction tx(db);
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "BENCH_KEY_%04d", i);
      stash->set(stash::stash_key(name, "default"), Secret(crypto::random_hex(24)));
      tasks::record_stored(db, name, "default", std::nullopt, std::nullopt, false, project, "bench",
                           tasks::StoreCheck::Unchecked, "paste");
    }
    tx.commit();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_seed: %s\n", e.what());
    return 1;
  }
  return 0;
}
