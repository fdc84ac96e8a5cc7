/*
 * Averages the local clustering coefficient over the nodes of a CSR graph, testing pairs of
 * entries in a node's row by a binary search in the row of the pair's earlier entry.
 */
#include "oxa_mcp_graph_core/clustering.hpp"

#include <cstdint>

namespace oxa_mcp_graph_core::clustering {

namespace {

// Binary search that expects an ascending row; on an unsorted row its answer
// is whatever this exact procedure gives, which callers may rely on.
inline bool row_contains(const std::int64_t* r, std::uint64_t len, std::int64_t w) {
  if (len == 0) return false;
  std::uint64_t base = 0, size = len;
  while (size > 1) {
    const std::uint64_t half = size / 2;
    const std::uint64_t mid = base + half;
    // On an ascending row, base ends at the last entry not above w: in {2, 5, 9} with w = 5 it
    // goes 0, 1, 1, and r[1] matches.
    base = r[mid] <= w ? mid : base;
    size -= half;
  }
  return r[base] == w;
}

}  // namespace

double compute_average_clustering(const CsrView& g) {
  const std::uint64_t n = g.n_nodes;
  if (n == 0) return 0.0;
  const std::int64_t* ptr = g.indptr;
  const std::int64_t* idx = g.indices;
  double sum = 0.0;
  for (std::uint64_t u = 0; u < n; ++u) {
    const std::int64_t* r = idx + ptr[u];
    const std::uint64_t d = static_cast<std::uint64_t>(ptr[u + 1] - ptr[u]);
    if (d < 2) continue;  // coefficient 0
    const auto self = static_cast<std::int64_t>(u);
    std::uint64_t t = 0;
    for (std::uint64_t p = 0; p + 1 < d; ++p) {
      const std::int64_t x = r[p];
      if (x == self) continue;
      // x indexes ptr unchecked, so entries must lie in [0, n).
      const std::int64_t* rx = idx + ptr[x];
      const std::uint64_t lx = static_cast<std::uint64_t>(ptr[x + 1] - ptr[x]);
      for (std::uint64_t q = p + 1; q < d; ++q) {
        const std::int64_t y = r[q];
        t += (y != self) & row_contains(rx, lx, y);
      }
    }
    // d counts a self entry too, though t skips its pairs; d = 3 and t = 1 give 2/6.
    sum += static_cast<double>(2 * t) / static_cast<double>((d - 1) * d);
  }
  return sum / static_cast<double>(n);
}

}  // namespace oxa_mcp_graph_core::clustering
