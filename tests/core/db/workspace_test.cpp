// Paired directories, their grants and their identity bindings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "core/clock.hpp"
#include "core/db/db.hpp"
#include "core/db/directory.hpp"
#include "core/error.hpp"
#include "support/support.hpp"

namespace bramblekey::db {
namespace {

using test::TempDir;
using ::testing::HasSubstr;

class Workspaces : public ::testing::Test {
 protected:
  // The replacement fingerprinter outlives the test body and may refer to its locals. TearDown
  // runs even after an ASSERT returns early, so the next test gets the real one back.
  void TearDown() override { db::testing::reset_fingerprinter(); }

  // Reads the first column of the first row, which suits COUNT(*) because it yields a row even for
  // an empty table.
  std::int64_t count(std::string_view sql) {
    Statement st = db.prepare(sql);
    st.step();
    return st.int64(0);
  }
  // Returns the canonical path, because stored roots are compared with it and the temporary
  // directory may itself lie behind a symlink.
  fs::path make_dir(const std::string& name) {
    fs::path p = dir / name;
    fs::create_directories(p);
    return fs::canonical(p);
  }
  // A new directory at `p`, made before the old one goes, so the two can
  // never share an inode.
  void recreate(const fs::path& p) {
    // Made beside p so that the rename stays within one file system. The old tree is removed
    // first, since a rename onto a directory with content fails.
    fs::path fresh = p.parent_path() / (p.filename().native() + ".new");
    fs::create_directory(fresh);
    fs::remove_all(p);
    fs::rename(fresh, p);
  }

  TempDir dir;
  Db db = Db::open(dir / "home" / "bramblekey.db");
};

TEST_F(Workspaces, FingerprintsDirectoriesOnly) {
  fs::path d = make_dir("d");
  auto fp = fingerprint(d);
  ASSERT_TRUE(fp);
  struct stat st {};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(fp->ino, static_cast<std::int64_t>(st.st_ino));
  EXPECT_EQ(fp->dev, static_cast<std::int64_t>(st.st_dev));
  // This file system keeps birth times.
  ASSERT_TRUE(fp->btime);
  // Whole seconds, a dot and nine digits of nanoseconds. The fixed width matters because birth
  // times are compared as text.
  EXPECT_TRUE(std::regex_match(*fp->btime, std::regex("[0-9]+\\.[0-9]{9}"))) << *fp->btime;

  fs::create_directory_symlink(d, dir / "link");
  // A link takes the fingerprint of the directory it points to, so both paths lead to one
  // identity.
  EXPECT_EQ(fingerprint(dir / "link"), fp);
  test::write_file(dir / "file", "x");
  EXPECT_EQ(fingerprint(dir / "file"), std::nullopt);
  EXPECT_EQ(fingerprint(dir / "missing"), std::nullopt);
}

// The inode must match in every case. If both sides have a birth time, it decides and the device
// is ignored; if neither has one, the device decides. A birth time on one side alone means a
// different directory.
TEST_F(Workspaces, SameDirectoryRule) {
  Workspace with_btime;
  with_btime.ino = 5;
  with_btime.btime = "100.000000001";
  with_btime.dev = 1;
  Workspace without = with_btime;
  without.btime.reset();
  struct Case {
    const char* what;
    // A reference, so the two workspaces above must outlive the table.
    const Workspace& stored;
    Fingerprint now;
    bool same;
  } cases[] = {
      {"equal birth times, device ignored", with_btime, {5, "100.000000001", 2}, true},
      {"other birth time", with_btime, {5, "100.000000002", 1}, false},
      {"other inode", with_btime, {6, "100.000000001", 1}, false},
      {"birth time gone", with_btime, {5, std::nullopt, 1}, false},
      {"birth time appeared", without, {5, "100.000000001", 1}, false},
      {"inode and device", without, {5, std::nullopt, 1}, true},
      {"inode, other device", without, {5, std::nullopt, 2}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(same_directory(c.stored, c.now), c.same) << c.what;
}

TEST_F(Workspaces, FirstSightCreatesARowAndLaterCallsReturnIt) {
  fs::path d = make_dir("proj");
  Workspace w = db.workspace_for(d);
  EXPECT_TRUE(std::regex_match(w.id, std::regex("[0-9a-f]{32}"))) << w.id;
  EXPECT_EQ(w.root, d.native());
  EXPECT_TRUE(w.same_dir);
  EXPECT_FALSE(w.inode_only);
  EXPECT_EQ(w.btime, fingerprint(d)->btime);
  // With no transaction open beforehand, the call has to end the one it used for the insert.
  EXPECT_FALSE(db.in_transaction());

  fs::create_directory_symlink(d, dir / "via-link");
  EXPECT_EQ(db.workspace_for(dir / "via-link").id, w.id);
  // Another spelling of the same path: the dot and the trailing slash must vanish before the
  // lookup, or a second row would appear.
  EXPECT_EQ(db.workspace_for(dir / "proj" / "." / "").id, w.id);
  EXPECT_EQ(db.find_workspace(dir / "via-link")->id, w.id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 1);
  EXPECT_NE(db.workspace_for(make_dir("other")).id, w.id);
}

TEST_F(Workspaces, WhatCannotBePairedIsRefusedWithThePathAsGiven) {
  test::write_file(dir / "file", "x");
  for (fs::path p : {dir / "file", dir / "missing", fs::path("relative/missing")}) {
    try {
      db.workspace_for(p);
      ADD_FAILURE() << p;
    } catch (const Error& e) {
      // The message repeats the caller's spelling, so even the relative path comes back
      // unresolved.
      EXPECT_EQ(e.full(), p.native() + " is not a directory that can be paired");
    }
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(db.find_workspace(p), std::nullopt);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 0);
}

// With a transaction already open, workspace_for works inside it and leaves its end to the caller,
// both when it succeeds and when it throws. The final ROLLBACK therefore takes the new row with
// it.
TEST_F(Workspaces, InsideTheCallersTransactionNothingIsCommitted) {
  fs::path d = make_dir("proj");
  db.exec("BEGIN IMMEDIATE");
  db.workspace_for(d);
  EXPECT_TRUE(db.in_transaction());
  EXPECT_THROW(db.workspace_for(dir / "missing"), Error);
  EXPECT_TRUE(db.in_transaction());
  db.exec("ROLLBACK");
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 0);
}

TEST_F(Workspaces, ARecreatedDirectoryIsToldApartUntilRepaired) {
  fs::path d = make_dir("proj");
  Workspace old = db.workspace_for(d);
  db.grant(old.id, "K", "default", "key", "paste");
  db.set_binding(old.id, "K", "work");
  recreate(d);

  // The path is still known, so the old row comes back with its old id and same_dir false. No
  // second row is made, and the old grants stay attached to the old id until a repair.
  Workspace again = db.workspace_for(d);
  EXPECT_EQ(again.id, old.id);
  EXPECT_FALSE(again.same_dir);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 1);
  // The lookup is stricter than workspace_for: a row whose directory no longer matches counts as
  // not found.
  EXPECT_EQ(db.find_workspace(d), std::nullopt);
  auto listed = db.list_workspaces();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].same_dir);

