// Average local clustering computed on the raw CSR rows.
#pragma once

#include "oxa/graph/csr.hpp"

namespace oxa::graph::clustering {

// On arrays that passed validate_csr. A row's degree is its raw length
// (self-loop and repeated entries included); pairs are tested with a binary
// search that expects ascending rows.
double compute_average_clustering(const CsrView& g);

}  // namespace oxa::graph::clustering
