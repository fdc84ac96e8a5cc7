#include "pool.hpp"

#include <pthread.h>

#include <memory>
#include <system_error>

#include "error.hpp"

namespace oxa::embed::pool {

namespace {
thread_local const WorkerPool* t_current_pool = nullptr;

// How long an idle worker keeps polling before it sleeps: a forward pass
// hands out several short kernels per layer, and waking a sleeping thread
// costs more than the kernels themselves.
constexpr int kSpinRounds = 4000;
}  // namespace

WorkerPool::WorkerPool(std::size_t threads, const std::function<std::string(std::size_t)>& name) {
  try {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this, i] { worker_main(i); });
      const std::string n = name(i).substr(0, 15);  // the kernel keeps 15 bytes
      pthread_setname_np(threads_.back().native_handle(), n.c_str());
    }
  } catch (const std::system_error& e) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    throw error::EmbedError::thread_pool(e.what());
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::on_worker() const noexcept { return t_current_pool == this; }

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    queue_.push_back(std::move(job));
    pending_.fetch_add(1, std::memory_order_release);
  }
  cv_.notify_one();
}

void WorkerPool::worker_main(std::size_t) {
  t_current_pool = this;
  for (;;) {
    std::function<void()> job;
    for (int spin = 0; spin < kSpinRounds && pending_.load(std::memory_order_acquire) == 0; ++spin) {
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
    }
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and nothing left
      job = std::move(queue_.front());
      queue_.pop_front();
      pending_.fetch_sub(1, std::memory_order_relaxed);
    }
    job();  // jobs catch their own exceptions
  }
}

void WorkerPool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& f) {
  if (n == 0) return;
  if (n == 1 || threads_.empty()) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  // Shared with helper jobs that may start after the caller has returned:
  // they then find no index left and touch nothing else.
  struct State {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::size_t n = 0;
    const std::function<void(std::size_t)>* f = nullptr;
    std::mutex err_mu;
    std::exception_ptr err;
  };
  auto st = std::make_shared<State>();
  st->n = n;
  st->f = &f;
  // Static, so that a helper job holds only the shared state and fits in
  // std::function without a heap allocation.
  static constexpr auto work = [](State& s) {
    for (;;) {
      const std::size_t i = s.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= s.n) return;
      try {
        (*s.f)(i);
      } catch (...) {
        std::lock_guard<std::mutex> lk(s.err_mu);
        if (!s.err) s.err = std::current_exception();
      }
      if (s.done.fetch_add(1, std::memory_order_acq_rel) + 1 == s.n) s.done.notify_all();
    }
  };
  const std::size_t helpers = std::min(n - 1, threads_.size());
  {
    // One lock and one wake-up for all the helpers: idle workers are
    // usually still polling and need none.
    std::lock_guard<std::mutex> lk(mu_);
    for (std::size_t h = 0; h < helpers; ++h) queue_.emplace_back([st] { work(*st); });
    pending_.fetch_add(helpers, std::memory_order_release);
  }
  if (helpers == 1)
    cv_.notify_one();
  else
    cv_.notify_all();
  work(*st);
  // The other pieces are usually a few microseconds from done: poll before
  // sleeping, as a sleep and its wake-up cost more than that.
  std::size_t d = st->done.load(std::memory_order_acquire);
  for (int spin = 0; d != n && spin < kSpinRounds; ++spin) {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
    d = st->done.load(std::memory_order_acquire);
  }
  for (; d != n; d = st->done.load(std::memory_order_acquire)) st->done.wait(d, std::memory_order_acquire);
  if (st->err) std::rethrow_exception(st->err);
}

}  // namespace oxa::embed::pool
