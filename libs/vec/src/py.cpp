// The `vec` submodule: the Python ExactIndex class over oxa::vec::ExactIndex.
// Arguments are copied into native data while the interpreter lock is held;
// insertion, search and save then run without it, under the index mutex.
#include "oxa/vec/py.hpp"

#include <pthread.h>

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "oxa/base/memory.hpp"
#include "oxa/vec/exact_index.hpp"
#include "oxa/vec/normalize.hpp"

namespace oxa::vec::py {

namespace {

using oxa::py::Args;
using oxa::py::Decl;
using oxa::py::Ref;
using Method = oxa::py::Kind;

// Owns its Index, deleted with the object; any thread may call it, the
// Index's mutex serialises them.
struct PyExactIndex {
  PyObject_HEAD
  // A copy of the dimension, read without the mutex to validate arguments.
  std::uint64_t dim;
  Index* index;
};

PyExactIndex* self_of(PyObject* o) { return reinterpret_cast<PyExactIndex*>(o); }

// The module's type, kept for the life of the process like the module.
struct ModuleState {
  PyTypeObject* exact_index_type = nullptr;
};
ModuleState g_state;

// Fork waits for the index calls in flight and holds new ones back, so that
// a child finds every index whole and its lock free: otherwise it could
// wait for good on a lock held by a thread it does not have, or read an
// index changed halfway. A call in flight never waits for the interpreter
// lock, so the forking thread, which holds it, cannot wait on a call that
// waits on it. Registered when the library loads.
pthread_rwlock_t g_calls = PTHREAD_RWLOCK_INITIALIZER;

void hold_calls() { ::pthread_rwlock_wrlock(&g_calls); }
void release_calls() { ::pthread_rwlock_unlock(&g_calls); }
// The child's copy names the parent's thread as its writer: start it afresh.
void renew_calls() { ::pthread_rwlock_init(&g_calls, nullptr); }
const bool g_fork_handlers = ::pthread_atfork(hold_calls, release_calls, renew_calls) == 0;

class CallInFlight {
 public:
  CallInFlight() { ::pthread_rwlock_rdlock(&g_calls); }
  ~CallInFlight() { ::pthread_rwlock_unlock(&g_calls); }
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;
};

// The usability guard every method's index access goes through: f(index)
// under the index's lock. A poisoned index refuses with an
// oxa::base::Unusable, which reaches Python as the fault exception.
template <class F>
decltype(auto) with_index(PyObject* self, F&& f) {
  (void)g_fork_handlers;
  CallInFlight call;
  return self_of(self)->index->with(std::forward<F>(f));
}

// Runs `f` and turns the index's own errors into their Python exceptions,
// and memory that cannot be had into MemoryError with words saying so.
// Must be called with the interpreter lock held (also while unwinding).
template <class F>
decltype(auto) mapped(F&& f) {
  try {
    return f();
  } catch (const VecError& e) {
    oxa::py::raise(e.kind() == VecError::Kind::Value ? PyExc_ValueError : PyExc_RuntimeError, e.what());
  } catch (const oxa::base::OutOfMemory& e) {
    oxa::py::raise(PyExc_MemoryError, e.what());
  } catch (const std::bad_alloc&) {
    oxa::py::raise(PyExc_MemoryError, "out of memory");
  } catch (const std::length_error&) {
    oxa::py::raise(PyExc_MemoryError, "out of memory");
  }
}

// ------------------------------------------------------------ conversions

// A float32 array argument, any layout; its shape is checked later.
struct VecsArg {
  oxa::py::Buffer buffer;
};

[[noreturn]] void raise_dtype_mismatch(oxa::py::Arg a) {
  std::string from = "?";
  Ref dt = Ref::steal(PyObject_GetAttrString(a, "dtype"));
  if (dt) {
    Ref s = Ref::steal(PyObject_Str(dt.get()));
    const char* p = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (p) from = p;
  }
  PyErr_Clear();
  oxa::py::raise_type_error(std::string("argument '") + a.name + "': type mismatch:\n from=" + from + ", to=float32");
}

VecsArg convert_vecs(oxa::py::Arg a) {
  if (!oxa::py::is_ndarray(a)) oxa::py::raise_cannot_convert(a, "PyArray<f32, IxDyn>");
  VecsArg out;
  try {
    out.buffer = oxa::py::Buffer(a, PyBUF_RECORDS_RO);
  } catch (const oxa::py::PyErrorSet&) {
    raise_dtype_mismatch(a);  // object, datetime and other dtypes without a plain buffer
  }
  const Py_buffer& v = out.buffer.view();
  const char* fmt = v.format ? v.format : "B";
  if (*fmt == '@' || *fmt == '=' || *fmt == '<') ++fmt;
  if (std::strcmp(fmt, "f") != 0 || v.itemsize != 4) raise_dtype_mismatch(a);
  return out;
}

struct Rows {
  FloatBuffer data;
  std::size_t rows = 0;
};

// One vector (1-D) or one per row (2-D) of length dim, read in logical
// row-major order whatever the strides.
Rows flatten_vecs(const VecsArg& arr, std::uint64_t dim) {
  const Py_buffer& v = arr.buffer.view();
  if (v.ndim != 1 && v.ndim != 2) {
    oxa::py::raise_value_error("expected 1-D or 2-D vector array, got " + std::to_string(v.ndim) + "-D");
  }
  const std::size_t rows = v.ndim == 1 ? 1 : static_cast<std::size_t>(v.shape[0]);
  const std::size_t n = static_cast<std::size_t>(v.ndim == 1 ? v.shape[0] : v.shape[1]);
  if (n != dim) {
    oxa::py::raise_value_error("vector length " + std::to_string(n) + " != index dim " + std::to_string(dim));
  }
  Rows out;
  out.rows = rows;
  out.data.resize(rows * n);
  const Py_ssize_t row_stride = v.ndim == 1 ? 0 : v.strides[0];
  const Py_ssize_t col_stride = v.strides[v.ndim - 1];
  const char* base = static_cast<const char*>(v.buf);
  if (col_stride == 4 && (rows <= 1 || row_stride == static_cast<Py_ssize_t>(4 * n))) {
    if (!out.data.empty()) std::memcpy(out.data.data(), base, 4 * out.data.size());
    return out;
  }
  float* dst = out.data.data();
  for (std::size_t r = 0; r < rows; ++r) {
    const char* row = base + static_cast<Py_ssize_t>(r) * row_stride;
    for (std::size_t c = 0; c < n; ++c) std::memcpy(dst++, row + static_cast<Py_ssize_t>(c) * col_stride, 4);
  }
  return out;
}

template <class T>
void read_integers(const Py_buffer& v, std::vector<std::int64_t>& out) {
  const char* base = static_cast<const char*>(v.buf);
  for (Py_ssize_t i = 0; i < v.shape[0]; ++i) {
    T x;
    std::memcpy(&x, base + i * v.strides[0], sizeof(T));
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
      if (x > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
        oxa::py::raise_overflow_error("Python int too large to convert to C long");
      }
    }
    out.push_back(static_cast<std::int64_t>(x));
  }
}

// A 1-D numpy integer array read directly; false when `o` is not one.
bool labels_from_array(PyObject* o, std::vector<std::int64_t>& out) {
  if (!oxa::py::is_ndarray(o)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) < 0) {
    PyErr_Clear();
    return false;
  }
  struct Release {
    Py_buffer* v;
    ~Release() {
      oxa::py::call_python([this] { PyBuffer_Release(v); });
    }
  } release{&view};
  const char* fmt = view.format ? view.format : "B";
  if (*fmt == '@' || *fmt == '=' || *fmt == '<') ++fmt;
  if (view.ndim != 1 || fmt[0] == '\0' || fmt[1] != '\0') return false;
  out.reserve(static_cast<std::size_t>(view.shape[0]));
  switch (fmt[0]) {
    case 'b': read_integers<std::int8_t>(view, out); return true;
    case 'B': read_integers<std::uint8_t>(view, out); return true;
    case 'h': read_integers<std::int16_t>(view, out); return true;
    case 'H': read_integers<std::uint16_t>(view, out); return true;
    case 'i': read_integers<std::int32_t>(view, out); return true;
    case 'I': read_integers<std::uint32_t>(view, out); return true;
    case 'l': case 'q': read_integers<std::int64_t>(view, out); return true;
    case 'L': case 'Q': read_integers<std::uint64_t>(view, out); return true;
    default: out.clear(); return false;
  }
}

