// The process-wide data-parallel pool shared by the vector index and the
// graph library. Built on oneTBB's work-stealing scheduler; no thread starts
// before the first parallel call, so importing the module starts none.
//
// Fork: oneTBB does not survive fork. A child has none of the parent's
// workers, and its copy of the scheduler may have been taken in the middle
// of a call, with locks held and tasks owned by threads that are not there,
// so a child that used it could wait for good. A process therefore uses
// oneTBB only if it first did so itself (or never has): in a child of a
// process that had used it, and in that child's own children, every call
// below runs on the calling thread alone, over the same chunks in the same
// order, and gives the same results, only without parallelism. A child of a
// process that never used oneTBB holds an untouched copy and starts a pool of
// its own.
//
// Contract: the calls may be made from any thread, workers of this pool
// included, and may run at the same time; the pool is never destroyed (a
// thread may still be inside a call while the process exits), and its
// workers never hold up the exit.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

namespace oxa::parallel {

// Cores this process may run on (its CPU affinity), at least 1; computed
// without oneTBB, so asking starts and touches nothing.
int cores();

// Number of worker slots of the shared pool: cores(), or 1 where the pool
// cannot be used (a forked child, above).
int concurrency();

namespace detail {
// The pool, created on first use; nullptr where it cannot be used.
oneapi::tbb::task_arena* shared_arena();

// Calls f(begin, end) for ranges of [0, n) that `partitioner` cuts on the
// shared pool, or once for the whole of it where the pool cannot be used.
template <class Partitioner, class F>
void for_each_cut(std::size_t n, std::size_t grain, const Partitioner& partitioner, F&& f) {
  if (n == 0) return;
  oneapi::tbb::task_arena* arena = shared_arena();
  if (!arena) {
    f(std::size_t{0}, n);
    return;
  }
  arena->execute([&] {
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<std::size_t>(0, n, grain == 0 ? 1 : grain),
        [&](const oneapi::tbb::blocked_range<std::size_t>& r) { f(r.begin(), r.end()); }, partitioner);
  });
}
}  // namespace detail

// Calls f(begin, end) for consecutive chunks of [0, n) of exactly `chunk`
// items (the last may be shorter), in parallel on the shared pool. Chunk
// boundaries never depend on the thread count, so a reduction that combines
// per-chunk results in chunk order is deterministic. An exception thrown by
// `f` is rethrown in the caller.
template <class F>
void for_each_chunk(std::size_t n, std::size_t chunk, F&& f) {
  if (chunk == 0) chunk = 1;
  const std::size_t chunks = (n + chunk - 1) / chunk;
  detail::for_each_cut(chunks, 1, oneapi::tbb::simple_partitioner(), [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c != last; ++c) {
      const std::size_t begin = c * chunk;
      const std::size_t end = begin + chunk < n ? begin + chunk : n;
      f(begin, end);
    }
  });
}

// Calls f(begin, end) once for each of at most concurrency() consecutive,
// near-equal parts of [0, n): one hand-off per thread of the shared pool
// rather than one per piece. The pool is hinted to give each part to the
// same thread on every call, so a call that reads the same data each time
// finds its part in that core's cache; there is no balancing between parts,
// so it suits work that is even and short.
template <class F>
void for_each_part(std::size_t n, F&& f) {
  detail::for_each_cut(n, 1, oneapi::tbb::static_partitioner(), f);
}

// Calls f(begin, end) for consecutive ranges that cover [0, n), each of at
// least `grain` items but the last, in parallel on the shared pool; how
// [0, n) is cut depends on timing, so combine nothing here whose result
// depends on the order (see PerThread).
template <class F>
void for_each_range(std::size_t n, std::size_t grain, F&& f) {
  detail::for_each_cut(n, grain, oneapi::tbb::auto_partitioner(), f);
}

// Calls f(i) for every i in [0, n) on the shared pool, in no fixed order.
template <class F>
void for_each_index(std::size_t n, F&& f) {
  for_each_range(n, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) f(i);
  });
}

// Scratch of one parallel call, one T per thread that runs a part of it,
// made by `make` on that thread's first part. Where the pool cannot be used
// the call runs on one thread, so there is one T. Contract: it lives on the
// caller's stack for the one call; local() is called from inside the call's
// parts, each() afterwards on the caller.
template <class T>
class PerThread {
 public:
  template <class Make>
  explicit PerThread(Make make) {
    if (detail::shared_arena()) {
      many_.emplace(std::move(make));
    } else {
      make_ = std::move(make);
    }
  }

  T& local() {
    if (many_) return many_->local();
    if (!one_) one_.emplace(make_());
    return *one_;
  }

  // Calls f(t) for every T made, in no fixed order.
  template <class F>
  void each(F&& f) {
    if (many_) {
      for (T& t : *many_) f(t);
    } else if (one_) {
      f(*one_);
    }
  }

 private:
  std::optional<oneapi::tbb::enumerable_thread_specific<T>> many_;
  std::function<T()> make_;
  std::optional<T> one_;
};

}  // namespace oxa::parallel
