// oxa_mcp_native.engine: the five classes and SnapshotFenceError, in this
// order, each also listed in __all__.
#include <cstring>

#include "internal.hpp"
#include "oxa/engine/py.hpp"

namespace oxa::engine::py {

namespace {

// The stub types the classes' declarations share: what a row gives, what a
// parameter may be (bool binds as an integer, a date as its ISO text, and
// any object that gives an integer or a float as that number), and one
// statement's parameters, positional or named.
constexpr oxa::py::TypeAlias kTypeAliases[] = {
    {"oxa_mcp_native.engine", "_SqlValue", "None | int | float | str | bytes"},
    {"oxa_mcp_native.engine", "_SqlParameter", "_SqlValue | datetime.date | SupportsIndex | SupportsFloat"},
    {"oxa_mcp_native.engine", "_Parameters", "Iterable[_SqlParameter] | dict[str, _SqlParameter]"},
};
[[maybe_unused]] const bool kTypeAliasesDeclared = oxa::py::declare(kTypeAliases);

}  // namespace

Borrow Borrow::shared(BorrowFlag& f) {
  if (f.state < 0) oxa::py::raise_runtime_error("Already mutably borrowed");
  ++f.state;
  return Borrow(&f);
}

Borrow Borrow::exclusive(BorrowFlag& f) {
  if (f.state != 0) oxa::py::raise_runtime_error("Already borrowed");
  f.state = -1;
  return Borrow(&f);
}

Borrow::~Borrow() {
  if (!f_) return;
  if (f_->state < 0) {
    f_->state = 0;
  } else {
    --f_->state;
  }
}

void add_kept_type(PyObject* module, PyType_Spec* spec, PyTypeObject*& cell) {
  if (!cell) {
    oxa::py::Ref type = oxa::py::check_new(PyType_FromSpec(spec));
    cell = reinterpret_cast<PyTypeObject*>(type.release());  // kept for the process's life
  }
  const char* dot = std::strrchr(spec->name, '.');
  oxa::py::add_to_module(module, dot ? dot + 1 : spec->name, reinterpret_cast<PyObject*>(cell));
}

void register_module(PyObject* module) {
  add_connection(module);
  add_cursor(module);
  add_row(module);
  add_raw_conn(module);
  add_index_snapshot(module);
  oxa::py::add_to_module(module, "SnapshotFenceError", snapshot_fence_error());
}

}  // namespace oxa::engine::py