  // Repair swaps the row for one with a new id. Grants and bindings hang on the id, so those of
  // the old directory do not carry over to the new one.
  Workspace fresh = db.repair_workspace(d);
  EXPECT_NE(fresh.id, old.id);
  EXPECT_TRUE(fresh.same_dir);
  EXPECT_EQ(fresh.btime, fingerprint(d)->btime);
  // Holds because recreate() makes the new directory while the old one still occupies its inode.
  EXPECT_NE(fresh.ino, old.ino);
  EXPECT_EQ(db.find_workspace(d)->id, fresh.id);
  EXPECT_TRUE(db.grants_for(old.id).empty());
  EXPECT_EQ(db.binding(old.id, "K"), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 1);
  auto audit = db.recent_audit(10);
  // One row in total: the first pairing, the grant and the binding leave no audit entry here, the
  // replacement does.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "workspace.replaced");
  EXPECT_EQ(audit[0].project, d.native());
  EXPECT_EQ(audit[0].agent, std::nullopt);
  EXPECT_EQ(audit[0].detail,
            "directory re-created; the human paired the new one, old grants revoked");
}

TEST_F(Workspaces, RepairOfAnUnpairedDirectoryOnlyInserts) {
  fs::path d = make_dir("proj");
  Workspace w = db.repair_workspace(d);
  EXPECT_TRUE(w.same_dir);
  EXPECT_EQ(db.find_workspace(d)->id, w.id);
  // Nothing was replaced, so there is nothing to audit.
  EXPECT_TRUE(db.recent_audit(10).empty());

  test::write_file(dir / "file", "x");
  try {
    db.repair_workspace(dir / "file");
    FAIL();
  } catch (const Error& e) {
    // Unlike workspace_for, repair names the resolved path in its error, and a missing path fails
    // with the system's own message.
    EXPECT_EQ(e.full(), fs::canonical(dir / "file").native() + " is not a directory");
  }
  try {
    db.repair_workspace(dir / "missing");
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.full(), HasSubstr("No such file or directory"));
  }
}

