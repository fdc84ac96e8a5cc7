#include "oxa/parallel/pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "oxa/base/os.hpp"

namespace oxa::parallel {

namespace {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// How long a helper keeps polling after it last found a call before it
// sleeps: calls in quick succession (a loop of searches) then find it awake,
// where waking sleeping threads costs a good part of a short call. Not much
// longer: a helper with nothing left to claim polls while the others finish
// the call, and on a virtual machine polling cores slow the working ones (a
// loop of large searches ran a tenth slower with 1 ms than with 100 µs).
constexpr auto kLinger = std::chrono::microseconds(100);
// How long the caller polls for the helpers' last pieces before it sleeps;
// they are usually a few microseconds from done.
constexpr int kDoneSpins = 4000;
// Calls at once beyond this many run on their callers alone: by then every
// helper is busy with one.
constexpr std::size_t kSlots = 8;

// One call in flight, on its caller's stack; refers to the caller's Work,
// which outlives it.
struct Call {
  explicit Call(const detail::Work& w) : work(w) {}
  const detail::Work& work;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // written once, by the piece that set `failed`
};

// Contract: made once per process and never destroyed; its helpers refer to
// it until the process ends. run() may be called from any thread, helpers
// included, several at once.
class Pool {
 public:
  // Starts up to `wanted` helpers and keeps those the system let start;
  // throws std::bad_alloc, before starting any, when it has no room to
  // record them.
  explicit Pool(int wanted);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  int helpers() const noexcept { return helpers_; }
  // The calling thread's helper number (1 up), 0 on every other thread. A
  // helper has no thread-local variable to say so (see start()).
  std::size_t member() const noexcept;
  bool run(const detail::Work& w);

 private:
  // Where a call is published. `visitors` counts the helpers that may be
  // reading `call`, so that its owner knows when no one refers to it any
  // more.
  struct alignas(64) Slot {
    std::atomic<bool> taken{false};
    std::atomic<Call*> call{nullptr};
    std::atomic<int> visitors{0};
  };

  static void claim(Call& c) noexcept;
  void publish() noexcept;
  bool help() noexcept;
  void idle(std::uint32_t seen) noexcept;
  void start() noexcept;
  [[noreturn]] void serve() noexcept;

  int helpers_ = 0;
  // Thread ids of the helpers: written before the pool is published, so
  // before any call can reach a helper.
  std::unique_ptr<pthread_t[]> ids_;
  // The word of the helper being started: 1 when it serves, -1 when it gave
  // up; 0 until then. Helpers are started one at a time.
  std::atomic<int> started_{0};
  // Moves on every published call; idle helpers watch it.
  alignas(64) std::atomic<std::uint32_t> generation_{0};
  alignas(64) std::atomic<std::uint32_t> sleepers_{0};
  Slot slots_[kSlots];
};

Pool::Pool(int wanted) : ids_(new pthread_t[wanted > 0 ? wanted : 1]) {
  for (int m = 1; m <= wanted; ++m) {
    char name[32];  // the kernel keeps 15 bytes: enough for any number of helpers
    std::snprintf(name, sizeof name, "oxa-pool-%d", m);
    started_.store(0, std::memory_order_relaxed);
    try {
      std::thread t([this] { start(); });
      ::pthread_setname_np(t.native_handle(), name);
      ids_[m - 1] = t.native_handle();
      t.detach();
    } catch (...) {
      // Refused (std::system_error) or no memory for its start: the helpers
      // that did start serve alone, and no start is tried again.
      break;
    }
    int word;
    while ((word = started_.load(std::memory_order_acquire)) == 0) started_.wait(0, std::memory_order_acquire);
    if (word < 0) break;
    helpers_ = m;
  }
}

// A helper has none of this module's thread-local variables of its own, and
// takes the blocks a piece may need (see take_thread_records) before it
// serves; where it cannot, it gives up before serving.
void Pool::start() noexcept {
  if (!oxa::base::take_thread_records()) {
    started_.store(-1, std::memory_order_release);
    started_.notify_all();
    return;
  }
  started_.store(1, std::memory_order_release);
  started_.notify_all();
  serve();
}

std::size_t Pool::member() const noexcept {
  const pthread_t self = ::pthread_self();
  for (int m = 0; m < helpers_; ++m) {
    if (::pthread_equal(ids_[m], self)) return static_cast<std::size_t>(m) + 1;
  }
  return 0;
}

void Pool::claim(Call& c) noexcept {
  const std::size_t pieces = c.work.pieces;
  for (;;) {
    const std::size_t i = c.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= pieces) return;
    if (!c.failed.load(std::memory_order_relaxed)) {
      try {
        c.work.run(c.work.ctx, i);
      } catch (...) {
        if (!c.failed.exchange(true, std::memory_order_relaxed)) c.error = std::current_exception();
      }
    }
    // The owner reads `error` after it saw every piece done.
    if (c.done.fetch_add(1, std::memory_order_acq_rel) + 1 == pieces) c.done.notify_all();
  }
}

// The generation moves before the sleepers are counted, and a helper counts
// itself a sleeper before it last reads the generation (both in one total
// order), so either the helper sees the move or the publisher sees the
// sleeper and wakes it.
void Pool::publish() noexcept {
  generation_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) != 0) generation_.notify_all();
}

