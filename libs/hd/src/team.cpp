#include "team.hpp"

#include <pthread.h>

#include <mutex>
#include <system_error>

#include "oxa/parallel/pool.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OXA_HD_PAUSE() _mm_pause()
#else
#define OXA_HD_PAUSE() std::this_thread::yield()
#endif

namespace oxa::hd::detail {

namespace {

// The team is made under `g_make`, which fork also takes, so a child never
// inherits a half-made team nor the lock held; the child drops the parent's
// team (its helpers did not come along, and a call may have been in
// progress) and makes its own when it first needs one.
std::mutex g_make;
std::atomic<Team*> g_team{nullptr};
bool g_no_threads = false;  // under g_make: the system refused to start them

void lock_make() { g_make.lock(); }
void unlock_make() { g_make.unlock(); }
void forget_in_child() {
  g_team.store(nullptr, std::memory_order_relaxed);
  g_make.unlock();
}

// Registered when the library loads: registered on first use, a fork
// between taking `g_make` and registering would leave the child's lock held.
const bool g_fork_handlers = ::pthread_atfork(lock_make, unlock_make, forget_in_child) == 0;

}  // namespace

Team* Team::shared() {
  (void)g_fork_handlers;
  if (Team* t = g_team.load(std::memory_order_acquire)) return t;
  const int cores = oxa::parallel::cores();
  if (cores < 2) return nullptr;
  std::lock_guard<std::mutex> lock(g_make);
  if (Team* t = g_team.load(std::memory_order_relaxed)) return t;
  if (g_no_threads) return nullptr;
  // Never destroyed: helpers may be polling while the process exits.
  Team* t = nullptr;
  try {
    t = new Team(static_cast<std::size_t>(cores) - 1);
  } catch (const std::system_error&) {
    // Projections still run, each on its caller's thread.
    g_no_threads = true;
    return nullptr;
  }
  g_team.store(t, std::memory_order_release);
  return t;
}

Team::Team(std::size_t helpers) {
  helpers_.reserve(helpers);
  try {
    for (std::size_t m = 1; m <= helpers; ++m) helpers_.emplace_back([this, m] { serve(m); });
  } catch (...) {
    stop();
    throw;
  }
}

void Team::stop() {
  stop_.store(true, std::memory_order_seq_cst);
  generation_.fetch_add(1, std::memory_order_seq_cst);
  generation_.notify_all();
  for (auto& t : helpers_) t.join();
}

Team::~Team() { stop(); }

bool Team::try_run(Job job, void* ctx) {
  if (busy_.exchange(true, std::memory_order_acquire)) return false;
  job_ = job;
  ctx_ = ctx;
  open_.store(true, std::memory_order_seq_cst);
  generation_.fetch_add(1, std::memory_order_seq_cst);
  // A helper counts itself a sleeper before its last look at the generation,
  // so either it sees this call or it is woken here.
  if (sleepers_.load(std::memory_order_seq_cst) != 0) generation_.notify_all();
  job(ctx, 0);
  open_.store(false, std::memory_order_seq_cst);
  while (visitors_.load(std::memory_order_seq_cst) != 0) OXA_HD_PAUSE();
  busy_.store(false, std::memory_order_release);
  return true;
}

void Team::serve(std::size_t member) {
  // The generation the team was made with, not the one found on starting:
  // a call may already have been published before this thread ran.
  std::uint32_t seen = 0;
  for (;;) {
    auto until = std::chrono::steady_clock::now() + kLinger;
    std::uint32_t now_at;
    for (unsigned spins = 1;; ++spins) {
      now_at = generation_.load(std::memory_order_acquire);
      if (now_at != seen) break;
      OXA_HD_PAUSE();
      if (spins % 256 == 0 && std::chrono::steady_clock::now() > until) {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        generation_.wait(seen, std::memory_order_seq_cst);
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        until = std::chrono::steady_clock::now() + kLinger;
      }
    }
    seen = now_at;
    if (stop_.load(std::memory_order_seq_cst)) return;
    // Counted in before looking, so a caller that has closed its call either
    // was seen closed here or waits for this helper to leave.
    visitors_.fetch_add(1, std::memory_order_seq_cst);
    if (open_.load(std::memory_order_seq_cst) && generation_.load(std::memory_order_seq_cst) == seen) {
      job_(ctx_, member);
    }
    visitors_.fetch_sub(1, std::memory_order_seq_cst);
  }
}

}  // namespace oxa::hd::detail
