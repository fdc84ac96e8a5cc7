#include "oxa_mcp_graph_core/py.hpp"

namespace oxa_mcp_graph_core {

void register_module(PyObject* /*module*/) {}

}  // namespace oxa_mcp_graph_core
