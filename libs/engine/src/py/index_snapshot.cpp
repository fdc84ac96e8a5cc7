// IndexSnapshot: an opaque, immutable set of built indexes in transit from
// one connection to others. It refers to no connection, so it may be passed
// between threads and connections freely.
#include "internal.hpp"

namespace oxa::engine::py {

namespace {

struct PyIndexSnapshot {
  PyObject_HEAD
};

PyTypeObject* g_type = nullptr;

void snapshot_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

char g_doc[] =
    "Opaque transferable snapshot of built index pairs (see\n"
    "`Connection.export_built_indexes` / `Connection.adopt_built_indexes`).";

PyType_Slot g_slots[] = {
    {Py_tp_doc, g_doc},
    {Py_tp_new, oxa::py::slot(oxa::py::no_constructor_new)},
    {Py_tp_dealloc, oxa::py::slot(snapshot_dealloc)},
    {0, nullptr},
};

// Carries no module of its own: the interpreter reports builtins, as for a
// type made from a bare name (which would warn at creation).
PyType_Spec g_spec = {"builtins.IndexSnapshot", sizeof(PyIndexSnapshot), 0, Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

void add_index_snapshot(PyObject* module) { add_kept_type(module, &g_spec, g_type); }

}  // namespace oxa::engine::py
