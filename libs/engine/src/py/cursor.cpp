// Cursor: a materialised result handed out row by row, and further
// statements on the connection it came from. Fetching takes no mutex: the
// result is the cursor's own. The cursor keeps the backing connection alive
// until it is closed or collected; any thread holding the interpreter lock
// may call it, and one object used from two threads at once gets the
// borrow errors.
#include <algorithm>
#include <new>

#include "internal.hpp"

namespace oxa::engine::py {

namespace {

// The result and the connection are independent parts: fetching uses only state, while running a
// statement needs conn. That is why rows can still be read after close has emptied the slot.
struct PyCursor {
  PyObject_HEAD
  CursorState state;
  Shared conn;                // empty once closed
  // Chooses the route in run_statement: when set, the cursor's statements go through the gate;
  // when null, straight to the connection.
  std::shared_ptr<Gate> gate;  // set when made by a raw adapter
  BorrowFlag borrow;
};

PyTypeObject* g_type = nullptr;

PyCursor* as_cursor(PyObject* self) { return reinterpret_cast<PyCursor*>(self); }

// Python frees the memory without running C++ destructors, so the gate and the result are
// destroyed by hand. The backing reference may already be gone if close was called.
void cursor_dealloc(PyObject* self) {
  oxa::py::dealloc(self, [&] {
    PyCursor* c = as_cursor(self);
    drop_backing(c->conn);
    c->gate.~shared_ptr();
    c->state.~CursorState();
  });
}

// The rows from the position on, at most `limit` of them, as a list. A row
// is read once: it moves out of the result into its Row object.
PyObject* take_rows(PyCursor* c, std::uint64_t limit) {
  const std::size_t total = c->state.rows.size();
  // Clamping the start keeps total - from below from wrapping around. With 10 rows, position 7 and
  // a limit of 5, from is 7, n is min(5, 3) = 3 and the position moves to 10; the next call gets
  // an empty list.
  const std::size_t from = std::min(c->state.pos, total);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limit, total - from));
  Ref list = oxa::py::check_new(PyList_New(static_cast<Py_ssize_t>(n)));
  // Advanced before the rows are moved out, so if building a Row fails halfway, a later fetch does
  // not hand out rows that have already been emptied.
  c->state.pos = from + n;
  for (std::size_t i = 0; i < n; ++i) {
    // PyList_SET_ITEM takes over the reference, hence the release. It may be used only because the
    // list is new and its slots are still empty.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_row(std::move(c->state.rows[from + i])).release());
  }
  return list.release();
}

PyObject* run_statement(PyObject* self, const Args& a, bool many) {
  PyCursor* c = as_cursor(self);
  // Held for the whole statement, so a fetch or close from another thread gets the borrow error
  // while the result is being replaced.
  Borrow b = Borrow::exclusive(c->borrow);
  const std::string_view sql = oxa::py::arg_str(a[0]);
  if (!c->conn) raise_closed(conn::kClosedCursor);
  Shared conn = c->conn;
  std::shared_ptr<Gate> gate = c->gate;
  // A gate takes precedence over the choice between one and many, and receives that choice as an
  // argument.
  CursorState state = gate ? run_gated(*conn, *gate, sql, a[1], many)
                           : many ? run_executemany(*conn, sql, a[1])
                                  : run_execute(*conn, sql, a[1]);
  // Replaced only after the statement has succeeded: one that raises leaves the previous rows and
  // position in place to be fetched.
  c->state = std::move(state);
  return Py_NewRef(self);
}

constexpr Decl kExecute{.name = "execute", .kind = Method::Method,
                        .params = {{"sql", "str"}, {"params", "_Parameters | None", "None"}}, .returns = "Cursor",
                        .doc = "Run `sql` through the bound connection and mirror the result here."};
PyObject* execute(PyObject* self, const Args& a) { return run_statement(self, a, false); }

constexpr Decl kExecutemany{.name = "executemany", .kind = Method::Method,
                            .params = {{"sql", "str"}, {"seq_of_params", "Iterable[_Parameters]"}}, .returns = "Cursor",
                            .doc = "Run `sql` once per parameter row and mirror the result here."};
