// oxa_mcp_native.store: the Store class, a thin binding over the store
// facade. Every method converts its arguments first, then runs one store
// operation under the object's guard and converts the result or maps the
// store's error. All methods keep the interpreter lock (they are short, and
// the guard's mutex is never waited for while another thread could hold it
// without the interpreter lock).
#include "oxa/store/py.hpp"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "oxa/base/guarded.hpp"
#include "oxa/store/check.hpp"
#include "oxa/store/error.hpp"
#include "oxa/store/format.hpp"
#include "oxa/store/store.hpp"

namespace oxa::store::py {

namespace {

using error::Kind;
using error::StoreError;
using oxa::py::Args;
using oxa::py::Decl;
using oxa::py::Ref;
using Method = oxa::py::Kind;

// A store error leaves the store consistent; any other failure under the
// lock poisons it for the object's life. A forked child shares the parent's
// descriptor and lock but has its own copy of the cache and page count; its
// commits and the parent's would overwrite each other, so only the opening
// process may use the store.
struct StorePolicy {
  static constexpr const char* poisoned = "store poisoned: a prior operation panicked; reopen the store";
  static constexpr const char* other_process =
      "store opened in another process: a Store cannot be used across fork(); open it again in this process";
  using benign = oxa::base::Benign<StoreError>;
};

// Owns the store; any thread holding the interpreter lock may call it, and
// it lives until the Python object is deallocated.
using GuardedStore = oxa::base::Guarded<std::unique_ptr<store::Store>, StorePolicy>;

struct PyStore {
  PyObject_HEAD
  GuardedStore* store;  // owned
};

// The module's type and the host package's exception classes, kept for the
// process's life (the classes imported on first use).
struct ModuleState {
  PyTypeObject* store_type = nullptr;
  Ref database_error;
  Ref operational_error;
};
ModuleState g_state;

PyObject* host_error_class(const char* name, Ref& cache) {
  if (!cache) cache = oxa::py::import_attr("oxa_mcp.errors", name);
  return cache.get();
}

// The system's failure as Python's own OSError shapes it: OSError(errno,
// text[, filename]) is the subclass of that number (FileNotFoundError, ...)
// and keeps the path apart from the text. The store's own I/O failures (a
// lock held, a closed file) carry no number and are a plain OSError(text).
[[noreturn]] void raise_io_error(const StoreError& e) {
  if (e.os_errno() == 0) oxa::py::raise(PyExc_OSError, e.text());
  Ref err = oxa::py::to_py_int(e.os_errno());
  Ref text = oxa::py::to_py_str(e.text_without_path());
  // Without a path the list of arguments ends after the text.
  Ref path = e.path().empty() ? Ref() : oxa::py::to_py_str(e.path());
  Ref exc = oxa::py::check_new(PyObject_CallFunctionObjArgs(PyExc_OSError, err.get(), text.get(), path.get(), nullptr));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  throw oxa::py::PyErrorSet{};
}

[[noreturn]] void raise_store_error(const StoreError& e) {
  if (e.kind() == Kind::Io) raise_io_error(e);
  PyObject* cls = nullptr;
  try {
    cls = e.kind() == Kind::SnapshotFence || e.kind() == Kind::Replaced
              ? host_error_class("OperationalError", g_state.operational_error)
              : host_error_class("DatabaseError", g_state.database_error);
  } catch (const oxa::py::PyErrorSet&) {
    // The host package is required (importing the module needs it); should
    // it have gone missing since, the message still reaches the caller.
    PyErr_Clear();
    oxa::py::raise_runtime_error(e.text());
  }
  oxa::py::raise_with_message(cls, e.text());
}

PyStore* as_store(PyObject* self) { return reinterpret_cast<PyStore*>(self); }

// The usability guard every method goes through: runs `op(store)` under the
// object's lock and returns its native result. A refusal (other process,
// poisoned) is a RuntimeError; store errors become their Python exceptions
// once the lock is released. No Python object is made while the lock is
// held: an allocation can run the garbage collector, whose finalizers may
// call back into this Store.
template <class Op>
auto with_store(PyObject* self, Op&& op) -> decltype(op(std::declval<store::Store&>())) {
  try {
    return as_store(self)->store->with([&](std::unique_ptr<store::Store>& s) { return op(*s); });
  } catch (const oxa::base::Unusable& e) {
    oxa::py::raise_runtime_error(e.what());
  } catch (const StoreError& e) {
    raise_store_error(e);
  }
}

Ref to_py(std::vector<store::Pair>& pairs) {
  Ref list = oxa::py::check_new(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    Ref key = oxa::py::to_py_int(pairs[i].first);
    Ref value = oxa::py::to_py_bytes(pairs[i].second.data(), pairs[i].second.size());
    store::Bytes().swap(pairs[i].second);  // freed as soon as it is copied
    PyObject* t = oxa::py::check(PyTuple_Pack(2, key.get(), value.get()));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
  }
  return list;
}

Ref to_py(std::vector<std::string>& messages) {
  Ref list = oxa::py::check_new(PyList_New(static_cast<Py_ssize_t>(messages.size())));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), oxa::py::to_py_str(messages[i]).release());
  }
  return list;
}

