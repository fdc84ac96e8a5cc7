/*
 * Computes the mean hop distance within the largest connected component of a CSR graph. Both
 * averages follow one chain: build an undirected adjacency without repeats, cut out and renumber
 * the largest component, choose sources, and total their distances in batches of up to 64. The
 * full average divides by all ordered pairs, the sampled one by the pairs its sources reached. The
 * builder uses row bounds and entries as indices without checking them, so the view must be
 * validated beforehand. Totals stay integers until the final division.
 */
#include "oxa/graph/shortest.hpp"

#include <algorithm>
#include <bit>

#include "oxa/parallel/pool.hpp"

namespace oxa::graph::shortest {

Adjacency build_ungraph_from_csr(const CsrView& g) {
  // Must come before the narrowing to 32 bits below, which would silently cut off a larger count.
  if (g.n_nodes > kMaxBuilderNodes) {
    throw GraphError::invalid_node("n_nodes " + std::to_string(g.n_nodes) + " exceeds the " +
                                   std::to_string(kMaxBuilderNodes) + " nodes a graph can hold");
  }
  const auto n = static_cast<std::uint32_t>(g.n_nodes);
  // Counts go one slot to the right, so that the running sum turns off[u] into the start of row u.
  // Each entry counts at both ends: rows {1} and {0} give counts 2 and 2, then off = {0, 2, 4},
  // and merging repeats leaves one neighbour each.
  std::vector<std::uint64_t> off(static_cast<std::size_t>(n) + 1, 0);
  for (std::uint32_t u = 0; u < n; ++u) {
    for (std::int64_t j = g.indptr[u]; j < g.indptr[u + 1]; ++j) {
      const auto v = static_cast<std::uint32_t>(g.indices[j]);
      if (v == u) continue;
      ++off[u + 1];
      ++off[v + 1];
    }
  }
  for (std::uint32_t u = 0; u < n; ++u) off[u + 1] += off[u];
  std::vector<std::uint32_t> tgt(off[n]);
  {
    // A write cursor for each row; `off` itself must stay intact for the sorting pass. This pass
    // has to skip exactly the entries the counting pass skipped, or rows would run into each
    // other.
    std::vector<std::uint64_t> fill(off.begin(), off.end() - 1);
    for (std::uint32_t u = 0; u < n; ++u) {
      for (std::int64_t j = g.indptr[u]; j < g.indptr[u + 1]; ++j) {
        const auto v = static_cast<std::uint32_t>(g.indices[j]);
        if (v == u) continue;
        tgt[fill[u]++] = v;
        tgt[fill[v]++] = u;
      }
    }
  }
  // Sort each row and merge repeats (an edge listed in both rows, or twice),
  // compacting in place.
  Adjacency a;
  a.n = n;
  a.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
  std::uint64_t out = 0;
  for (std::uint32_t u = 0; u < n; ++u) {
    auto first = tgt.begin() + static_cast<std::ptrdiff_t>(off[u]);
    auto last = tgt.begin() + static_cast<std::ptrdiff_t>(off[u + 1]);
    std::sort(first, last);
    last = std::unique(first, last);
    // `out` never passes off[u], because merging only shortens rows, so no row is overwritten
    // before it has been read.
    for (auto it = first; it != last; ++it) tgt[out++] = *it;
    a.offsets[u + 1] = out;
  }
  tgt.resize(out);
  tgt.shrink_to_fit();
  a.targets = std::move(tgt);
  return a;
}

// Expects every edge in both rows, as build_ungraph_from_csr leaves it; a one-sided edge could
// split a component.
Adjacency largest_connected_component_subgraph(const Adjacency& g) {
  const std::uint32_t n = g.n;
  Adjacency sub;
  if (n == 0) {
    sub.offsets.assign(1, 0);
    return sub;
  }
  // Search from each unlabelled node in ascending order: components are met
  // in order of their smallest node, so the first of the greatest size wins.
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::vector<std::uint32_t> label(n, kNone);
  // Each node is queued once over the whole loop, so n slots suffice for any component. `tail`
  // restarts at 0 and ends as the component's size.
  std::vector<std::uint32_t> queue(n);
  std::uint32_t best = 0, best_size = 0, next_label = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (label[s] != kNone) continue;
    const std::uint32_t c = next_label++;
    std::size_t head = 0, tail = 0;
    label[s] = c;
    queue[tail++] = s;
    while (head < tail) {
      const std::uint32_t v = queue[head++];
      for (std::uint64_t e = g.offsets[v]; e < g.offsets[v + 1]; ++e) {
        const std::uint32_t x = g.targets[e];
        if (label[x] == kNone) {
          label[x] = c;
          queue[tail++] = x;
        }
      }
    }
    if (tail > best_size) {
      best_size = static_cast<std::uint32_t>(tail);
      best = c;
    }
  }
  // Renumber the kept nodes in ascending id order; rows stay sorted.
  std::vector<std::uint32_t>& pos = queue;
  std::uint32_t t = 0;
  for (std::uint32_t v = 0; v < n; ++v) pos[v] = label[v] == best ? t++ : kNone;
  sub.n = t;
  sub.offsets.assign(static_cast<std::size_t>(t) + 1, 0);
  std::uint64_t edges = 0;
  for (std::uint32_t v = 0; v < n; ++v) {
    if (label[v] == best) edges += g.degree(v);
  }
  sub.targets.resize(edges);
  std::uint64_t out = 0;
  for (std::uint32_t v = 0; v < n; ++v) {
    if (label[v] != best) continue;
    // A neighbour of a kept node is in the same component, so pos holds a real new id here and
    // never kNone.
    for (std::uint64_t e = g.offsets[v]; e < g.offsets[v + 1]; ++e) sub.targets[out++] = pos[g.targets[e]];
    sub.offsets[pos[v] + 1] = out;
  }
  return sub;
}

