// Python parameters as engine values, and the two statement calls. Every
// parameter is converted with the interpreter lock held; the statement then
// runs without it, and the connection's mutex is taken only after the lock
// is released and given up before it is taken back. Conversion runs the
// caller's Python code (iterators, __index__, __float__, isoformat) through
// call_python: a thread ended there at exit parks before the rows and
// iterators it holds are dropped without the interpreter lock.
#include <string>
#include <utility>
#include <vector>

#include "internal.hpp"

namespace oxa::engine::py {

namespace {

using oxa::py::call_python;
using oxa::py::Ref;

// The next item of `it` (a new reference), or null at the end or on error.
Ref next_item(PyObject* it) {
  return Ref::steal(call_python([it] { return PyIter_Next(it); }));
}

Ref iterator_of(PyObject* iterable) {
  return oxa::py::check_new(call_python([iterable] { return PyObject_GetIter(iterable); }));
}

// A test that fails discards its exception and lets the next one decide.
void discard_error() { PyErr_Clear(); }

std::string text_of(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) oxa::py::throw_current();
  return std::string(p, static_cast<std::size_t>(n));
}

conn::NamedParams named_of(PyObject* dict) {
  // A snapshot of the items: a conversion may run Python code that changes
  // the dictionary.
  Ref items = oxa::py::check_new(call_python([dict] { return PyDict_Items(dict); }));
  conn::NamedParams named;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  named.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "parameter names must be str, not %.200s", Py_TYPE(key)->tp_name);
      oxa::py::throw_current();
    }
    std::string name = text_of(key);
    named.insert_or_assign(std::move(name), py_to_value(PyTuple_GET_ITEM(pair, 1)));
  }
  return named;
}

std::vector<Value> positional_of(PyObject* iterable) {
  std::vector<Value> out;
  // A tuple or list is read by position, as its own iterator reads it (a
  // list a conversion changes is read to its current end).
  if (PyTuple_CheckExact(iterable)) {
    const Py_ssize_t n = PyTuple_GET_SIZE(iterable);
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(py_to_value(PyTuple_GET_ITEM(iterable, i)));
    return out;
  }
  if (PyList_CheckExact(iterable)) {
    out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(iterable)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(iterable, i));
      out.push_back(py_to_value(item.get()));
    }
    return out;
  }
  Ref it = iterator_of(iterable);
  while (Ref item = next_item(it.get())) out.push_back(py_to_value(item.get()));
  if (PyErr_Occurred()) oxa::py::throw_current();
  return out;
}

conn::Params bind(PyObject* params) {
  conn::Params b;
  if (!params || params == Py_None) return b;
  if (PyDict_Check(params)) {
    b.named = named_of(params);
  } else {
    b.positional = positional_of(params);
  }
  return b;
}

// Runs f() with the connection query-only when `on`, then puts its own flag
// back: a read-only adapter's statement meets the connection's refusals too,
// and a batch of its rows runs without a write transaction. (The adapter
// answers PRAGMA query_only itself, so no statement run here sets the flag.)
template <class F>
decltype(auto) query_only_while(conn::Connection& c, bool on, F&& f) {
  if (!on) return f();
  struct Restore {
    conn::Connection& c;
    bool saved;
    ~Restore() { c.set_query_only(saved); }
  } restore{c, c.is_query_only()};
  c.set_query_only(true);
  return f();
}

}  // namespace

std::optional<std::string> datetime_to_iso(PyObject* obj) {
  Ref module = oxa::py::check_new(call_python([] { return PyImport_ImportModule("datetime"); }));
  auto attr = [&](const char* name) {
    return oxa::py::check_new(call_python([&] { return PyObject_GetAttrString(module.get(), name); }));
  };
  Ref datetime_cls = attr("datetime");
  Ref date_cls = attr("date");
  auto is_a = [obj](PyObject* cls) {
    return oxa::py::check_int(call_python([obj, cls] { return PyObject_IsInstance(obj, cls); })) != 0;
  };
  Ref iso;
  if (is_a(datetime_cls.get())) {
    Ref sep = oxa::py::check_new(PyUnicode_FromString(" "));
    iso = oxa::py::check_new(call_python([&] { return PyObject_CallMethod(obj, "isoformat", "O", sep.get()); }));
  } else if (is_a(date_cls.get())) {
    iso = oxa::py::check_new(call_python([obj] { return PyObject_CallMethod(obj, "isoformat", nullptr); }));
  } else {
    return std::nullopt;
  }
  if (!PyUnicode_Check(iso.get())) {
    PyErr_Format(PyExc_TypeError, "isoformat() returned %.200s, not str", Py_TYPE(iso.get())->tp_name);
    oxa::py::throw_current();
  }
  return text_of(iso.get());
}

