/*
 * Checks how the grants stored for a workspace turn into a gate answer, either granted with a word
 * for its origin or ask with a flag. The fixture gives each test its own project directory and
 * database. A test looks the workspace up by path, stores grants under its id and hands that same
 * workspace to gate(), so a change to the directory shows up only after a new lookup.
 */
#include "core/trust/gate.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/db/db.hpp"
#include "core/sys.hpp"
#include "support/support.hpp"

namespace bramblekey::trust {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// --- The grant decision ---

class GrantDecision : public ::testing::Test {
 protected:
  // Declared first because proj is built from it, and because members are destroyed in reverse
  // order, so the database closes before its directory goes.
  TempDir d;
  fs::path proj = d / "proj";
  std::optional<db::Db> db;
  void SetUp() override {
    fs::create_directories(proj);
    db.emplace(db::Db::open(d / "bramblekey.db"));
  }
};

TEST_F(GrantDecision, KeyGrantsCoverAnythingBroadGrantsOnlyKnownNonSensitiveKeys) {
  db::Workspace ws = db->workspace_for(proj);
  db->grant(ws.id, "PASTED_KEY", "default", "key", "paste");
  db->grant(ws.id, "PAIRED_KEY", "work", "key", "pairing");
  db->grant(ws.id, "*", "default", "broad", "pairing");

  // A key grant answers with the source it was stored with, while the broad grant answers "broad"
  // although its source is "pairing". When nothing covers the key, the ask flag is true if the key
  // is sensitive or unknown: OTHER_KEY under "work" is neither, so it gets ask(false).
  struct Case {
    const char* name;
    const char* identity;
    bool sensitive;
    bool known;
    Gate want;
  } cases[] = {
      {"PASTED_KEY", "default", true, true, Gate::granted("paste")},
      {"PASTED_KEY", "default", false, false, Gate::granted("paste")},
      {"PAIRED_KEY", "work", false, true, Gate::granted("pairing")},
      // A key grant is for its identity only; the broad grant here is not.
      {"PAIRED_KEY", "default", false, true, Gate::granted("broad")},
      {"PASTED_KEY", "work", false, true, Gate::ask(false)},
      {"OTHER_KEY", "default", false, true, Gate::granted("broad")},
      {"OTHER_KEY", "work", false, true, Gate::ask(false)},
      {"OTHER_KEY", "default", true, true, Gate::ask(true)},
      {"OTHER_KEY", "default", false, false, Gate::ask(true)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gate(*db, ws, c.name, c.identity, c.sensitive, c.known), c.want)
        << c.name << "@" << c.identity << " sensitive=" << c.sensitive << " known=" << c.known;
}

TEST_F(GrantDecision, ARecreatedDirectoryInheritsNoGrant) {
  db::Workspace ws = db->workspace_for(proj);
  db->grant(ws.id, "PASTED_KEY", "default", "key", "paste");
  db->grant(ws.id, "*", "default", "broad", "pairing");
  // A new directory at the same path, made before the old one goes so the
  // two never share an inode.
  fs::create_directory(d / "proj.new");
  fs::remove_all(proj);
  fs::rename(d / "proj.new", proj);

  db::Workspace now = db->workspace_for(proj);
  // The checks below mean something only if the lookup noticed the swap, so the test stops here
  // otherwise.
  ASSERT_FALSE(now.same_dir);
  // Before the swap the "paste" grant covered this very question.
  EXPECT_EQ(gate(*db, now, "PASTED_KEY", "default", false, true), Gate::ask(false));
  EXPECT_EQ(gate(*db, now, "PASTED_KEY", "default", true, true), Gate::ask(true));
  EXPECT_EQ(gate(*db, now, "OTHER_KEY", "default", false, false), Gate::ask(true));
}

}  // namespace
}  // namespace bramblekey::trust
