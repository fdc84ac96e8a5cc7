// Kernel checks that need no interpreter: the vector kernels against plain
// bit-by-bit models on random inputs, and the projection against a scalar
// evaluation of its stated operation order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "../src/cpu.hpp"
#include "../src/team.hpp"
#include "../src/normal_table.hpp"
#include "oxa/base/sanitizer.hpp"
#include "oxa/hd/bsc.hpp"
#include "oxa/hd/codebook.hpp"
#include "oxa/hd/fhrr.hpp"
#include "oxa/hd/projection.hpp"
#include "oxa/hd/sparse.hpp"

namespace {

using namespace oxa::hd;
using errors::HvError;

bsc::Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  bsc::Bytes v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Runs `body` with the AVX2 kernels and again with the baseline ones.
template <class F>
void both_kernels(F&& body) {
  for (bool baseline : {false, true}) {
    SCOPED_TRACE(baseline ? "baseline kernels" : "best kernels");
    detail::force_baseline = baseline;
    body();
  }
  detail::force_baseline = false;
}

TEST(HdBsc, BundleMatchesCountingModel) {
  both_kernels([] {
  std::mt19937_64 rng(7);
  // Sizes cover a short last block, a single partial block and the fold of
  // the small counter every 15 vectors.
  for (std::size_t len : {1u, 5u, 31u, 32u, 33u, 100u, 1250u}) {
    for (std::size_t n : {2u, 3u, 4u, 15u, 16u, 31u, 100u}) {
      std::vector<bsc::Bytes> vs;
      for (std::size_t k = 0; k < n; ++k) vs.push_back(random_bytes(rng, len));
      const bsc::Bytes got = bsc::bundle_impl(vs, len * 8);
      for (std::size_t bit = 0; bit < len * 8; ++bit) {
        std::size_t count = 0;
        for (const auto& v : vs) count += (v[bit / 8] >> (7 - bit % 8)) & 1u;
        const bool want = 2 * count >= n;
        ASSERT_EQ(want, ((got[bit / 8] >> (7 - bit % 8)) & 1u) != 0) << "len " << len << " n " << n << " bit " << bit;
      }
    }
  }
  });
}

TEST(HdBsc, BundleErrorsComeInOrder) {
  std::vector<bsc::Bytes> vs = {bsc::Bytes(2), bsc::Bytes(3), bsc::Bytes(4)};
  try {
    bsc::bundle_impl(vs, 12);
    FAIL();
  } catch (const HvError& e) {
    EXPECT_STREQ(e.what(), "length mismatch: expected 16, got 12");
  }
  try {
    bsc::bundle_impl(vs, 16);
    FAIL();
  } catch (const HvError& e) {
    EXPECT_STREQ(e.what(), "length mismatch: expected 2, got 3");
  }
}

TEST(HdBsc, BundleDimensionsAtTheEdgeOf64BitsSayWhatTheyAre) {
  const std::vector<bsc::ByteSpan> none;
  // The dimension rounded up to whole bytes is 2^64 for the largest d: it
  // must not wrap to 0.
  const std::pair<std::uint64_t, const char*> odd[] = {
      {~std::uint64_t(0), "length mismatch: expected 18446744073709551616, got 18446744073709551615"},
      {~std::uint64_t(0) - 6, "length mismatch: expected 18446744073709551616, got 18446744073709551609"},
      {~std::uint64_t(0) - 8, "length mismatch: expected 18446744073709551608, got 18446744073709551607"},
  };
  for (const auto& [d, text] : odd) {
    try {
      bsc::bundle_impl(none, d);
      FAIL() << d;
    } catch (const HvError& e) {
      EXPECT_STREQ(e.what(), text);
      EXPECT_EQ(e.second(), d);
    }
  }
  // An empty list whose d/8 zero bytes cannot be allocated is tested from
  // Python: the sanitizer's allocator aborts on such a request.
}

TEST(HdBsc, PermuteMatchesBitModel) {
  std::mt19937_64 rng(3);
  for (std::size_t len : {1u, 2u, 7u, 33u}) {
    const bsc::Bytes v = random_bytes(rng, len);
    const bsc::Bytes bits = bsc::unpack_bits_msb(v);
    const std::int64_t n = static_cast<std::int64_t>(len * 8);
    for (std::int64_t shift : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{9}, n, n + 3, -n - 5,
                               INT64_MIN, INT64_MAX}) {
      bsc::Bytes want(bits.size());
      const std::int64_t s = ((shift % n) + n) % n;
      for (std::int64_t i = 0; i < n; ++i) want[static_cast<std::size_t>(i)] = bits[static_cast<std::size_t>((i - s + n) % n)];
      EXPECT_EQ(bsc::pack_bits_msb(want), bsc::permute_impl(v, shift)) << len << " " << shift;
    }
  }
}

