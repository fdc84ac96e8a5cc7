#include "oxa_mcp_vec_core/py.hpp"

namespace oxa_mcp_vec_core {

void register_module(PyObject* /*module*/) {}

}  // namespace oxa_mcp_vec_core