// Any sequence of integers but a str.
std::vector<std::int64_t> convert_labels(oxa::py::Arg a) {
  if (PyUnicode_Check(a)) {
    oxa::py::raise_type_error(std::string("argument '") + a.name + "': Can't extract `str` to `Vec`");
  }
  std::vector<std::int64_t> out;
  if (labels_from_array(a, out)) return out;
  if (!PySequence_Check(a)) oxa::py::raise_cannot_convert(a, "Sequence");
  oxa::py::for_each_item(a, [&](PyObject* item) { out.push_back(oxa::py::arg_i64({item, a.name})); });
  return out;
}

Ref wrap(std::unique_ptr<Index> index, std::uint64_t dim) {
  PyObject* obj = g_state.exact_index_type->tp_alloc(g_state.exact_index_type, 0);
  if (!obj) oxa::py::throw_current();
  self_of(obj)->dim = dim;
  self_of(obj)->index = index.release();
  return Ref::steal(obj);
}

// ---------------------------------------------------------------- methods

// The stub types of vector and label arguments: float32 arrays of one
// vector or one per row; integers as a sequence or a numpy array.
constexpr const char* kVectors = "numpy.typing.NDArray[numpy.float32]";
constexpr const char* kLabels = "Sequence[int] | numpy.typing.NDArray[numpy.integer[Any]]";

