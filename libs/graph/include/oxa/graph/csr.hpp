// CSR input shared by the graph functions: a borrowed view of the three
// arguments, the strict validator and the entry-checking walk that both
// multigraph builders use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "oxa/graph/error.hpp"

namespace oxa::graph {

using error::GraphError;

// Row u is indices[indptr[u] .. indptr[u + 1]). Nothing is owned: the arrays
// must outlive the view and stay unchanged while it is read. Read-only, so
// any number of threads may read one view at once.
struct CsrView {
  const std::int64_t* indptr = nullptr;
  std::size_t indptr_len = 0;
  const std::int64_t* indices = nullptr;
  std::size_t indices_len = 0;
  std::uint64_t n_nodes = 0;
};

// Decimal text of n_nodes + 1, which does not fit 64 bits for the largest n.
std::string plus_one_text(std::uint64_t n);

// True when indptr has exactly n_nodes + 1 entries (no overflow for the largest n).
inline bool length_matches(const CsrView& g) {
  return g.n_nodes != UINT64_MAX && g.indptr_len == g.n_nodes + 1;
}

// The strict validator: length, monotonic indptr (0 before position 0),
// tail equal to the length of indices, every entry in [0, n_nodes).
// Throws GraphError.
void validate_csr(const CsrView& g);

// An undirected graph as CSR adjacency with 32-bit node indexes: every edge
// {u, v} appears as v in row u and as u in row v.
struct Adjacency {
  std::uint32_t n = 0;
  std::vector<std::uint64_t> offsets;  // n + 1 entries
  std::vector<std::uint32_t> targets;
  std::uint64_t degree(std::uint32_t u) const { return offsets[u + 1] - offsets[u]; }
};

// The largest graph the multigraph builders hold: node indexes are 32-bit
// with the largest value reserved.
inline constexpr std::uint64_t kMaxBuilderNodes = 0xFFFFFFFFull;

// The entry-checking walk of the multigraph builders. Checks the length,
// then calls edge(u, v) for every entry v >= u of row u, rows in order and
// positions in order; entries below the row's node are skipped after their
// checks. Row bounds are read as unsigned, so a decreasing pair is an empty
// row. Throws GraphError at the first offending position.
void check_builder_length(const CsrView& g);

template <class Edge>
void walk_checked_entries(const CsrView& g, Edge&& edge) {
  const std::uint64_t n = g.n_nodes;
  for (std::uint64_t u = 0; u < n; ++u) {
    const std::uint64_t start = static_cast<std::uint64_t>(g.indptr[u]);
    const std::uint64_t end = static_cast<std::uint64_t>(g.indptr[u + 1]);
    for (std::uint64_t j = start; j < end; ++j) {
      if (j >= g.indices_len) throw GraphError::invalid_node("indices[" + std::to_string(j) + "] out of range");
      const std::int64_t v = g.indices[j];
      if (v < 0) {
        throw GraphError::invalid_node("indices[" + std::to_string(j) + "] = " + std::to_string(v) + " is negative");
      }
      if (static_cast<std::uint64_t>(v) >= n) {
        throw GraphError::invalid_node("indices[" + std::to_string(j) + "] = " + std::to_string(v) + " >= n_nodes (" +
                                       std::to_string(n) + ")");
      }
      if (static_cast<std::uint64_t>(v) >= u) edge(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(v));
    }
  }
}

}  // namespace oxa::graph