TEST(HdSparse, SeedAndPadding) {
  EXPECT_EQ(codebook::seed_from_str("sparse-pad", "[]|[]"), 0x691BCA9BB367415Dull);
  const sparse::Positions got = sparse::bind_impl({}, {});
  const sparse::Positions want = {149, 348, 424, 450, 497, 518, 539, 553, 560, 623,
                                  653, 665, 957, 1349, 1364, 1493, 1559, 1669, 1984, 2006};
  EXPECT_EQ(got, want);
  const std::vector<std::uint16_t> a = {5, 1, 5};
  EXPECT_EQ(sparse::pad_seed_text(a, {}), "[1, 5, 5]|[]");
}

// The scalar statement of the projection: y_j = +0.0f, then y_j + x_i*P_ij
// for i in order, rounded to float32 at every step.
projection::Code scalar_projection(const std::vector<float>& p, const float* x) {
  projection::Code out{};
  for (std::size_t j = 0; j < projection::HV_BITS; ++j) {
    volatile float y = 0.0f;
    for (std::size_t i = 0; i < projection::EMBED_DIM; ++i) {
      volatile float prod = x[i] * p[i * projection::HV_BITS + j];
      y = y + prod;
    }
    if (y >= 0.0f) out[j / 8] |= static_cast<std::uint8_t>(0x80u >> (j % 8));
  }
  return out;
}

TEST(HdProjection, KernelMatchesScalarOrder) {
  const std::vector<float> p = projection::decode_matrix(projection::builtin_bytes());
  std::mt19937_64 rng(11);
  std::normal_distribution<float> normal;
  both_kernels([&] {
  for (float scale : {1.0f, 1e-40f, 1e37f}) {  // ordinary, subnormal products, overflow to inf/NaN
    std::vector<float> x(projection::EMBED_DIM);
    for (auto& v : x) v = normal(rng) * scale;
    EXPECT_EQ(scalar_projection(p, x.data()), projection::project_impl(x)) << scale;
  }
  });
}

