#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "oxa/base/sanitizer.hpp"
#include "oxa/parallel/pool.hpp"

TEST(SharedPool, ChunksCoverTheRangeExactlyOnce) {
  for (std::size_t n : {0u, 1u, 7u, 8192u, 100000u}) {
    for (std::size_t chunk : {1u, 3u, 8192u}) {
      std::vector<std::atomic<int>> hits(n);
      oxa::parallel::for_each_chunk(n, chunk, [&](std::size_t b, std::size_t e) {
        ASSERT_EQ(b % chunk, 0u);
        ASSERT_TRUE(e - b == chunk || e == n);
        for (std::size_t i = b; i < e; ++i) hits[i]++;
      });
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << n << " " << chunk << " " << i;
    }
  }
}

TEST(SharedPool, ExceptionsReachTheCaller) {
  EXPECT_THROW(oxa::parallel::for_each_index(1000,
                                            [](std::size_t i) {
                                              if (i == 500) throw std::runtime_error("boom");
                                            }),
               std::runtime_error);
  EXPECT_GE(oxa::parallel::concurrency(), 1);
}

TEST(SharedPool, PartsAreOnePerThreadAndCoverTheRange) {
  const std::size_t threads = static_cast<std::size_t>(oxa::parallel::concurrency());
  for (std::size_t n : {0u, 1u, 5u, 125u, 10007u}) {
    for (int call = 0; call < 20; ++call) {
      std::vector<std::atomic<int>> hits(n);
      std::atomic<std::size_t> parts{0};
      oxa::parallel::for_each_part(n, [&](std::size_t b, std::size_t e) {
        ASSERT_LT(b, e);
        ASSERT_LE(e, n);
        parts++;
        for (std::size_t i = b; i < e; ++i) hits[i]++;
      });
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << n << " " << i;
      EXPECT_LE(parts.load(), std::min(n, threads)) << n;
      // Near-equal parts: a thread never gets two parts' worth.
      if (n >= threads) {
        EXPECT_EQ(parts.load(), threads) << n;
      }
    }
  }
}

TEST(SharedPool, PartExceptionsReachTheCaller) {
  EXPECT_THROW(oxa::parallel::for_each_part(1000,
                                           [](std::size_t b, std::size_t e) {
                                             if (b <= 500 && 500 < e) throw std::runtime_error("boom");
                                           }),
               std::runtime_error);
}

