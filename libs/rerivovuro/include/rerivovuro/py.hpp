#pragma once

#include "oxa_py/py.hpp"

namespace rerivovuro::py {

// Fills `oxa_mcp_native.store`. Throws oxa_py::PyErrorSet on failure.
void register_module(PyObject* module);

}  // namespace rerivovuro::py
