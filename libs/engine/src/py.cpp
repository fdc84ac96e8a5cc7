/*
 * Creates the engine's Python exception class and adds it to the extension module. register_module
 * builds the class on its first call, deriving it from a base class fetched from oxa_mcp.errors,
 * and keeps it in g_state. snapshot_fence_error_type hands out that stored pointer without adding
 * a reference, and gives null until a registration has succeeded.
 */
#include "oxa/engine/py.hpp"

#include <string>

namespace oxa::engine::py {

namespace {

// The module's exception classes, created once per process and kept for
// its life.
struct ModuleState {
  PyObject* snapshot_fence_error = nullptr;
};
ModuleState g_state;

// The message of the pending Python error, cleared.
std::string take_error_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text = "unknown error";
  if (value) {
    if (PyObject* s = PyObject_Str(value)) {
      if (const char* p = PyUnicode_AsUTF8(s)) text = p;
      Py_DECREF(s);
    }
  }
  // A failing str() or UTF-8 conversion sets a new Python error, which must not stay pending while
  // a C++ exception carries the text.
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return text;
}

PyObject* create_snapshot_fence_error() {
  PyObject* errors = PyImport_ImportModule("oxa_mcp.errors");
  if (!errors) throw oxa::py::Fault("failed to import oxa_mcp.errors: " + take_error_text());
  PyObject* base = PyObject_GetAttrString(errors, "OperationalError");
  Py_DECREF(errors);
  if (!base) throw oxa::py::Fault("oxa_mcp.errors has no OperationalError: " + take_error_text());
  PyObject* type = PyErr_NewExceptionWithDoc(
      "oxa_mcp_native.engine.SnapshotFenceError",
      "A read-only snapshot's fence moved: the database file or its write-ahead log changed\n"
      "under the snapshot. Refresh the read-only connection and retry.",
      base, nullptr);
  Py_DECREF(base);
  if (!type) {
    PyErr_Clear();
    throw oxa::py::Fault("Failed to initialize new exception type.");
  }
  return type;
}

}  // namespace

PyObject* snapshot_fence_error_type() { return g_state.snapshot_fence_error; }

void register_module(PyObject* module) {
  // Building the class once keeps its identity: after a second registration, except clauses that
  // hold the earlier class still match.
  if (!g_state.snapshot_fence_error) g_state.snapshot_fence_error = create_snapshot_fence_error();
  oxa::py::add_to_module(module, "SnapshotFenceError", g_state.snapshot_fence_error);
}

}  // namespace oxa::engine::py
