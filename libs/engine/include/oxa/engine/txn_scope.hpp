// The one way into and out of a write transaction. Everything the engine
// writes to a store (a statement's rows, a batch, DDL, a metadata row) is
// written inside a TxnScope, which either joins the transaction its caller
// holds open or begins one of its own, and ends in exactly one of two ways:
//
//      the caller holds a transaction            no transaction is open
//                   |                                      |
//        TxnScope(caller_open = true)          TxnScope(caller_open = false)
//        Join::Savepoint: a statement           Store::begin_write; a failure
//        savepoint; Join::Bare: nothing         leaves nothing open (one the
//                   |                           store opened partway is rolled
//                   |                           back) and is thrown
//                   v                                      v
//              +----------+                          +----------+
//              |  JOINED  |                          | OWN-OPEN |
//              +----------+                          +----------+
//       commit() |        \ failure          commit() |        \ failure: any
//      savepoint |         \                Store::   |         \ exception, a
//      released  |          \               commit    |          \ failing commit,
//                v           v                        v           v or a drop
//        +-----------+  +-------------+      +-----------+  +-------------+
//        | COMMITTED |  | ROLLED BACK |      | COMMITTED |  | ROLLED BACK |
//        +-----------+  +-------------+      +-----------+  +-------------+
//        the caller's    back to the          durable         Store::rollback
//        transaction     savepoint (Bare:
//        stays open      nothing undone);     OWN-OPEN --hand_over()--> HANDED
//                        the caller's stays   OVER: left open as the caller's
//                        open, unless lost    own (BEGIN), for its verbs to end
//
// Contract:
// - Failure is anything thrown while the scope is open (an engine error, a
//   store error, std::bad_alloc, ...) and a scope dropped without commit().
//   The scope undoes its part and the exception goes on unchanged; the
//   store's own failures of begin, savepoint and commit leave as engine
//   errors made by `convert`. A failure of the undo itself is swallowed: the
//   first error is the one reported.
// - After an own scope ends, however it ends, the store holds no
//   transaction: a caller is never left inside one it did not begin. A
//   joined scope never commits or ends the caller's transaction, with one
//   exception: a savepoint that cannot be put back leaves the transaction's
//   pages unknown, so the whole transaction is rolled back (Undone::Whole).
// - Work run inside an own scope may end its transaction itself (a COMMIT or
//   ROLLBACK among a batch's rows): commit() then has nothing left to do and
//   tells the follower nothing; a failure still tells it Undone::Own.
// - The follower hears of every outcome after the store's part is done:
//   began() once an own transaction is open, committed() once it is durable,
//   failed() once the scope's work is undone. It keeps in step what lives
//   beside the transaction: a connection's flags and caches, a metadata
//   table's counter caches. A throw from began() fails the scope.
//
// The caller's own transaction (BEGIN ... COMMIT or ROLLBACK) spans calls:
// BEGIN opens it through a scope that hands it over, the connection's verbs
// end it, and the scopes inside it join it.
//
// A scope refers to its store and its follower, which must outlive it. It
// is used on the one thread that owns the store's write transaction (the
// thread holding the connection's mutex); scopes nest and end in the reverse
// order they began, as statement savepoints do. Neither copied nor moved.
#pragma once

#include <cstdint>
#include <optional>

#include "oxa/engine/error.hpp"
#include "oxa/store/error.hpp"
#include "oxa/store/store.hpp"

namespace oxa::engine {

// What a failed scope undid.
enum class Undone : std::uint8_t {
  Own,        // its own transaction, rolled back whole
  Savepoint,  // its part of the caller's transaction, which stays open
  Nothing,    // nothing (Join::Bare): the caller's transaction keeps it
  Whole,      // the caller's whole transaction, which is gone
};

// Hears how a scope ends; see the contract above. The defaults do nothing.
class TxnFollower {
 public:
  virtual void began() {}
  virtual void committed() {}
  virtual void failed(Undone undone) noexcept { (void)undone; }

 protected:
  ~TxnFollower() = default;
};

class TxnScope {
 public:
  // How a scope joins the caller's transaction.
  enum class Join : std::uint8_t {
    Savepoint,  // under a statement savepoint: a failure leaves the caller's
                // transaction as it was when the scope began
    Bare,       // with nothing of its own: the caller decides what a
                // failure means for what was written (a batch of
                // statements, each with a scope of its own)
  };
  enum class State : std::uint8_t { Joined, OwnOpen, Committed, RolledBack, HandedOver };
  using Convert = error::EngineError (*)(const oxa::store::error::StoreError&);

  TxnScope(oxa::store::Store& store, bool caller_open, Join join, TxnFollower* follower = nullptr,
           Convert convert = &error::EngineError::from_store);
  TxnScope(const TxnScope&) = delete;
  TxnScope& operator=(const TxnScope&) = delete;
  ~TxnScope();

  // Ends the scope's work successfully. A failure ends it rolled back and is
  // thrown.
  void commit();
  // Ends an own scope leaving its transaction open, as the caller's; tells
  // the follower nothing. Only in OWN-OPEN.
  void hand_over() noexcept;
  State state() const noexcept { return state_; }

 private:
  void fail() noexcept;
  bool store_open() const noexcept;

  oxa::store::Store& store_;
  TxnFollower* follower_;
  Convert convert_;
  State state_ = State::RolledBack;
  std::optional<oxa::store::Store::StatementSavepoint> savepoint_;
};

}  // namespace oxa::engine