constexpr Decl kNew{.name = "ExactIndex.__new__",
                    .kind = Method::Constructor,
                    .params = {{"dim", "int"}, {"max_elements", "int"}},
                    .doc = "Exact cosine index with the ANN-shaped surface the storage layer calls."};
PyObject* exact_index_new(PyTypeObject*, const Args& a) {
  const std::uint64_t dim = oxa::py::arg_u64(a[0]);
  const std::uint64_t max_elements = oxa::py::arg_u64(a[1]);
  return mapped([&] { return wrap(std::make_unique<Index>(dim, max_elements), dim); }).release();
}

void exact_index_dealloc(PyObject* self) {
  oxa::py::dealloc(self, [&] { delete self_of(self)->index; });
}

constexpr Decl kLoad{.name = "ExactIndex.load", .kind = Method::StaticMethod,
                     .params = {{"path", "str"}, {"max_elements", "int"}}, .returns = "ExactIndex"};
PyObject* load(PyObject*, const Args& a) {
  const std::string path(oxa::py::arg_str(a[0]));
  const std::uint64_t max_elements = oxa::py::arg_u64(a[1]);
  return mapped([&] {
    ExactIndex inner = ExactIndex::load(path, max_elements);
    const std::uint64_t dim = inner.dim();
    return wrap(std::make_unique<Index>(std::move(inner)), dim);
  }).release();
}

constexpr Decl kAddItems{.name = "ExactIndex.add_items", .kind = Method::Method,
                         .params = {{"vecs", kVectors}, {"labels", kLabels}}, .returns = "None"};
PyObject* add_items(PyObject* self, const Args& a) {
  PyExactIndex* s = self_of(self);
  VecsArg vecs = convert_vecs(a[0]);
  const std::vector<std::int64_t> labels = convert_labels(a[1]);
  Rows rows = flatten_vecs(vecs, s->dim);
  vecs.buffer = oxa::py::Buffer();
  if (rows.rows != labels.size()) {
    oxa::py::raise_value_error(std::to_string(rows.rows) + " vectors for " + std::to_string(labels.size()) +
                              " labels");
  }
  mapped([&] {
    oxa::py::without_gil([&] {
      // Normalising needs no index state, so it runs before the mutex.
      normalize_rows(rows.data.data(), rows.rows, static_cast<std::size_t>(s->dim));
      with_index(self, [&](ExactIndex& in) { in.add_normalized(rows.data.data(), labels); });
    });
  });
  return oxa::py::none().release();
}

