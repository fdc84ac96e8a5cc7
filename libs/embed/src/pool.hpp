// A private pool of named worker threads. Each embedder owns one: its
// forward passes run as jobs on it, and the data-parallel kernels inside a
// pass split their work over the same threads (the caller always takes part,
// so a kernel finishes even when every other worker is busy with another pass).
// A kernel is handed off without a lock: it is published in a slot and the
// idle workers, which keep polling while any job runs, see the pool's
// generation move and claim its indices from an atomic counter. An embedder
// holds its pool through ForkSafePool, so that a forked child runs its
// passes on a pool of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oxa::embed::pool {

// Contract: run, submit and parallel_for may be called from any thread, one
// of the pool's own workers included. What a job refers to must outlive the
// pool or the job (the destructor first runs every job still queued, then
// joins the workers), and the pool must not be destroyed on its own worker.
class WorkerPool {
 public:
  // Starts `threads` workers, naming worker i name(i). Throws
  // EmbedError::ThreadPool when a thread cannot be started, and
  // std::bad_alloc when memory runs out, a started worker's included (see
  // worker_main).
  WorkerPool(std::size_t threads, const std::function<std::string(std::size_t)>& name);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const noexcept { return threads_.size(); }
  // True on one of this pool's own workers.
  bool on_worker() const noexcept;
  // False in a forked child of the process that made the pool: its workers
  // are not there (see ForkSafePool).
  bool in_this_process() const noexcept;

  // Runs f on a worker and waits for its result (or its exception). On one
  // of this pool's workers, runs it at once instead.
  template <class F>
  auto run(F&& f) -> decltype(f()) {
    if (on_worker()) return f();
    return submit(std::forward<F>(f)).get();
  }

  // Queues f on a worker and returns at once; the future holds its result.
  // The task is dropped with the job, so that its future is released
  // (broken promise) even if running it failed before it could report.
  template <class F>
  auto submit(F&& f) -> std::future<decltype(f())> {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    post([task] { (*task)(); });
    return fut;
  }

  // Calls f(i) for every i in [0, n), spread over the caller and idle
  // workers; rethrows the first exception a call threw.
  void parallel_for(std::size_t n, const std::function<void(std::size_t)>& f);

 private:
  // One parallel_for in flight: the caller's, on its stack. Helpers claim
  // indices from `next`; `done` counts the finished ones.
  struct Kernel {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::size_t n = 0;
    const std::function<void(std::size_t)>* f = nullptr;
    std::mutex err_mu;
    std::exception_ptr err;
  };
  // Where a kernel is published for the workers. `visitors` counts the
  // workers that may be reading `kernel`, so that its owner knows when no one
  // refers to it any more.
  struct alignas(64) Slot {
    std::atomic<bool> taken{false};
    std::atomic<Kernel*> kernel{nullptr};
    std::atomic<int> visitors{0};
  };
  // Concurrent kernels beyond this many run on their caller alone: by then
  // every worker is already busy with one.
  static constexpr std::size_t kSlots = 8;

  static void work(Kernel& k);
  void stop_workers() noexcept;
  void post(std::function<void()> job);
  void publish();
  bool run_queued_job();
  bool help_kernels();
  void idle(std::uint32_t seen);
  void worker_main() noexcept;

  const std::uint64_t made_in_;  // the fork generation that made it
  std::vector<std::thread> threads_;
  // Moves on every new job or kernel and on shutdown; idle workers watch it.
  alignas(64) std::atomic<std::uint32_t> generation_{0};
  alignas(64) std::atomic<std::uint32_t> sleepers_{0};
  // Queued jobs not yet claimed, and jobs being run.
  alignas(64) std::atomic<std::size_t> pending_{0};
  std::atomic<std::size_t> running_{0};
  std::atomic<bool> stop_{false};
  // Workers that have taken their thread records or found no memory to.
  std::atomic<std::size_t> started_{0};
  std::atomic<bool> refused_{false};
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  Slot slots_[kSlots];
};

// A worker pool that a forked child makes afresh. The child has none of the
// workers of a pool made before the fork, and its copy of that pool's queue,
// slots and lock may have been taken in the middle of a pass, so the first
// use in the child starts a new pool and leaves the copy alone for good:
// never used, joined or freed (there are no threads to join).
// Contract: get() may be called from any thread, several at once; what it
// returns lives as long as this object, which must outlive every use of it
// and is not destroyed on one of its pool's own workers.
class ForkSafePool {
 public:
  // Starts the first pool (WorkerPool's arguments and errors).
  ForkSafePool(std::size_t threads, std::function<std::string(std::size_t)> name);
  ~ForkSafePool();
  ForkSafePool(const ForkSafePool&) = delete;
  ForkSafePool& operator=(const ForkSafePool&) = delete;

  // This process's pool, started now when it is the first use since a fork
  // (which can throw as the constructor does).
  WorkerPool& get();

 private:
  const std::size_t threads_;
  const std::function<std::string(std::size_t)> name_;
  std::atomic<WorkerPool*> pool_;
};

}  // namespace oxa::embed::pool
