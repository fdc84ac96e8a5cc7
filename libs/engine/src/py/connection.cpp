// Connection: the sqlite3-shaped handle over the shared backing connection.
// Each handle holds one reference in a slot that close empties; statements,
// opening and the index sharing run without the interpreter lock, the
// short members wait for the mutex with it. Any thread holding the
// interpreter lock may call a handle; one object used from two threads at
// once gets the borrow errors.
#include <new>

#include "internal.hpp"
#include "oxa/engine/conn/sidecar.hpp"

namespace oxa::engine::py {

namespace {

// Python allocates this struct as zeroed memory and runs no C++ constructor on it, so the default
// member initialisers below have no effect there. new_connection builds the members in place and
// connection_dealloc takes them down; a new C++ member needs a line in new_connection and, if it
// owns something, one in connection_dealloc.
struct PyConnection {
  PyObject_HEAD
  Shared inner;                     // empty once closed
  PyObject* row_factory = nullptr;  // owned; only stored
  // Methods that use the backing connection take this flag shared; close and the row_factory
  // setter take it exclusively. That stops close from emptying the slot while another thread is
  // inside a statement that has let go of the interpreter lock.
  BorrowFlag borrow;
};

// Filled through add_connection, which has to run before new_connection allocates from it.
PyTypeObject* g_type = nullptr;

// A row factory may refer back to its handle; the collector frees such a
// cycle, and the handle's collection releases the file as usual.
using Gc = oxa::py::Collected<PyConnection, &PyConnection::row_factory>;

PyConnection* as_conn(PyObject* self) { return reinterpret_cast<PyConnection*>(self); }

// Wraps one holder of a backing connection in a new Python object. The holder is moved in, so the
// use count that close later reads is not raised by a leftover copy.
Ref new_connection(Shared inner) {
  PyObject* o = oxa::py::check(g_type->tp_alloc(g_type, 0));
  PyConnection* c = as_conn(o);
  // Placement new is needed because no Shared lives in this memory yet; a plain assignment would
  // treat raw bytes as an existing pointer to release.
  new (&c->inner) Shared(std::move(inner));
  c->row_factory = nullptr;
  new (&c->borrow) BorrowFlag();
  return Ref::steal(o);
}

// Also reached for a handle that was never closed, in which case the backing reference is given up
// here. After an explicit close the slot is already empty and only the row factory is left to
// release.
void connection_dealloc(PyObject* self) {
  oxa::py::dealloc(self, [&] {
    PyConnection* c = as_conn(self);
    drop_backing(c->inner);
    Py_CLEAR(c->row_factory);
  });
}

// The open handle's backing connection (a new reference), or the
// closed-database error.
Shared open_inner(PyObject* self) {
  // The copy is a holder of its own, so the backing connection outlives the call that uses it. The
  // caller must already hold a borrow, since this function reads the slot without taking one.
  Shared s = as_conn(self)->inner;
  if (!s) raise_closed(conn::kClosedDatabase);
  return s;
}

// Shared path of open and open_read_only: runs the opener without the interpreter lock, then wraps
// the result in a first handle. Store errors are converted to EngineError, so both kinds leave
// through the same raise.
template <class F>
auto open_or_fail(const std::string& path, F&& opener) {
  std::optional<conn::Connection> opened;
  std::optional<EngineError> failure;
  // The two error types are carried out of this block as values because raising a Python exception
  // needs the interpreter lock, which is held again only after the block.
  oxa::py::without_gil([&] {
    try {
      opened.emplace(opener(path));
    } catch (const EngineError& e) {
      failure = e;
    } catch (const oxa::store::error::StoreError& e) {
      failure = EngineError::from_store(e);
    }
  });
  // Has to come before the dereference below: when the opener failed, opened is empty.
  if (failure) raise_engine_error(*failure);
  return new_connection(std::make_shared<Backing>(std::move(*opened))).release();
}

constexpr Decl kOpen{.name = "open", .kind = Method::StaticMethod,
                     .params = {{"path", "str"}, {"embed_dim", "int", "0"}}, .returns = "Connection",
                     .doc = "Open (or create) the engine database at `path`. `embed_dim` is accepted\n"
                            "for parity with the reference open signature."};
PyObject* open(PyObject*, const Args& a) {
  // An owned copy, because the opener reads the path while the interpreter lock is released.
  const std::string path(oxa::py::arg_str(a[0]));
  // The number is converted and thrown away, so a wrong argument type still raises although the
  // value has no effect. A null entry means that the caller left the argument out.
  if (a[1]) (void)oxa::py::arg_i64(a[1]);
  return open_or_fail(path, [](const std::string& p) { return conn::Connection::open(p); });
}

constexpr Decl kOpenReadOnly{.name = "open_read_only", .kind = Method::StaticMethod,
                             .params = {{"path", "str"}, {"embed_dim", "int", "0"}}, .returns = "Connection",
                             .doc = "Open an existing store for lock-free read-only access."};
PyObject* open_read_only(PyObject*, const Args& a) {
  const std::string path(oxa::py::arg_str(a[0]));
  if (a[1]) (void)oxa::py::arg_i64(a[1]);
  return open_or_fail(path, [](const std::string& p) { return conn::Connection::open_read_only(p); });
}

constexpr Decl kExecute{.name = "execute", .kind = Method::Method,
                        .params = {{"sql", "str"}, {"params", "_Parameters | None", "None"}}, .returns = "Cursor",
                        .doc = "Execute one statement and return a Cursor."};
// Arguments are read before the slot is checked, so a sql value of the wrong type is reported even
// on a closed handle. The returned cursor becomes a further holder: with one handle and one live
// cursor the use count is 2, and closing the handle leaves the file open until the cursor lets go
// too.
PyObject* execute(PyObject* self, const Args& a) {
  Borrow b = Borrow::shared(as_conn(self)->borrow);
  const std::string_view sql = oxa::py::arg_str(a[0]);
  Shared s = open_inner(self);
  CursorState state = run_execute(*s, sql, a[1]);
  // The statement has finished by now, so the local holder can be moved into the cursor. The null
  // gate makes later statements on that cursor take the plain route instead of a raw adapter's
  // gated one.
  return new_cursor(std::move(state), std::move(s), nullptr).release();
}

constexpr Decl kExecutemany{.name = "executemany", .kind = Method::Method,
                            .params = {{"sql", "str"}, {"seq_of_params", "Iterable[_Parameters]"}}, .returns = "Cursor",
                            .doc = "Execute one statement once per parameter row and return a Cursor."};
PyObject* executemany(PyObject* self, const Args& a) {
  Borrow b = Borrow::shared(as_conn(self)->borrow);
  const std::string_view sql = oxa::py::arg_str(a[0]);
  Shared s = open_inner(self);
  // The parameter rows are consumed inside this call; the cursor gets the finished state and never
  // goes back to the iterable.
  CursorState state = run_executemany(*s, sql, a[1]);
  return new_cursor(std::move(state), std::move(s), nullptr).release();
}

constexpr Decl kCursor{.name = "cursor", .kind = Method::Method, .returns = "Cursor",
                       .doc = "A new connection-bound cursor (starts empty)."};
// Runs no statement, but still needs an open handle: the cursor takes its own holder now and keeps
// it even if this handle is closed before the first execute.
PyObject* cursor(PyObject* self) {
  Borrow b = Borrow::shared(as_conn(self)->borrow);
  return new_cursor(CursorState::empty(), open_inner(self), nullptr).release();
}

constexpr Decl kExportBuiltIndexes{
    .name = "export_built_indexes", .kind = Method::Method, .returns = "IndexSnapshot",
    .doc = "Export this connection's built indexes as an opaque snapshot that a\n"
           "freshly opened reader can adopt, sharing the index data without copying\n"
           "it. Empty while a transaction is open. Waits for a busy connection with\n"
           "the interpreter lock released."};
PyObject* export_built_indexes(PyObject* self) {
  Borrow b = Borrow::shared(as_conn(self)->borrow);
  Shared s = open_inner(self);
  // converting sits outside the unlocked section, so an exception has left that section, and the
  // interpreter lock is back, before it becomes a Python error.
  auto entries = converting([&] {
    return holding_conn_without_gil(*s, [](conn::Connection& c) { return conn::export_built_indexes(c); });
  });
  return new_index_snapshot(std::move(entries)).release();
}

constexpr Decl kTryExportBuiltIndexes{
    .name = "try_export_built_indexes", .kind = Method::Method, .returns = "IndexSnapshot | None",
    .doc = "Non-blocking variant: returns None instead of waiting when the\n"
           "connection mutex is held (a busy writer)."};
PyObject* try_export_built_indexes(PyObject* self) {
  Borrow b = Borrow::shared(as_conn(self)->borrow);
  Shared s = open_inner(self);
  auto entries = converting([&] {
    return try_holding_conn_with_gil(*s, [](conn::Connection& c) { return conn::export_built_indexes(c); });
  });
  // An absent value means that the mutex was busy. A free mutex with nothing to export gives a
  // snapshot without entries instead, so callers can tell "try again" from "nothing there".
  if (!entries) return oxa::py::none().release();
  return new_index_snapshot(std::move(*entries)).release();
}

constexpr Decl kAdoptBuiltIndexes{
    .name = "adopt_built_indexes", .kind = Method::Method, .params = {{"snapshot", "IndexSnapshot"}}, .returns = "None",
    .doc = "Adopt built index pairs from `snapshot` for every table whose stamped\n"
           "write-generation and column set match this connection's committed\n"
           "state; mismatches are skipped (the lazy build remains the fallback)."};
PyObject* adopt_built_indexes(PyObject* self, const Args& a) {
  Borrow b = Borrow::shared(as_conn(self)->borrow);
  // The snapshot never changes and the caller's argument keeps it alive, so
  // its entries are read in place, without the interpreter lock.
  const auto& entries = index_snapshot_entries(a[0]);
  Shared s = open_inner(self);
  converting(
      [&] { holding_conn_without_gil(*s, [&](conn::Connection& c) { conn::adopt_built_indexes(c, entries); }); });
  return oxa::py::none().release();
}

constexpr Decl kShare{.name = "share", .kind = Method::Method, .returns = "Connection",
                      .doc = "A new Connection sharing this one's backing store: a distinct holder that\n"
                             "keeps the file open until the last holder closes."};
// Copies only the pointer; no file is opened. The new handle has its own slot, borrow flag and
// empty row factory, so closing either one leaves the other usable, but both work on the same
// transaction and the same caches.
PyObject* share(PyObject* self) {
  Borrow b = Borrow::shared(as_conn(self)->borrow);
  return new_connection(open_inner(self)).release();
}

constexpr Decl kRawConn{.name = "raw_conn", .kind = Method::Method, .params = {{"read_only", "bool", "False"}},
                        .returns = "RawConn",
                        .doc = "Return an auto-commit raw adapter backed by this connection, enforcing\n"
                               "the `read_only` constraint at the adapter layer \u2014 the surface\n"
                               "`get_veska_raw_conn` calls for the daemon-down direct-access path."};
PyObject* raw_conn(PyObject* self, const Args& a) {
  Borrow b = Borrow::shared(as_conn(self)->borrow);
  // An omitted argument arrives as null and counts as False.
  const bool read_only = a[0] ? oxa::py::arg_bool(a[0]) : false;
  return new_raw_conn(open_inner(self), read_only).release();
}

constexpr Decl kCommit{.name = "commit", .kind = Method::Method, .returns = "None",
                       .doc = "Commit the open write transaction, if any."};
PyObject* commit(PyObject* self) {
  Borrow b = Borrow::shared(as_conn(self)->borrow);
  Shared s = open_inner(self);
  // The transaction belongs to the backing connection, not to this handle, so the commit also
  // covers statements run through cursors and shared handles on the same backing.
  converting([&] { holding_conn_with_gil(*s, [](conn::Connection& c) { c.commit(); }); });
  return oxa::py::none().release();
}

constexpr Decl kRollback{.name = "rollback", .kind = Method::Method, .returns = "None",
                         .doc = "Roll back the open write transaction, if any."};
PyObject* rollback(PyObject* self) {
  Borrow b = Borrow::shared(as_conn(self)->borrow);
  Shared s = open_inner(self);
  converting([&] { holding_conn_with_gil(*s, [](conn::Connection& c) { c.rollback(); }); });
  return oxa::py::none().release();
}

constexpr Decl kClose{.name = "close", .kind = Method::Method, .returns = "None",
                      .doc = "Close the connection (an uncommitted transaction is discarded)."};
// Empties the slot first and does the closing work afterwards, so the handle counts as closed even
// when that work fails. A second close finds the slot empty and returns None without touching the
// mutex.
PyObject* close(PyObject* self) {
  // Exclusive, so a close during a running statement in another thread gets the borrow error
  // instead of waiting or pulling the connection away.
  Borrow b = Borrow::exclusive(as_conn(self)->borrow);
  Shared taken = std::move(as_conn(self)->inner);
  as_conn(self)->inner.reset();
  if (!taken) return oxa::py::none().release();
  // The holder was moved, not copied, out of the slot, so a lone handle reads 1 here and closes
  // the file. With one cursor still open the count is 2 and only release_holder runs; a copy would
  // have made the lone handle read 2 as well.
  const bool last = taken.use_count() == 1;
  std::optional<EngineError> failure;
  try {
    holding_conn_with_gil(*taken, [&](conn::Connection& c) {
      if (last) {
        // Rolls back (dropping the caches), flushes a writer, releases the file.
        c.close();
      } else {
        // Other holders keep the file open and locked.
        c.release_holder();
      }
    });
  } catch (const EngineError& e) {
    // Kept back until the reference below is dropped, so a failed close still gives up this
    // handle's hold on the backing connection.
    failure = e;
  }
  taken.reset();
  if (failure) raise_engine_error(*failure);
  return oxa::py::none().release();
}

PyObject* get_is_closed(PyObject* self, void*) {
  return oxa::py::guard([&]() -> PyObject* {
    Borrow b = Borrow::shared(as_conn(self)->borrow);
    // Reads the slot directly rather than through open_inner, because a closed handle must answer
    // True here, not raise.
    Shared s = as_conn(self)->inner;
    if (!s) return oxa::py::to_py_bool(true).release();
    // A filled slot is not proof of an open connection: the backing may have been closed or have
    // lost its file while this handle still pointed at it. The check takes the mutex, so it can
    // wait for a statement running in another thread.
    const bool closed = converting(
        [&] { return holding_conn_with_gil(*s, [](conn::Connection& c) { return c.is_closed() || !c.file_open(); }); });
    return oxa::py::to_py_bool(closed).release();
  });
}

constexpr Decl kSetVecLabelHwm{.name = "set_vec_label_hwm", .kind = Method::Method,
                               .params = {{"table", "str"}, {"value", "int"}}, .returns = "None",
                               .doc = "Set `table`'s vec_label high-water mark to an absolute `value`, persisting\n"
                                      "it so the next auto-assigned label is `value + 1`."};
PyObject* set_vec_label_hwm(PyObject* self, const Args& a) {
  Borrow b = Borrow::shared(as_conn(self)->borrow);
  // Both arguments are converted before the mutex is taken, so a bad table or value raises without
  // having touched the stored mark.
  const std::string table(oxa::py::arg_str(a[0]));
  const std::int64_t value = oxa::py::arg_i64(a[1]);
  Shared s = open_inner(self);
  converting([&] {
    holding_conn_with_gil(*s, [&](conn::Connection& c) {
      c.set_vec_label_hwm(table, value);
    });
  });
  return oxa::py::none().release();
}

constexpr Decl kPersistColIndexes{
    .name = "persist_col_indexes", .kind = Method::Method, .returns = "None",
    .doc = "Build every declared-index table's column index and atomically persist\n"
           "the set to the on-disk sidecar, stamped with each table's committed\n"
           "write-generation."};
PyObject* persist_col_indexes(PyObject* self) {
  Borrow b = Borrow::shared(as_conn(self)->borrow);
  Shared s = open_inner(self);
  // Runs with the interpreter lock held, unlike publish_read_models, so other Python threads stand
  // still while the indexes are built and written.
  converting([&] { holding_conn_with_gil(*s, [](conn::Connection& c) { conn::persist_col_indexes(c); }); });
  return oxa::py::none().release();
}

constexpr Decl kPublishReadModels{
    .name = "publish_read_models", .kind = Method::Method, .returns = "None",
    .doc = "Writer-only: ensure-build and publish the read models (col/id index\n"
           "pair + committed row count) for every col-indexed table, so reader\n"
           "connections adopt them instead of paying per-query scans."};
PyObject* publish_read_models(PyObject* self) {
  Borrow b = Borrow::shared(as_conn(self)->borrow);
  Shared s = open_inner(self);
  // Other Python threads can run during the build. The shared borrow keeps them from closing this
  // handle meanwhile, and the local holder keeps the backing alive.
  converting([&] { holding_conn_without_gil(*s, [](conn::Connection& c) { conn::publish_read_models(c); }); });
  return oxa::py::none().release();
}

// One body for two Python methods: Col = true asks for the column index, false for the id index.
// The method table picks the instantiation, so swapping the two there would compile and give wrong
// answers.
template <bool Col>
PyObject* index_ready(PyObject* self, const Args& a) {
  Borrow b = Borrow::shared(as_conn(self)->borrow);
  const std::string table(oxa::py::arg_str(a[0]));
  Shared s = open_inner(self);
  const bool ready = index_built<Col>(*s, table);
  return oxa::py::to_py_bool(ready).release();
}

constexpr Decl kColIndexReady{.name = "col_index_ready", .kind = Method::Method, .params = {{"table", "str"}},
                              .returns = "bool",
                              .doc = "Whether this connection holds a built column index for `table`."};
constexpr Decl kIdIndexReady{.name = "id_index_ready", .kind = Method::Method, .params = {{"table", "str"}},
                             .returns = "bool",
                             .doc = "Whether this connection holds a built id index for `table`."};

PyObject* get_in_transaction(PyObject* self, void*) {
  return oxa::py::guard([&]() -> PyObject* {
    Borrow b = Borrow::shared(as_conn(self)->borrow);
    Shared s = as_conn(self)->inner;
    // A closed handle has no open transaction and answers False, whereas commit and rollback raise
    // on it.
    if (!s) return oxa::py::to_py_bool(false).release();
    const bool open = converting(
        [&] { return holding_conn_with_gil(*s, [](conn::Connection& c) { return c.is_in_transaction(); }); });
    return oxa::py::to_py_bool(open).release();
  });
}

constexpr Decl kEnter{.name = "__enter__", .kind = Method::Method, .returns = "Connection"};
// Returns the same object with a new reference and does not look at the slot, so a with statement
// can be entered on a closed handle; the closed error then comes from the first statement or from
// __exit__.
PyObject* enter(PyObject* self) { return Py_NewRef(self); }

// Common body of the scan counter methods. The return type of f decides the Python result: void
// gives None, a number gives an int.
template <class F>
PyObject* counter(PyObject* self, F&& f) {
  Borrow b = Borrow::shared(as_conn(self)->borrow);
  Shared s = open_inner(self);
  using R = decltype(f(std::declval<conn::Connection&>()));
  // The branch must be resolved at compile time, since a variable of type void in the other branch
  // would not compile.
  if constexpr (std::is_void_v<R>) {
    converting([&] { holding_conn_with_gil(*s, [&](conn::Connection& c) { f(c); }); });
    return oxa::py::none().release();
  } else {
    const R n = converting([&] { return holding_conn_with_gil(*s, [&](conn::Connection& c) { return f(c); }); });
    return oxa::py::to_py_uint(n).release();
  }
}

constexpr Decl kFullScanCount{.name = "full_scan_count", .kind = Method::Method, .returns = "int",
                              .doc = "Return the number of whole-tree scans the backing store has issued since\n"
                                     "the last ``reset_full_scan_count`` call."};
PyObject* full_scan_count(PyObject* self) {
  return counter(self, [](conn::Connection& c) { return c.scan_count(conn::ScanCounter::FullScans); });
}
constexpr Decl kResetFullScanCount{.name = "reset_full_scan_count", .kind = Method::Method, .returns = "None",
                                   .doc = "Reset the whole-tree-scan counter to zero."};
// The counter is kept by the backing connection, so a reset through one handle also zeroes what
// its shared handles read.
PyObject* reset_full_scan_count(PyObject* self) {
  return counter(self, [](conn::Connection& c) { c.reset_scan_count(conn::ScanCounter::FullScans); });
}
constexpr Decl kCellsVisitedCount{.name = "cells_visited_count", .kind = Method::Method, .returns = "int",
                                  .doc = "Return the number of leaf cells the backing store's streaming scans have\n"
                                         "visited since the last ``reset_cells_visited_count`` call."};
PyObject* cells_visited_count(PyObject* self) {
  return counter(self, [](conn::Connection& c) { return c.scan_count(conn::ScanCounter::CellsVisited); });
}
constexpr Decl kResetCellsVisitedCount{.name = "reset_cells_visited_count", .kind = Method::Method,
                                       .returns = "None",
                                       .doc = "Reset the cells-visited counter to zero."};
PyObject* reset_cells_visited_count(PyObject* self) {
  return counter(self, [](conn::Connection& c) { c.reset_scan_count(conn::ScanCounter::CellsVisited); });
}

constexpr Decl kExit{.name = "__exit__", .kind = Method::Method,
                     .params = {{"exc_type", "object"}, {"_exc_val", "object"}, {"_exc_tb", "object"}},
                     .returns = "Literal[False]",
                     .doc = "Commit on success, roll back on error \u2014 leaving the connection open and\n"
                            "reusable, matching stdlib `sqlite3.Connection.__exit__`."};
PyObject* exit(PyObject* self, const Args& a) {
  Borrow b = Borrow::shared(as_conn(self)->borrow);
  // Python passes None as the exception type when the with block ended normally; an exception
  // class in its place selects the rollback.
  const bool ok = a[0] == Py_None;
  // A handle closed inside its own with block raises the closed-database error here, after the
  // block has run.
  Shared s = open_inner(self);
  converting([&] {
    holding_conn_with_gil(*s, [&](conn::Connection& c) {
      if (ok) {
        c.commit();
      } else {
        c.rollback();
      }
    });
  });
  // False tells Python not to swallow the block's exception. If the commit itself fails, control
  // does not get here and that error leaves the with statement.
  return oxa::py::to_py_bool(false).release();
}

// Takes no borrow: it only reads a pointer and adds a reference under the interpreter lock, so it
// works even while another thread is running a statement on this handle.
PyObject* get_row_factory(PyObject* self, void*) {
  PyObject* f = as_conn(self)->row_factory;
  return Py_NewRef(f ? f : Py_None);
}

int set_row_factory(PyObject* self, PyObject* value, void*) {
  return oxa::py::guard_int([&] {
    // Python calls a setter with a null value for del, which is refused here before the field is
    // touched.
    if (!value) oxa::py::raise(PyExc_AttributeError, "can't delete attribute");
    Borrow b = Borrow::exclusive(as_conn(self)->borrow);
    PyObject* old = as_conn(self)->row_factory;
    // None is stored as null and turned back into None by the getter. The new reference is taken
    // before the old one is dropped, so assigning the object that is already stored cannot free
    // it.
    as_conn(self)->row_factory = value == Py_None ? nullptr : Py_NewRef(value);
    // Comes last because dropping the old factory can run Python code, which may read row_factory
    // on this handle and must find the new value there.
    Py_XDECREF(old);
    return 0;
  });
}

// Python reads this table up to the all-null entry, so new methods go above it.
PyMethodDef g_methods[] = {
    oxa::py::method<kOpen, open>(),
    oxa::py::method<kOpenReadOnly, open_read_only>(),
    oxa::py::method<kExecute, execute>(),
    oxa::py::method<kExecutemany, executemany>(),
    oxa::py::method<kCursor, cursor>(),
    oxa::py::method<kExportBuiltIndexes, export_built_indexes>(),
    oxa::py::method<kTryExportBuiltIndexes, try_export_built_indexes>(),
    oxa::py::method<kAdoptBuiltIndexes, adopt_built_indexes>(),
    oxa::py::method<kShare, share>(),
    oxa::py::method<kRawConn, raw_conn>(),
    oxa::py::method<kCommit, commit>(),
    oxa::py::method<kRollback, rollback>(),
    oxa::py::method<kClose, close>(),
    oxa::py::method<kSetVecLabelHwm, set_vec_label_hwm>(),
    oxa::py::method<kPersistColIndexes, persist_col_indexes>(),
    oxa::py::method<kPublishReadModels, publish_read_models>(),
    oxa::py::method<kColIndexReady, index_ready<true>>(),
    oxa::py::method<kIdIndexReady, index_ready<false>>(),
    oxa::py::method<kEnter, enter>(),
    oxa::py::method<kFullScanCount, full_scan_count>(),
    oxa::py::method<kResetFullScanCount, reset_full_scan_count>(),
    oxa::py::method<kCellsVisitedCount, cells_visited_count>(),
    oxa::py::method<kResetCellsVisitedCount, reset_cells_visited_count>(),
    oxa::py::method<kExit, exit>(),
    {nullptr, nullptr, 0, nullptr},
};

constexpr Decl kRowFactory{.name = "Connection.row_factory", .kind = Method::Attribute, .returns = "Any"};
constexpr Decl kIsClosed{
    .name = "Connection.is_closed", .kind = Method::Property, .returns = "bool",
    .doc = "True once this handle has been closed or its backing store file/lock has\nbeen released."};
constexpr Decl kInTransaction{.name = "Connection.in_transaction", .kind = Method::Property, .returns = "bool",
                              .doc = "True when an outer BEGIN is open and not yet committed/rolled back."};

// Only row_factory is given a setter; assigning to the other two attributes from Python fails.
PyGetSetDef g_getset[] = {
    oxa::py::getset<kRowFactory>(get_row_factory, set_row_factory),
    oxa::py::getset<kIsClosed>(get_is_closed),
    oxa::py::getset<kInTransaction>(get_in_transaction),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

char g_doc[] =
    "The sqlite3-shaped connection.\n\n"
    "Holds the shared backing connection in an optional slot so that `close`\n"
    "can give this handle's reference up at once; every method of a closed\n"
    "handle raises the closed-connection error, as the standard `sqlite3`\n"
    "module does.";

// Construction from Python is turned off, because an object made that way would skip
// new_connection and its in-place member setup. The traverse and clear slots belong together with
// the collector flags in g_spec.
PyType_Slot g_slots[] = {
    {Py_tp_doc, g_doc},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_new, oxa::py::slot(oxa::py::no_constructor_new)},
    {Py_tp_dealloc, oxa::py::slot(connection_dealloc)},
    {Py_tp_traverse, oxa::py::slot(Gc::traverse)},
    {Py_tp_clear, oxa::py::slot(Gc::clear)},
    {0, nullptr},
};

PyType_Spec g_spec = {"oxa_mcp_native.engine.Connection", sizeof(PyConnection), 0, Gc::flags, g_slots};

}  // namespace

void add_connection(PyObject* module) { add_kept_type(module, &g_spec, g_type); }

}  // namespace oxa::engine::py
