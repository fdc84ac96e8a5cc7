// Prints {"read_gbps": R, "copy_gbps": C}: the best rate at which the shared
// pool's threads together read a buffer far larger than every cache, and the
// best single-thread memcpy rate (bytes copied per second).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/mman.h>

#include "oxa/parallel/pool.hpp"

int main() {
  const std::size_t words = std::size_t(1) << 27;  // 1 GiB of 64-bit words
  // Huge pages, as the index's own storage uses, so that page walks do not
  // count against the memory.
  auto* buf = static_cast<std::uint64_t*>(
      mmap(nullptr, words * 8, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (buf == MAP_FAILED) return 1;
  madvise(buf, words * 8, MADV_HUGEPAGE);
  std::fill(buf, buf + words, 1);
  std::vector<std::uint64_t> dst(words / 4);
  const std::size_t chunk = std::size_t(1) << 20;  // 8 MiB per task
  std::vector<std::uint64_t> sums((words + chunk - 1) / chunk);
  auto now = [] { return std::chrono::steady_clock::now(); };
  double best_read = 0, best_copy = 0;
  for (int rep = 0; rep < 10; ++rep) {
    const auto t0 = now();
    oxa::parallel::for_each_chunk(words, chunk, [&](std::size_t b, std::size_t e) {
      std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      for (std::size_t i = b; i + 4 <= e; i += 4) {
        s0 += buf[i];
        s1 += buf[i + 1];
        s2 += buf[i + 2];
        s3 += buf[i + 3];
      }
      sums[b / chunk] = s0 + s1 + s2 + s3;
    });
    const double s = std::chrono::duration<double>(now() - t0).count();
    best_read = std::max(best_read, words * 8 / s / 1e9);
    const auto t1 = now();
    std::memcpy(dst.data(), buf + rep, dst.size() * 8);
    const double c = std::chrono::duration<double>(now() - t1).count();
    best_copy = std::max(best_copy, dst.size() * 8 / c / 1e9);
  }
  std::uint64_t check = 0;
  for (auto v : sums) check += v;
  std::printf("{\"read_gbps\": %.2f, \"copy_gbps\": %.2f, \"check\": %llu}\n", best_read, best_copy,
              static_cast<unsigned long long>(check + dst[0]));
}