// A visitor counts itself before it reads the slot, and the owner clears the
// slot before it waits for the count to drop to zero (both in one total
// order): no helper can reach a call after its owner has returned.
bool Pool::help() noexcept {
  bool helped = false;
  for (Slot& s : slots_) {
    if (s.call.load(std::memory_order_relaxed) == nullptr) continue;
    s.visitors.fetch_add(1, std::memory_order_seq_cst);
    if (Call* c = s.call.load(std::memory_order_seq_cst);
        c && c->next.load(std::memory_order_relaxed) < c->work.pieces) {
      claim(*c);
      helped = true;
    }
    s.visitors.fetch_sub(1, std::memory_order_release);
  }
  return helped;
}

void Pool::idle(std::uint32_t seen) noexcept {
  const auto until = std::chrono::steady_clock::now() + kLinger;
  for (unsigned spin = 1;; ++spin) {
    if (generation_.load(std::memory_order_acquire) != seen) return;
    cpu_relax();
    if (spin % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  if (generation_.load(std::memory_order_seq_cst) == seen) generation_.wait(seen, std::memory_order_seq_cst);
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void Pool::serve() noexcept {
  for (;;) {
    // Read before looking for calls: whatever is published after this read
    // moves the generation past it.
    const std::uint32_t seen = generation_.load(std::memory_order_seq_cst);
    if (!help()) idle(seen);
  }
}

bool Pool::run(const detail::Work& w) {
  Slot* slot = nullptr;
  for (Slot& s : slots_) {
    if (!s.taken.load(std::memory_order_relaxed) && !s.taken.exchange(true, std::memory_order_acquire)) {
      slot = &s;
      break;
    }
  }
  if (!slot) return false;
  Call c(w);
  slot->call.store(&c, std::memory_order_seq_cst);
  publish();
  claim(c);
  std::size_t d = c.done.load(std::memory_order_acquire);
  for (int spin = 0; d != w.pieces && spin < kDoneSpins; ++spin) {
    cpu_relax();
    d = c.done.load(std::memory_order_acquire);
  }
  for (; d != w.pieces; d = c.done.load(std::memory_order_acquire)) c.done.wait(d, std::memory_order_acquire);
  slot->call.store(nullptr, std::memory_order_seq_cst);
  while (slot->visitors.load(std::memory_order_seq_cst) != 0) cpu_relax();
  slot->taken.store(false, std::memory_order_release);
  if (c.error) std::rethrow_exception(c.error);
  return true;
}

// The fork generation (oxa/base/os.hpp) of the process that first used the
// pool, plus one; 0 while none has. A child inherits the parent's mark,
// finds a generation other than its own and leaves the pool alone.
std::atomic<std::uint64_t> g_used_in{0};

std::uint64_t this_process() noexcept { return oxa::base::fork_generation() + 1; }

// The pool is made under `g_make`, by the process that marked itself its
// user first, so no child ever finds the lock held: a fork while it is held
// leaves the child a mark other than its own.
std::mutex g_make;
std::atomic<Pool*> g_pool{nullptr};

// This process's pool, made now on its first use; nullptr where it cannot
// be used. Throws std::bad_alloc when the pool cannot be allocated (nothing
// is kept, so the next call tries again).
Pool* shared_pool() {
  const std::uint64_t here = this_process();
  std::uint64_t used = g_used_in.load(std::memory_order_acquire);
  if (used == 0) {
    // Marked before the pool is made, and fenced so that no change made
    // afterwards can be in memory (and so in a fork's copy of it) without
    // the mark.
    if (g_used_in.compare_exchange_strong(used, here, std::memory_order_seq_cst)) used = here;
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  if (used != here) return nullptr;
  if (Pool* p = g_pool.load(std::memory_order_acquire)) return p;
  std::lock_guard<std::mutex> lock(g_make);
  Pool* p = g_pool.load(std::memory_order_relaxed);
  if (!p) {
    p = new Pool(cores() - 1);
    g_pool.store(p, std::memory_order_release);
  }
  return p;
}

// Zero until first asked; every thread that asks first computes the same.
std::atomic<int> g_cores{0};

int count_cores() noexcept {
#if defined(__linux__)
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

int cores() {
  int n = g_cores.load(std::memory_order_relaxed);
  if (n == 0) {
    n = count_cores();
    g_cores.store(n, std::memory_order_relaxed);
  }
  return n;
}

int concurrency() {
  const std::uint64_t used = g_used_in.load(std::memory_order_acquire);
  if (used == 0) return cores();
  if (used != this_process()) return 1;
  const Pool* p = g_pool.load(std::memory_order_acquire);
  return p ? p->helpers() + 1 : cores();
}

namespace detail {

bool spread(const Work& w) {
  if (w.pieces < 2) return false;
  Pool* p = shared_pool();
  return p && p->helpers() > 0 && p->run(w);
}

int helpers() {
  const Pool* p = shared_pool();
  return p ? p->helpers() : 0;
}

std::size_t member() noexcept {
  if (g_used_in.load(std::memory_order_relaxed) != this_process()) return 0;
  const Pool* p = g_pool.load(std::memory_order_acquire);
  return p ? p->member() : 0;
}

}  // namespace detail

}  // namespace oxa::parallel
