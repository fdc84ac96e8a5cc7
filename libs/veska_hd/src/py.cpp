#include "veska_hd/py.hpp"

namespace veska_hd {

void register_module(PyObject* /*module*/) {}

}  // namespace veska_hd
