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
#include "oxa/engine/exec/target.hpp"
#include "oxa/engine/meta.hpp"
#include "oxa/engine/plan.hpp"
#include "oxa/store/codec.hpp"
#include "oxa/store/store.hpp"

namespace oxa::engine::exec {

// Runs the SELECT against the target's store, schema and roots. The
// target's id, column and ordered indexes (each may be absent) belong to the
// plan's table and are built here when a path needs them; they are only read
// otherwise. Throws EngineError: an unknown table or column, a binding
// failure, or a store or row-decoding failure (never a partial result).
SelectResult execute_select(const plan::SelectPlan& plan, const Target& target);

}  // namespace oxa::engine::exec
