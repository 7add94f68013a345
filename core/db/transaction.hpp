// The one way to bracket writes to the index in a transaction.
#pragma once

namespace bramblekey::db {

class Db;

// A transaction on a Db's connection. It begins when constructed, ends with
// `commit()`, and rolls back quietly when destroyed uncommitted, whichever
// way the writer leaves (an exception included). Not copyable or movable:
// it lives in the scope of the writes it brackets.
class Transaction {
 public:
  enum class Begin {
    // BEGIN IMMEDIATE: takes the write lock now, so what is read inside
    // cannot change before the writes land.
    Immediate,
    // BEGIN: takes the write lock at the first write.
    Deferred,
  };

  // Begins a transaction; fails (with SQLite's message) when one is open.
  explicit Transaction(Db& db, Begin begin = Begin::Immediate);
  // Joins the transaction already open on the connection, leaving its end
  // to whoever began it, or begins an immediate one when none is open.
  static Transaction join(Db& db);

  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // COMMIT (nothing for a joined transaction). When it fails and the
  // transaction is still open, it is rolled back before the error is thrown,
  // so the connection never stays inside a transaction nobody will finish.
  void commit();
  // ROLLBACK when the transaction is still open, throwing its failure
  // (nothing for a joined transaction).
  void rollback();
  // The transaction was open before this object and goes on after it.
  bool joined() const { return state_ == State::Joined; }
  Db& db() const { return db_; }

 private:
  enum class State { Open, Joined, Done };
  Transaction(Db& db, State state) : db_(db), state_(state) {}

  Db& db_;
  State state_;
};

}  // namespace bramblekey::db
