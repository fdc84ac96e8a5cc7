// Kernel checks that run under the sanitizers: the seeded generator, the
// bit-parallel distance search against a plain search, and Brandes on the
// parallel pool against a direct serial implementation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <vector>

#include "oxa/graph/centrality.hpp"
#include "oxa/graph/clustering.hpp"
#include "oxa/graph/connectivity.hpp"
#include "oxa/graph/generators.hpp"
#include "oxa/graph/shortest.hpp"

namespace og = oxa::graph;

namespace {

struct Csr {
  // Starts with the leading 0, so a default object is a consistent empty graph and each added row
  // only has to append its end.
  std::vector<std::int64_t> indptr{0};
  std::vector<std::int64_t> indices;
  std::uint64_t n = 0;
  og::CsrView view() const { return {indptr.data(), indptr.size(), indices.data(), indices.size(), n}; }
};

// Entries are taken over unchecked, which lets a test build invalid graphs. Rows {1} and {-1, 7}
// give indptr {0, 1, 3} and indices {1, -1, 7}.
Csr from_rows(const std::vector<std::vector<std::int64_t>>& rows) {
  Csr c;
  c.n = rows.size();
  for (const auto& r : rows) {
    c.indices.insert(c.indices.end(), r.begin(), r.end());
    c.indptr.push_back(static_cast<std::int64_t>(c.indices.size()));
  }
  return c;
}

// A symmetric random graph: a few sparse clusters plus a long path, so that
// searches see both wide and very deep levels.
std::vector<std::vector<std::int64_t>> random_rows(std::uint32_t n, std::uint32_t m, std::uint32_t path, unsigned seed) {
  // The standard does not fix how uniform_int_distribution maps its draws, so graphs may differ
  // between standard libraries. Tests should compare against a computed reference, not against
  // stored numbers.
  std::mt19937 rng(seed);
  std::vector<std::vector<std::int64_t>> rows(n);
  std::uniform_int_distribution<std::uint32_t> pick(0, n - 1);
  for (std::uint32_t k = 0; k < m; ++k) {
    const std::uint32_t u = pick(rng), v = pick(rng);
    // Self-pairs are dropped, but a pair drawn twice stays as a parallel edge in both rows.
    if (u == v) continue;
    rows[u].push_back(v);
    rows[v].push_back(u);
  }
  // Links nodes 0 to path - 1 in a chain, cut off at n; a path of 0 adds nothing.
  for (std::uint32_t i = 0; i + 1 < path && i + 1 < n; ++i) {
    rows[i].push_back(i + 1);
    rows[i + 1].push_back(i);
  }
  return rows;
}

// Each node serves as source once, so an undirected pair is counted from both ends. On the path
// 0-1-2 the middle node scores 2, and callers halve that to compare with the unnormalized kernel.
std::vector<double> plain_brandes(const og::Adjacency& g) {
  std::vector<double> score(g.n, 0.0);
  for (std::uint32_t s = 0; s < g.n; ++s) {
    std::vector<long> dist(g.n, -1);
    std::vector<double> sigma(g.n, 0.0), delta(g.n, 0.0);
    std::vector<std::vector<std::uint32_t>> preds(g.n);
    std::vector<std::uint32_t> order;
    std::deque<std::uint32_t> q{s};
    dist[s] = 0;
    sigma[s] = 1;
    while (!q.empty()) {
      const std::uint32_t v = q.front();
      q.pop_front();
      order.push_back(v);
      for (std::uint64_t e = g.offsets[v]; e < g.offsets[v + 1]; ++e) {
        const std::uint32_t w = g.targets[e];
        if (dist[w] < 0) {
          dist[w] = dist[v] + 1;
          q.push_back(w);
        }
        // Tested separately from the discovery above, so that every further shortest route into w
        // counts too. A repeated target adds sigma again and lists v again, which makes parallel
        // edges distinct routes.
        if (dist[w] == dist[v] + 1) {
          sigma[w] += sigma[v];
          preds[w].push_back(v);
        }
      }
    }
    // Goes from the farthest node back, so delta of a node is complete before it is shared among
    // its predecessors.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      for (std::uint32_t v : preds[*it]) delta[v] += (1 + delta[*it]) / sigma[*it] * sigma[v];
      if (*it != s) score[*it] += delta[*it];
    }
  }
  return score;
}

}  // namespace

TEST(Generator, SeededGraphsAreReproducible) {
  const auto a = og::generators::gnm_random_graph_core(10, 5, 42);
  // Pins the exact edges and their order, so a change in how the generator consumes random numbers
  // fails here even if the graph is still a valid one.
  EXPECT_EQ(a.u, (std::vector<std::uint64_t>{6, 6, 2, 2, 9}));
  EXPECT_EQ(a.v, (std::vector<std::uint64_t>{1, 8, 5, 8, 1}));
  const auto b = og::generators::gnm_random_graph_core(5, 9, 2024);
  EXPECT_EQ(b.u, (std::vector<std::uint64_t>{2, 1, 4, 2, 3, 2, 3, 1, 1}));
  EXPECT_EQ(b.v, (std::vector<std::uint64_t>{0, 4, 0, 4, 0, 3, 4, 0, 2}));
  // This is 2^32 + 1 nodes, and the generator must refuse it rather than cut the number to 32
  // bits.
  EXPECT_THROW(og::generators::gnm_random_graph_core(4294967297ull, 1, 0), og::generators::GeneratorError);
  og::generators::Pcg64 rng(7);
  for (int i = 0; i < 10000; ++i) {
    // Draws must stay strictly below the bound, both for one that is not a power of two and for
    // 2^32 itself.
    ASSERT_LT(rng.uniform(3), 3u);
    ASSERT_LT(rng.uniform(4294967296ull), 4294967296ull);
  }
}

