#include "rerivovuro/py.hpp"

namespace rerivovuro::py {

void register_module(PyObject* /*module*/) {}

}  // namespace rerivovuro::py
