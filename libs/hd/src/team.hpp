// The projection's own team of helper threads. A projection is some 30 µs of
// work on eight cores, called in loops: waking sleeping threads for each
// call costs a good part of that. The helpers keep polling for a short while
// after a call (`kLinger`), so calls in quick succession find them awake, and
// then sleep on the generation word until the next call.
//
// States of a helper:
//
//   polling --(generation moves)--> visiting --(job done or closed)--> polling
//      |                                                                  ^
//      +--(kLinger without a call)--> sleeping --(notified: a call)-------+
//
// A call is open from `run`'s publication until its caller has finished its
// own share; a helper enters it by counting itself in `visitors_` and then
// checking that the call it saw is still open, so the caller, having closed
// it, only waits for helpers already inside (never for one the system has
// not scheduled). Work is therefore shared by claiming (the caller can do all
// of it alone), which also keeps a call whole after fork, where the child has
// no helpers.
//
// Contract: one call at a time (`try_run` refuses a second concurrent caller,
// which then computes on its own thread); callable from any thread but a
// helper; a job must not throw. The shared team lives for the process and is
// never destroyed (helpers may still be polling at exit); a team of one's own
// must outlive its calls, and its destructor stops and joins its helpers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace oxa::hd::detail {

class Team {
 public:
  // Polling time after a call before a helper sleeps: longer than what a
  // Python loop does between two calls, short enough that a lone call costs
  // the machine little more than its own work.
  static constexpr std::chrono::microseconds kLinger{50};
  using Job = void (*)(void* ctx, std::size_t member);

  // The process's team, started on first use (again in a forked child)
  // with one helper per core the process may run on but the caller's;
  // nothing when that is a single core.
  static Team* shared();

  explicit Team(std::size_t helpers);
  ~Team();
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  // Member 0 is the caller; helpers are 1..size()-1.
  std::size_t size() const noexcept { return helpers_.size() + 1; }

  // Runs job(ctx, m) on the caller (m = 0) and on each helper that arrives
  // while the call is open; returns once no helper is inside the job. False,
  // running nothing, while another call is in progress.
  bool try_run(Job job, void* ctx);

 private:
  // Stops and joins the helpers started so far.
  void stop();
  void serve(std::size_t member);

  std::vector<std::thread> helpers_;
  alignas(64) std::atomic<std::uint32_t> generation_{0};
  alignas(64) std::atomic<std::uint32_t> sleepers_{0};
  alignas(64) std::atomic<std::uint32_t> visitors_{0};
  alignas(64) std::atomic<bool> open_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> stop_{false};
  // Written by the caller before the generation moves, read by helpers after.
  Job job_ = nullptr;
  void* ctx_ = nullptr;
};

}  // namespace oxa::hd::detail
