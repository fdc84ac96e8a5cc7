#include "oxa/parallel/pool.hpp"

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "oxa/base/os.hpp"

namespace oxa::parallel {

namespace {

// The fork generation (oxa/base/os.hpp) of the process that first used
// oneTBB, plus one; 0 while none has. A child inherits the parent's mark,
// finds a generation other than its own and leaves oneTBB alone.
std::atomic<std::uint64_t> g_used_in{0};

std::uint64_t this_process() noexcept { return oxa::base::fork_generation() + 1; }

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
  return used == 0 || used == this_process() ? cores() : 1;
}

namespace detail {

oneapi::tbb::task_arena* shared_arena() {
  const std::uint64_t here = this_process();
  std::uint64_t used = g_used_in.load(std::memory_order_acquire);
  if (used == 0) {
    // Marked before oneTBB is first touched, and fenced so that no change
    // oneTBB makes afterwards can be in memory (and so in a fork's copy of
    // it) without the mark.
    if (g_used_in.compare_exchange_strong(used, here, std::memory_order_seq_cst)) used = here;
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  if (used != here) return nullptr;
  // Created on first use and never destroyed: a daemon thread may still be
  // inside a call while the process exits.
  static auto* arena = new oneapi::tbb::task_arena(cores());
  return arena;
}

}  // namespace detail

}  // namespace oxa::parallel
