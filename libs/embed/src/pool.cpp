#include "pool.hpp"

#include <pthread.h>

#include <chrono>
#include <memory>
#include <new>
#include <system_error>

#include "error.hpp"
#include "oxa/base/os.hpp"

namespace oxa::embed::pool {

namespace {
thread_local const WorkerPool* t_current_pool = nullptr;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// How long an idle worker keeps polling after the last job ended before it
// sleeps: back-to-back passes then find it awake, and waking a sleeping
// thread costs more than a short kernel. While a job runs it never sleeps.
constexpr auto kIdlePoll = std::chrono::microseconds(200);
// How long the caller of a kernel polls for the helpers' last indices
// before it sleeps; they are usually a few microseconds from done.
constexpr int kDoneSpinRounds = 4000;
}  // namespace

WorkerPool::WorkerPool(std::size_t threads, const std::function<std::string(std::size_t)>& name)
    : made_in_(oxa::base::fork_generation()) {
  try {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads && !refused_.load(std::memory_order_relaxed); ++i) {
      threads_.emplace_back([this] { worker_main(); });
      // Workers take their records one at a time, while this thread waits:
      // the room a worker saw is then still there when it takes them.
      for (std::size_t s; (s = started_.load(std::memory_order_acquire)) != i + 1;)
        started_.wait(s, std::memory_order_acquire);
      const std::string n = name(i).substr(0, 15);  // the kernel keeps 15 bytes
      pthread_setname_np(threads_.back().native_handle(), n.c_str());
    }
  } catch (const std::system_error& e) {
    stop_workers();
    throw error::EmbedError::thread_pool(e.what());
  } catch (...) {
    stop_workers();  // a std::thread still joinable when dropped ends the process
    throw;
  }
  if (refused_.load(std::memory_order_relaxed)) {
    stop_workers();
    throw std::bad_alloc();
  }
}

WorkerPool::~WorkerPool() { stop_workers(); }

void WorkerPool::stop_workers() noexcept {
  stop_.store(true);
  publish();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::on_worker() const noexcept { return t_current_pool == this; }

bool WorkerPool::in_this_process() const noexcept { return made_in_ == oxa::base::fork_generation(); }

// The generation moves before the sleepers are counted, and a worker counts
// itself a sleeper before it last reads the generation (both in one total
// order), so either the worker sees the move or the publisher sees the
// sleeper and wakes it.
void WorkerPool::publish() {
  generation_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) != 0) generation_.notify_all();
}

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    queue_.push_back(std::move(job));
  }
  pending_.fetch_add(1, std::memory_order_release);
  publish();
}

// A worker takes the lock only after it has claimed one of the pending jobs,
// so workers never queue on it for the same job.
bool WorkerPool::run_queued_job() {
  std::size_t p = pending_.load(std::memory_order_relaxed);
  do {
    if (p == 0) return false;
  } while (!pending_.compare_exchange_weak(p, p - 1, std::memory_order_acquire, std::memory_order_relaxed));
  std::function<void()> job;
  {
    std::lock_guard<std::mutex> lk(mu_);
    job = std::move(queue_.front());
    queue_.pop_front();
  }
  running_.fetch_add(1, std::memory_order_relaxed);
  try {
    job();
  } catch (...) {
    // A job reports through its future (see submit); anything that escapes
    // it all the same goes with the job, whose dropped task releases that
    // future, rather than ending the process.
  }
  running_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void WorkerPool::work(Kernel& k) {
  for (;;) {
    const std::size_t i = k.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= k.n) return;
    try {
      (*k.f)(i);
    } catch (...) {
      std::lock_guard<std::mutex> lk(k.err_mu);
      if (!k.err) k.err = std::current_exception();
    }
    if (k.done.fetch_add(1, std::memory_order_acq_rel) + 1 == k.n) k.done.notify_all();
  }
}