Ref to_py(std::optional<store::Bytes>& v) { return v ? oxa::py::to_py_bytes(v->data(), v->size()) : oxa::py::none(); }
Ref to_py(std::optional<std::int64_t>& v) { return v ? oxa::py::to_py_int(*v) : oxa::py::none(); }
Ref to_py(bool& v) { return oxa::py::to_py_bool(v); }
Ref to_py(std::uint32_t& v) { return oxa::py::to_py_uint(v); }
Ref to_py(std::uint64_t& v) { return oxa::py::to_py_uint(v); }

// One store operation under the guard, its result made a Python object after.
template <class Op>
PyObject* run(PyObject* self, Op&& op) {
  using R = decltype(op(std::declval<store::Store&>()));
  if constexpr (std::is_void_v<R>) {
    with_store(self, op);
    return oxa::py::none().release();
  } else {
    R result = with_store(self, op);
    return to_py(result).release();
  }
}

pager::Pager& file_pager(store::Store& s) {
  pager::Pager* p = s.file_pager();
  if (!p) throw oxa::py::Fault("Store: no file pager");
  return *p;
}

// ------------------------------------------------------------------ methods

constexpr Decl kOpen{.name = "open", .kind = Method::StaticMethod, .params = {{"path", "str"}}, .returns = "Store",
                     .doc = "Open or create the store at `path`."};
PyObject* store_open(PyObject*, const Args& a) {
  const std::string path(oxa::py::arg_str(a[0]));
  std::unique_ptr<store::Store> st;
  try {
    st = store::Store::open(path);
  } catch (const StoreError& e) {
    raise_store_error(e);
  }
  auto guarded = std::make_unique<GuardedStore>(std::move(st));
  PyStore* obj = PyObject_New(PyStore, g_state.store_type);
  if (!obj) throw oxa::py::Fault("Store.open: the Python object could not be created");
  obj->store = guarded.release();
  return reinterpret_cast<PyObject*>(obj);
}

// Methods without arguments: one store operation each.
#define STORE_NOARGS(fn, ...) \
  PyObject* fn(PyObject* self, const Args&) { return run(self, [](store::Store& s) { __VA_ARGS__; }); }

constexpr Decl kCreateTree{.name = "create_tree", .kind = Method::Method, .returns = "int",
                           .doc = "Create a new empty tree and return its fixed root page number."};
STORE_NOARGS(create_tree, return s.create_tree())

constexpr Decl kEnableWalMode{.name = "enable_wal_mode", .kind = Method::Method, .returns = "None",
                              .doc = "Switch the store to write-ahead mode (the production write path)."};
STORE_NOARGS(enable_wal_mode, s.enable_wal_mode())

constexpr Decl kIsWalMode{.name = "is_wal_mode", .kind = Method::Method, .returns = "bool",
                          .doc = "True when the store runs in write-ahead mode."};
STORE_NOARGS(is_wal_mode, return file_pager(s).is_wal_mode())

constexpr Decl kBeginWrite{.name = "begin_write", .kind = Method::Method, .returns = "None",
                           .doc = "Begin a write transaction."};
STORE_NOARGS(begin_write, s.begin_write())

constexpr Decl kCommit{.name = "commit", .kind = Method::Method, .returns = "None",
                       .doc = "Commit the open transaction durably."};
STORE_NOARGS(commit, s.commit())

constexpr Decl kRollback{.name = "rollback", .kind = Method::Method, .returns = "None",
                         .doc = "Abort the open transaction, restoring the pre-transaction state."};
STORE_NOARGS(rollback, s.rollback())

constexpr Decl kCheckpoint{.name = "checkpoint", .kind = Method::Method, .returns = "None",
                           .doc = "Merge committed write-ahead frames into the main file."};