// The columns shared out over the team give the calling thread's code bit
// for bit: with the helpers awake, asleep (after the team's linger) or busy
// with another caller's call (the later callers take the calling thread's
// path), and in a child process forked while other threads project (but
// under AddressSanitizer: oxa/base/sanitizer.hpp).
TEST(HdProjection, SpreadOverTheTeamEqualsTheCallingThread) {
  const std::vector<float> p = projection::decode_matrix(projection::builtin_bytes());
  std::mt19937_64 rng(23);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> xs;
  for (float scale : {1.0f, 1e-40f, 1e37f, 3e-3f}) {
    std::vector<float> x(projection::EMBED_DIM);
    for (auto& v : x) v = normal(rng) * scale;
    xs.push_back(std::move(x));
  }
  std::vector<projection::Code> want;
  for (const auto& x : xs) {
    want.push_back(projection::project_serial(x));
    ASSERT_EQ(want.back(), scalar_projection(p, x.data()));
  }
  both_kernels([&] {
    for (auto pause : {std::chrono::microseconds(0), 3 * detail::Team::kLinger}) {
      for (std::size_t k = 0; k < xs.size(); ++k) {
        std::this_thread::sleep_for(pause);
        EXPECT_EQ(projection::project_impl(xs[k]), want[k]) << pause.count();
      }
    }
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 4; ++c) {
      callers.emplace_back([&, c] {
        for (int round = 0; round < 25; ++round) {
          const std::size_t k = static_cast<std::size_t>(c + round) % xs.size();
          if (projection::project_impl(xs[k]) != want[k]) wrong++;
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
  });

  if (oxa::base::kForkAmidAllocationsMayHang) GTEST_SKIP() << oxa::base::kForkAmidAllocationsSkipped;
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int c = 0; c < 2; ++c) {
    busy.emplace_back([&] {
      while (!stop.load()) projection::project_impl(xs[0]);
    });
  }
  for (int round = 0; round < 5; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(20);  // a hang fails the test instead of holding it up
      bool ok = true;
      for (std::size_t k = 0; k < xs.size(); ++k) ok = ok && projection::project_impl(xs[k]) == want[k];
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " status " << status;
  }
  stop = true;
  for (auto& t : busy) t.join();
}

// The team's hand-off: every index of every call claimed exactly once, no
// helper inside a job once its call has returned, whether the helpers were
// polling or asleep; a second caller during a call is refused; a team stops
// cleanly whatever its helpers were doing.
TEST(HdTeam, EveryCallIsWholeAndOverWhenItReturns) {
  struct Work {
    std::atomic<std::size_t> next{0};
    std::size_t n = 0;
    std::vector<std::atomic<int>>* counts = nullptr;
    std::atomic<int> inside{0};
    std::atomic<int> helped{0};
    detail::Team* team = nullptr;
    std::atomic<int> refused{0};
    bool wait_for_helper = false;
  };
  auto job = [](void* ctx, std::size_t member) {
    auto& w = *static_cast<Work*>(ctx);
    w.inside++;
    if (member != 0) w.helped++;
    if (member == 0 && !w.team->try_run([](void*, std::size_t) {}, nullptr)) w.refused++;
    if (member == 0 && w.wait_for_helper) {
      // Long enough for any helper the system schedules, woken or polling.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (w.helped.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    for (std::size_t i; (i = w.next.fetch_add(1)) < w.n;) (*w.counts)[i]++;
    w.inside--;
  };
  std::mt19937_64 rng(5);
  std::printf("seed 5\n");
  for (std::size_t helpers : {1u, 3u, 7u}) {
    detail::Team team(helpers);
    EXPECT_EQ(team.size(), helpers + 1);
    for (int call = 0; call < 400; ++call) {
      // Every 50th call finds the helpers asleep and must wake one.
      const bool asleep = call % 50 == 49;
      if (asleep) std::this_thread::sleep_for(3 * detail::Team::kLinger);
      Work w;
      w.wait_for_helper = asleep || call % 10 == 0;
      w.n = rng() % 2000;
      std::vector<std::atomic<int>> counts(w.n);
      w.counts = &counts;
      w.team = &team;
      ASSERT_TRUE(team.try_run(job, &w));
      ASSERT_EQ(w.inside.load(), 0) << "a helper is still inside call " << call;
      ASSERT_EQ(w.refused.load(), 1);
      for (std::size_t i = 0; i < w.n; ++i) ASSERT_EQ(counts[i].load(), 1) << "index " << i << " call " << call;
      if (w.wait_for_helper) {
        ASSERT_GT(w.helped.load(), 0) << "no helper came to call " << call;
      }
    }
  }
}
TEST(HdProjection, BuiltInMatrixIsTheLockedStream) {
  const auto bytes = projection::builtin_bytes();
  ASSERT_EQ(bytes.size(), projection::MATRIX_BYTES);
  EXPECT_EQ(projection::sha256_hex(bytes), projection::LOCKED_DIGEST);
  detail::NormalStream stream;
  for (std::size_t k = 0; k < 1000; ++k) {
    const float want = stream.next_value();
    float got;
    std::memcpy(&got, bytes.data() + 4 * k, 4);
    ASSERT_EQ(want, got) << k;
  }
  // The series logarithm agrees with the math library to a few ulps.
  for (double s : {1e-30, 0.001, 0.25, 0.5, 0.7071, 0.999999}) {
    EXPECT_NEAR(detail::NormalStream::log_unit(s), std::log(s), 4e-16 * std::fabs(std::log(s)) + 1e-300) << s;
  }
}

// The kernels keep the matrix as half-precision numbers and widen them with
// no case for zeros, subnormals, infinities or NaNs (the baseline kernel by
// integer operations alone), which is exact only if every value is a finite,
// normal half: checked here on the values themselves.
TEST(HdProjection, BuiltInValuesAreNormalHalves) {
  const std::vector<float> p = projection::decode_matrix(projection::builtin_bytes());
  std::size_t bad = 0;
  for (float v : p) {
    const bool exact = static_cast<float>(static_cast<_Float16>(v)) == v;
    const bool normal = std::fabs(v) >= 0x1p-14f && std::fabs(v) <= 65504.0f;
    if (!exact || !normal) ++bad;
  }
  EXPECT_EQ(bad, 0u);
}

TEST(HdProjection, DecodeRefusesOtherBytes) {
  std::vector<std::uint8_t> bytes(projection::builtin_bytes().begin(), projection::builtin_bytes().end());
  bytes[12345] ^= 1;
  try {
    projection::decode_matrix(bytes);
    FAIL();
  } catch (const errors::MatrixFault& e) {
    EXPECT_NE(std::string(e.what()).find("projection matrix hash drifted from the locked value"), std::string::npos);
  }
  bytes.resize(100);
  try {
    projection::decode_matrix(bytes);
    FAIL();
  } catch (const errors::MatrixFault& e) {
    EXPECT_NE(std::string(e.what()).find("projection matrix length is not 15360000 bytes"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("100"), std::string::npos);
  }
}

}  // namespace
