// The process-wide data-parallel pool shared by the vector index and the
// graph library: helper threads of its own, started all at once by the
// first parallel call (importing the module starts none), which then stay
// for the life of the process.
//
// Threads that cannot start: the system may refuse a thread at any time (an
// address-space limit leaves no room for its stack, a process-count limit,
// the system's thread limit), and a thread that started may find too little
// memory to run (it then gives up before serving). The pool keeps the
// helpers that did start and carries on with them; with none, every call
// below runs on its calling thread, over the same chunks in the same order,
// as in a forked child. No thread is started after that first call, so no
// later call can meet a refusal: a limit set afterwards changes nothing. (A
// scheduler that starts its workers lazily, some from its own workers, has
// no caller to report a refusal to; that is why these threads are the
// pool's own.)
//
// A call: the caller publishes its pieces in a free slot and claims pieces
// itself, in order, from one counter; idle helpers see the slot and claim
// pieces from the same counter. When none is left to claim the caller waits
// only for the pieces helpers hold, then rethrows the first exception a
// piece threw (pieces not started by then are skipped). A helper takes a
// call only while idle and a caller runs only its own call's pieces, so a
// nested call (a piece that makes a call) never waits for a thread that
// waits for it. With every slot taken, a call runs on its caller alone.
//
// Helper states:
//
//   polling --(a slot holds a call)--> claiming --(no piece left)--> polling
//      |                                                                ^
//      +--(kLinger without a call)--> sleeping --(a call published)-----+
//
// Fork: a child has none of the helpers, and its copy of the slots may have
// been taken in the middle of a call. A process therefore uses the pool only
// if it made it itself (or none was made yet): in a child of a process that
// had used it, and in that child's own children, every call below runs on
// the calling thread alone, over the same chunks in the same order, and
// gives the same results, only without parallelism. A child of a process
// that never used it makes a pool of its own.
//
// Contract: the calls may be made from any thread, helpers of the pool
// included, and may run at the same time. The pool is never destroyed (a
// thread may still be inside a call while the process exits) and its
// helpers never hold up the exit. Locks: one, held only while the pool is
// made; a call takes none.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace oxa::parallel {

// Cores this process may run on (its CPU affinity), at least 1; computed
// without starting the pool.
int cores();

// Threads a call of the shared pool may run on, the caller's included:
// cores() until the pool is made, then 1 + its helpers that started; 1
// where the pool cannot be used (a forked child, above).
int concurrency();

namespace detail {

// One call's work: `run(ctx, i)` for each piece i of [0, pieces).
struct Work {
  std::size_t pieces;
  void (*run)(void* ctx, std::size_t piece);
  void* ctx;
};

// Runs every piece of `w` on the shared pool (the caller taking part) and
// rethrows the first exception a piece threw; false, having run nothing,
// where the pool cannot take the call (no helpers here, every slot taken, a
// single piece): the caller then runs the work itself. Makes the pool on
// first use; a pool that cannot be allocated throws std::bad_alloc.
bool spread(const Work& w);

template <class Piece>
bool spread(std::size_t pieces, Piece& piece) {
  return spread(Work{pieces, [](void* ctx, std::size_t i) { (*static_cast<Piece*>(ctx))(i); }, &piece});
}

// The shared pool's helpers (0 where it has none or cannot be used here),
// making the pool on first use.
int helpers();
// The calling thread's slot in a PerThread: its number, 1 to helpers(), on
// one of the pool's helpers in this process; 0 on any other thread.
std::size_t member() noexcept;

// Where part p of `parts` near-equal consecutive parts of [0, n) begins
// (the first n % parts parts are one item longer).
constexpr std::size_t part_begin(std::size_t n, std::size_t parts, std::size_t p) noexcept {
  return n / parts * p + (p < n % parts ? p : n % parts);
}

}  // namespace detail

// Calls f(begin, end) for consecutive chunks of [0, n) of exactly `chunk`
// items (the last may be shorter), in parallel on the shared pool. Chunk
// boundaries never depend on the thread count, so a reduction that combines
// per-chunk results in chunk order is deterministic. An exception thrown by
// `f` is rethrown in the caller.
template <class F>
void for_each_chunk(std::size_t n, std::size_t chunk, F&& f) {
  if (n == 0) return;
  if (chunk == 0) chunk = 1;
  const std::size_t chunks = (n - 1) / chunk + 1;
  auto piece = [&](std::size_t c) {
    const std::size_t begin = c * chunk;
    f(begin, n - begin > chunk ? begin + chunk : n);
  };
  if (!detail::spread(chunks, piece)) {
    for (std::size_t c = 0; c != chunks; ++c) piece(c);
  }
}

// Calls f(begin, end) once for each of at most concurrency() consecutive,
// near-equal parts of [0, n): one hand-off per thread of the shared pool
// rather than one per piece. There is no balancing between parts, so it
// suits work that is even and short. Where the pool cannot be used, f is
// called once for the whole of [0, n).
template <class F>
void for_each_part(std::size_t n, F&& f) {
  if (n == 0) return;
  const std::size_t threads = static_cast<std::size_t>(concurrency());
  const std::size_t parts = n < threads ? n : threads;
  auto piece = [&](std::size_t p) { f(detail::part_begin(n, parts, p), detail::part_begin(n, parts, p + 1)); };
  if (!detail::spread(parts, piece)) f(std::size_t{0}, n);
}

// Calls f(begin, end) for consecutive ranges that cover [0, n), each of at
// least `grain` items but the last, in parallel on the shared pool; which
// thread runs which range depends on timing, so combine nothing here whose
// result depends on the order (see PerThread). Where the pool cannot be
// used, f is called once for the whole of [0, n).
template <class F>
void for_each_range(std::size_t n, std::size_t grain, F&& f) {
  if (n == 0) return;
  // Several ranges per thread, so that a thread that drew slow ones leaves
  // the rest to the others.
  constexpr std::size_t kRangesPerThread = 32;
  const std::size_t threads = static_cast<std::size_t>(concurrency());
  std::size_t length = (n - 1) / (threads * kRangesPerThread) + 1;
  if (length < grain) length = grain;
  const std::size_t ranges = (n - 1) / length + 1;
  auto piece = [&](std::size_t r) {
    const std::size_t begin = r * length;
    f(begin, n - begin > length ? begin + length : n);
  };
  if (!detail::spread(ranges, piece)) f(std::size_t{0}, n);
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
// parts (by the caller and the pool's helpers, never by another thread of
// the caller's), each() afterwards on the caller.
template <class T>
class PerThread {
 public:
  template <class Make>
  explicit PerThread(Make make)
      : make_(std::move(make)), slots_(static_cast<std::size_t>(detail::helpers()) + 1) {}

  T& local() {
    std::optional<T>& mine = slots_[detail::member()].value;
    if (!mine) mine.emplace(make_());
    return *mine;
  }

  // Calls f(t) for every T made, in no fixed order.
  template <class F>
  void each(F&& f) {
    for (Slot& s : slots_) {
      if (s.value) f(*s.value);
    }
  }

 private:
  // A line of its own each, so that threads updating their T in place do
  // not contend for one.
  struct alignas(64) Slot {
    std::optional<T> value;
  };
  std::function<T()> make_;
  std::vector<Slot> slots_;
};

}  // namespace oxa::parallel