Value py_to_value(PyObject* obj) {
  if (obj == Py_None) return Value::null();
  // The exact built-in types meet only their own test below: answered first,
  // without the subclass searches.
  if (PyUnicode_CheckExact(obj)) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(obj, &n)) return Value::text(std::string(p, static_cast<std::size_t>(n)));
    discard_error();
  } else if (PyFloat_CheckExact(obj)) {
    return Value::real(PyFloat_AS_DOUBLE(obj));
  } else if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0) oxa::py::raise_overflow_error("Python int too large to convert to a 64-bit INTEGER");
    return Value::integer(v);
  }
  if (PyBool_Check(obj)) return Value::integer(obj == Py_True ? 1 : 0);
  if (PyFloat_Check(obj)) return Value::real(PyFloat_AS_DOUBLE(obj));
  if (PyLong_Check(obj) || PyIndex_Check(obj)) {
    if (Ref index = oxa::py::number_index(obj)) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (overflow != 0) {
        // Stored as a REAL it would come back as another number.
        oxa::py::raise_overflow_error("Python int too large to convert to a 64-bit INTEGER");
      }
      if (v != -1 || !PyErr_Occurred()) return Value::integer(v);
    }
    discard_error();
  }
  if (PyNumber_Check(obj) && !PyUnicode_Check(obj)) {
    const double d = call_python([obj] { return PyFloat_AsDouble(obj); });
    if (d != -1.0 || !PyErr_Occurred()) return Value::real(d);
    discard_error();
  }
  if (PyUnicode_Check(obj)) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(obj, &n)) return Value::text(std::string(p, static_cast<std::size_t>(n)));
    discard_error();
  }
  if (PyBytes_Check(obj)) {
    return Value::blob(std::string_view(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj))));
  }
  if (std::optional<std::string> iso = datetime_to_iso(obj)) return Value::text(std::move(*iso));
  Ref name = oxa::py::check_new(PyType_GetName(Py_TYPE(obj)));
  if (!PyUnicode_Check(name.get())) oxa::py::raise_runtime_error("unsupported bind parameter type: ");
  oxa::py::raise_runtime_error("unsupported bind parameter type: " + text_of(name.get()));
}

CursorState run_execute(Backing& b, std::string_view sql, PyObject* params, bool query_only) {
  conn::Params p = bind(params);
  return converting([&] {
    return holding_conn_without_gil(b, [&](conn::Connection& c) {
      return query_only_while(c, query_only, [&] { return c.execute_inner(sql, p.positional, p.named); });
    });
  });
}

CursorState run_executemany(Backing& b, std::string_view sql, PyObject* seq_of_params, bool query_only) {
  // Rows go straight into the positional batch until a mapping shows up;
  // then every row becomes a (positional, named) pair.
  std::vector<std::vector<Value>> positional;
  std::vector<conn::Params> rows;
  bool any_named = false;
  {
    Ref it = iterator_of(seq_of_params);
    if (PyList_CheckExact(seq_of_params))
      positional.reserve(static_cast<std::size_t>(PyList_GET_SIZE(seq_of_params)));
    else if (PyTuple_CheckExact(seq_of_params))
      positional.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(seq_of_params)));
    while (Ref row = next_item(it.get())) {
      if (PyDict_Check(row.get())) {
        if (!any_named) {
          rows.reserve(positional.size() + 1);
          for (std::vector<Value>& r : positional) rows.push_back(conn::Params{std::move(r), std::nullopt});
          positional.clear();
          any_named = true;
        }
        rows.push_back(conn::Params{{}, named_of(row.get())});
      } else if (any_named) {
        rows.push_back(conn::Params{positional_of(row.get()), std::nullopt});
      } else {
        positional.push_back(positional_of(row.get()));
      }
    }
    if (PyErr_Occurred()) oxa::py::throw_current();
  }
  if (!any_named) {
    return converting([&] {
      return holding_conn_without_gil(b, [&](conn::Connection& c) {
        return query_only_while(c, query_only, [&] { return c.executemany(sql, positional); });
      });
    });
  }
  return converting([&] {
    return holding_conn_without_gil(b, [&](conn::Connection& c) {
      return query_only_while(c, query_only, [&] { return c.execute_rows(sql, rows); });
    });
  });
}

CursorState run_gated(Backing& b, Gate& gate, std::string_view sql, PyObject* params, bool many) {
  conn::WriteGate g = conn::raw_conn_gate(gate.query_only, sql, gate.read_only);
  switch (g.kind) {
    case conn::WriteGate::Kind::Set:
      return CursorState::empty();
    case conn::WriteGate::Kind::Report:
      return CursorState::query_only_report(g.flag);
    case conn::WriteGate::Kind::ReadOnlyViolation:
      raise_engine_error(EngineError::operational(std::string(conn::kReadonlyDatabase)));
    case conn::WriteGate::Kind::Delegate:
      break;
  }
  return many ? run_executemany(b, g.sql, params, gate.query_only) : run_execute(b, g.sql, params, gate.query_only);
}

void release_if_last(Shared ref) noexcept {
  if (ref && ref.use_count() == 1) {
    try {
      holding_conn_with_gil(*ref, [](conn::Connection& c) { c.unlock_file(); });
    } catch (abi::__forced_unwind&) {
      oxa::py::park_ending_thread();
    } catch (...) {
      // Destroying the connection below closes the file all the same.
    }
  }
  ref.reset();
}

}  // namespace oxa::engine::py