PyObject* executemany(PyObject* self, const Args& a) { return run_statement(self, a, true); }

// Returns null with no Python error set when the rows are used up; fetchone turns that into None,
// while cursor_next passes it on. Callers hold the exclusive borrow, as the row is moved out and
// the position changes.
PyObject* next_row(PyCursor* c) {
  if (c->state.pos >= c->state.rows.size()) return nullptr;
  conn::Row row = std::move(c->state.rows[c->state.pos]);
  ++c->state.pos;
  return new_row(std::move(row)).release();
}

constexpr Decl kFetchone{.name = "fetchone", .kind = Method::Method, .returns = "Row | None",
                         .doc = "Return the next row, or `None` when exhausted."};
PyObject* fetchone(PyObject* self) {
  Borrow b = Borrow::exclusive(as_cursor(self)->borrow);
  PyObject* row = next_row(as_cursor(self));
  return row ? row : oxa::py::none().release();
}

constexpr Decl kFetchall{.name = "fetchall", .kind = Method::Method, .returns = "list[Row]",
                         .doc = "Return all remaining rows."};
PyObject* fetchall(PyObject* self) {
  Borrow b = Borrow::exclusive(as_cursor(self)->borrow);
  // The largest limit makes the remaining row count the smaller value, so the rest is taken in one
  // go.
  return take_rows(as_cursor(self), UINT64_MAX);
}

constexpr Decl kFetchmany{.name = "fetchmany", .kind = Method::Method, .params = {{"size", "int"}},
                          .returns = "list[Row]", .doc = "Return up to `size` rows."};
PyObject* fetchmany(PyObject* self, const Args& a) {
  const std::uint64_t size = oxa::py::arg_u64(a[0]);
  Borrow b = Borrow::exclusive(as_cursor(self)->borrow);
  // A size of 0 gives an empty list and leaves the position alone; a size beyond the remaining
  // rows gives just those rows.
  return take_rows(as_cursor(self), size);
}

constexpr Decl kClose{.name = "close", .kind = Method::Method, .returns = "None",
                      .doc = "Give up this cursor's reference to the shared connection at once; when it is the\n"
                             "last holder, the database file and its lock are released here. Rows already\n"
                             "materialised stay fetchable; a further execute raises the closed-cursor error."};
PyObject* close(PyObject* self) {
  PyCursor* c = as_cursor(self);
  Borrow b = Borrow::exclusive(c->borrow);
  // The slot is offered as an rvalue, and the reset after it leaves it empty whether or not the
  // callee moved from it. run_statement relies on that emptiness to raise the closed-cursor error.
  release_if_last(std::move(c->conn));
  c->conn.reset();
  return oxa::py::none().release();
}

PyObject* get_description(PyObject* self, void*) {
  return oxa::py::guard([&]() -> PyObject* {
    PyCursor* c = as_cursor(self);
    Borrow b = Borrow::shared(c->borrow);
    // Without column names the result is an empty tuple, not None. Two columns id and name give
    // two 7-item tuples, each with the name first and six None after it.
    const std::size_t n = c->state.keys ? c->state.keys->size() : 0;
    Ref out = oxa::py::check_new(PyTuple_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) {
      Ref name = oxa::py::to_py_str((*c->state.keys)[i]);
      // PyTuple_Pack adds its own reference to the name, so the local one can go at the end of the
      // round. The finished tuple's reference is then handed to the outer tuple.
      PyObject* t = oxa::py::check(
          PyTuple_Pack(7, name.get(), Py_None, Py_None, Py_None, Py_None, Py_None, Py_None));
      PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), t);
    }
    return out.release();
  });
}

PyObject* get_rowcount(PyObject* self, void*) {
  return oxa::py::guard([&]() -> PyObject* {
    Borrow b = Borrow::shared(as_cursor(self)->borrow);
    return oxa::py::to_py_int(as_cursor(self)->state.rowcount).release();
  });
}

