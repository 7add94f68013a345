// Fixtures shared by the card tests: a private home with cards filed in a
// project, and the same with a provider whose verdict the test sets.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/directory.hpp"
#include "core/tasks/answer.hpp"
#include "core/tasks/card.hpp"
#include "support/engine.hpp"
#include "support/support.hpp"

namespace bramblekey::tasks {

// A private home (index, plaintext stash, env-file locks) with the user's
// home around it, so the project shows as "~/proj".
class CardsFixture : public test::EngineTest {
 protected:
  void TearDown() override {
    EngineTest::TearDown();
    db::testing::reset_fingerprinter();
  }

  Ctx ctx() { return {Probe::Skip{}, cfg, *db, *stash}; }

  db::Task secret_card(std::string_view name, const SecretRequest& req = {},
                       db::Expects expects = db::Expects::Secret) {
    return create_secret_task_kind(cfg, *db, proj, "agent", name, "default", req, expects);
  }
  std::string stored(std::string_view key) {
    auto v = stash->get(key);
    return v ? std::string(v->view()) : "(none)";
  }
  // A new directory at `p`, made before the old one goes, so the two never
  // share an inode.
  void recreate(const fs::path& p) {
    fs::path fresh = p.parent_path() / (p.filename().native() + ".new");
    fs::create_directory(fresh);
    fs::remove_all(p);
    fs::rename(fresh, p);
  }
};

// A private home whose provider answers `verdict`, counting its checks.
class AnsweringFixture : public test::EngineTest {
 protected:
  std::optional<validate::Liveness> verdict;  // what the provider says
  int probes = 0;
  // Every error text the test saw, to search for values.
  std::vector<std::string> errors;

  Ctx ctx() {
    return {Probe::Custom{[this](const registry::Check&, const Secret&,
                                 std::chrono::milliseconds) -> std::optional<validate::Liveness> {
              ++probes;
              return verdict;
            }},
            cfg, *db, *stash};
  }
  std::string error_of(const std::function<void()>& f) {
    std::string e = test::error_of(f);
    errors.push_back(e);
    return e;
  }
  fs::path dir(std::string_view name) {
    fs::path p = d / std::string(name);
    fs::create_directories(p);
    return p;
  }
  db::Task secret_card(std::string_view name, const fs::path& p,
                       db::Expects expects = db::Expects::Secret) {
    return create_secret_task_kind(cfg, *db, p, "agent", name, "default", {}, expects);
  }
  AnswerResult paste(const db::Task& t, std::string_view value, bool limited = false,
                     bool skip = false) {
    return answer_secret_by(ctx(), limited ? Channel::CardLink : Channel::Inbox, t, Secret(value),
                            skip);
  }
  void keep(std::string_view name, std::string_view value) {
    stash->set(stash::stash_key(name, "default"), Secret(value));
    db::SecretMeta m;
    m.name = std::string(name);
    m.created = "2020-01-01T00:00:00Z";
    db->upsert_secret(m);
  }
  db::Task reread(const db::Task& t) { return *db->get_task(t.id); }
  static HumanRequest dns() {
    HumanRequest h;
    h.title = "Add a DNS record";
    return h;
  }
};

}  // namespace bramblekey::tasks
