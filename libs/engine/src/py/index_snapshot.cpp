// IndexSnapshot: an opaque, immutable set of built indexes in transit from
// one connection to others. It refers to no connection: its indexes share
// their maps with the exporter, which copies a map before it ever changes
// it, so the snapshot never changes after it was made and may be passed
// between threads and connections freely. Members run with the interpreter
// lock held; the entries are only read after creation, so a connection may
// read them without it while the caller keeps the object alive.
#include <new>

#include "internal.hpp"

namespace oxa::engine::py {

namespace {

using Entries = std::vector<conn::IndexSnapshotEntry>;

struct PyIndexSnapshot {
  PyObject_HEAD
  Entries entries;  // fixed at creation
};

PyTypeObject* g_type = nullptr;

PyIndexSnapshot* as_snapshot(PyObject* self) { return reinterpret_cast<PyIndexSnapshot*>(self); }

void snapshot_dealloc(PyObject* self) {
  oxa::py::dealloc(self, [&] { as_snapshot(self)->entries.~Entries(); });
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

Ref new_index_snapshot(Entries entries) {
  PyObject* o = oxa::py::check(g_type->tp_alloc(g_type, 0));
  new (&as_snapshot(o)->entries) Entries(std::move(entries));
  return Ref::steal(o);
}

const Entries& index_snapshot_entries(oxa::py::Arg a) {
  if (Py_TYPE(a.object) != g_type) oxa::py::raise_cannot_convert(a, "IndexSnapshot");
  return as_snapshot(a.object)->entries;
}

void add_index_snapshot(PyObject* module) { add_kept_type(module, &g_spec, g_type); }

}  // namespace oxa::engine::py
