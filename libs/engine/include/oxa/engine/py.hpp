#pragma once

#include "oxa/py/py.hpp"

namespace oxa::engine::py {

// Fills `oxa_mcp_native.engine`. Throws oxa::py::PyErrorSet on failure; a
// missing host package `oxa_mcp.errors` is a fault (oxa::py::Fault).
void register_module(PyObject* module);

// The process-wide SnapshotFenceError type (borrowed), once registered.
PyObject* snapshot_fence_error_type();

}  // namespace oxa::engine::py
