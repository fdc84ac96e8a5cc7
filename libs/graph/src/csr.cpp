/*
 * Screens CSR input at two levels of strictness and turns each refusal into a GraphError.
 * validate_csr checks row bounds and entries up front, so rows can then be indexed without further
 * tests. check_builder_length settles only the length and node count, leaving bounds and entries
 * to walk_checked_entries, which tests them as it reads.
 */
#include "oxa/graph/csr.hpp"

namespace oxa::graph {

std::string plus_one_text(std::uint64_t n) {
  if (n != UINT64_MAX) return std::to_string(n + 1);
  return "18446744073709551616";
}

void validate_csr(const CsrView& g) {
  if (!length_matches(g)) {
    throw GraphError::invalid_node("indptr length " + std::to_string(g.indptr_len) +
                                   " != n_nodes + 1 = " + plus_one_text(g.n_nodes));
  }
  // Starting from 0 makes a negative first offset fail as a decrease; equal neighbours pass and
  // mean an empty row.
  std::int64_t prev = 0;
  for (std::size_t j = 0; j < g.indptr_len; ++j) {
    const std::int64_t cur = g.indptr[j];
    if (cur < prev) {
      throw GraphError::invalid_node("indptr not monotonic at " + std::to_string(j) + ": " + std::to_string(cur) +
                                     " < " + std::to_string(prev));
    }
    prev = cur;
  }
  const std::int64_t tail = g.indptr[g.n_nodes];
  if (tail < 0 || static_cast<std::uint64_t>(tail) != g.indices_len) {
    throw GraphError::invalid_node("indptr tail " + std::to_string(tail) + " != indices length " +
                                   std::to_string(g.indices_len));
  }
  for (std::size_t k = 0; k < g.indices_len; ++k) {
    const std::int64_t v = g.indices[k];
    if (v < 0 || static_cast<std::uint64_t>(v) >= g.n_nodes) {
      throw GraphError::invalid_node("indices[" + std::to_string(k) + "] = " + std::to_string(v) +
                                     " out of range [0, " + std::to_string(g.n_nodes) + ")");
    }
  }
}

void check_builder_length(const CsrView& g) {
  if (!length_matches(g)) {
    throw GraphError::invalid_node("indptr length " + std::to_string(g.indptr_len) + " != n_nodes + 1 (" +
                                   plus_one_text(g.n_nodes) + ")");
  }
  // The builders narrow n_nodes to 32 bits after this call. At the cap itself the highest index is
  // 0xFFFFFFFE, so 0xFFFFFFFF stays free as a marker.
  if (g.n_nodes > kMaxBuilderNodes) {
    throw GraphError::invalid_node("n_nodes " + std::to_string(g.n_nodes) + " exceeds the " +
                                   std::to_string(kMaxBuilderNodes) + " nodes a graph can hold");
  }
}

}  // namespace oxa::graph
