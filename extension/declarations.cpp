// oxa_mcp_native_declarations: a module of the build tree only, never
// installed, through which scripts/stubgen reads what the live module does
// not show: the stub types of every declaration the bindings registered
// when their libraries were loaded, and the type aliases they name. It
// links the same bindings as oxa_mcp_native, whole, and runs none of them.
#include "oxa/py/py.hpp"

namespace {

using oxa::py::Ref;

const char* kind_name(oxa::py::Kind k) {
  switch (k) {
    case oxa::py::Kind::Function: return "function";
    case oxa::py::Kind::Method: return "method";
    case oxa::py::Kind::StaticMethod: return "staticmethod";
    case oxa::py::Kind::ClassMethod: return "classmethod";
    case oxa::py::Kind::Constructor: return "constructor";
    case oxa::py::Kind::Property: return "property";
    case oxa::py::Kind::Attribute: return "attribute";
    case oxa::py::Kind::Slot: return "slot";
  }
  return "?";
}

Ref str_or_none(const char* s) { return s ? oxa::py::to_py_str(s) : oxa::py::none(); }

Ref tuple_of(std::initializer_list<Ref> items) {
  Ref t = oxa::py::check_new(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (const Ref& item : items) PyTuple_SET_ITEM(t.get(), i++, Ref(item).release());
  return t;
}

// [(kind, name, doc, [(parameter, type, default)], returns)]: doc is what the
// live member's __doc__ is (None for none), default None for a required
// parameter, returns None for a constructor.
PyObject* declarations(PyObject*, PyObject*) {
  return oxa::py::guard([]() -> PyObject* {
    Ref out = oxa::py::check_new(PyList_New(0));
    for (const oxa::py::Declared& d : oxa::py::declarations()) {
      Ref params = oxa::py::check_new(PyList_New(0));
      for (std::size_t i = 0; i < d.decl->size(); ++i) {
        const oxa::py::Param& p = d.decl->params[i];
        Ref param = tuple_of({oxa::py::to_py_str(p.name), oxa::py::to_py_str(p.type), str_or_none(p.default_text)});
        oxa::py::check_int(PyList_Append(params.get(), param.get()));
      }
      Ref entry = tuple_of({oxa::py::to_py_str(kind_name(d.decl->kind)), oxa::py::to_py_str(d.decl->name),
                            str_or_none(d.doc), params, str_or_none(d.decl->returns)});
      oxa::py::check_int(PyList_Append(out.get(), entry.get()));
    }
    return out.release();
  });
}

// [(module, name, type)] in the order each module declared them.
PyObject* type_aliases(PyObject*, PyObject*) {
  return oxa::py::guard([]() -> PyObject* {
    Ref out = oxa::py::check_new(PyList_New(0));
    for (const oxa::py::TypeAlias* a : oxa::py::type_aliases()) {
      Ref entry = tuple_of({oxa::py::to_py_str(a->module), oxa::py::to_py_str(a->name), oxa::py::to_py_str(a->type)});
      oxa::py::check_int(PyList_Append(out.get(), entry.get()));
    }
    return out.release();
  });
}

PyMethodDef g_functions[] = {
    {"declarations", declarations, METH_NOARGS, nullptr},
    {"type_aliases", type_aliases, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT, "oxa_mcp_native_declarations", nullptr, 0, g_functions, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_oxa_mcp_native_declarations() { return PyModule_Create(&g_definition); }
