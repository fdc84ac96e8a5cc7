// oxa_mcp_native.store: the Store class, a thin binding over the store
// facade. Every method converts its arguments first, then locks the object's
// mutex, runs one store operation and converts the result or maps the
// store's error. All methods keep the interpreter lock (they are short, and
// the mutex is never waited for while another thread could hold it without
// the interpreter lock).
#include "oxa/store/py.hpp"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "oxa/store/check.hpp"
#include "oxa/store/error.hpp"
#include "oxa/store/store.hpp"

namespace oxa::store::py {

namespace {

using error::Kind;
using error::StoreError;
using oxa::py::Args;
using oxa::py::Ref;

// The state behind one Python object: the store and the mutex that
// serialises its use. A fault (any failure that is not a store error)
// while the mutex is held poisons it for the object's life.
struct State {
  std::mutex mu;
  bool poisoned = false;
  std::unique_ptr<store::Store> store;
  // A forked child shares the parent's descriptor and lock but has its own
  // copy of the cache and page count; its commits and the parent's would
  // overwrite each other, so only the opening process may use the store.
  pid_t owner = ::getpid();
};

constexpr const char* kForeignProcess =
    "store opened in another process: a Store cannot be used across fork(); open it again in this process";

struct PyStore {
  PyObject_HEAD
  State* state;
};

PyTypeObject* g_store_type = nullptr;

constexpr const char* kPoisoned = "store poisoned: a prior operation panicked; reopen the store";

// The host package's exception class `name`, imported on first use and kept
// for the process's life.
PyObject* host_error_class(const char* name, Ref& cache) {
  if (!cache) cache = oxa::py::import_attr("oxa_mcp.errors", name);
  return cache.get();
}

[[noreturn]] void raise_store_error(const StoreError& e) {
  static Ref database_error, operational_error;
  if (e.kind() == Kind::Io) oxa::py::raise(PyExc_OSError, e.text());
  PyObject* cls = nullptr;
  try {
    cls = e.kind() == Kind::SnapshotFence ? host_error_class("OperationalError", operational_error)
                                          : host_error_class("DatabaseError", database_error);
  } catch (const oxa::py::PyErrorSet&) {
    // The host package is required (importing the module needs it); should
    // it have gone missing since, the message still reaches the caller.
    PyErr_Clear();
    oxa::py::raise_runtime_error(e.text());
  }
  oxa::py::raise_with_message(cls, e.text());
}

PyStore* as_store(PyObject* self) { return reinterpret_cast<PyStore*>(self); }

// Runs `op(store)` under the object's mutex and returns its native result;
// store errors become their Python exceptions once the mutex is released.
// No Python object is made while the mutex is held: an allocation can run
// the garbage collector, whose finalizers may call back into this Store.
template <class Op>
auto with_store(PyObject* self, Op&& op) -> decltype(op(std::declval<store::Store&>())) {
  State& st = *as_store(self)->state;
  if (st.owner != ::getpid()) oxa::py::raise_runtime_error(kForeignProcess);
  std::optional<StoreError> failed;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.poisoned) oxa::py::raise_runtime_error(kPoisoned);
    try {
      return op(*st.store);
    } catch (const StoreError& e) {
      failed = e;
    } catch (...) {
      st.poisoned = true;
      throw;
    }
  }
  raise_store_error(*failed);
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

// One store operation under the mutex, its result made a Python object after.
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

#define STORE_METHOD(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

PyObject* store_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return oxa::py::guard([&] {
    Args a("open", {"path"}, 1, args, nargs, kwnames);
    const std::string path(oxa::py::arg_str(a[0], "path"));
    std::unique_ptr<store::Store> st;
    try {
      st = store::Store::open(path);
    } catch (const StoreError& e) {
      raise_store_error(e);
    }
    PyStore* obj = PyObject_New(PyStore, g_store_type);
    if (!obj) throw oxa::py::Fault("Store.open: the Python object could not be created");
    obj->state = new State;
    obj->state->store = std::move(st);
    return reinterpret_cast<PyObject*>(obj);
  });
}

