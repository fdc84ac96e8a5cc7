// std::mutex and its lock types with the thread-safety annotations the
// standard library's lack, so Clang can check the fields and functions that
// name them (thread_annotations.hpp). Each is the standard type inside and
// adds no state and no work.
#pragma once

#include <mutex>

#include "oxa/base/thread_annotations.hpp"

namespace oxa::base {

class OXA_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() OXA_ACQUIRE() { mu_.lock(); }
  void unlock() OXA_RELEASE() { mu_.unlock(); }
  bool try_lock() OXA_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction (std::lock_guard).
class OXA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) OXA_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over a Mutex the caller already locked (a won try_lock).
  MutexLock(Mutex& mu, std::adopt_lock_t) OXA_REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() OXA_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A MutexLock that may give the Mutex up before its end and take it again
// (the part of std::unique_lock in use).
class OXA_SCOPED_CAPABILITY ReleasableMutexLock {
 public:
  explicit ReleasableMutexLock(Mutex& mu) OXA_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~ReleasableMutexLock() OXA_RELEASE() {
    if (held_) mu_.unlock();
  }
  ReleasableMutexLock(const ReleasableMutexLock&) = delete;
  ReleasableMutexLock& operator=(const ReleasableMutexLock&) = delete;

  void unlock() OXA_RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() OXA_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace oxa::base
