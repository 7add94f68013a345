// The index transaction: how it begins, joins, commits and rolls back.
#include "core/db/transaction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>

#include "core/db/db.hpp"
#include "core/error.hpp"
#include "rows.hpp"
#include "support/support.hpp"

namespace bramblekey::db {
namespace {

using rows::integer;
using test::TempDir;
using ::testing::HasSubstr;

// Writes one audit row, the write these tests use to see whether a transaction's work lasted:
// recent_audit shows the row after a commit and nothing after a rollback.
void audit_row(Db& db) {
  db.audit(std::nullopt, std::nullopt, "export", std::nullopt, std::nullopt, std::nullopt);
}

class Transactions : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir / "bramblekey.db";
  // Members are built in this order and destroyed in reverse, so the connection goes before the
  // directory that holds its file.
  Db db = Db::open(file);
};

TEST_F(Transactions, AFailedCommitLeavesNoTransactionOpen) {
  // A deferred foreign key is checked at COMMIT, and SQLite keeps the
  // transaction open when that check fails.
  db.exec(
      "PRAGMA foreign_keys=ON;"
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
  Transaction tx(db);
  // No parent row 7 exists, yet the insert succeeds: the deferred check waits for COMMIT.
  db.run("INSERT INTO child VALUES (?1)", 7);
  ASSERT_TRUE(db.in_transaction());
  try {
    tx.commit();
    FAIL() << "commit succeeded";
  } catch (const Error& e) {
    EXPECT_THAT(e.full(), HasSubstr("FOREIGN KEY constraint failed"));
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM child"), 0);
}

TEST_F(Transactions, WhatIsNotCommittedIsRolledBackOnEveryWayOut) {
  { Transaction tx(db); }
  EXPECT_FALSE(db.in_transaction());

  // Unwinding destroys tx before EXPECT_THROW catches the exception, so its destructor has to do
  // the rollback.
  EXPECT_THROW(
      {
        Transaction tx(db);
        audit_row(db);
        throw std::runtime_error("the writer failed");
      },
      std::runtime_error);
  EXPECT_FALSE(db.in_transaction());
  {
    Transaction tx(db);
    audit_row(db);
    tx.rollback();
    EXPECT_FALSE(db.in_transaction());
  }
  EXPECT_TRUE(db.recent_audit(10).empty());

  {
    Transaction tx(db);
    audit_row(db);
    tx.commit();
  }
  EXPECT_EQ(db.recent_audit(10).size(), 1u);
}

TEST_F(Transactions, ATransactionEndedBehindItsBackIsLeftAlone) {
  Transaction tx(db);
  audit_row(db);
  db.exec("ROLLBACK");
  // SQLite reports an error for a ROLLBACK with nothing open, so this call must notice that the
  // transaction is already gone.
  tx.rollback();
  EXPECT_FALSE(db.in_transaction());
  Transaction next(db);
  audit_row(db);
  next.commit();
  EXPECT_EQ(db.recent_audit(10).size(), 1u);
}

TEST_F(Transactions, AJoinedTransactionLeavesTheEndToWhoeverBeganIt) {
  {
    Transaction outer(db);
    {
      Transaction inner = Transaction::join(db);
      EXPECT_TRUE(inner.joined());
      audit_row(db);
      inner.commit();
      EXPECT_TRUE(db.in_transaction());
    }
    EXPECT_TRUE(db.in_transaction());
    {
      Transaction inner = Transaction::join(db);
      audit_row(db);
      // Leaving without a commit does not end the outer transaction either.
    }
    EXPECT_TRUE(db.in_transaction());
  }
  // The outer transaction was not committed, so both rows are gone, even the one whose joined
  // transaction called commit().
  EXPECT_TRUE(db.recent_audit(10).empty());

  // With none open, joining begins one of its own.
  {
    Transaction own = Transaction::join(db);
    EXPECT_FALSE(own.joined());
    EXPECT_TRUE(db.in_transaction());
    audit_row(db);
    own.commit();
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(db.recent_audit(10).size(), 1u);
}

TEST_F(Transactions, BeginningInsideAnOpenTransactionFails) {
  Transaction outer(db);
  // SQLite does not nest BEGIN. The failed constructor must also leave the outer transaction open.
  EXPECT_THROW({ Transaction inner(db); }, Error);
  EXPECT_TRUE(db.in_transaction());
}

TEST_F(Transactions, AnImmediateTransactionLocksOutWritersAtOnceADeferredOneAtItsFirstWrite) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  // Probes for the write lock from a second connection. No busy timeout is set on it, so a held
  // lock fails at once, and a lock it gets is given back without writing.
  auto other_can_write = [&] {
    int rc = sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc == SQLITE_OK;
  };
  {
    Transaction tx(db);
    EXPECT_FALSE(other_can_write());
  }
  {
    Transaction tx(db, Transaction::Begin::Deferred);
    // The read starts the deferred transaction but takes no write lock, so the other connection
    // can still begin its own.
    EXPECT_TRUE(db.recent_audit(10).empty());
    EXPECT_TRUE(other_can_write());
    audit_row(db);
    EXPECT_FALSE(other_can_write());
    tx.commit();
  }
  EXPECT_TRUE(other_can_write());
  sqlite3_close(other);
}

}  // namespace
}  // namespace bramblekey::db
