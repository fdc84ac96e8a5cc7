// The process-wide data-parallel pool shared by the vector index and the
// graph library. Built on oneTBB's work-stealing scheduler; no thread starts
// before the first parallel call, so importing the module starts none.
#pragma once

#include <cstddef>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

namespace oxa::parallel {

// The pool, created on first use and kept for the life of the process.
oneapi::tbb::task_arena& shared_arena();

// Number of worker slots of the shared pool (the machine's cores).
int concurrency();

// Calls f(begin, end) for consecutive chunks of [0, n) of exactly `chunk`
// items (the last may be shorter), in parallel on the shared pool. Chunk
// boundaries never depend on the thread count, so a reduction that combines
// per-chunk results in chunk order is deterministic. An exception thrown by
// `f` is rethrown in the caller.
template <class F>
void for_each_chunk(std::size_t n, std::size_t chunk, F&& f) {
  if (n == 0) return;
  if (chunk == 0) chunk = 1;
  const std::size_t chunks = (n + chunk - 1) / chunk;
  shared_arena().execute([&] {
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<std::size_t>(0, chunks, 1),
        [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
          for (std::size_t c = r.begin(); c != r.end(); ++c) {
            const std::size_t begin = c * chunk;
            const std::size_t end = begin + chunk < n ? begin + chunk : n;
            f(begin, end);
          }
        },
        oneapi::tbb::simple_partitioner());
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
  if (n == 0) return;
  shared_arena().execute([&] {
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<std::size_t>(0, n, 1),
        [&](const oneapi::tbb::blocked_range<std::size_t>& r) { f(r.begin(), r.end()); },
        oneapi::tbb::static_partitioner());
  });
}

// Calls f(i) for every i in [0, n) on the shared pool, in no fixed order.
template <class F>
void for_each_index(std::size_t n, F&& f) {
  if (n == 0) return;
  shared_arena().execute([&] {
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
                              });
  });
}

}  // namespace oxa::parallel
