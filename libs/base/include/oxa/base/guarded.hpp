// A value that threads share behind one mutex, which an unexpected failure
// inside a call poisons for good and which a forked child may be refused.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "oxa/base/mutex.hpp"
#include "oxa/base/os.hpp"

namespace oxa::base {

// Why a Guarded value refused a call; what() is the text its policy gives.
class Unusable : public std::logic_error {
 public:
  enum class Reason { Poisoned, OtherProcess };
  Unusable(Reason reason, const char* text) : std::logic_error(text), reason_(reason) {}
  Reason reason() const noexcept { return reason_; }

 private:
  Reason reason_;
};

// The exception types a guarded call may throw that leave the value
// consistent: they pass through without poisoning it.
template <class... E>
struct Benign {};

// Policy requirements:
//   static constexpr const char* poisoned;       // the refusal after a failure
//   static constexpr const char* other_process;  // the refusal in a forked child;
//                                                // nullptr lets children use their copy
//   using benign = Benign<...>;
//
// Any thread may call with(); calls run one at a time. The value lives as
// long as the Guarded; a reference that f lets escape is the caller's to
// keep from outliving it and from being used outside the lock.
template <class T, class Policy>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f(value) under the lock. Throws Unusable, before taking the lock,
  // in a forked child the policy refuses (a child may inherit the mutex
  // locked by a thread it does not have) and once poisoned. Any exception
  // from f that the policy does not name benign poisons the value.
  template <class F>
  decltype(auto) with(F&& f) OXA_EXCLUDES(mutex_) {
    check_process();
    MutexLock lock(mutex_);
    return run_locked(std::forward<F>(f));
  }

  // The same, but only when the lock is free at once: none, without
  // calling f, while another thread holds it. f must return a value.
  template <class F>
  std::optional<std::invoke_result_t<F&, T&>> try_with(F&& f) OXA_EXCLUDES(mutex_) {
    static_assert(!std::is_void_v<std::invoke_result_t<F&, T&>>, "try_with needs a result to wrap");
    check_process();
    if (!mutex_.try_lock()) return std::nullopt;
    MutexLock lock(mutex_, std::adopt_lock);
    return run_locked(f);
  }

 private:
  void check_process() const {
    if constexpr (Policy::other_process != nullptr) {
      if (fork_generation() != generation_) throw Unusable(Unusable::Reason::OtherProcess, Policy::other_process);
    }
  }
  template <class F>
  decltype(auto) run_locked(F&& f) OXA_REQUIRES(mutex_) {
    if (poisoned_) throw Unusable(Unusable::Reason::Poisoned, Policy::poisoned);
    try {
      return std::forward<F>(f)(value_);
    } catch (...) {
      if (!benign(typename Policy::benign{})) poisoned_ = true;
      throw;
    }
  }

  // Called inside a handler: whether the exception being handled is one of E.
  template <class... E>
  static bool benign(Benign<E...>) noexcept {
    return (is_handled<E>() || ...);
  }
  template <class E>
  static bool is_handled() noexcept {
    try {
      throw;
    } catch (const E&) {
      return true;
    } catch (...) {
      return false;
    }
  }

  Mutex mutex_;
  bool poisoned_ OXA_GUARDED_BY(mutex_) = false;
  // The process that made the value, by its fork count: a child that shares
  // its files but not its memory must not write through its stale copy.
  const std::uint64_t generation_ = fork_generation();
  T value_ OXA_GUARDED_BY(mutex_);
};

}  // namespace oxa::base