constexpr Decl kKnnQuery{
    .name = "ExactIndex.knn_query", .kind = Method::Method, .params = {{"vec", kVectors}, {"k", "int"}},
    .returns = "tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float32]]"};
PyObject* knn_query(PyObject* self, const Args& a) {
  PyExactIndex* s = self_of(self);
  VecsArg vec = convert_vecs(a[0]);
  const std::uint64_t k = oxa::py::arg_u64(a[1]);
  Rows q = flatten_vecs(vec, s->dim);
  vec.buffer = oxa::py::Buffer();
  if (q.rows != 1) oxa::py::raise_value_error("knn_query expects exactly one query vector");
  const std::span<const float> query(q.data.data(), q.data.size());
  Neighbours res = mapped([&] {
    return oxa::py::without_gil([&] { return with_index(self, [&](ExactIndex& in) { return in.top_k(query, k); }); });
  });
  const Py_ssize_t m = static_cast<Py_ssize_t>(res.labels.size());
  void* lp = nullptr;
  void* dp = nullptr;
  Ref labels = oxa::py::new_array(oxa::py::DType::Int64, {1, m}, &lp);
  Ref dists = oxa::py::new_array(oxa::py::DType::Float32, {1, m}, &dp);
  if (m > 0) {
    std::memcpy(lp, res.labels.data(), 8 * res.labels.size());
    std::memcpy(dp, res.distances.data(), 4 * res.distances.size());
  }
  return oxa::py::check(PyTuple_Pack(2, labels.get(), dists.get()));
}

constexpr Decl kMarkDeleted{.name = "ExactIndex.mark_deleted", .kind = Method::Method,
    .params = {{"label", "int"}}, .returns = "None",
    .doc =
        "Raises on a missing label AND on a label that is already deleted \xe2\x80\x94\n"
        "callers distinguish \"freshly hidden\" from \"was already hidden\" by\n"
        "catching RuntimeError, so the double-delete raise is load-bearing."};
PyObject* mark_deleted(PyObject* self, const Args& a) {
  const std::int64_t label = oxa::py::arg_i64(a[0]);
  mapped([&] { with_index(self, [&](ExactIndex& in) { in.mark_deleted(label); }); });
  return oxa::py::none().release();
}

constexpr Decl kUnmarkDeleted{.name = "ExactIndex.unmark_deleted", .kind = Method::Method,
    .params = {{"label", "int"}}, .returns = "None",
    .doc =
        "Raises on a missing label AND on a label that is not deleted \xe2\x80\x94 the\n"
        "refill path treats that raise as \"nothing to restore\"."};
PyObject* unmark_deleted(PyObject* self, const Args& a) {
  const std::int64_t label = oxa::py::arg_i64(a[0]);
  mapped([&] { with_index(self, [&](ExactIndex& in) { in.unmark_deleted(label); }); });
  return oxa::py::none().release();
}

constexpr Decl kGetCurrentCount{.name = "ExactIndex.get_current_count", .kind = Method::Method, .returns = "int",
    .doc =
        "Count of occupied slots, INCLUDING mark_deleted ones (parity with the\n"
        "previous ANN library's element counting, which the swap accounting\n"
        "relies on)."};
PyObject* get_current_count(PyObject* self) {
  const std::size_t n = with_index(self, [](ExactIndex& in) { return in.count(); });
  return oxa::py::to_py_uint(n).release();
}

constexpr Decl kGetIdsList{.name = "ExactIndex.get_ids_list", .kind = Method::Method, .returns = "list[int]"};
PyObject* get_ids_list(PyObject* self) {
  const std::vector<std::int64_t> ids = with_index(self, [](ExactIndex& in) { return in.ids(); });
  Ref list = oxa::py::check_new(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), oxa::py::to_py_int(ids[i]).release());
  }
  return list.release();
}

