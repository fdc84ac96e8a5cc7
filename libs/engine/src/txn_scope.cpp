#include "oxa/engine/txn_scope.hpp"

namespace oxa::engine {

using oxa::store::error::StoreError;

namespace {

// Rethrows the exception in flight (call it only inside a handler), a store
// error converted to the engine's.
[[noreturn]] void rethrow_converted(TxnScope::Convert convert) {
  try {
    throw;
  } catch (const StoreError& e) {
    throw convert(e);
  }
}

}  // namespace

TxnScope::TxnScope(oxa::store::Store& store, bool caller_open, Join join, TxnFollower* follower, Convert convert)
    : store_(store), follower_(follower), convert_(convert) {
  if (caller_open) {
    try {
      if (join == Join::Savepoint) savepoint_.emplace(store);
    } catch (const StoreError& e) {
      throw convert_(e);
    }
    state_ = State::Joined;
    return;
  }
  // A begin that fails after the store opened the transaction (out of memory
  // on its way out) must not leave it open; one open before is not ours.
  const bool open_before = store_open();
  try {
    store.begin_write();
  } catch (...) {
    if (!open_before && store_open()) {
      try {
        store.rollback();
      } catch (...) {
      }
    }
    rethrow_converted(convert_);
  }
  state_ = State::OwnOpen;
  if (follower_) {
    try {
      follower_->began();
    } catch (...) {
      fail();
      throw;
    }
  }
}

TxnScope::~TxnScope() {
  if (state_ == State::OwnOpen || state_ == State::Joined) fail();
}

bool TxnScope::store_open() const noexcept { return store_.pager().in_transaction(); }

void TxnScope::commit() {
  if (state_ == State::Joined) {
    if (savepoint_) savepoint_->release();
    state_ = State::Committed;
    return;
  }
  if (state_ != State::OwnOpen) return;
  // Something the scope ran ended the transaction already.
  if (!store_open()) {
    state_ = State::Committed;
    return;
  }
  try {
    store_.commit();
  } catch (...) {
    // The store keeps a transaction whose commit failed open; nothing else
    // would end this one.
    fail();
    rethrow_converted(convert_);
  }
  state_ = State::Committed;
  if (follower_) follower_->committed();
}

void TxnScope::hand_over() noexcept {
  if (state_ == State::OwnOpen) state_ = State::HandedOver;
}

void TxnScope::fail() noexcept {
  Undone undone = Undone::Own;
  if (state_ == State::OwnOpen) {
    if (store_open()) {
      try {
        store_.rollback();
      } catch (...) {
        // The pager has ended the transaction; what it could not put back
        // its next open recovers.
      }
    }
  } else {
    undone = savepoint_ ? Undone::Savepoint : Undone::Nothing;
    if (savepoint_) {
      try {
        savepoint_->rollback();
      } catch (...) {
        undone = Undone::Whole;
      }
    }
    // Gone already when a scope inside this one lost it.
    if (!store_open()) undone = Undone::Whole;
    if (undone == Undone::Whole && store_open()) {
      try {
        store_.rollback();
      } catch (...) {
      }
    }
  }
  state_ = State::RolledBack;
  if (follower_) follower_->failed(undone);
}

}  // namespace oxa::engine
