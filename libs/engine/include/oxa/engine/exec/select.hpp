// SELECT execution: one planned SELECT against the store, answered from the
// table's rows or, where one fits, from the connection's in-memory indexes.
// Every path gives the rows the full scan gives; the result is materialised
// before the call returns.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "oxa/engine/catalog.hpp"
#include "oxa/engine/exec/indexes.hpp"
#include "oxa/engine/meta.hpp"
#include "oxa/engine/plan.hpp"
#include "oxa/store/codec.hpp"
#include "oxa/store/store.hpp"

namespace oxa::engine::exec {

// (output column name, value) pairs in output-column order.
using ResultRow = std::vector<std::pair<std::string, oxa::store::codec::Value>>;

struct SelectResult {
  std::vector<ResultRow> rows;
  std::vector<std::string> names;
};

// Runs the SELECT. The indexes (each may be null) belong to the plan's table
// and are built here when a path needs them; they are only read otherwise.
// Throws EngineError: an unknown table or column, a binding failure, or a
// store or row-decoding failure (never a partial result).
SelectResult execute_select(const plan::SelectPlan& plan, oxa::store::Store& store, const catalog::Catalog& catalog,
                            const meta::TableRoots& roots, IdIndex* id_index, ColIndex* col_index,
                            OrderedColIndex* ordered_index);

}  // namespace oxa::engine::exec
