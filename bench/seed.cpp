// Prepares a home for the `need` benchmark: COUNT keys named BENCH_KEY_0000,
// BENCH_KEY_0001, ... indexed and granted to every PROJECT, with provider
// re-checks and desktop notifications off. Each value goes into every stash
// named by STASHES ("insecure-file", "keyring", or both joined by a comma),
// the same value in each, so that whichever backend a run uses, the env
// file it writes stays byte for byte the same. The keyring is filled through
// the program's own stash interface, one item at a time.
//
//   bench_seed HOME COUNT STASHES PROJECT...
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli/util.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/db/db.hpp"
#include "core/db/transaction.hpp"
#include "core/secret.hpp"
#include "core/tasks/store.hpp"

using namespace bramblekey;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench_seed HOME COUNT STASHES PROJECT...\n");
    return 2;
  }
  ::setenv("BRAMBLEKEY_HOME", argv[1], 1);
  int count = std::atoi(argv[2]);
  std::string kinds = argv[3];
  std::vector<std::filesystem::path> projects(argv + 4, argv + argc);
  try {
    config::Config cfg;
    cfg.verify_every = config::VerifyEvery::never();
    cfg.notifications = false;
    cfg.save();
    std::vector<std::unique_ptr<stash::Stash>> stashes;
    size_t start = 0;
    while (start <= kinds.size()) {
      size_t comma = kinds.find(',', start);
      std::string kind = kinds.substr(start, comma == std::string::npos ? comma : comma - start);
      ::setenv("BRAMBLEKEY_STASH", kind.c_str(), 1);
      stashes.push_back(cli::util::open_stash(cfg));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    db::Db db = db::Db::open_default();
    db::Transaction tx(db);
    std::vector<db::Workspace> others;
    for (size_t p = 1; p < projects.size(); ++p)
      others.push_back(db.workspace_for(projects[p]));
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "BENCH_KEY_%04d", i);
      Secret value(crypto::random_hex(24));
      for (auto& s : stashes)
        s->set(stash::stash_key(name, "default"), value);
      tasks::record_stored(db, {.name = name,
                                .identity = "default",
                                .project = projects[0],
                                .agent = "bench",
                                .grant = "paste"});
      for (const db::Workspace& ws : others)
        db.grant(ws.id, name, "default", "key", "paste");
    }
    tx.commit();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_seed: %s\n", e.what());
    return 1;
  }
  return 0;
}
