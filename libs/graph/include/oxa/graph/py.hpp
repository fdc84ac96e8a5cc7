#pragma once

#include "oxa/py/py.hpp"

namespace oxa::graph::py {

// Fills the submodule the module initialiser created for this library.
// Throws oxa::py::PyErrorSet with the Python error set on failure.
void register_module(PyObject* module);

}  // namespace oxa::graph::py
