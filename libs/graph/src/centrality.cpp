#include "oxa/graph/centrality.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "oxa/parallel/pool.hpp"

namespace oxa::graph::centrality {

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

// Buffers of the serial run (small graphs), sized once and left clean after
// every source so that no source allocates or clears more than it reached.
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

// Eight sources searched together, one lane each. Per level, a node keeps
// the mask of lanes that reach it at that level; an edge is scanned once per
// level at which its end is in some lane's frontier instead of once per
// source, and a node's per-lane counts share one cache line.
constexpr unsigned kLanes = 8;

struct alignas(64) Lanes {
  double v[kLanes] = {};
};

// Per-thread buffers of the parallel run, left clean after every batch.
struct BatchWorkspace {
  explicit BatchWorkspace(std::uint32_t n)
      : seen(n, 0), incoming(n, 0), sigma(n), coef(n), score(n, 0.0) {
    nodes.reserve(n);
    masks.reserve(n);
  }
  std::vector<std::uint8_t> seen;      // lanes that have reached the node
  std::vector<std::uint8_t> incoming;  // lanes reaching it at the level being built
  std::vector<Lanes> sigma;
  std::vector<Lanes> coef;  // per lane, (1 + delta) / sigma once finished, else 0
  std::vector<Lanes> delta;
  // Every level's (node, lane mask) entries, level after level.
  std::vector<std::uint32_t> nodes;
  std::vector<std::uint8_t> masks;
  std::vector<std::size_t> level_start;
  std::vector<double> score;
};

void accumulate_batch(const Adjacency& g, std::uint32_t first, unsigned k, BatchWorkspace& w) {
  const std::uint64_t* off = g.offsets.data();
  const std::uint32_t* adj = g.targets.data();
  std::uint8_t* seen = w.seen.data();
  std::uint8_t* incoming = w.incoming.data();
  Lanes* sigma = w.sigma.data();
  Lanes* coef = w.coef.data();
  std::vector<std::uint32_t>& nodes = w.nodes;
  std::vector<std::uint8_t>& masks = w.masks;
  std::vector<std::size_t>& levels = w.level_start;

  nodes.clear();
  masks.clear();
  levels.clear();
  levels.push_back(0);
  for (unsigned i = 0; i < k; ++i) {
    const std::uint32_t s = first + i;
    seen[s] = static_cast<std::uint8_t>(1u << i);
    sigma[s].v[i] = 1.0;
    nodes.push_back(s);
    masks.push_back(static_cast<std::uint8_t>(1u << i));
  }
  std::size_t begin = 0;
  while (begin < nodes.size()) {
    const std::size_t end = nodes.size();
    levels.push_back(end);
    for (std::size_t j = begin; j < end; ++j) {
      const std::uint32_t v = nodes[j];
      if (j + 4 < end) __builtin_prefetch(off + nodes[j + 4]);
      if (j + 2 < end) __builtin_prefetch(adj + off[nodes[j + 2]]);
      const std::uint8_t f = masks[j];
      const Lanes& sv = sigma[v];
      for (std::uint64_t e = off[v], stop = off[v + 1]; e < stop; ++e) {
        const std::uint32_t x = adj[e];
        const auto fresh = static_cast<std::uint8_t>(f & ~seen[x]);
        if (!fresh) continue;
        if (!incoming[x]) nodes.push_back(x);
        incoming[x] |= fresh;
        Lanes& sx = sigma[x];
        for (unsigned m = fresh; m; m &= m - 1) {
          const unsigned i = static_cast<unsigned>(__builtin_ctz(m));
          sx.v[i] += sv.v[i];
        }
      }
    }
    for (std::size_t j = end; j < nodes.size(); ++j) {
      const std::uint32_t x = nodes[j];
      masks.push_back(incoming[x]);
      seen[x] |= incoming[x];
      incoming[x] = 0;
    }
    begin = end;
  }
  // Deepest level first; while a level is summed only the level below it
  // has nonzero coefficients in the lanes that matter (see accumulate_source).
  if (w.delta.size() < nodes.size()) w.delta.resize(nodes.size());
  Lanes* delta = w.delta.data();
  double* score = w.score.data();
  for (std::size_t l = levels.size() - 1; l-- > 1;) {
    const std::size_t lb = levels[l], le = levels[l + 1];
    for (std::size_t j = lb; j < le; ++j) {
      const std::uint32_t v = nodes[j];
      if (j + 4 < le) __builtin_prefetch(off + nodes[j + 4]);
      if (j + 2 < le) __builtin_prefetch(adj + off[nodes[j + 2]]);
      Lanes acc;
      for (std::uint64_t e = off[v], stop = off[v + 1]; e < stop; ++e) {
        const Lanes& c = coef[adj[e]];
        for (unsigned i = 0; i < kLanes; ++i) acc.v[i] += c.v[i];
      }
      for (unsigned i = 0; i < kLanes; ++i) delta[j].v[i] = sigma[v].v[i] * acc.v[i];
    }
    for (std::size_t j = lb; j < le; ++j) {
      const std::uint32_t v = nodes[j];
      double sum = 0.0;
      for (unsigned m = masks[j]; m; m &= m - 1) {
        const unsigned i = static_cast<unsigned>(__builtin_ctz(m));
        coef[v].v[i] = (1.0 + delta[j].v[i]) / sigma[v].v[i];
        sum += delta[j].v[i];
      }
      score[v] += sum;
    }
  }
  for (std::uint32_t v : nodes) {
    seen[v] = 0;
    sigma[v] = Lanes{};
    coef[v] = Lanes{};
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
    oxa::parallel::PerThread<BatchWorkspace> spaces([n] { return BatchWorkspace(n); });
    const std::uint32_t batches = (n + kLanes - 1) / kLanes;
    oxa::parallel::for_each_range(batches, 2, [&](std::size_t begin, std::size_t end) {
      BatchWorkspace& w = spaces.local();
      for (auto b = static_cast<std::uint32_t>(begin); b != end; ++b) {
        const std::uint32_t first = b * kLanes;
        accumulate_batch(g, first, std::min(kLanes, n - first), w);
      }
    });
    spaces.each([&](const BatchWorkspace& w) {
      for (std::uint32_t v = 0; v < n; ++v) score[v] += w.score[v];
    });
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

}  // namespace oxa::graph::centrality
