// Average shortest-path length over the largest connected component.
#pragma once

#include <cstdint>
#include <vector>

#include "oxa/graph/csr.hpp"

namespace oxa::graph::shortest {

// Components this large are searched from many sources in parallel.
inline constexpr std::size_t kParallelThreshold = 50;

// The simple undirected graph of a validated CSR: {u, v} for every entry in
// either row, repeats merged, self-loops left out (they never shorten a path).
Adjacency build_ungraph_from_csr(const CsrView& g);

// The largest component (ties: the one with the smallest node id) with its
// nodes renumbered 0..t-1 in ascending id order; empty for an empty graph.
Adjacency largest_connected_component_subgraph(const Adjacency& graph);

// Sum of hop distances from each listed source to every node it reaches,
// and the number of such (source, node) pairs, sources excluded. The graph
// must hold fewer than 2^32 - 1 nodes.
struct DistanceTotals {
  unsigned __int128 sum = 0;
  std::uint64_t pairs = 0;
};
DistanceTotals distance_totals(const Adjacency& graph, const std::vector<std::uint32_t>& sources);

// On arrays that passed validate_csr.
double average_shortest_path_length(const CsrView& g);
double average_shortest_path_length_sampled(const CsrView& g, std::uint64_t n_sources);

}  // namespace oxa::graph::shortest