TEST_F(Workspaces, WithoutBirthTimesInodeAndDeviceDecide) {
  fs::path d = make_dir("proj");
  Fingerprint fp{41, std::nullopt, 7};
  // Captures fp by reference, so the assignments below change what later calls see on disk without
  // installing a new function.
  db::testing::set_fingerprinter([&](const fs::path&) { return fp; });
  Workspace w = db.workspace_for(d);
  EXPECT_TRUE(w.inode_only);
  EXPECT_EQ(w.btime, std::nullopt);
  ASSERT_TRUE(db.find_workspace(d));
  EXPECT_TRUE(db.find_workspace(d)->inode_only);

  // Still inode 41, but on device 8 instead of 7. Without a birth time that makes it another
  // directory.
  fp.dev = 8;
  EXPECT_EQ(db.find_workspace(d), std::nullopt);
  EXPECT_FALSE(db.workspace_for(d).same_dir);
  // Inode and device match the stored row again, yet a birth time where none was stored still
  // counts as a difference.
  fp = {41, "1700000000.000000000", 7};
  EXPECT_FALSE(db.list_workspaces()[0].same_dir);
}

TEST_F(Workspaces, ListedByRootInByteOrder) {
  for (const char* name : {"b", "a", "B", "a-b"})
    db.workspace_for(make_dir(name));
  std::vector<std::string> roots;
  for (const Workspace& w : db.list_workspaces()) {
    roots.push_back(fs::path(w.root).filename());
    EXPECT_TRUE(w.same_dir);
  }
  // The directories share a parent, so the last name decides. In bytes B (0x42) comes before a
  // (0x61), and a comes before a-b as its prefix; a locale-aware order could differ.
  EXPECT_EQ(roots, (std::vector<std::string>{"B", "a", "a-b", "b"}));
  // b sorts last, so back() is its row. A deleted directory stays listed, with same_dir false.
  fs::remove(dir / "b");
  EXPECT_FALSE(db.list_workspaces().back().same_dir);
}

TEST_F(Workspaces, RevokeEmptiesGrantsAndForgetRemovesEverything) {
  fs::path d = make_dir("proj");
  Workspace w = db.workspace_for(d);
  Workspace other = db.workspace_for(make_dir("other"));
  // Rows in approvals are keyed by the root path and not by the workspace id, so clearing them
  // needs the root that belongs to the id.
  auto legacy = [&](const std::string& root) {
    db.run("INSERT INTO approvals (project, name, created) VALUES (?1, 'K', ?2)", root,
           "2024-01-01T00:00:00Z");
  };
  legacy(w.root);
  legacy(other.root);
  db.grant(w.id, "K", "default", "key", "paste");
  db.grant(w.id, "*", "default", "broad", "pairing");
  db.grant(other.id, "K", "default", "key", "paste");
  db.set_binding(w.id, "K", "work");

  // The two are the grants for K and *. The approvals row is removed as well but is not counted.
  EXPECT_EQ(db.revoke_workspace(w.id), 2);
  EXPECT_EQ(db.revoke_workspace(w.id), 0);
  // Revoking takes away access only: the binding and the pairing itself remain.
  EXPECT_EQ(db.binding(w.id, "K"), "work");
  EXPECT_EQ(count("SELECT COUNT(*) FROM approvals"), 1);
  EXPECT_TRUE(db.find_workspace(d));

  db.grant(w.id, "K", "default", "key", "paste");
  legacy(w.root);
  db.forget_workspace(w.id);
  EXPECT_EQ(db.find_workspace(d), std::nullopt);
  EXPECT_TRUE(db.grants_for(w.id).empty());
  EXPECT_EQ(db.binding(w.id, "K"), std::nullopt);
  // The one left belongs to the other workspace, whose grant is untouched too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM approvals"), 1);
  EXPECT_EQ(db.grants_for(other.id).size(), 1u);

  // Nothing to clear for an unknown workspace.
  db.clear_legacy_approvals("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(count("SELECT COUNT(*) FROM approvals"), 1);
}

TEST_F(Workspaces, TheFirstGrantStays) {
  Workspace w = db.workspace_for(make_dir("proj"));
  bramblekey::testing::set_clock([] { return std::chrono::system_clock::from_time_t(1000); });
  db.grant(w.id, "K", "default", "key", "paste");
  bramblekey::testing::set_clock([] { return std::chrono::system_clock::from_time_t(2000); });
  // Same workspace, name and identity as the first grant, so it is dropped without an error:
  // scope, source and creation time all stay as first written.
  db.grant(w.id, "K", "default", "broad", "pairing");
  // Reset before the ASSERT below, which could return early and leave later tests on the fixed
  // clock.
  bramblekey::testing::reset_clock();
  auto grants = db.grants_for(w.id);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].scope, "key");
  EXPECT_EQ(grants[0].source, "paste");
  Statement st = db.prepare("SELECT created FROM grants");
  st.step();
  // 1000 seconds after the epoch is 16 minutes 40 seconds. The second grant would have shown
  // 00:33:20.
  EXPECT_EQ(st.text(0), "1970-01-01T00:16:40Z");
  // No foreign keys: a grant for an unknown workspace is stored.
  db.grant("no-such-workspace", "K", "default", "key", "paste");
  EXPECT_EQ(db.grants_for("no-such-workspace").size(), 1u);
}

