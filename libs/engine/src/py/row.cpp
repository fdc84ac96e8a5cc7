// Row: one result row, read by position or by column name. A row owns a
// copy of its values and shares its result's column names; it refers to no
// connection, so any thread holding the interpreter lock may read it.
#include <new>

#include "internal.hpp"

namespace oxa::engine::py {

namespace {

// The Python object header with a C++ Row in the same allocation. Python's allocator runs no C++
// constructor, so new_row builds the Row in place and row_dealloc runs its destructor by hand;
// each must match the other.
struct PyRow {
  PyObject_HEAD
  conn::Row row;
};

// Filled in through add_row, which must have run before new_row, since that dereferences it.
PyTypeObject* g_type = nullptr;

PyRow* as_row(PyObject* self) { return reinterpret_cast<PyRow*>(self); }

void row_dealloc(PyObject* self) {
  oxa::py::dealloc(self, [&] { as_row(self)->row.~Row(); });
}

constexpr Decl kGetItem{.name = "Row.__getitem__", .kind = Method::Slot, .params = {{"key", "int | str"}},
                        .returns = "_SqlValue"};
PyObject* row_subscript(PyObject* self, PyObject* key) {
  return oxa::py::guard([&]() -> PyObject* {
    const conn::Row& r = as_row(self)->row;
    const auto n = static_cast<long long>(r.values.size());
    // Any object with __index__ counts as a position, so True reads as 1.
    if (PyLong_Check(key) || PyIndex_Check(key)) {
      if (Ref index = oxa::py::number_index(key)) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
        // A result of -1 is either the real number or a failed conversion; only the pending Python
        // error tells them apart.
        if (overflow == 0 && !(i == -1 && PyErr_Occurred())) {
          // Negative positions count from the end: with 3 values, -1 becomes 2, while -4 becomes
          // -1 and is refused.
          if (i < 0) i += n;
          if (i < 0 || i >= n) oxa::py::raise(PyExc_IndexError, "row index out of range");
          return value_to_py(r.values[static_cast<std::size_t>(i)]).release();
        }
      }
      // Drops whatever the failed conversion left pending, so that the error raised further down
      // is the one the caller sees.
      PyErr_Clear();
    }
    if (PyUnicode_Check(key)) {
      Py_ssize_t len = 0;
      if (const char* p = PyUnicode_AsUTF8AndSize(key, &len)) {
        const std::string_view name(p, static_cast<std::size_t>(len));
        const auto& keys = *r.keys;
        for (std::size_t i = 0; i < keys.size(); ++i) {
          // Names compare byte for byte, case included, and the first of several equal names wins.
          if (keys[i] != name) continue;
          if (i < r.values.size()) return value_to_py(r.values[i]).release();
          break;
        }
        PyErr_SetObject(PyExc_KeyError, key);
        throw oxa::py::PyErrorSet();
      }
      // A str holding a lone surrogate has no UTF-8 form; it ends in the TypeError below.
      PyErr_Clear();
    }
    oxa::py::raise_type_error("row index must be an int or a column name");
  });
}

constexpr Decl kLen{.name = "Row.__len__", .kind = Method::Slot, .returns = "int"};
Py_ssize_t row_length(PyObject* self) { return static_cast<Py_ssize_t>(as_row(self)->row.values.size()); }

constexpr Decl kIter{.name = "Row.__iter__", .kind = Method::Slot, .returns = "Iterator[_SqlValue]"};
PyObject* row_iter(PyObject* self) {
  return oxa::py::guard([&]() -> PyObject* {
    const conn::Row& r = as_row(self)->row;
    Ref list = oxa::py::check_new(PyList_New(static_cast<Py_ssize_t>(r.values.size())));
    for (std::size_t i = 0; i < r.values.size(); ++i) {
      // The list takes over the reference, hence the release. Should a conversion throw midway,
      // dropping the list is sound, as its unfilled slots are null.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value_to_py(r.values[i]).release());
    }
    // The iterator holds its own reference to the list, so it outlives this function's and does
    // not need the row.
    return oxa::py::check(PyObject_GetIter(list.get()));
  });
}

constexpr Decl kKeys{.name = "keys", .kind = Method::Method, .returns = "list[str]",
                     .doc = "The column names in order (sqlite3.Row.keys())."};
// Builds a new list on each call, so a caller that changes it leaves the shared names alone.
PyObject* keys(PyObject* self) {
  const auto& names = *as_row(self)->row.keys;
  Ref list = oxa::py::check_new(PyList_New(static_cast<Py_ssize_t>(names.size())));
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), oxa::py::to_py_str(names[i]).release());
  }
  return list.release();
}

PyMethodDef g_methods[] = {
    oxa::py::method<kKeys, keys>(),
    {nullptr, nullptr, 0, nullptr},
};

char g_doc[] = "A sqlite3.Row-compatible result row: dict-like (by name) AND positional.";

// Subscripting goes through the mapping slot because that one receives the key as given, str or
// int; a sequence slot would take positions only.
PyType_Slot g_slots[] = {
    {Py_tp_doc, g_doc},
    {Py_tp_methods, g_methods},
    {Py_tp_new, oxa::py::slot(oxa::py::no_constructor_new)},
    {Py_tp_dealloc, oxa::py::slot(row_dealloc)},
    {Py_mp_subscript, oxa::py::slot<kGetItem>(row_subscript)},
    {Py_mp_length, oxa::py::slot<kLen>(row_length)},
    {Py_tp_iter, oxa::py::slot<kIter>(row_iter)},
    {0, nullptr},
};

PyType_Spec g_spec = {"oxa_mcp_native.engine.Row", sizeof(PyRow), 0, Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

// Returns a new reference. The return after the switch serves a tag outside the listed ones.
Ref value_to_py(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Null:
      return oxa::py::none();
    case Value::Tag::Integer:
      return oxa::py::to_py_int(v.as_integer());
    case Value::Tag::Real:
      return oxa::py::to_py_float(v.as_real());
    case Value::Tag::Text:
      return oxa::py::to_py_str(v.as_text());
    case Value::Tag::Blob:
      return oxa::py::to_py_bytes(v.as_blob().data(), v.as_blob().size());
  }
  return oxa::py::none();
}

Ref new_row(conn::Row row) {
  // Allocates through tp_alloc directly, since tp_new is the slot that turns Python callers away.
  PyObject* o = oxa::py::check(g_type->tp_alloc(g_type, 0));
  new (&as_row(o)->row) conn::Row(std::move(row));
  return Ref::steal(o);
}

void add_row(PyObject* module) { add_kept_type(module, &g_spec, g_type); }

}  // namespace oxa::engine::py