// Methods without arguments.
template <class Op>
PyObject* no_args(const char* name, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  Op&& op) {
  return oxa::py::guard([&] {
    Args a(name, {}, 0, args, nargs, kwnames);
    return run(self, op);
  });
}

PyObject* create_tree(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_args("create_tree", self, args, nargs, kwnames,
                 [](store::Store& s) { return s.create_tree(); });
}

pager::Pager& file_pager(store::Store& s) {
  pager::Pager* p = s.file_pager();
  if (!p) throw oxa::py::Fault("Store: no file pager");
  return *p;
}

PyObject* enable_wal_mode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_args("enable_wal_mode", self, args, nargs, kwnames, [](store::Store& s) { s.enable_wal_mode(); });
}

PyObject* is_wal_mode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_args("is_wal_mode", self, args, nargs, kwnames,
                 [](store::Store& s) { return file_pager(s).is_wal_mode(); });
}

PyObject* begin_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_args("begin_write", self, args, nargs, kwnames, [](store::Store& s) { s.begin_write(); });
}

PyObject* commit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_args("commit", self, args, nargs, kwnames, [](store::Store& s) { s.commit(); });
}

PyObject* rollback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_args("rollback", self, args, nargs, kwnames, [](store::Store& s) { s.rollback(); });
}

PyObject* checkpoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_args("checkpoint", self, args, nargs, kwnames, [](store::Store& s) { s.checkpoint(); });
}

PyObject* set_cache_pages(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return oxa::py::guard([&] {
    Args a("set_cache_pages", {"pages"}, 0, args, nargs, kwnames);
    std::optional<std::size_t> budget;
    if (a[0] && a[0] != Py_None) budget = static_cast<std::size_t>(oxa::py::arg_u64(a[0], "pages"));
    return run(self, [&](store::Store& s) {
             s.set_cache_pages(budget);
           });
  });
}

PyObject* insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return oxa::py::guard([&] {
    Args a("insert", {"tree_root", "key", "value"}, 3, args, nargs, kwnames);
    const std::uint32_t root = oxa::py::arg_u32(a[0], "tree_root");
    const std::int64_t key = oxa::py::arg_i64(a[1], "key");
    const std::string_view value = oxa::py::arg_bytes(a[2], "value");
    return run(self, [&](store::Store& s) {
             s.tree(root).insert(key, store::ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
           });
  });
}

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return oxa::py::guard([&] {
    Args a("get", {"tree_root", "key"}, 2, args, nargs, kwnames);
    const std::uint32_t root = oxa::py::arg_u32(a[0], "tree_root");
    const std::int64_t key = oxa::py::arg_i64(a[1], "key");
    return run(self, [&](store::Store& s) {
             return s.tree(root).get(key);
           });
  });
}

PyObject* delete_(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return oxa::py::guard([&] {
    Args a("delete", {"tree_root", "key"}, 2, args, nargs, kwnames);
    const std::uint32_t root = oxa::py::arg_u32(a[0], "tree_root");
    const std::int64_t key = oxa::py::arg_i64(a[1], "key");
    return run(self, [&](store::Store& s) {
             s.tree(root).erase(key);
           });
  });
}

PyObject* max_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return oxa::py::guard([&] {
    Args a("max_key", {"tree_root"}, 1, args, nargs, kwnames);
    const std::uint32_t root = oxa::py::arg_u32(a[0], "tree_root");
    return run(self, [&](store::Store& s) {
             return s.tree(root).max_key();
           });
  });
}

PyObject* full_scan(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return oxa::py::guard([&] {
    Args a("full_scan", {"tree_root"}, 1, args, nargs, kwnames);
    const std::uint32_t root = oxa::py::arg_u32(a[0], "tree_root");
    return run(self, [&](store::Store& s) {
             return s.tree(root).full_scan();
           });
  });
}

