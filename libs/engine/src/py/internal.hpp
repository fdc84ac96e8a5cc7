// What the engine's Python classes share: the backing connection, the
// per-object borrow flag, error conversion, parameter conversion and the
// statement calls, and the constructors of the result objects.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/base/guarded.hpp"
#include "oxa/engine/conn/connection.hpp"
#include "oxa/engine/conn/shared_indexes.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/py/py.hpp"
#include "oxa/store/error.hpp"

namespace oxa::engine::py {

using conn::CursorState;
using error::EngineError;
using oxa::store::codec::Value;

// An engine or store error leaves the connection as the engine describes it
// and later calls proceed; anything else (a fault, an allocation failure)
// may have left it half changed and refuses it for good. A forked child
// shares the parent's file and lock but not its memory: it may not use it.
struct ConnPolicy {
  static constexpr const char* poisoned = "connection poisoned: a prior operation failed unexpectedly; reopen it";
  static constexpr const char* other_process =
      "connection opened in another process: a Connection cannot be used across fork(); open it again";
  using benign = oxa::base::Benign<EngineError, oxa::store::error::StoreError>;
};

// The shared backing connection: one engine connection behind one mutex,
// owned jointly by every handle, cursor and adapter made from it. Copies
// are made and dropped only with the interpreter lock held, so the count
// that release_if_last reads is exact; the mutex is never held while the
// interpreter lock is awaited, and no Python object is made under it.
using Backing = oxa::base::Guarded<conn::Connection, ConnPolicy>;
using Shared = std::shared_ptr<Backing>;

// Each helper is named for what it holds while f runs: the connection's
// mutex, and the interpreter lock or not.
//
// Runs f(connection) holding the connection's mutex, whatever the caller
// holds besides. A store error becomes its engine error; the refusal of a
// poisoned or foreign connection is an Operational engine error carrying the
// refusal's text. Convert a thrown EngineError only after this returns.
template <class F>
decltype(auto) holding_conn(Backing& b, F&& f) {
  try {
    return b.with([&](conn::Connection& c) -> decltype(auto) {
      try {
        return f(c);
      } catch (const oxa::store::error::StoreError& e) {
        throw EngineError::from_store(e);
      }
    });
  } catch (const oxa::base::Unusable& e) {
    throw EngineError::operational(e.what());
  }
}

// Holds the connection's mutex and keeps the interpreter lock. Waiting for
// the mutex with it cannot deadlock: no holder of the mutex awaits it.
template <class F>
decltype(auto) holding_conn_with_gil(Backing& b, F&& f) {
  return holding_conn(b, f);
}

// Holds the connection's mutex with the interpreter lock released for the
// wait and the work.
template <class F>
decltype(auto) holding_conn_without_gil(Backing& b, F&& f) {
  return oxa::py::without_gil([&]() -> decltype(auto) { return holding_conn(b, f); });
}

// Like holding_conn_with_gil, but none at once, without calling f, while
// another thread holds the mutex; f must return a value.
template <class F>
auto try_holding_conn_with_gil(Backing& b, F&& f) {
  try {
    return b.try_with([&](conn::Connection& c) {
      try {
        return f(c);
      } catch (const oxa::store::error::StoreError& e) {
        throw EngineError::from_store(e);
      }
    });
  } catch (const oxa::base::Unusable& e) {
    throw EngineError::operational(e.what());
  }
}

// ------------------------------------------------------------------ borrows

// Who is inside a member of one Python object: >0 shared users, -1 one
// exclusive user. Read and written only with the interpreter lock held; it
// matters while a member runs without it.
struct BorrowFlag {
  int state = 0;
};

class Borrow {
 public:
  static Borrow shared(BorrowFlag& f);
  static Borrow exclusive(BorrowFlag& f);
  Borrow(Borrow&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  Borrow(const Borrow&) = delete;
  ~Borrow();

 private:
  explicit Borrow(BorrowFlag* f) : f_(f) {}
  BorrowFlag* f_;
};

// The raw adapter's own query-only flag, shared with the cursors it hands
// out so their statements pass the same gate. Touched only with the
// interpreter lock held.
struct Gate {
  bool query_only = false;
  bool read_only = false;  // made read-only: query_only stays set for good
};

// ------------------------------------------------------------------ errors

// The exception for an engine error (one argument, the rendered text);
// needs the interpreter lock and must not run under a connection mutex.
[[noreturn]] void raise_engine_error(const EngineError& e);
// ProgrammingError with one of the two closed-handle texts.
[[noreturn]] void raise_closed(std::string_view text);
// The SnapshotFenceError class, created on first use (borrowed).
PyObject* snapshot_fence_error();

// Runs f() and raises its EngineError as the Python exception.
template <class F>
decltype(auto) converting(F&& f) {
  try {
    return f();
  } catch (const EngineError& e) {
    raise_engine_error(e);
  }
}

// --------------------------------------------------------------- parameters

Value py_to_value(PyObject* obj);
std::optional<std::string> datetime_to_iso(PyObject* obj);
// `query_only` holds the connection query-only for the call (a read-only
// raw adapter's statements).
CursorState run_execute(Backing& b, std::string_view sql, PyObject* params, bool query_only = false);
CursorState run_executemany(Backing& b, std::string_view sql, PyObject* seq_of_params, bool query_only = false);
// Runs a statement through the raw adapter's gate.
CursorState run_gated(Backing& b, Gate& gate, std::string_view sql, PyObject* params, bool many);
// Gives up one reference; the last one releases the database file first.
void release_if_last(Shared ref) noexcept;

// ------------------------------------------------------------------ classes

// A Python value of an engine value.
oxa::py::Ref value_to_py(const Value& v);

// Each adds its class to the module, creating the type on the first call
// of the process and keeping it.
void add_connection(PyObject* module);
void add_cursor(PyObject* module);
void add_row(PyObject* module);
void add_raw_conn(PyObject* module);
void add_index_snapshot(PyObject* module);

// Adds a type made once per process (kept in `cell`) under its bare name.
void add_kept_type(PyObject* module, PyType_Spec* spec, PyTypeObject*& cell);

// New objects (new references).
oxa::py::Ref new_cursor(CursorState state, Shared conn, std::shared_ptr<Gate> gate);
oxa::py::Ref new_row(conn::Row row);
oxa::py::Ref new_raw_conn(Shared conn, bool read_only);
// An IndexSnapshot owning `entries`; it never changes afterwards.
oxa::py::Ref new_index_snapshot(std::vector<conn::IndexSnapshotEntry> entries);
// The entries of an IndexSnapshot argument (alive as long as the object),
// or the TypeError naming its parameter for any other object.
const std::vector<conn::IndexSnapshotEntry>& index_snapshot_entries(oxa::py::Arg a);

// ------------------------------------------------------------ class helpers

// The names the class sources declare their members with.
using oxa::py::Args;
using oxa::py::Decl;
using oxa::py::Ref;
using Method = oxa::py::Kind;

// Gives up an object's slot for the backing connection and destroys it.
inline void drop_backing(Shared& slot) noexcept {
  release_if_last(std::move(slot));
  slot.~Shared();
}

// Whether the connection holds a built column index (Col) or id index for
// `table`, under the mutex; a failure is raised as its Python error.
template <bool Col>
bool index_built(Backing& b, const std::string& table) {
  return converting([&] {
    return holding_conn_with_gil(b, [&](conn::Connection& c) {
      return c.index_built(Col ? conn::IndexKind::Col : conn::IndexKind::Id, table);
    });
  });
}

}  // namespace oxa::engine::py