TEST(Distances, BitParallelSearchMatchesPlainSearch) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    // Seed 1 gives 110 nodes, 55 draws and a path of 30; seed 6 gives 460, 1380 and 180. The
    // graphs thus grow both denser and deeper.
    const std::uint32_t n = 40 + seed * 70;
    const Csr c = from_rows(random_rows(n, n * seed / 2, seed * 30, seed));
    const og::Adjacency g = og::shortest::build_ungraph_from_csr(c.view());
    std::vector<std::uint32_t> sources;
    // The stride varies the batch shapes: seed 1 takes every second node, 55 sources in one
    // partial batch, while seed 3 takes all 250, three full batches and one of 58.
    for (std::uint32_t s = 0; s < n; s += 1 + seed % 3) sources.push_back(s);
    unsigned __int128 sum = 0;
    std::uint64_t pairs = 0;
    for (std::uint32_t s : sources) {
      std::vector<long> dist(n, -1);
      std::deque<std::uint32_t> q{s};
      dist[s] = 0;
      while (!q.empty()) {
        const std::uint32_t v = q.front();
        q.pop_front();
        for (std::uint64_t e = g.offsets[v]; e < g.offsets[v + 1]; ++e) {
          if (dist[g.targets[e]] < 0) {
            dist[g.targets[e]] = dist[v] + 1;
            q.push_back(g.targets[e]);
          }
        }
      }
      for (long d : dist) {
        // Leaves out the source itself at 0 and unreached nodes at -1, the same pairs the bit
        // search leaves out.
        if (d > 0) sum += static_cast<unsigned __int128>(d), ++pairs;
      }
    }
    const og::shortest::DistanceTotals got = og::shortest::distance_totals(g, sources);
    EXPECT_TRUE(got.sum == sum) << seed;
    EXPECT_EQ(got.pairs, pairs) << seed;
  }
}

TEST(Betweenness, ParallelRunMatchesDirectBrandes) {
  auto rows = random_rows(300, 500, 60, 11);
  rows[3].push_back(3);    // a self-loop
  rows[5].push_back(6);    // a parallel edge listed in the lower row only
  rows[9].push_back(2);    // listed in the higher row only: no edge
  const Csr c = from_rows(rows);
  const og::Adjacency g = og::centrality::build_graph_from_csr(c.view());
  const std::vector<double> want = plain_brandes(g);
  const std::vector<double> got = og::centrality::betweenness_centrality(g, false);
  ASSERT_EQ(got.size(), want.size());
  // The two sides may add the same terms in a different order, so they can differ by rounding. The
  // tolerance grows with the score and does not shrink to zero for a score of 0.
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i] * 0.5, 1e-9 * (1 + want[i])) << i;
}

TEST(Builders, FirstOffendingEntryInRowOrder) {
  // Row 0 is fine, row 1 holds a negative entry that would be skipped and an
  // out-of-range one after it: the negative one is reported.
  const Csr c = from_rows({{1}, {-1, 7}});
  try {
    og::connectivity::connected_components(c.view());
    FAIL();
  } catch (const og::GraphError& e) {
    EXPECT_STREQ(e.what(), "invalid node id: indices[1] = -1 is negative");
  }
}

TEST(Clustering, FastCountEqualsTheSearchRuleOnMessyRows) {
  // Large enough for the parallel path; rows mix every shape the rule covers.
  std::mt19937 rng(5);
  auto rows = random_rows(3000, 40000, 0, 5);
  for (std::size_t u = 0; u < rows.size(); ++u) {
    auto& r = rows[u];
    std::sort(r.begin(), r.end());
    // The remainders 0 and 4 both reach the default, so about two rows in five are sorted and free
    // of repeats.
    switch (rng() % 5) {
      case 1: if (!r.empty()) r.push_back(r.back()); break;           // a repeat
      case 2: r.push_back(static_cast<std::int64_t>(u)); std::sort(r.begin(), r.end()); break;  // self-loop
      case 3: std::shuffle(r.begin(), r.end(), rng); break;           // unsorted
      default: r.erase(std::unique(r.begin(), r.end()), r.end());     // clean
    }
  }
  const Csr c = from_rows(rows);
  // Must keep exactly these halving steps: on an unsorted row the search can miss a value that is
  // present, and the expected count includes such misses. For {1, 3, 5} and w = 3, base moves to
  // 1, the next probe sees 5 and stays, and r[1] matches.
  auto found = [&](const std::vector<std::int64_t>& r, std::int64_t w) {
    if (r.empty()) return false;
    std::size_t base = 0, size = r.size();
    while (size > 1) {
      const std::size_t half = size / 2;
      if (r[base + half] <= w) base += half;
      size -= half;
    }
    return r[base] == w;
  };
  double sum = 0.0;
  for (std::size_t u = 0; u < rows.size(); ++u) {
    const auto& r = rows[u];
    const std::uint64_t d = r.size();
    if (d < 2) continue;
    std::uint64_t t = 0;
    for (std::size_t p = 0; p < d; ++p) {
      for (std::size_t q = p + 1; q < d; ++q) {
        const auto self = static_cast<std::int64_t>(u);
        // A self-loop takes part in no triangle, yet it still counts in d, the raw row length.
        t += r[p] != self && r[q] != self && found(rows[r[p]], r[q]);
      }
    }
    // Twice the hits over the ordered pairs of entries: a row of 4 with 3 hits adds 6 / 12 = 0.5.
    sum += static_cast<double>(2 * t) / static_cast<double>((d - 1) * d);
  }
  // Compares doubles exactly, so the form of each term and the ascending order of the sum matter;
  // adding in another order could change the last bits.
  EXPECT_EQ(og::clustering::compute_average_clustering(c.view()), sum / static_cast<double>(rows.size()));
}