namespace {

// Bit-parallel breadth-first search: up to 64 sources advance together, one
// bit each, and a node's distance from source i is the level at which bit i
// first reaches it. The level is expanded top-down from the frontier while
// it is small and bottom-up over the unfinished nodes once it is large.
// Buffers are left zeroed for the next batch.
struct BitSearch {
  explicit BitSearch(std::uint32_t n) : visited(n, 0), frontier(n, 0), fresh(n, 0) {
    current.reserve(n);
    next.reserve(n);
  }
  std::vector<std::uint64_t> visited;
  std::vector<std::uint64_t> frontier;
  std::vector<std::uint64_t> fresh;  // bits that reach a node at this level
  std::vector<std::uint32_t> current;
  std::vector<std::uint32_t> next;
  DistanceTotals totals;

  // Needs k of at most 64 and all three bit arrays zero on entry. Bit i stands for sources[i].
  // Results are added to `totals`, so one object can run many batches.
  void run(const Adjacency& g, const std::uint32_t* sources, unsigned k) {
    const std::uint64_t* off = g.offsets.data();
    const std::uint32_t* adj = g.targets.data();
    std::uint64_t* vis = visited.data();
    std::uint64_t* front = frontier.data();
    std::uint64_t* fr = fresh.data();
    // Shifting a 64-bit value by 64 is undefined, so a full batch is handled apart. For k = 3 the
    // mask is binary 111.
    const std::uint64_t full = k == 64 ? ~0ull : (1ull << k) - 1;
    const std::uint64_t edges = g.targets.size();

    current.clear();
    std::uint64_t front_edges = 0;
    for (unsigned i = 0; i < k; ++i) {
      const std::uint32_t s = sources[i];
      vis[s] |= 1ull << i;
      front[s] |= 1ull << i;
      current.push_back(s);
      front_edges += off[s + 1] - off[s];
    }
    std::uint64_t level = 0;
    unsigned __int128 sum = 0;
    std::uint64_t pairs = 0;
    while (!current.empty()) {
      ++level;
      next.clear();
      // With 800 stored targets, the bottom-up pass starts once the frontier's rows hold more than
      // 100 of them. Both branches leave the same contents in `fr` and `next`, apart from the
      // order of `next`.
      if (front_edges * 8 > edges) {
        for (std::uint32_t v = 0; v < g.n; ++v) {
          const std::uint64_t have = vis[v];
          if (have == full) continue;
          std::uint64_t acc = 0;
          // Pulls bits from v's own row, which is valid because edges are stored both ways. New
          // bits wait in `fr`; written to `front` at once, they could travel two hops in one
          // level.
          for (std::uint64_t e = off[v], end = off[v + 1]; e < end; ++e) {
            acc |= front[adj[e]];
            if ((acc | have) == full) break;
          }
          const std::uint64_t nw = acc & ~have;
          if (nw) {
            fr[v] = nw;
            next.push_back(v);
          }
        }
      } else {
        for (std::uint32_t u : current) {
          const std::uint64_t f = front[u];
          for (std::uint64_t e = off[u], end = off[u + 1]; e < end; ++e) {
            const std::uint32_t x = adj[e];
            // A node in `current` has at least one frontier bit, so fr[x] is nonzero after its
            // first visit and x is listed once.
            if (fr[x] == 0) next.push_back(x);
            fr[x] |= f;
          }
        }
        // Keep only nodes that gained bits they did not have.
        std::size_t kept = 0;
        for (std::uint32_t x : next) {
          // Writing the masked value back also zeroes `fr` for the nodes dropped here, as the next
          // level expects.
          const std::uint64_t nw = fr[x] & ~vis[x];
          fr[x] = nw;
          if (nw) next[kept++] = x;
        }
        next.resize(kept);
      }
      // A node can be in both lists with different bits, so old bits must be cleared before new
      // ones are stored.
      for (std::uint32_t u : current) front[u] = 0;
      std::uint64_t reached = 0;
      front_edges = 0;
      for (std::uint32_t v : next) {
        const std::uint64_t nw = fr[v];
        fr[v] = 0;
        front[v] = nw;
        vis[v] |= nw;
        // Each new bit is one source and node pair at distance `level`: three bits at level 2 add
        // 6 to the sum and 3 to the pairs. Sources themselves are not counted, as their bits were
        // set before level 1.
        reached += static_cast<std::uint64_t>(std::popcount(nw));
        front_edges += off[v + 1] - off[v];
      }
      sum += static_cast<unsigned __int128>(reached) * level;
      pairs += reached;
      current.swap(next);
    }
    for (std::uint32_t u : current) front[u] = 0;
    // The other two arrays are zero again once a level finds nothing new, but `visited` still
    // holds every reached bit.
    std::fill(visited.begin(), visited.end(), 0);
    totals.sum += sum;
    totals.pairs += pairs;
  }
};

}  // namespace