PyObject* range_scan(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return oxa::py::guard([&] {
    Args a("range_scan", {"tree_root", "lo", "hi"}, 3, args, nargs, kwnames);
    const std::uint32_t root = oxa::py::arg_u32(a[0], "tree_root");
    const std::int64_t lo = oxa::py::arg_i64(a[1], "lo");
    const std::int64_t hi = oxa::py::arg_i64(a[2], "hi");
    return run(self, [&](store::Store& s) {
             return s.tree(root).range_scan(lo, hi);
           });
  });
}

PyObject* check_integrity(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return oxa::py::guard([&] {
    Args a("check_integrity", {"tree_root"}, 1, args, nargs, kwnames);
    const std::uint32_t root = oxa::py::arg_u32(a[0], "tree_root");
    return run(self, [&](store::Store& s) {
             return s.check_integrity(root);
           });
  });
}

PyObject* db_size(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_args("db_size", self, args, nargs, kwnames, [](store::Store& s) { return s.db_size(); });
}

PyObject* free_page_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_args("free_page_count", self, args, nargs, kwnames,
                 [](store::Store& s) { return s.pager().read_header_u32(format::kHeaderFreeCountOffset); });
}

PyObject* read_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_args("read_count", self, args, nargs, kwnames,
                 [](store::Store& s) { return file_pager(s).read_count(); });
}

PyObject* reset_read_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_args("reset_read_count", self, args, nargs, kwnames, [](store::Store& s) { file_pager(s).reset_read_count(); });
}

PyObject* full_scan_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_args("full_scan_count", self, args, nargs, kwnames,
                 [](store::Store& s) { return s.full_scan_count(); });
}

PyObject* reset_full_scan_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_args("reset_full_scan_count", self, args, nargs, kwnames, [](store::Store& s) { s.reset_full_scan_count(); });
}