// A visitor counts itself before it reads the slot, and the owner clears the
// slot before it waits for the count to drop to zero (both in one total
// order): no worker can reach a kernel after its owner has returned.
bool WorkerPool::help_kernels() {
  bool helped = false;
  for (Slot& s : slots_) {
    if (s.kernel.load(std::memory_order_relaxed) == nullptr) continue;
    s.visitors.fetch_add(1, std::memory_order_seq_cst);
    if (Kernel* k = s.kernel.load(std::memory_order_seq_cst);
        k && k->next.load(std::memory_order_relaxed) < k->n) {
      work(*k);
      helped = true;
    }
    s.visitors.fetch_sub(1, std::memory_order_release);
  }
  return helped;
}

void WorkerPool::idle(std::uint32_t seen) {
  auto deadline = std::chrono::steady_clock::now() + kIdlePoll;
  for (unsigned spin = 1;; ++spin) {
    if (generation_.load(std::memory_order_acquire) != seen) return;
    cpu_relax();
    if (spin % 64 != 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (running_.load(std::memory_order_relaxed) != 0) {
      deadline = now + kIdlePoll;
      // Polling goes on for as long as a job runs, but gives the core away
      // now and then in case the job's own threads are waiting for it.
      if (spin % 4096 == 0) std::this_thread::yield();
    } else if (now >= deadline) {
      break;
    }
  }
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  if (generation_.load(std::memory_order_seq_cst) == seen) generation_.wait(seen, std::memory_order_seq_cst);
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

// A worker takes its thread's records (see take_thread_records) before its
// first use of a thread-local variable and before any job can throw on it:
// where either would need memory the system no longer gives, the process
// would end. A worker that finds no memory for them serves nothing, and the
// constructor reports the pool as out of memory.
void WorkerPool::worker_main() noexcept {
  const bool ready = oxa::base::take_thread_records();
  if (!ready) refused_.store(true, std::memory_order_relaxed);
  started_.fetch_add(1, std::memory_order_release);
  started_.notify_all();
  if (!ready) return;
  t_current_pool = this;
  for (;;) {
    // Read before looking for work: whatever is published after this read
    // moves the generation past it.
    const std::uint32_t seen = generation_.load(std::memory_order_seq_cst);
    if (help_kernels() || run_queued_job()) continue;
    if (stop_.load(std::memory_order_acquire) && pending_.load(std::memory_order_acquire) == 0) return;
    idle(seen);
  }
}

void WorkerPool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& f) {
  if (n == 0) return;
  Slot* slot = nullptr;
  if (n > 1 && !threads_.empty()) {
    for (Slot& s : slots_) {
      if (!s.taken.load(std::memory_order_relaxed) && !s.taken.exchange(true, std::memory_order_acquire)) {
        slot = &s;
        break;
      }
    }
  }
  if (!slot) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  Kernel k;
  k.n = n;
  k.f = &f;
  slot->kernel.store(&k, std::memory_order_seq_cst);
  publish();
  work(k);
  std::size_t d = k.done.load(std::memory_order_acquire);
  for (int spin = 0; d != n && spin < kDoneSpinRounds; ++spin) {
    cpu_relax();
    d = k.done.load(std::memory_order_acquire);
  }
  for (; d != n; d = k.done.load(std::memory_order_acquire)) k.done.wait(d, std::memory_order_acquire);
  slot->kernel.store(nullptr, std::memory_order_seq_cst);
  while (slot->visitors.load(std::memory_order_seq_cst) != 0) cpu_relax();
  slot->taken.store(false, std::memory_order_release);
  if (k.err) std::rethrow_exception(k.err);
}

ForkSafePool::ForkSafePool(std::size_t threads, std::function<std::string(std::size_t)> name)
    : threads_(threads), name_(std::move(name)), pool_(new WorkerPool(threads_, name_)) {}

ForkSafePool::~ForkSafePool() {
  WorkerPool* p = pool_.load(std::memory_order_acquire);
  if (p->in_this_process()) delete p;
}

WorkerPool& ForkSafePool::get() {
  WorkerPool* p = pool_.load(std::memory_order_acquire);
  while (!p->in_this_process()) {
    auto fresh = std::make_unique<WorkerPool>(threads_, name_);
    if (pool_.compare_exchange_strong(p, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      return *fresh.release();  // the copy in `p` is left alone (above)
    }
    // Another thread started one first; ours stops again and `p` is theirs.
  }
  return *p;
}

}  // namespace oxa::embed::pool
