// RawConn: the auto-commit adapter over the shared backing connection, with
// a read-only flag of its own that the cursors it hands out share. Holds one
// reference to the connection until closed or collected; any thread holding
// the interpreter lock may call it, and one object used from two threads at
// once gets the borrow errors.
#include <new>

#include "internal.hpp"

namespace oxa::engine::py {

namespace {

// The memory comes from `tp_alloc`, which runs no C++ constructor, so the initialisers written
// here take no effect by themselves. `new_raw_conn` constructs the members in place and
// `raw_conn_dealloc` ends them by hand; a member added here needs a line in both.
struct PyRawConn {
  PyObject_HEAD
  Shared conn;                      // empty once closed
  // Null stands for None: the setter stores None as null and the getter turns null back into None.
  PyObject* row_factory = nullptr;  // owned; only stored
  std::shared_ptr<Gate> gate;       // the adapter's own query-only flag
  BorrowFlag borrow;
};

// Null until `add_raw_conn` has run once. `new_raw_conn` uses it unchecked, so the class must be
// registered before an adapter is made.
PyTypeObject* g_type = nullptr;

// A row factory may refer back to its handle; the collector frees such a
// cycle, and the handle's collection releases the file as usual.
using Gc = oxa::py::Collected<PyRawConn, &PyRawConn::row_factory>;

PyRawConn* as_raw(PyObject* self) { return reinterpret_cast<PyRawConn*>(self); }

// Also runs for an object whose creation failed at `make_shared` in `new_raw_conn`; `gate` is then
// an empty pointer, which is fine to destroy. `borrow` holds a plain int and needs no destructor.
void raw_conn_dealloc(PyObject* self) {
  oxa::py::dealloc(self, [&] {
    PyRawConn* r = as_raw(self);
    drop_backing(r->conn);
    r->gate.~shared_ptr();
    Py_CLEAR(r->row_factory);
  });
}

// Returns a counted copy, or raises ProgrammingError once closed. Callers take their borrow first,
// so `close` is refused while the copy lives, and the copy is dropped before the borrow ends.
// Otherwise `close` could count 2 holders and skip the early file release.
Shared open_conn(PyObject* self) {
  Shared s = as_raw(self)->conn;
  if (!s) raise_closed(conn::kClosedCursor);
  return s;
}

constexpr Decl kExecute{
    .name = "execute", .kind = Method::Method, .params = {{"sql", "str"}, {"params", "_Parameters | None", "None"}},
    .returns = "Cursor",
    .doc = "Execute `sql` under auto-commit semantics. `PRAGMA query_only` flips this\n"
           "adapter's own flag; a write under read-only raises the stdlib readonly\n"
           "error; everything else delegates to the shared connection. The cursor it\n"
           "returns runs its own statements through this adapter's flag too. An\n"
           "adapter made read-only stays so: clearing its flag, COMMIT and ROLLBACK\n"
           "are refused as writes."};
// Exclusive, because converting the parameters may run Python code and the statement runs without
// the interpreter lock. An iterator in `params` that calls `execute` on this same adapter gets
// RuntimeError "Already borrowed"; one that calls `commit` gets "Already mutably borrowed".
PyObject* execute(PyObject* self, const Args& a) {
  PyRawConn* r = as_raw(self);
  Borrow b = Borrow::exclusive(r->borrow);
  const std::string_view sql = oxa::py::arg_str(a[0]);
  Shared s = open_conn(self);
  std::shared_ptr<Gate> gate = r->gate;
  CursorState state = run_gated(*s, *gate, sql, a[1], false);
  // The cursor takes over both local references, so it counts as a holder of its own: closing the
  // adapter afterwards leaves the file open for it.
  return new_cursor(std::move(state), std::move(s), std::move(gate)).release();
}

constexpr Decl kCommit{.name = "commit", .kind = Method::Method, .returns = "None",
                       .doc = "Commit the shared connection's open transaction (one begun through this\n"
                              "adapter included); with none open, each execute already committed and\n"
                              "nothing is done. A closed adapter, and one made read-only, which can have\n"
                              "begun none, do nothing."};
// Reads the slot directly instead of through `open_conn`, which would raise on a closed adapter.
PyObject* commit(PyObject* self) {
  Borrow b = Borrow::shared(as_raw(self)->borrow);
  Shared s = as_raw(self)->conn;
  // A transaction open under a read-only adapter is another handle's.
  if (s && !as_raw(self)->gate->read_only) {
    // The test and the commit share one hold of the mutex, so no other thread can end the
    // transaction between them.
    converting([&] {
      holding_conn_with_gil(*s, [](conn::Connection& c) {
        if (c.is_in_transaction()) c.commit();
      });
    });
  }
  return oxa::py::none().release();
}

constexpr Decl kRefresh{
    .name = "refresh", .kind = Method::Method, .returns = "bool",
    .doc = "Re-arm the backing read-only connection to the newest committed\n"
           "snapshot in place \u2014 the freshness path that replaces a close + reopen.\n"
           "Unchanged tables keep their adopted indexes; changed tables re-adopt the\n"
           "writer-published pair at the new generation. Returns True when the\n"
           "visible snapshot moved; raises on a read-write backing connection."};
PyObject* refresh(PyObject* self) {
  Borrow b = Borrow::exclusive(as_raw(self)->borrow);
  Shared s = open_conn(self);
  // `converting` stays outermost: an engine error becomes a Python exception only after the mutex
  // is given up and the interpreter lock is held again.
  const bool moved = converting(
      [&] { return holding_conn_without_gil(*s, [](conn::Connection& c) { return c.refresh_read_view(); }); });
  return oxa::py::to_py_bool(moved).release();
}

// One body for both index kinds: `Col` true asks for the column index, false for the id index.
template <bool Col>
PyObject* index_ready(PyObject* self, const Args& a) {
  Borrow b = Borrow::shared(as_raw(self)->borrow);
  const std::string table(oxa::py::arg_str(a[0]));
  Shared s = open_conn(self);
  const bool ready = index_built<Col>(*s, table);
  return oxa::py::to_py_bool(ready).release();
}

constexpr Decl kColIndexReady{.name = "col_index_ready", .kind = Method::Method, .params = {{"table", "str"}},
                              .returns = "bool",
                              .doc = "Whether the backing connection holds a built column index for `table`."};
constexpr Decl kIdIndexReady{.name = "id_index_ready", .kind = Method::Method, .params = {{"table", "str"}},
                             .returns = "bool",
                             .doc = "Whether the backing connection holds a built id index for `table`."};

constexpr Decl kCellsVisitedCount{.name = "cells_visited_count", .kind = Method::Method, .returns = "int",
                                  .doc = "Leaf cells visited by this connection's store since the last reset."};
// The counter belongs to the shared connection, so work done through its other handles and cursors
// shows up here too.
PyObject* cells_visited_count(PyObject* self) {
  Borrow b = Borrow::shared(as_raw(self)->borrow);
  Shared s = open_conn(self);
  const std::uint64_t n = converting([&] {
    return holding_conn_with_gil(*s,
                                 [](conn::Connection& c) { return c.scan_count(conn::ScanCounter::CellsVisited); });
  });
  return oxa::py::to_py_uint(n).release();
}

constexpr Decl kPublishReadModels{
    .name = "publish_read_models", .kind = Method::Method, .returns = "None",
    .doc = "Writer-only: ensure-build and publish the read models for every\n"
           "col-indexed table so reader connections adopt them immediately."};
// A shared borrow although the interpreter lock is released: another thread may enter `commit` or
// `index_ready` on this object and wait for the mutex, while `execute`, `refresh` and `close` are
// refused.
PyObject* publish_read_models(PyObject* self) {
  Borrow b = Borrow::shared(as_raw(self)->borrow);
  Shared s = open_conn(self);
  converting([&] { holding_conn_without_gil(*s, [](conn::Connection& c) { conn::publish_read_models(c); }); });
  return oxa::py::none().release();
}

constexpr Decl kClose{.name = "close", .kind = Method::Method, .returns = "None",
                      .doc = "Drop this adapter's clone of the shared connection so the shared\n"
                             "strong-count decreases deterministically. When this adapter is the last\n"
                             "live holder, the file and its advisory lock are released at once;\n"
                             "otherwise the remaining holder's close or collection releases them."};
PyObject* close(PyObject* self) {
  Borrow b = Borrow::exclusive(as_raw(self)->borrow);
  // Moved, not copied: a copy would raise the count to 2 and the last-holder test would fail. With
  // one cursor still alive the count is 2 and only this reference goes; alone it is 1 and the file
  // is unlocked first. A second `close` passes an empty pointer and does nothing.
  release_if_last(std::move(as_raw(self)->conn));
  as_raw(self)->conn.reset();
  return oxa::py::none().release();
}

// Takes no borrow, so it can be read while another member is running.
PyObject* get_row_factory(PyObject* self, void*) {
  PyObject* f = as_raw(self)->row_factory;
  return Py_NewRef(f ? f : Py_None);
}

int set_row_factory(PyObject* self, PyObject* value, void*) {
  return oxa::py::guard_int([&] {
    // The interpreter passes a null `value` for `del adapter.row_factory`.
    if (!value) oxa::py::raise(PyExc_AttributeError, "can't delete attribute");
    Borrow b = Borrow::exclusive(as_raw(self)->borrow);
    PyObject* old = as_raw(self)->row_factory;
    as_raw(self)->row_factory = value == Py_None ? nullptr : Py_NewRef(value);
    // Dropped last, since it may run the old factory's finaliser, and that code must find the new
    // value in place, not a dying object.
    Py_XDECREF(old);
    return 0;
  });
}

PyMethodDef g_methods[] = {
    oxa::py::method<kExecute, execute>(),
    oxa::py::method<kCommit, commit>(),
    oxa::py::method<kRefresh, refresh>(),
    oxa::py::method<kColIndexReady, index_ready<true>>(),
    oxa::py::method<kIdIndexReady, index_ready<false>>(),
    oxa::py::method<kCellsVisitedCount, cells_visited_count>(),
    oxa::py::method<kPublishReadModels, publish_read_models>(),
    oxa::py::method<kClose, close>(),
    {nullptr, nullptr, 0, nullptr},
};

constexpr Decl kRowFactory{.name = "RawConn.row_factory", .kind = Method::Attribute, .returns = "Any"};

PyGetSetDef g_getset[] = {
    oxa::py::getset<kRowFactory>(get_row_factory, set_row_factory),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

char g_doc[] =
    "The auto-commit raw-access adapter (the daemon-down direct path).\n\n"
    "Holds its own reference to the shared backing connection in an optional\n"
    "slot so that `close` can give it up at once.";

// `Py_tp_new` refuses construction from Python; instances come from `new_raw_conn`.
PyType_Slot g_slots[] = {
    {Py_tp_doc, g_doc},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_new, oxa::py::slot(oxa::py::no_constructor_new)},
    {Py_tp_dealloc, oxa::py::slot(raw_conn_dealloc)},
    {Py_tp_traverse, oxa::py::slot(Gc::traverse)},
    {Py_tp_clear, oxa::py::slot(Gc::clear)},
    {0, nullptr},
};

// `add_kept_type` takes the text after the last dot, "RawConn", as the attribute name in the
// module.
PyType_Spec g_spec = {"oxa_mcp_native.engine.RawConn", sizeof(PyRawConn), 0, Gc::flags, g_slots};

}  // namespace

Ref new_raw_conn(Shared conn, bool read_only) {
  PyObject* o = oxa::py::check(g_type->tp_alloc(g_type, 0));
  PyRawConn* r = as_raw(o);
  new (&r->conn) Shared(std::move(conn));
  r->row_factory = nullptr;
  // Constructed empty first, because `make_shared` may throw. By then `out` owns the object and
  // every member is constructed, so dropping `out` can run the normal deallocation.
  new (&r->gate) std::shared_ptr<Gate>();
  new (&r->borrow) BorrowFlag();
  Ref out = Ref::steal(o);
  r->gate = std::make_shared<Gate>(Gate{.query_only = read_only, .read_only = read_only});
  return out;
}

void add_raw_conn(PyObject* module) { add_kept_type(module, &g_spec, g_type); }

}  // namespace oxa::engine::py
