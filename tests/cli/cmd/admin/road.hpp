// Keys stored and directories paired the way a person does it, through the
// built program: an agent's request files the card, the person answers it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "e2e/world.hpp"

namespace bramblekey::admin_test {

namespace fs = std::filesystem;

// The tests of `workspaces` and `bind` (one fixture for the tests of both,
// in their two files): a person's machine and nothing stored yet.
class Workspaces : public ::testing::Test {
 protected:
  e2e::World world;
};

// The agent asks for NAME@identity in `project`; the card it files is
// answered with `value`, which stores the key with a grant for `project`.
inline void store_key(e2e::World& world, const fs::path& project, const std::string& name,
                      const std::string& identity, const std::string& value) {
  world.stored(value);
  auto asked = world.agent(project, {"need", name, "--identity", identity});
  ASSERT_EQ(asked.status, 10) << asked.out << asked.err;
  std::optional<db::Task> card;
  for (const db::Task& c : world.open_cards())
    if (c.name == name && c.identity == identity && c.project == project.string()) card = c;
  ASSERT_TRUE(card) << asked.out;
  auto answered = world.agent(project, {"answer", "--stdin", card->id}, value + "\n");
  ASSERT_EQ(answered.status, 0) << answered.out << answered.err;
}

// The agent asks for a stored key in `project`; the person approves the
// pairing card at a terminal.
inline void pair(e2e::World& world, const fs::path& project, const std::string& name) {
  auto asked = world.agent(project, {"need", name});
  ASSERT_EQ(asked.status, 10) << asked.out << asked.err;
  auto allowed = world.person(project, {"answer", "--allow"});
  ASSERT_EQ(allowed.status, 0) << allowed.out;
}

inline db::Db index(e2e::World& world) {
  return db::Db::open(world.home() / "bramblekey.db");
}

// The refusal every person-only command gives an agent.
inline std::string refusal(const std::string& command, const std::string& reason) {
  return fmt::format(
      "bramblekey: error: `bramblekey {}` is for a person at a terminal, not an agent: {}. Run it "
      "yourself.\n",
      command, reason);
}

}  // namespace bramblekey::admin_test