constexpr Decl kGetItems{.name = "ExactIndex.get_items", .kind = Method::Method,
    .params = {{"labels", kLabels}}, .returns = "list[list[float]]",
    .doc =
        "Vectors for the given labels, in order. Raises on any missing label \xe2\x80\x94\n"
        "callers use that raise as the \"standby lacks labels\" signal."};
PyObject* get_items(PyObject* self, const Args& a) {
  const std::vector<std::int64_t> labels = convert_labels(a[0]);
  const std::size_t dim = static_cast<std::size_t>(self_of(self)->dim);
  const std::vector<float> flat =
      mapped([&] { return with_index(self, [&](ExactIndex& in) { return in.get_items(labels); }); });
  Ref list = oxa::py::check_new(PyList_New(static_cast<Py_ssize_t>(labels.size())));
  for (std::size_t i = 0; i < labels.size(); ++i) {
    Ref row = oxa::py::check_new(PyList_New(static_cast<Py_ssize_t>(dim)));
    for (std::size_t d = 0; d < dim; ++d) {
      PyList_SET_ITEM(row.get(), static_cast<Py_ssize_t>(d), oxa::py::to_py_float(flat[i * dim + d]).release());
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row.release());
  }
  return list.release();
}

constexpr Decl kGetMaxElements{.name = "ExactIndex.get_max_elements", .kind = Method::Method, .returns = "int"};
PyObject* get_max_elements(PyObject* self) {
  const std::uint64_t m = with_index(self, [](ExactIndex& in) { return in.max_elements(); });
  return oxa::py::to_py_uint(m).release();
}

constexpr Decl kResizeIndex{.name = "ExactIndex.resize_index", .kind = Method::Method,
                            .params = {{"new_size", "int"}}, .returns = "None"};
PyObject* resize_index(PyObject* self, const Args& a) {
  const std::uint64_t new_size = oxa::py::arg_u64(a[0]);
  mapped([&] { with_index(self, [&](ExactIndex& in) { in.resize(new_size); }); });
  return oxa::py::none().release();
}

constexpr Decl kSaveIndex{.name = "ExactIndex.save_index", .kind = Method::Method, .params = {{"path", "str"}},
                          .returns = "None"};
PyObject* save_index(PyObject* self, const Args& a) {
  const std::string path(oxa::py::arg_str(a[0]));
  mapped([&] {
    oxa::py::without_gil([&] { with_index(self, [&](ExactIndex& in) { in.save(path); }); });
  });
  return oxa::py::none().release();
}

PyMethodDef methods[] = {
    oxa::py::method<kLoad, load>(),
    oxa::py::method<kAddItems, add_items>(),
    oxa::py::method<kKnnQuery, knn_query>(),
    oxa::py::method<kMarkDeleted, mark_deleted>(),
    oxa::py::method<kUnmarkDeleted, unmark_deleted>(),
    oxa::py::method<kGetCurrentCount, get_current_count>(),
    oxa::py::method<kGetIdsList, get_ids_list>(),
    oxa::py::method<kGetItems, get_items>(),
    oxa::py::method<kGetMaxElements, get_max_elements>(),
    oxa::py::method<kResizeIndex, resize_index>(),
    oxa::py::method<kSaveIndex, save_index>(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, oxa::py::slot(oxa::py::constructor<kNew, exact_index_new>())},
    {Py_tp_dealloc, oxa::py::slot(exact_index_dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_doc, oxa::py::type_doc<kNew>()},
    {0, nullptr},
};

PyType_Spec spec = {"oxa_mcp_native.vec.ExactIndex", sizeof(PyExactIndex), 0, Py_TPFLAGS_DEFAULT, slots};

}  // namespace

void register_module(PyObject* module) {
  Ref type = oxa::py::add_type(module, &spec);
  g_state.exact_index_type = reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace oxa::vec::py
