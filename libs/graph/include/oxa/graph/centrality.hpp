// Brandes betweenness centrality on the entry-checked undirected multigraph.
#pragma once

#include <cstddef>
#include <vector>

#include "oxa/graph/csr.hpp"

namespace oxa::graph::centrality {

// Graphs with at least this many nodes run their sources in parallel.
inline constexpr std::size_t kParallelThreshold = 50;

// Entry-checking builder (throws GraphError). Each entry v >= u of row u is
// one edge, so repeated entries are parallel edges. Self-loops are kept out
// of the adjacency: they never lie on a shortest path.
Adjacency build_graph_from_csr(const CsrView& g);

// Unweighted betweenness, endpoints excluded; normalized scales by
// 1 / ((n - 1)(n - 2)) when n >= 3, otherwise raw scores are halved.
std::vector<double> betweenness_centrality(const Adjacency& graph, bool normalized);

}  // namespace oxa::graph::centrality
