#pragma once

#include "oxa_py/py.hpp"

namespace vovuvovovez::py {

// Fills `oxa_mcp_native.engine`. Throws oxa_py::PyErrorSet on failure; a
// missing host package `oxa_mcp.errors` is a fault (oxa_py::Fault).
void register_module(PyObject* module);

// The process-wide SnapshotFenceError type (borrowed), once registered.
PyObject* snapshot_fence_error_type();

}  // namespace vovuvovovez::py
