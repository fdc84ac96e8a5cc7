// Components, connectivity and self-loops over the entry-checked multigraph.
#pragma once

#include <cstdint>
#include <vector>

#include "oxa/graph/csr.hpp"

namespace oxa::graph::connectivity {

// The builder's multigraph, kept only as far as connectivity needs it: a
// disjoint-set forest over the nodes joined by each added edge.
class Forest {
 public:
  explicit Forest(std::uint32_t n);
  std::uint32_t find(std::uint32_t v);
  void join(std::uint32_t a, std::uint32_t b);
  std::uint32_t size() const { return static_cast<std::uint32_t>(parent_.size()); }

 private:
  std::vector<std::uint32_t> parent_;
};

// Entry-checking builder (throws GraphError).
Forest build_graph_from_csr(const CsrView& g);

// Components with their nodes ascending, ordered by their smallest node:
// component c is nodes[offsets[c] .. offsets[c + 1]).
struct Components {
  std::vector<std::uint32_t> nodes;
  std::vector<std::uint64_t> offsets;
  std::size_t count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
};

Components connected_components(const CsrView& g);
// n_nodes must be at least 1 (the caller refuses the null graph).
bool is_connected(const CsrView& g);
// Nodes u whose row lists u, ascending. Only the length is checked.
std::vector<std::uint64_t> selfloop_edges(const CsrView& g);

}  // namespace oxa::graph::connectivity