TEST_F(Workspaces, ExactAndBroadGrantsAreLookedUpSeparately) {
  Workspace w = db.workspace_for(make_dir("proj"));
  db.grant(w.id, "OPENAI_API_KEY", "default", "key", "paste");
  db.grant(w.id, "*", "default", "broad", "pairing");
  db.grant(w.id, "A_KEY", "work", "key", "sensitive");

  auto grants = db.grants_for(w.id);
  ASSERT_EQ(grants.size(), 3u);
  // Sorted by name and not by insertion: * (0x2a) comes before the letters.
  EXPECT_EQ(grants[0].name, "*");
  EXPECT_EQ(grants[1].name, "A_KEY");
  EXPECT_EQ(grants[2].name, "OPENAI_API_KEY");

  EXPECT_EQ(db.grant_source(w.id, "OPENAI_API_KEY", "default"), "paste");
  // The lookup is by exact name, so the broad * row does not answer for OTHER_KEY. A caller that
  // wants broad access to count has to ask has_broad_grant too.
  EXPECT_EQ(db.grant_source(w.id, "OTHER_KEY", "default"), std::nullopt);
  EXPECT_EQ(db.grant_source(w.id, "*", "default"), "pairing");
  EXPECT_EQ(db.grant_source(w.id, "OPENAI_API_KEY", "work"), std::nullopt);
  EXPECT_TRUE(db.has_broad_grant(w.id, "default"));
  EXPECT_FALSE(db.has_broad_grant(w.id, "work"));
  // A "*" row that is not broad is no broad grant.
  Workspace v = db.workspace_for(make_dir("v"));
  db.grant(v.id, "*", "default", "key", "backfill");
  EXPECT_FALSE(db.has_broad_grant(v.id, "default"));
}

TEST_F(Workspaces, WorkspacesGrantedAKey) {
  Workspace a = db.workspace_for(make_dir("a"));
  Workspace b = db.workspace_for(make_dir("b"));
  Workspace c = db.workspace_for(make_dir("c"));
  Workspace d = db.workspace_for(make_dir("d"));
  // Granted in both ways, so a query that joins on grants could return c twice; it must appear
  // once.
  db.grant(c.id, "K", "default", "key", "paste");
  db.grant(c.id, "*", "default", "broad", "pairing");
  db.grant(b.id, "*", "default", "broad", "pairing");
  db.grant(a.id, "K", "default", "key", "paste");
  db.grant(d.id, "K", "work", "key", "paste");

  auto roots = [&](bool broad) {
    std::vector<std::string> out;
    for (const Workspace& w : db.workspaces_granted("K", "default", broad)) {
      out.push_back(fs::path(w.root).filename());
      // These rows come back without a look at the disk. The directories exist unchanged, yet
      // same_dir is false, so it says nothing here.
      EXPECT_FALSE(w.same_dir);
      EXPECT_FALSE(w.inode_only);
    }
    return out;
  };
  EXPECT_EQ(roots(false), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(roots(true), (std::vector<std::string>{"a", "b", "c"}));
  // Only d matches: the broad grants are for the default identity and do not reach work.
  EXPECT_EQ(db.workspaces_granted("K", "work", true).size(), 1u);
}

TEST_F(Workspaces, BindingsAreReplacedAndListedByRootThenName) {
  Workspace b = db.workspace_for(make_dir("b"));
  Workspace a = db.workspace_for(make_dir("a"));
  db.set_binding(b.id, "K", "work");
  db.set_binding(b.id, "K", "personal");
  db.set_binding(b.id, "A", "work");
  db.set_binding(a.id, "Z", "work");
  // Stored although no such workspace exists. It has no root to show, so list_bindings leaves it
  // out.
  db.set_binding("orphan", "K", "work");
  EXPECT_EQ(db.binding(b.id, "K"), "personal");
  EXPECT_EQ(db.binding(b.id, "MISSING"), std::nullopt);
  // Four bindings were set for a and b, but the second K replaced the first.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_bindings WHERE workspace_id <> 'orphan'"), 3);

  std::vector<std::string> rows;
  for (const BindingRow& r : db.list_bindings())
    rows.push_back(fs::path(r.root).filename().native() + " " + r.name + " " + r.identity);
  EXPECT_EQ(rows, (std::vector<std::string>{"a Z work", "b A work", "b K personal"}));
}

}  // namespace
}  // namespace bramblekey::db
