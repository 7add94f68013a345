// A fixture for tests of delivery and of waiting on answers: a provider
// whose calls are recorded and whose verdict the test sets, and stored keys
// with fresh records, at a fixed time. A delivery is seen only settled; a
// stale key's reason is caught by the way out a request would take, before
// any card.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/stash/stash.hpp"
#include "core/tasks/deliver.hpp"
#include "core/tasks/types.hpp"
#include "core/validate/validate.hpp"
#include "support/engine.hpp"

namespace bramblekey::tasks {

// A probe that records how it was called and answers what the test says.
struct FakeProvider {
  int calls = 0;
  std::chrono::milliseconds timeout{};
  std::optional<validate::Liveness> verdict;
  std::function<void()> during;

  tasks::Probe probe() {
    return tasks::Probe::Custom{
        [this](const registry::Check&, const Secret&,
               std::chrono::milliseconds t) -> std::optional<validate::Liveness> {
          ++calls;
          timeout = t;
          if (during) during();
          return verdict;
        }};
  }
};

// A private home (index, plaintext stash, env-file locks) inside a user home
// that also holds the project, so the project shows as "~/proj".
class DeliveringFixture : public test::EngineTest {
 protected:
  static constexpr const char* kT = "2030-03-04T05:06:07Z";

  FakeProvider provider;
  Budget budget{0};

  void SetUp() override {
    EngineTest::SetUp();
    at(kT);
  }

  tasks::Ctx ctx() { return {provider.probe(), cfg, *db, *stash}; }
  tasks::Ctx skip_ctx() { return {tasks::Probe::Skip{}, cfg, *db, *stash}; }

  static std::string plus(Seconds delta) { return format_time(*parse_time(kT) + delta); }

  // A stored key: its value in the stash and a fresh record in the index.
  db::SecretMeta& keep(std::string_view name, std::string_view value,
                       std::string_view identity = "default") {
    stash->set(stash::stash_key(name, identity), Secret(value));
    rec = db::SecretMeta{};
    rec.name = std::string(name);
    rec.identity = std::string(identity);
    rec.created = "2030-01-01T00:00:00Z";
    db->upsert_secret(rec);
    return rec;
  }
  void save(const db::SecretMeta& s) { db->upsert_secret(s); }
  db::SecretMeta record(std::string_view name, std::string_view identity = "default") {
    return *db->get_secret(name, identity);
  }

  // Delivers `value` as the stored NAME for "agent". A stale key is taken
  // out of the delivery before its replacement card, its reason kept in
  // `stale_seen`, so that a test of the write and the check sees no card rows.
  Settled give(const tasks::Ctx& c, std::string_view name, std::string_view value,
               std::string_view grant = "pairing", db::OptText detail = std::nullopt) {
    stale_seen.reset();
    return deliver(c, proj, "agent", name, "default", Secret(value), detail, grant, budget, {},
                   keep_stale());
  }
  // A way out of a stale key that keeps its reason in `stale_seen`.
  StaleWay keep_stale() {
    return [this](std::string_view reason) {
      stale_seen = std::string(reason);
      return true;
    };
  }
  using EngineTest::env;
  std::string env() { return env(proj); }

  db::SecretMeta rec;
  // The reason given to keep_stale()'s way out, when it was taken.
  std::optional<std::string> stale_seen;
};

}  // namespace bramblekey::tasks
