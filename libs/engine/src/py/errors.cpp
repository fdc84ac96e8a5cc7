// Engine errors as Python exceptions. The host's classes are looked up anew
// for every engine error, so a host that replaces one affects the next
// error; whatever goes wrong with the lookup, the engine's text still
// reaches the caller as RuntimeError.
#include <string>

#include "internal.hpp"
#include "oxa/engine/py.hpp"

namespace oxa::engine::py {

namespace {

using oxa::py::Ref;

// Kept for the process's life once looked up.
Ref g_programming_error;
Ref g_operational_error;
PyObject* g_snapshot_fence_error = nullptr;

const char* class_name(EngineError::Kind k) {
  switch (k) {
    case EngineError::Kind::Programming:
      return "ProgrammingError";
    case EngineError::Kind::Integrity:
      return "IntegrityError";
    case EngineError::Kind::StorageCorruption:
      return "DatabaseError";
    default:
      return "OperationalError";
  }
}

[[noreturn]] void raise_runtime(const std::string& text) {
  PyErr_Clear();
  oxa::py::raise_runtime_error(text);
}

// Calls `cls` with the one text argument and raises what it returns; any
// failure of the call gives RuntimeError with the text instead.
[[noreturn]] void raise_instance(PyObject* cls, const std::string& text) {
  Ref arg = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!arg) raise_runtime(text);
  Ref exc = Ref::steal(PyObject_CallOneArg(cls, arg.get()));
  if (!exc || !PyExceptionInstance_Check(exc.get())) raise_runtime(text);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  throw oxa::py::PyErrorSet();
}

PyObject* cached_host_class(Ref& cell, const char* name) {
  if (!cell) {
    Ref cls = oxa::py::import_attr("oxa_mcp.errors", name);
    if (!cell) cell = std::move(cls);
  }
  return cell.get();
}

}  // namespace

void raise_engine_error(const EngineError& e) {
  const std::string& text = e.text();
  if (e.kind() == EngineError::Kind::SnapshotFence) raise_instance(snapshot_fence_error(), text);
  Ref module = Ref::steal(PyImport_ImportModule("oxa_mcp.errors"));
  if (!module) raise_runtime(text);
  Ref cls = Ref::steal(PyObject_GetAttrString(module.get(), class_name(e.kind())));
  if (!cls) raise_runtime(text);
  raise_instance(cls.get(), text);
}

void raise_closed(std::string_view text) {
  oxa::py::raise_with_message(cached_host_class(g_programming_error, "ProgrammingError"), text);
}

PyObject* snapshot_fence_error() {
  if (g_snapshot_fence_error) return g_snapshot_fence_error;
  PyObject* base = nullptr;
  try {
    base = cached_host_class(g_operational_error, "OperationalError");
  } catch (const oxa::py::PyErrorSet&) {
    // The importer sees only this fault, so it names what is missing and
    // how to provide it.
    throw oxa::py::Fault("oxa_mcp.errors.OperationalError cannot be obtained (" + oxa::py::take_error_text() +
                         "): oxa_mcp_native needs its host package oxa_mcp importable; in the oxa_mcp_native "
                         "repository, put its hostpkg/ folder on PYTHONPATH");
  }
  PyObject* type = PyErr_NewExceptionWithDoc(
      "oxa_mcp_native.engine.SnapshotFenceError",
      "A read-only snapshot fence tripped under a concurrent checkpoint; retry the read. Subclasses "
      "oxa_mcp.errors.OperationalError so a broad `except OperationalError` still catches it, while new code "
      "matches this exact class structurally.",
      base, nullptr);
  if (!type) {
    PyErr_Clear();
    throw oxa::py::Fault("Failed to initialize new exception type.");
  }
  // Creating the type can run Python code; a first use on another thread
  // may have won meanwhile.
  if (g_snapshot_fence_error) {
    Py_DECREF(type);
  } else {
    g_snapshot_fence_error = type;
  }
  return g_snapshot_fence_error;
}

PyObject* snapshot_fence_error_type() { return g_snapshot_fence_error; }

}  // namespace oxa::engine::py
