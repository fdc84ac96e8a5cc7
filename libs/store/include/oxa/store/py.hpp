#pragma once

#include "oxa/py/py.hpp"

namespace oxa::store::py {

// Fills `oxa_mcp_native.store`. Throws oxa::py::PyErrorSet on failure.
void register_module(PyObject* module);

}  // namespace oxa::store::py
