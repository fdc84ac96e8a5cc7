#pragma once

#include "oxa_py/py.hpp"

namespace oxa_mcp_vec_core {

// Fills the submodule the module initialiser created for this library.
// Throws oxa_py::PyErrorSet with the Python error set on failure.
void register_module(PyObject* module);

}  // namespace oxa_mcp_vec_core
