/*
 * Each object pairs its own state with the connection's in_transaction(): only an Open one sends
 * COMMIT or ROLLBACK, and it first asks whether there is still a transaction to roll back.
 */
#include "core/db/transaction.hpp"

#include "core/db/db.hpp"
#include "core/error.hpp"

namespace bramblekey::db {

Transaction::Transaction(Db& db, Begin begin) : db_(db), state_(State::Open) {
  db_.exec(begin == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction Transaction::join(Db& db) {
  if (db.in_transaction()) return Transaction(db, State::Joined);
  return Transaction(db);
}

Transaction::~Transaction() {
  if (state_ == State::Open && db_.in_transaction()) db_.exec_quietly("ROLLBACK");
}

void Transaction::commit() {
  if (state_ == State::Joined) return;
  if (state_ == State::Done) throw Error("the transaction has already ended");
  try {
    db_.exec("COMMIT");
  } catch (const Error&) {
    // SQLite ends the transaction itself on some errors, and a ROLLBACK would then fail.
    if (db_.in_transaction()) db_.exec_quietly("ROLLBACK");
    throw;
  }
  state_ = State::Done;
}

void Transaction::rollback() {
  if (state_ != State::Open) return;
  if (db_.in_transaction()) db_.exec("ROLLBACK");
  state_ = State::Done;
}

}  // namespace bramblekey::db
