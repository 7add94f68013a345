// A person's machine for the admin commands' tests (the end-to-end World:
// a user home with projects, the program's home with the plaintext stash),
// with keys stored the way they really are stored: an agent's `need` files
// the card and `answer --stdin` pastes the value. The test process itself
// points at the same homes, so a handler can also run in it.
#pragma once

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/util.hpp"
#include "core/db/db.hpp"
#include "e2e/world.hpp"
#include "support/support.hpp"

namespace bramblekey::test {

class AdminTest : public ::testing::Test {
 protected:
  e2e::World world;
  ScopedEnv home_env{"BRAMBLEKEY_HOME", world.home().string()};
  ScopedEnv stash_env{"BRAMBLEKEY_STASH", "insecure-file"};
  ScopedEnv user_env{"HOME", world.user().string()};
  ScopedEnv xdg_env{"XDG_CONFIG_HOME", std::nullopt};
  std::vector<std::unique_ptr<ScopedEnv>> no_agent = [] {
    std::vector<std::unique_ptr<ScopedEnv>> v;
    for (const char* m : e2e::kAgentMarkers)
      v.push_back(std::make_unique<ScopedEnv>(m, std::nullopt));
    return v;
  }();

  // Stores `value` for NAME@identity through the agent's request and the
  // answer to its card, from `project`. The provider is not asked.
  void store(const fs::path& project, const std::string& name, const std::string& value,
             const std::string& identity = "default") {
    world.stored(value);
    std::vector<std::string> args{"need", name};
    if (identity != "default") args.insert(args.end(), {"--identity", identity});
    auto r = world.agent(project, args);
    ASSERT_EQ(r.status, 10) << r.out << r.err;
    std::optional<std::string> id;
    for (const db::Task& c : world.open_cards())
      if (c.name == name && c.identity == identity) id = c.id;
    ASSERT_TRUE(id) << r.out;
    auto a = world.agent(project, {"answer", "--stdin", "--skip-check", *id}, value + "\n");
    ASSERT_EQ(a.status, 0) << a.out << a.err;
  }

  // Runs `args` from `project` as an agent (with pipes, and under a
  // terminal) and as a person whose streams are pipes: each is refused with
  // status 1 and nothing on standard output. The agent hears the uniform
  // refusal with `reason`, naming its variable when only that gave it away;
  // the person hears that standard input is no terminal.
  void expect_refused(const fs::path& project, const std::vector<std::string>& args,
                      const std::string& command, const std::string& reason) {
    const std::string agent_refusal = fmt::format(
        "bramblekey: error: `bramblekey {}` is for a person at a terminal, not an agent: {}. Run "
        "it yourself.\n",
        command, reason);
    auto o = world.base(project);
    o.env["CLAUDECODE"] = "1";
    auto agent = world.keep(run_program(args, o));
    EXPECT_EQ(agent.status, 1) << args[0];
    EXPECT_EQ(agent.err, agent_refusal);
    EXPECT_EQ(agent.out, "");
    auto on_pty = world.keep(run_program_on_pty(args, o));
    EXPECT_EQ(on_pty.status, 1) << args[0];
    EXPECT_EQ(on_pty.out,
              fmt::format("bramblekey: error: `bramblekey {}` is for a person at a terminal, not "
                          "an agent: {}; it was taken for an agent because CLAUDECODE is set in "
                          "its environment. Run it yourself.\n",
                          command, reason));
    auto piped = world.keep(run_program(args, world.base(project)));
    EXPECT_EQ(piped.status, 1) << args[0];
    EXPECT_EQ(piped.err,
              fmt::format("bramblekey: error: `bramblekey {}` is for a person at a terminal: {}, "
                          "and its standard input is not a terminal. Run it at your terminal, "
                          "with no pipe or file on its standard input.\n",
                          command, reason));
    EXPECT_EQ(piped.out, "");
  }

  db::Db index() { return db::Db::open(world.home() / "bramblekey.db"); }
  db::SecretMeta meta(const std::string& name, const std::string& identity = "default") {
    auto m = index().get_secret(name, identity);
    EXPECT_TRUE(m) << name << "@" << identity;
    return m.value_or(db::SecretMeta{});
  }
  // The audit rows, oldest first.
  std::vector<db::AuditRow> audit_rows() {
    auto rows = index().recent_audit(1000);
    return {rows.rbegin(), rows.rend()};
  }
};

// The tests of `list` and `audit` (one fixture for the tests of both, in
// their two files).
class Keys : public AdminTest {
 protected:
  std::filesystem::path app_dir = world.project("app", true);
  // What a run showed after the plaintext stash's warning.
  static std::string after_warning(const std::string& shown) {
    const std::string w = "For CI/tests only.\n";
    size_t at = shown.find(w);
    return at == std::string::npos ? shown : shown.substr(at + w.size());
  }
};

// The tests of `tasks`, `rotate` and `report-bad` (one fixture for the
// tests of the three, in their three files).
class Cards : public AdminTest {
 protected:
  std::filesystem::path app_dir = world.project("app", true);
  std::string session() {
    std::string s = read_file(world.home() / "inbox.session");
    s.erase(s.find_last_not_of("\n") + 1);
    return s;
  }
  // The inbox line and what follows it.
  static std::string inbox_part(const std::string& out) {
    size_t at = out.find("\ninbox: ");
    return at == std::string::npos ? std::string() : out.substr(at);
  }
  static std::string without_warning(const std::string& shown) {
    const std::string w = "For CI/tests only.\n";
    size_t at = shown.find(w);
    return at == std::string::npos ? shown : shown.substr(at + w.size());
  }
  ProcessResult agent_on_pty(const std::vector<std::string>& args) {
    auto o = world.base(app_dir);
    o.env["CLAUDECODE"] = "1";
    return world.keep(run_program_on_pty(args, o));
  }
};

// Everything written to standard output while it lives.
class CaptureOut {
 public:
  CaptureOut() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
  ~CaptureOut() { std::cout.rdbuf(old_); }
  std::string text() const { return buf_.str(); }

 private:
  std::ostringstream buf_;
  std::streambuf* old_;
};

}  // namespace bramblekey::test
