// A fixture for tests of the delivery engine: a private home (index,
// plaintext stash, env-file locks) inside a user home that also holds the
// project, so the project shows as "~/proj".
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/db/db.hpp"
#include "core/stash/file.hpp"
#include "support/support.hpp"

namespace bramblekey::test {

class EngineTest : public ::testing::Test {
 protected:
  TempDir d;
  ScopedEnv home_env{"BRAMBLEKEY_HOME", (d / "bk").string()};
  ScopedEnv user_home{"HOME", d.path().string()};
  std::filesystem::path proj = d / "proj";
  config::Config cfg;
  std::optional<db::Db> db;
  std::optional<stash::FileStash> stash;

  void SetUp() override {
    std::filesystem::create_directories(proj);
    db.emplace(db::Db::open(config::db_path()));
    stash.emplace(d / "bk" / "insecure-stash.json");
  }
  void TearDown() override { reset_clock(); }

  void at(std::string_view t) { clock_at(t); }
  // The single integer a query answers.
  std::int64_t count(const std::string& sql) {
    db::Statement st = db->prepare(sql);
    st.step();
    return st.int64(0);
  }
  // The audit actions, oldest first.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const db::AuditRow& r : db->recent_audit(100))
      out.insert(out.begin(), r.action);
    return out;
  }
  // The env file of a directory, or "(none)".
  std::string env(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p / ".env.local", ec) ? read_file(p / ".env.local") : "(none)";
  }
};

}  // namespace bramblekey::test
