#include "oxa_mcp_embed_core/py.hpp"

namespace oxa_mcp_embed_core {

void register_module(PyObject* /*module*/) {}

}  // namespace oxa_mcp_embed_core