DistanceTotals distance_totals(const Adjacency& g, const std::vector<std::uint32_t>& sources) {
  // Rounds up: 130 sources make batches of 64, 64 and 2.
  const std::size_t batches = (sources.size() + 63) / 64;
  auto batch_size = [&](std::size_t b) {
    return static_cast<unsigned>(std::min<std::size_t>(64, sources.size() - b * 64));
  };
  DistanceTotals out;
  if (g.n < kParallelThreshold || batches <= 1) {
    BitSearch search(g.n);
    for (std::size_t b = 0; b < batches; ++b) search.run(g, sources.data() + b * 64, batch_size(b));
    return search.totals;
  }
  const std::uint32_t n = g.n;
  // A search changes its buffers as it runs, so each thread needs its own, reused for all the
  // batches it takes.
  oxa::parallel::PerThread<BitSearch> searches([n] { return BitSearch(n); });
  oxa::parallel::for_each_range(batches, 1, [&](std::size_t begin, std::size_t end) {
    BitSearch& s = searches.local();
    for (std::size_t b = begin; b != end; ++b) s.run(g, sources.data() + b * 64, batch_size(b));
  });
  // Integer totals: the result does not depend on how batches were shared out.
  searches.each([&](const BitSearch& s) {
    out.sum += s.totals.sum;
    out.pairs += s.totals.pairs;
  });
  return out;
}

double average_shortest_path_length(const CsrView& g) {
  const Adjacency sub = largest_connected_component_subgraph(build_ungraph_from_csr(g));
  const std::uint64_t t = sub.n;
  if (t < 2) return 0.0;
  std::vector<std::uint32_t> sources(t);
  for (std::uint32_t i = 0; i < t; ++i) sources[i] = i;
  const DistanceTotals d = distance_totals(sub, sources);
  // The component is connected, so every ordered pair was reached. The path 0-1-2 has a sum of 8
  // over 6 pairs, about 1.33. The early return above keeps the divisor from being zero.
  return static_cast<double>(d.sum) / static_cast<double>(t * (t - 1));
}

double average_shortest_path_length_sampled(const CsrView& g, std::uint64_t n_sources) {
  if (n_sources == 0) return 0.0;
  const Adjacency sub = largest_connected_component_subgraph(build_ungraph_from_csr(g));
  const std::uint64_t t = sub.n;
  if (t < 2) return 0.0;
  const std::uint64_t s = std::min(t, n_sources);
  // An even stride over the ascending node ids; positions strictly increase.
  std::vector<std::uint32_t> sources(s);
  for (std::uint64_t i = 0; i < s; ++i) {
    // Since s is at most t, neighbouring positions differ by at least 1 and no source repeats. For
    // t = 10 and s = 4 they are 0, 2, 5 and 7.
    sources[i] = static_cast<std::uint32_t>(static_cast<unsigned __int128>(t) * i / s);
  }
  const DistanceTotals d = distance_totals(sub, sources);
  if (d.pairs == 0) return 0.0;
  return static_cast<double>(d.sum) / static_cast<double>(d.pairs);
}

}  // namespace oxa::graph::shortest
