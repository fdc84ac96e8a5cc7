#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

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
// of its workers and a copy of the scheduler taken mid-call: every call runs
// on the child's calling thread, over the same chunks (so the same bits),
// with one per-thread scratch, and never waits.
TEST(SharedPoolFork, ChildOfAUserRunsEachCallOnItsCallingThread) {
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

// A child of a process that never used the pool has an untouched copy of
// oneTBB and runs its calls in parallel. Run in a fresh process (gtest's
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
          // Chunks slow enough for the pool's workers to join in.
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
