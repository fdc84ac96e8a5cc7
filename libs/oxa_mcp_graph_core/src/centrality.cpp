#include "oxa_mcp_graph_core/centrality.hpp"

#include <cstdint>
#include <limits>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include "oxa_parallel/pool.hpp"

namespace oxa_mcp_graph_core::centrality {

Adjacency build_graph_from_csr(const CsrView& g) {
  check_builder_length(g);
  const auto n = static_cast<std::uint32_t>(g.n_nodes);
  Adjacency a;
  a.n = n;
  a.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
  // First walk: checks every entry and counts both ends of each edge.
  walk_checked_entries(g, [&](std::uint32_t u, std::uint32_t v) {
    if (u == v) return;
    ++a.offsets[u + 1];
    ++a.offsets[v + 1];
  });
  for (std::uint32_t u = 0; u < n; ++u) a.offsets[u + 1] += a.offsets[u];
  a.targets.resize(a.offsets[n]);
  std::vector<std::uint64_t> fill(a.offsets.begin(), a.offsets.end() - 1);
  // Second walk over entries already checked: cannot fail.
  walk_checked_entries(g, [&](std::uint32_t u, std::uint32_t v) {
    if (u == v) return;
    a.targets[fill[u]++] = v;
    a.targets[fill[v]++] = u;
  });
  return a;
}

namespace {

constexpr std::uint32_t kUnseen = std::numeric_limits<std::uint32_t>::max();

// Per-thread buffers, sized once and left clean after every source so that
// no source allocates or clears more than the nodes it reached.
struct Workspace {
  explicit Workspace(std::uint32_t n)
      : dist(n, kUnseen), sigma(n, 0.0), coef(n, 0.0), delta(n), order(static_cast<std::size_t>(n) + 1),
        score(n, 0.0) {
    level_start.reserve(64);
  }
  std::vector<std::uint32_t> dist;
  std::vector<double> sigma;  // shortest-path counts (doubles: they outgrow any integer)
  std::vector<double> coef;   // (1 + delta(w)) / sigma(w) once w's level is finished, else 0
  std::vector<double> delta;  // by position in `order`, for the level being finished
  std::vector<std::uint32_t> order;  // nodes in search order (one spare slot, see below)
  std::vector<std::size_t> level_start;
  std::vector<double> score;
};

// One source of Brandes's algorithm. Parallel edges appear once per edge in
// the adjacency, so they add to sigma and to the dependency once per edge.
//
// The search runs level by level without data-dependent branches in the
// edge loops: a neighbour's discovery and its sigma update are selects. The
// dependencies are then gathered level by level from the deepest: while a
// level is being summed, only the level below it has a nonzero coef, and
// in a breadth-first search a node's neighbours lie one level up, on its
// own level or one level down, so summing coef over all neighbours adds
// exactly the successors' shares.
void accumulate_source(const Adjacency& g, std::uint32_t s, Workspace& w) {
  const std::uint64_t* off = g.offsets.data();
  const std::uint32_t* adj = g.targets.data();
  std::uint32_t* dist = w.dist.data();
  double* sigma = w.sigma.data();
  double* coef = w.coef.data();
  double* delta = w.delta.data();
  std::uint32_t* order = w.order.data();
  std::vector<std::size_t>& levels = w.level_start;

  dist[s] = 0;
  sigma[s] = 1.0;
  order[0] = s;
  levels.clear();
  levels.push_back(0);
  std::size_t begin = 0, tail = 1;
  std::uint32_t dn = 1;
  while (begin < tail) {
    const std::size_t end = tail;
    levels.push_back(end);
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t v = order[i];
      if (i + 4 < end) __builtin_prefetch(off + order[i + 4]);
      if (i + 2 < end) __builtin_prefetch(adj + off[order[i + 2]]);
      const double sv = sigma[v];
      for (std::uint64_t e = off[v], stop = off[v + 1]; e < stop; ++e) {
        const std::uint32_t x = adj[e];
        const std::uint32_t d = dist[x];
        const bool fresh = d == kUnseen;
        dist[x] = fresh ? dn : d;
        order[tail] = x;  // kept only when fresh; the spare slot takes the last write
        tail += fresh;
        sigma[x] += (fresh | (d == dn)) ? sv : 0.0;
      }
    }
    begin = end;
    ++dn;
  }
  // levels holds the start of every level and the end of the last one.
  double* score = w.score.data();
  for (std::size_t l = levels.size() - 1; l-- > 1;) {
    const std::size_t lb = levels[l], le = levels[l + 1];
    for (std::size_t i = lb; i < le; ++i) {
      const std::uint32_t v = order[i];
      if (i + 4 < le) __builtin_prefetch(off + order[i + 4]);
      if (i + 2 < le) __builtin_prefetch(adj + off[order[i + 2]]);
      double acc = 0.0;
      for (std::uint64_t e = off[v], stop = off[v + 1]; e < stop; ++e) acc += coef[adj[e]];
      delta[i] = sigma[v] * acc;
    }
    for (std::size_t i = lb; i < le; ++i) {
      const std::uint32_t v = order[i];
      coef[v] = (1.0 + delta[i]) / sigma[v];
      score[v] += delta[i];
    }
  }
  for (std::size_t i = 0; i < tail; ++i) {
    const std::uint32_t v = order[i];
    dist[v] = kUnseen;
    sigma[v] = 0.0;
    coef[v] = 0.0;
  }
}

}  // namespace

std::vector<double> betweenness_centrality(const Adjacency& g, bool normalized) {
  const std::uint32_t n = g.n;
  std::vector<double> score(n, 0.0);
  if (n == 0) return score;
  if (n < kParallelThreshold) {
    Workspace w(n);
    for (std::uint32_t s = 0; s < n; ++s) accumulate_source(g, s, w);
    score = std::move(w.score);
  } else {
    oneapi::tbb::enumerable_thread_specific<Workspace> spaces([n] { return Workspace(n); });
    oxa_parallel::shared_arena().execute([&] {
      oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::uint32_t>(0, n, 16),
                                [&](const oneapi::tbb::blocked_range<std::uint32_t>& r) {
                                  Workspace& w = spaces.local();
                                  for (std::uint32_t s = r.begin(); s != r.end(); ++s) accumulate_source(g, s, w);
                                });
    });
    for (const Workspace& w : spaces) {
      for (std::uint32_t v = 0; v < n; ++v) score[v] += w.score[v];
    }
  }
  if (normalized) {
    if (n >= 3) {
      const std::uint64_t pairs = static_cast<std::uint64_t>(n - 1) * static_cast<std::uint64_t>(n - 2);
      const double scale = 1.0 / static_cast<double>(pairs);
      for (double& x : score) x *= scale;
    }
  } else {
    for (double& x : score) x *= 0.5;
  }
  return score;
}

}  // namespace oxa_mcp_graph_core::centrality
