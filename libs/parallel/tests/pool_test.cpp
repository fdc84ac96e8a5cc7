#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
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
      if (n >= threads) EXPECT_EQ(parts.load(), threads) << n;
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