// Many callers at once (more than the pool takes at a time, so some run
// alone), each piece making a nested call, some pieces throwing, with pauses
// long enough for the helpers to fall asleep: every piece of every call runs
// once (or, after a throw, at most once), nested calls are whole, and no
// piece runs after its call has returned (its counters are freed by then,
// which the sanitizer build sees). In a fresh process under an alarm, so a
// lost wake-up or a deadlock fails the test.
TEST(SharedPool, ConcurrentAndNestedCallsAreWholeAndOverWhenTheyReturn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  const auto run = [seed] {
    alarm(60);
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (unsigned t = 0; t < 12; ++t) {
      callers.emplace_back([&, t] {
        std::mt19937 rng(seed + t);
        for (int round = 0; round < 150; ++round) {
          // Some calls have slow pieces, which helpers are still running
          // when their caller has run out of pieces to claim.
          const bool slow = rng() % 6 == 0;
          const std::size_t n = rng() % (slow ? 200 : 3000);
          const std::size_t chunk = 1 + rng() % 40;
          const std::size_t throw_at = rng() % 4 == 0 && n > 0 ? rng() % n : n;
          auto hits = std::make_unique<std::vector<std::atomic<int>>>(n);
          auto inner = std::make_unique<std::atomic<long>>(0);
          bool threw = false;
          try {
            oxa::parallel::for_each_chunk(n, chunk, [&](std::size_t b, std::size_t e) {
              for (std::size_t i = b; i < e; ++i) {
                if (i == throw_at) throw std::runtime_error("boom");
                (*hits)[i]++;
              }
              if (slow) std::this_thread::sleep_for(std::chrono::microseconds(300));
              const std::size_t m = e - b;
              oxa::parallel::for_each_index(m * 3, [&](std::size_t) { (*inner)++; });
            });
          } catch (const std::runtime_error&) {
            threw = true;
          }
          for (std::size_t i = 0; i < n; ++i) {
            const int h = (*hits)[i].load();
            if (h > 1 || (!threw && h != 1) || (i == throw_at && h != 0)) wrong++;
          }
          if (threw != (throw_at < n)) wrong++;
          if (!threw && inner->load() != long(n) * 3) wrong++;
          if (threw && inner->load() > long(n) * 3) wrong++;
          hits.reset();
          inner.reset();
          if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    for (auto& c : callers) c.join();
    std::_Exit(wrong.load() == 0 ? 0 : 1);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "") << "seed " << seed;
}

namespace {

// Runs `check` in a forked child under an alarm (a hang ends it with
// SIGALRM); the child's wait status.
int in_forked_child(const std::function<bool()>& check) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    _exit(check() ? 0 : 1);
  }
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

// Float sums per chunk, combined in chunk order: the same bits wherever the
// chunks run.
float chunked_sum(const std::vector<float>& data, std::size_t chunk) {
  std::vector<float> part((data.size() + chunk - 1) / chunk);
  oxa::parallel::for_each_chunk(data.size(), chunk, [&](std::size_t b, std::size_t e) {
    float s = 0;
    for (std::size_t i = b; i < e; ++i) s += data[i];
    part[b / chunk] = s;
  });
  float total = 0;
  for (float p : part) total += p;
  return total;
}

}  // namespace

// A child forked while other threads are inside the pool's calls has none
// of its helpers and a copy of its slots taken mid-call: every call runs
// on the child's calling thread, over the same chunks (so the same bits),
// with one per-thread scratch, and never waits. Not under AddressSanitizer
// (oxa/base/sanitizer.hpp).
TEST(SharedPoolFork, ChildOfAUserRunsEachCallOnItsCallingThread) {
  if (oxa::base::kForkAmidAllocationsMayHang) GTEST_SKIP() << oxa::base::kForkAmidAllocationsSkipped;
  std::mt19937 rng(7);
  std::vector<float> data(1 << 20);
  for (float& v : data) v = std::uniform_real_distribution<float>(-1, 1)(rng);
  constexpr std::size_t kChunk = 4096;
  const float want = chunked_sum(data, kChunk);
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 4; ++t) {
    busy.emplace_back([&, t] {
      while (!stop.load()) {
        if (t % 2) {
          chunked_sum(data, kChunk);
        } else {
          oxa::parallel::PerThread<std::vector<int>> scratch([] { return std::vector<int>(64); });
          oxa::parallel::for_each_range(4096, 16, [&](std::size_t, std::size_t) { scratch.local()[0]++; });
        }
      }
    });
  }
  for (int round = 0; round < 8; ++round) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    const int status = in_forked_child([&] {
      const auto self = std::this_thread::get_id();
      std::atomic<bool> elsewhere{false};
      oxa::parallel::for_each_index(10000, [&](std::size_t) {
        if (std::this_thread::get_id() != self) elsewhere = true;
      });
      oxa::parallel::PerThread<int> made([] { return 0; });
      oxa::parallel::for_each_range(10000, 1, [&](std::size_t b, std::size_t e) { made.local() += int(e - b); });
      int scratches = 0, covered = 0;
      made.each([&](int& n) {
        scratches++;
        covered += n;
      });
      return chunked_sum(data, kChunk) == want && !elsewhere && scratches == 1 && covered == 10000 &&
             oxa::parallel::concurrency() == 1;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " status " << status;
  }
  stop = true;
  for (auto& t : busy) t.join();
}

// A child of a process that never used the pool makes a pool of its own and
// runs its calls in parallel. Run in a fresh process (gtest's
// threadsafe death-test style executes the test binary anew), where nothing
// has used the pool yet.
TEST(SharedPoolFork, ChildOfAProcessThatNeverUsedThePoolHasAPoolOfItsOwn) {
  if (oxa::parallel::cores() < 2) GTEST_SKIP() << "one core";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int status = in_forked_child([] {
          std::mutex mu;
          std::set<std::thread::id> threads;
          // Chunks slow enough for the pool's helpers to join in.
          oxa::parallel::for_each_chunk(64, 1, [&](std::size_t, std::size_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard<std::mutex> lock(mu);
            threads.insert(std::this_thread::get_id());
          });
          return threads.size() > 1 && oxa::parallel::concurrency() == oxa::parallel::cores();
        });
        std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
      },
      testing::ExitedWithCode(0), "");
}

namespace {

// Threads of this process now.
int own_threads() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Lets this process start at most `more` threads beyond those it has, by
// RLIMIT_NPROC, which binds root only once it is another user: root becomes
// the unprivileged "nobody" first. False where that cannot be done.
bool limit_threads(int more) {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
  const rlim_t n = static_cast<rlim_t>(own_threads() + more);
  const rlimit lim{n, n};
  return ::setrlimit(RLIMIT_NPROC, &lim) == 0;
}

}  // namespace

// The system refuses the pool's threads (all of them, or all but a few):
// the first call, which starts the pool, and every later one run whole on
// the threads that did start, or on the caller alone, with the results of
// one thread; nothing ends the process. Each case in a fresh process, where
// nothing has started the pool yet.
TEST(SharedPoolLimits, ThreadsTheSystemRefusesLeaveEveryCallWhole) {
  if (::geteuid() == 0) {
    const int status = in_forked_child([] { return ::setuid(65534) == 0; });
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "root cannot become another user here";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::mt19937 rng(11);
  std::vector<float> data(1 << 18);
  for (float& v : data) v = std::uniform_real_distribution<float>(-1, 1)(rng);
  constexpr std::size_t kChunk = 1000;
  float want = 0;
  for (std::size_t b = 0; b < data.size(); b += kChunk) {
    float s = 0;
    for (std::size_t i = b; i < std::min(b + kChunk, data.size()); ++i) s += data[i];
    want += s;
  }
  // Exits 0 when every call came out right, 3 when the limit could not be set.
  const auto limited = [&](int more) {
    if (!limit_threads(more)) std::_Exit(3);
    bool ok = chunked_sum(data, kChunk) == want;
    const int threads = oxa::parallel::concurrency();
    ok = ok && threads >= 1 && threads <= 1 + more;
    std::vector<std::atomic<int>> hits(100003);
    oxa::parallel::PerThread<int> made([] { return 0; });
    oxa::parallel::for_each_range(hits.size(), 7, [&](std::size_t b, std::size_t e) {
      made.local() += int(e - b);
      for (std::size_t i = b; i < e; ++i) hits[i]++;
    });
    oxa::parallel::for_each_part(hits.size(), [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) hits[i]++;
    });
    int scratches = 0, covered = 0;
    made.each([&](int& n) {
      scratches++;
      covered += n;
    });
    ok = ok && scratches <= threads && covered == int(hits.size());
    for (auto& h : hits) ok = ok && h.load() == 2;
    try {
      oxa::parallel::for_each_index(1000, [](std::size_t i) {
        if (i == 999) throw std::runtime_error("boom");
      });
      ok = false;
    } catch (const std::runtime_error&) {
    }
    ok = ok && chunked_sum(data, kChunk) == want;
    std::_Exit(ok ? 0 : 1);
  };
  for (const int more : {0, 2}) {
    EXPECT_EXIT(limited(more), testing::ExitedWithCode(0), "") << "at most " << more << " more threads";
  }
}