void store_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Closes the file and releases its lock; commits and rolls back nothing.
  oxa::py::guard_noraise([&] { delete as_store(self)->state; });
  PyObject_Free(self);
  Py_DECREF(type);
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef g_methods[] = {
    {"open", STORE_METHOD(static_cast<Fast>(store_open)), kFlags | METH_STATIC,
     "open(path)\n--\n\nOpen or create the store at `path`."},
    {"create_tree", STORE_METHOD(static_cast<Fast>(create_tree)), kFlags,
     "create_tree($self)\n--\n\nCreate a new empty tree and return its fixed root page number."},
    {"enable_wal_mode", STORE_METHOD(static_cast<Fast>(enable_wal_mode)), kFlags,
     "enable_wal_mode($self)\n--\n\nSwitch the store to write-ahead mode (the production write path)."},
    {"is_wal_mode", STORE_METHOD(static_cast<Fast>(is_wal_mode)), kFlags,
     "is_wal_mode($self)\n--\n\nTrue when the store runs in write-ahead mode."},
    {"begin_write", STORE_METHOD(static_cast<Fast>(begin_write)), kFlags,
     "begin_write($self)\n--\n\nBegin a write transaction."},
    {"commit", STORE_METHOD(static_cast<Fast>(commit)), kFlags,
     "commit($self)\n--\n\nCommit the open transaction durably."},
    {"rollback", STORE_METHOD(static_cast<Fast>(rollback)), kFlags,
     "rollback($self)\n--\n\nAbort the open transaction, restoring the pre-transaction state."},
    {"checkpoint", STORE_METHOD(static_cast<Fast>(checkpoint)), kFlags,
     "checkpoint($self)\n--\n\nMerge committed write-ahead frames into the main file."},
    {"set_cache_pages", STORE_METHOD(static_cast<Fast>(set_cache_pages)), kFlags,
     "set_cache_pages($self, pages=None)\n--\n\nSet the page-cache budget in pages (`None` is unbounded)."},
    {"insert", STORE_METHOD(static_cast<Fast>(insert)), kFlags,
     "insert($self, tree_root, key, value)\n--\n\nInsert or replace `(key, value)` in the tree rooted at "
     "`tree_root`.\n\n`value` is stored verbatim. It crosses as opaque bytes; the store never\ninspects, "
     "normalizes, or transforms it."},
    {"get", STORE_METHOD(static_cast<Fast>(get)), kFlags,
     "get($self, tree_root, key)\n--\n\nThe value bytes for `key`, or `None` when absent."},
    {"delete", STORE_METHOD(static_cast<Fast>(delete_)), kFlags,
     "delete($self, tree_root, key)\n--\n\nRemove `key`. Idempotent when the key is absent."},
    {"max_key", STORE_METHOD(static_cast<Fast>(max_key)), kFlags,
     "max_key($self, tree_root)\n--\n\nThe largest key in the tree, or `None` when empty. Cost is tree height."},
    {"full_scan", STORE_METHOD(static_cast<Fast>(full_scan)), kFlags,
     "full_scan($self, tree_root)\n--\n\nEvery `(key, value)` pair in ascending key order."},
    {"range_scan", STORE_METHOD(static_cast<Fast>(range_scan)), kFlags,
     "range_scan($self, tree_root, lo, hi)\n--\n\nEvery `(key, value)` pair with `lo <= key <= hi`, ascending."},
    {"check_integrity", STORE_METHOD(static_cast<Fast>(check_integrity)), kFlags,
     "check_integrity($self, tree_root)\n--\n\nStructural invariants of the tree rooted at `tree_root`. Empty when "
     "clean."},
    {"db_size", STORE_METHOD(static_cast<Fast>(db_size)), kFlags,
     "db_size($self)\n--\n\nThe total page count in the store file."},
    {"free_page_count", STORE_METHOD(static_cast<Fast>(free_page_count)), kFlags,
     "free_page_count($self)\n--\n\nThe number of pages currently on the freelist."},
    {"read_count", STORE_METHOD(static_cast<Fast>(read_count)), kFlags,
     "read_count($self)\n--\n\nThe number of page reads since the last reset. Lets a cost assertion show\nper-insert "
     "reads track tree height, not row count."},
    {"reset_read_count", STORE_METHOD(static_cast<Fast>(reset_read_count)), kFlags,
     "reset_read_count($self)\n--\n\nReset the page-read counter to zero."},
    {"full_scan_count", STORE_METHOD(static_cast<Fast>(full_scan_count)), kFlags,
     "full_scan_count($self)\n--\n\nThe number of whole-tree ascending walks since the last reset. Stays at\nzero "
     "across the insert path."},
    {"reset_full_scan_count", STORE_METHOD(static_cast<Fast>(reset_full_scan_count)), kFlags,
     "reset_full_scan_count($self)\n--\n\nReset the full-scan counter to zero."},
    {nullptr, nullptr, 0, nullptr},
};

char g_class_doc[] =
    "A handle to a paged record store.\n\nWraps the native store behind a mutex so a host runtime can hold the "
    "handle\nacross threads. Tree access is by root page number, mirroring the native\n`Store::create_tree` / "
    "`Store::tree` seam.";

PyType_Slot g_slots[] = {
    {Py_tp_doc, g_class_doc},
    {Py_tp_methods, g_methods},
    {Py_tp_new, reinterpret_cast<void*>(oxa::py::no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(store_dealloc)},
    {0, nullptr},
};

PyType_Spec g_spec = {"oxa_mcp_native.store.Store", sizeof(PyStore), 0, Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

void register_module(PyObject* module) {
  Ref type = oxa::py::add_type(module, &g_spec);
  // Kept for the process's life: every Store object refers to it.
  g_store_type = reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace oxa::store::py
