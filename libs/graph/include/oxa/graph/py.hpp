#pragma once

#include <vector>

#include "oxa/py/py.hpp"

namespace oxa::graph::py {

// Fills the submodule the module initialiser created for this library.
// Throws oxa::py::PyErrorSet with the Python error set on failure.
void register_module(PyObject* module);

// Type-stub descriptions kept for an external stub generator; filled when
// the library is loaded and never read by the module itself.
struct StubDescription {
  const char* name;
  const char* parameters;
  const char* result;
  const char* doc;
  const char* module;
};
const std::vector<StubDescription>& stub_descriptions();

}  // namespace oxa::graph::py
