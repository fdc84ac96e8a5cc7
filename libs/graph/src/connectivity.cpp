#include "oxa/graph/connectivity.hpp"

#include <numeric>

namespace oxa::graph::connectivity {

Forest::Forest(std::uint32_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), 0u); }

std::uint32_t Forest::find(std::uint32_t v) {
  while (parent_[v] != v) {
    parent_[v] = parent_[parent_[v]];  // path halving
    v = parent_[v];
  }
  return v;
}

void Forest::join(std::uint32_t a, std::uint32_t b) {
  a = find(a);
  b = find(b);
  if (a == b) return;
  // The smaller index becomes the root: roots are then each set's smallest
  // node, which is what the component order needs.
  if (a < b) {
    parent_[b] = a;
  } else {
    parent_[a] = b;
  }
}

Forest build_graph_from_csr(const CsrView& g) {
  check_builder_length(g);
  Forest forest(static_cast<std::uint32_t>(g.n_nodes));
  walk_checked_entries(g, [&](std::uint32_t u, std::uint32_t v) {
    if (u != v) forest.join(u, v);
  });
  return forest;
}

Components connected_components(const CsrView& g) {
  Forest forest = build_graph_from_csr(g);
  const std::uint32_t n = forest.size();
  Components out;
  // Roots are the smallest node of their set, so visiting nodes in order
  // meets each root before the rest of its set: components come out ordered
  // by their smallest node, and each one's nodes ascending.
  std::vector<std::uint32_t> label(n);
  std::vector<std::uint64_t> counts;
  for (std::uint32_t v = 0; v < n; ++v) {
    const std::uint32_t r = forest.find(v);
    if (r == v) {
      label[v] = static_cast<std::uint32_t>(counts.size());
      counts.push_back(0);
    } else {
      label[v] = label[r];
    }
    ++counts[label[v]];
  }
  out.offsets.assign(counts.size() + 1, 0);
  for (std::size_t c = 0; c < counts.size(); ++c) out.offsets[c + 1] = out.offsets[c] + counts[c];
  out.nodes.resize(n);
  std::vector<std::uint64_t> fill(out.offsets.begin(), out.offsets.end() - 1);
  for (std::uint32_t v = 0; v < n; ++v) out.nodes[fill[label[v]]++] = v;
  return out;
}

bool is_connected(const CsrView& g) {
  Forest forest = build_graph_from_csr(g);
  std::uint32_t roots = 0;
  for (std::uint32_t v = 0; v < forest.size(); ++v) roots += forest.find(v) == v;
  return roots == 1;
}

std::vector<std::uint64_t> selfloop_edges(const CsrView& g) {
  if (!length_matches(g)) {
    throw GraphError::invalid_node("indptr length " + std::to_string(g.indptr_len) + " != n_nodes + 1 (" +
                                   plus_one_text(g.n_nodes) + ")");
  }
  std::vector<std::uint64_t> out;
  for (std::uint64_t u = 0; u < g.n_nodes; ++u) {
    const std::uint64_t start = static_cast<std::uint64_t>(g.indptr[u]);
    std::uint64_t end = static_cast<std::uint64_t>(g.indptr[u + 1]);
    if (end > g.indices_len) end = g.indices_len;
    for (std::uint64_t j = start; j < end; ++j) {
      if (g.indices[j] >= 0 && static_cast<std::uint64_t>(g.indices[j]) == u) {
        out.push_back(u);
        break;
      }
    }
  }
  return out;
}

}  // namespace oxa::graph::connectivity