PyObject* get_lastrowid(PyObject* self, void*) {
  return oxa::py::guard([&]() -> PyObject* {
    Borrow b = Borrow::shared(as_cursor(self)->borrow);
    const auto& id = as_cursor(self)->state.lastrowid;
    // Tests whether a label is present, not its value, so a label of 0 comes back as 0 and not as
    // None.
    return (id ? oxa::py::to_py_int(*id) : oxa::py::none()).release();
  });
}

constexpr Decl kIter{.name = "Cursor.__iter__", .kind = Method::Slot, .returns = "Cursor"};
// The cursor is its own iterator and keeps its position: a for loop after one fetchone starts at
// the second row, and a second loop over the same result yields nothing.
PyObject* cursor_iter(PyObject* self) {
  return oxa::py::guard([&]() -> PyObject* {
    Borrow b = Borrow::shared(as_cursor(self)->borrow);
    return Py_NewRef(self);
  });
}

constexpr Decl kNext{.name = "Cursor.__next__", .kind = Method::Slot, .returns = "Row"};
// Takes the exclusive borrow anew for each row, so between two steps of a loop other calls on the
// cursor are allowed and change what comes next.
PyObject* cursor_next(PyObject* self) {
  // nullptr without an exception set ends the iteration.
  return oxa::py::guard([&]() -> PyObject* {
    Borrow b = Borrow::exclusive(as_cursor(self)->borrow);
    return next_row(as_cursor(self));
  });
}

PyMethodDef g_methods[] = {
    oxa::py::method<kExecute, execute>(),
    oxa::py::method<kExecutemany, executemany>(),
    oxa::py::method<kFetchone, fetchone>(),
    oxa::py::method<kFetchall, fetchall>(),
    oxa::py::method<kFetchmany, fetchmany>(),
    oxa::py::method<kClose, close>(),
    {nullptr, nullptr, 0, nullptr},
};

constexpr Decl kDescription{.name = "Cursor.description", .kind = Method::Property,
                            .returns = "tuple[tuple[str, None, None, None, None, None, None], ...]",
                            .doc = "The DB-API description tuple."};
constexpr Decl kRowcount{.name = "Cursor.rowcount", .kind = Method::Property, .returns = "int",
                         .doc = "The affected-row count (`-1` for a SELECT)."};
constexpr Decl kLastrowid{.name = "Cursor.lastrowid", .kind = Method::Property, .returns = "int | None",
                          .doc = "The injected AUTOINCREMENT label, or `None`."};

PyGetSetDef g_getset[] = {
    oxa::py::getset<kDescription>(get_description),
    oxa::py::getset<kRowcount>(get_rowcount),
    oxa::py::getset<kLastrowid>(get_lastrowid),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

char g_doc[] =
    "A sqlite3.Cursor-compatible cursor over a materialized result set.\n\n"
    "Holds its own reference to the shared backing connection in an optional\n"
    "slot, so `close` can give it up at once instead of at garbage collection.";

PyType_Slot g_slots[] = {
    {Py_tp_doc, g_doc},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_new, oxa::py::slot(oxa::py::no_constructor_new)},
    {Py_tp_dealloc, oxa::py::slot(cursor_dealloc)},
    {Py_tp_iter, oxa::py::slot<kIter>(cursor_iter)},
    {Py_tp_iternext, oxa::py::slot<kNext>(cursor_next)},
    {0, nullptr},
};

PyType_Spec g_spec = {"oxa_mcp_native.engine.Cursor", sizeof(PyCursor), 0, Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

// Builds the members in place for the same reason as new_connection: the allocated memory holds no
// constructed C++ objects. The connection passed in becomes this cursor's own holder, and a null
// gate marks a cursor not made by a raw adapter.
Ref new_cursor(CursorState state, Shared conn, std::shared_ptr<Gate> gate) {
  PyObject* o = oxa::py::check(g_type->tp_alloc(g_type, 0));
  PyCursor* c = as_cursor(o);
  new (&c->state) CursorState(std::move(state));
  new (&c->conn) Shared(std::move(conn));
  new (&c->gate) std::shared_ptr<Gate>(std::move(gate));
  new (&c->borrow) BorrowFlag();
  return Ref::steal(o);
}

void add_cursor(PyObject* module) { add_kept_type(module, &g_spec, g_type); }

}  // namespace oxa::engine::py
