#include "oxa/graph/clustering.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "oxa/parallel/pool.hpp"

namespace oxa::graph::clustering {

// Inputs with fewer row entries than this are counted on the calling thread.
constexpr std::size_t kParallelEntries = 1 << 15;

namespace {

// Binary search that expects an ascending row; on an unsorted row its answer
// is whatever this exact procedure gives, which callers may rely on.
inline bool row_contains(const std::int64_t* r, std::uint64_t len, std::int64_t w) {
  if (len == 0) return false;
  std::uint64_t base = 0, size = len;
  while (size > 1) {
    const std::uint64_t half = size / 2;
    const std::uint64_t mid = base + half;
    base = r[mid] <= w ? mid : base;
    size -= half;
  }
  return r[base] == w;
}

// Rows listed strictly ascending (sorted, no repeats): on them the search
// above is plain membership, so a cheaper count gives the same answer. For
// each such row x, its entries above x as compact 32-bit ids: the pairs
// x < y of a strictly ascending row u are its position pairs p < q, and the
// pair counts when y is among them.
struct UpperRows {
  std::vector<unsigned char> clean;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> targets;
};

UpperRows upper_rows(const CsrView& g) {
  UpperRows up;
  up.clean.assign(g.n_nodes, 1);
  up.offsets.assign(g.n_nodes + 1, 0);
  for (std::uint64_t u = 0; u < g.n_nodes; ++u) {
    std::uint64_t above = 0;
    for (std::int64_t j = g.indptr[u]; j < g.indptr[u + 1]; ++j) {
      if (j > g.indptr[u] && g.indices[j - 1] >= g.indices[j]) {
        up.clean[u] = 0;
        above = 0;
        break;
      }
      above += static_cast<std::uint64_t>(g.indices[j]) > u;
    }
    up.offsets[u + 1] = up.offsets[u] + above;
  }
  up.targets.resize(up.offsets[g.n_nodes]);
  for (std::uint64_t u = 0; u < g.n_nodes; ++u) {
    if (!up.clean[u]) continue;
    std::uint64_t out = up.offsets[u];
    for (std::int64_t j = g.indptr[u]; j < g.indptr[u + 1]; ++j) {
      if (static_cast<std::uint64_t>(g.indices[j]) > u) up.targets[out++] = static_cast<std::uint32_t>(g.indices[j]);
    }
  }
  return up;
}

// Pairs p < q of row r (node u) whose second entry the search finds in the
// row of the first, neither being u.
inline std::uint64_t count_by_search(const CsrView& g, const std::int64_t* r, std::uint64_t d, std::uint64_t p,
                                     std::int64_t self) {
  const std::int64_t x = r[p];
  const std::int64_t* rx = g.indices + g.indptr[x];
  const std::uint64_t lx = static_cast<std::uint64_t>(g.indptr[x + 1] - g.indptr[x]);
  std::uint64_t t = 0;
  for (std::uint64_t q = p + 1; q < d; ++q) t += (r[q] != self) & row_contains(rx, lx, r[q]);
  return t;
}

}  // namespace

namespace {

// The coefficient of every node in [begin, end) into coef.
void coefficients(const CsrView& g, const UpperRows& up, bool compact, std::uint64_t* mark, std::uint64_t begin,
                  std::uint64_t end, double* coef) {
  const std::int64_t* ptr = g.indptr;
  const std::int64_t* idx = g.indices;
  for (std::uint64_t u = begin; u < end; ++u) {
    const std::int64_t* r = idx + ptr[u];
    const std::uint64_t d = static_cast<std::uint64_t>(ptr[u + 1] - ptr[u]);
    coef[u] = 0.0;
    if (d < 2) continue;
    const auto self = static_cast<std::int64_t>(u);
    std::uint64_t t = 0;
    if (compact && up.clean[u]) {
      for (std::uint64_t q = 0; q < d; ++q) mark[r[q] >> 6] |= 1ull << (r[q] & 63);
      mark[u >> 6] &= ~(1ull << (u & 63));  // self-loop entries never pair
      for (std::uint64_t p = 0; p + 1 < d; ++p) {
        const std::int64_t x = r[p];
        if (x == self) continue;
        if (up.clean[x]) {
          for (std::uint64_t e = up.offsets[x], stop = up.offsets[x + 1]; e < stop; ++e) {
            const std::uint32_t y = up.targets[e];
            t += (mark[y >> 6] >> (y & 63)) & 1;
          }
        } else {
          t += count_by_search(g, r, d, p, self);
        }
      }
      for (std::uint64_t q = 0; q < d; ++q) mark[r[q] >> 6] = 0;
    } else {
      for (std::uint64_t p = 0; p + 1 < d; ++p) {
        if (r[p] != self) t += count_by_search(g, r, d, p, self);
      }
    }
    coef[u] = static_cast<double>(2 * t) / static_cast<double>((d - 1) * d);
  }
}

}  // namespace

double compute_average_clustering(const CsrView& g) {
  const std::uint64_t n = g.n_nodes;
  if (n == 0) return 0.0;
  const bool compact = n <= UINT32_MAX;
  UpperRows up;
  if (compact) up = upper_rows(g);
  const std::size_t words = compact ? static_cast<std::size_t>((n + 63) / 64) : 0;
  std::vector<double> coef(n);
  if (g.indices_len < kParallelEntries) {
    std::vector<std::uint64_t> mark(words, 0);
    coefficients(g, up, compact, mark.data(), 0, n, coef.data());
  } else {
    // Each node's coefficient is computed alone; the sum below stays in
    // node order, so the result does not depend on the split.
    oxa::parallel::PerThread<std::vector<std::uint64_t>> marks(
        [words] { return std::vector<std::uint64_t>(words, 0); });
    oxa::parallel::for_each_chunk(n, 256, [&](std::size_t begin, std::size_t end) {
      coefficients(g, up, compact, marks.local().data(), begin, end, coef.data());
    });
  }
  double sum = 0.0;
  for (std::uint64_t u = 0; u < n; ++u) sum += coef[u];
  return sum / static_cast<double>(n);
}

}  // namespace oxa::graph::clustering