STORE_NOARGS(checkpoint, s.checkpoint())

constexpr Decl kDbSize{.name = "db_size", .kind = Method::Method, .returns = "int",
                       .doc = "The total page count in the store file."};
STORE_NOARGS(db_size, return s.db_size())

constexpr Decl kFreePageCount{.name = "free_page_count", .kind = Method::Method, .returns = "int",
                              .doc = "The number of pages currently on the freelist."};
STORE_NOARGS(free_page_count, return s.pager().read_header_u32(oxa::store::format::kHeaderFreeCountOffset))

constexpr Decl kReadCount{.name = "read_count", .kind = Method::Method, .returns = "int",
                          .doc = "The number of page reads since the last reset. Lets a cost assertion show\n"
                                 "per-insert reads track tree height, not row count."};
STORE_NOARGS(read_count, return file_pager(s).read_count())

constexpr Decl kResetReadCount{.name = "reset_read_count", .kind = Method::Method, .returns = "None",
                               .doc = "Reset the page-read counter to zero."};
STORE_NOARGS(reset_read_count, file_pager(s).reset_read_count())

constexpr Decl kFullScanCount{.name = "full_scan_count", .kind = Method::Method, .returns = "int",
                              .doc = "The number of whole-tree ascending walks since the last reset. Stays at\n"
                                     "zero across the insert path."};
STORE_NOARGS(full_scan_count, return s.full_scan_count())

constexpr Decl kResetFullScanCount{.name = "reset_full_scan_count", .kind = Method::Method, .returns = "None",
                                   .doc = "Reset the full-scan counter to zero."};
STORE_NOARGS(reset_full_scan_count, s.reset_full_scan_count())

#undef STORE_NOARGS

constexpr Decl kSetCachePages{.name = "set_cache_pages", .kind = Method::Method,
                              .params = {{"pages", "int | None", "None"}}, .returns = "None",
                              .doc = "Set the page-cache budget in pages (`None` is unbounded)."};
PyObject* set_cache_pages(PyObject* self, const Args& a) {
  std::optional<std::size_t> budget;
  if (a[0] && a[0] != Py_None) budget = static_cast<std::size_t>(oxa::py::arg_u64(a[0]));
  return run(self, [&](store::Store& s) { s.set_cache_pages(budget); });
}

constexpr Decl kInsert{.name = "insert", .kind = Method::Method,
                       .params = {{"tree_root", "int"}, {"key", "int"}, {"value", "bytes"}}, .returns = "None",
                       .doc = "Insert or replace `(key, value)` in the tree rooted at `tree_root`.\n\n"
                              "`value` is stored verbatim. It crosses as opaque bytes; the store never\n"
                              "inspects, normalizes, or transforms it."};
PyObject* insert(PyObject* self, const Args& a) {
  const std::uint32_t root = oxa::py::arg_u32(a[0]);
  const std::int64_t key = oxa::py::arg_i64(a[1]);
  const std::string_view value = oxa::py::arg_bytes(a[2]);
  return run(self, [&](store::Store& s) {
    s.tree(root).insert(key, store::ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
  });
}

constexpr Decl kGet{.name = "get", .kind = Method::Method, .params = {{"tree_root", "int"}, {"key", "int"}},
                    .returns = "bytes | None",
                    .doc = "The value bytes for `key`, or `None` when absent."};
PyObject* get(PyObject* self, const Args& a) {
  const std::uint32_t root = oxa::py::arg_u32(a[0]);
  const std::int64_t key = oxa::py::arg_i64(a[1]);
  return run(self, [&](store::Store& s) { return s.tree(root).get(key); });
}

constexpr Decl kDelete{.name = "delete", .kind = Method::Method, .params = {{"tree_root", "int"}, {"key", "int"}},
                       .returns = "None",
                       .doc = "Remove `key`. Idempotent when the key is absent."};
PyObject* delete_(PyObject* self, const Args& a) {
  const std::uint32_t root = oxa::py::arg_u32(a[0]);
  const std::int64_t key = oxa::py::arg_i64(a[1]);
  return run(self, [&](store::Store& s) { s.tree(root).erase(key); });
}

constexpr Decl kMaxKey{.name = "max_key", .kind = Method::Method, .params = {{"tree_root", "int"}},
                       .returns = "int | None",
                       .doc = "The largest key in the tree, or `None` when empty. Cost is tree height."};
PyObject* max_key(PyObject* self, const Args& a) {
  const std::uint32_t root = oxa::py::arg_u32(a[0]);
  return run(self, [&](store::Store& s) { return s.tree(root).max_key(); });
}

constexpr Decl kFullScan{.name = "full_scan", .kind = Method::Method, .params = {{"tree_root", "int"}},
                         .returns = "list[tuple[int, bytes]]",
                         .doc = "Every `(key, value)` pair in ascending key order."};
PyObject* full_scan(PyObject* self, const Args& a) {
  const std::uint32_t root = oxa::py::arg_u32(a[0]);
  return run(self, [&](store::Store& s) { return s.tree(root).full_scan(); });
}

constexpr Decl kRangeScan{.name = "range_scan", .kind = Method::Method,
                          .params = {{"tree_root", "int"}, {"lo", "int"}, {"hi", "int"}},
                          .returns = "list[tuple[int, bytes]]",
                          .doc = "Every `(key, value)` pair with `lo <= key <= hi`, ascending."};
PyObject* range_scan(PyObject* self, const Args& a) {
  const std::uint32_t root = oxa::py::arg_u32(a[0]);
  const std::int64_t lo = oxa::py::arg_i64(a[1]);
  const std::int64_t hi = oxa::py::arg_i64(a[2]);
  return run(self, [&](store::Store& s) { return s.tree(root).range_scan(lo, hi); });
}

constexpr Decl kCheckIntegrity{.name = "check_integrity", .kind = Method::Method, .params = {{"tree_root", "int"}},
                               .returns = "list[str]",
                               .doc = "Structural invariants of the tree rooted at `tree_root`. Empty when clean."};
PyObject* check_integrity(PyObject* self, const Args& a) {
  const std::uint32_t root = oxa::py::arg_u32(a[0]);
  return run(self, [&](store::Store& s) { return s.check_integrity(root); });
}

void store_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Closes the file and releases its lock; commits and rolls back nothing.
  oxa::py::guard_noraise([&] { delete as_store(self)->store; });
  PyObject_Free(self);
  Py_DECREF(type);
}

PyMethodDef g_methods[] = {
    oxa::py::method<kOpen, store_open>(),
    oxa::py::method<kCreateTree, create_tree>(),
    oxa::py::method<kEnableWalMode, enable_wal_mode>(),
    oxa::py::method<kIsWalMode, is_wal_mode>(),
    oxa::py::method<kBeginWrite, begin_write>(),
    oxa::py::method<kCommit, commit>(),
    oxa::py::method<kRollback, rollback>(),
    oxa::py::method<kCheckpoint, checkpoint>(),
    oxa::py::method<kSetCachePages, set_cache_pages>(),
    oxa::py::method<kInsert, insert>(),
    oxa::py::method<kGet, get>(),
    oxa::py::method<kDelete, delete_>(),
    oxa::py::method<kMaxKey, max_key>(),
    oxa::py::method<kFullScan, full_scan>(),
    oxa::py::method<kRangeScan, range_scan>(),
    oxa::py::method<kCheckIntegrity, check_integrity>(),
    oxa::py::method<kDbSize, db_size>(),
    oxa::py::method<kFreePageCount, free_page_count>(),
    oxa::py::method<kReadCount, read_count>(),
    oxa::py::method<kResetReadCount, reset_read_count>(),
    oxa::py::method<kFullScanCount, full_scan_count>(),
    oxa::py::method<kResetFullScanCount, reset_full_scan_count>(),
    {nullptr, nullptr, 0, nullptr},
};

char g_class_doc[] =
    "A handle to a paged record store.\n\nWraps the native store behind a mutex so a host runtime can hold the "
    "handle\nacross threads. Tree access is by root page number, mirroring the native\n`Store::create_tree` / "
    "`Store::tree` seam.";

PyType_Slot g_slots[] = {
    {Py_tp_doc, g_class_doc},
    {Py_tp_methods, g_methods},
    {Py_tp_new, oxa::py::slot(oxa::py::no_constructor_new)},
    {Py_tp_dealloc, oxa::py::slot(store_dealloc)},
    {0, nullptr},
};

PyType_Spec g_spec = {"oxa_mcp_native.store.Store", sizeof(PyStore), 0, Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

void register_module(PyObject* module) {
  Ref type = oxa::py::add_type(module, &g_spec);
  // Kept for the process's life: every Store object refers to it.
  g_state.store_type = reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace oxa::store::py
