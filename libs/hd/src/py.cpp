// The `hd` submodule: sixteen functions over packed binary, phase and sparse
// hypervectors and the locked projection. Bindings parse and convert their
// arguments with the interpreter lock held, take list contents into data the
// kernels own (immutable `bytes` by reference, everything else by copy),
// release the lock only around the long kernels (bundling of packed and
// phase vectors, the projection) and map HvError to ValueError.
#include "oxa/hd/py.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "oxa/base/memory.hpp"
#include "oxa/hd/bsc.hpp"
#include "oxa/hd/errors.hpp"
#include "oxa/hd/fhrr.hpp"
#include "oxa/hd/projection.hpp"
#include "oxa/hd/sparse.hpp"

namespace oxa::hd {

namespace {

using oxa::py::Args;
using oxa::py::Ref;
using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

ByteSpan bytes_arg(PyObject* o, const char* name) {
  const std::string_view v = oxa::py::arg_bytes(o, name);
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
}

PyObject* list_arg(PyObject* o, const char* name) {
  if (!PyList_Check(o)) oxa::py::raise_cannot_convert(o, name, "PyList");
  return o;
}

Ref to_bytes(const std::uint8_t* p, std::size_t n) { return oxa::py::to_py_bytes(p, n); }
Ref to_bytes(const Bytes& v) { return to_bytes(v.data(), v.size()); }

// An integer element of a list item, in [0, max]. These conversions do not
// name the parameter: they happen after the parameters were extracted.
unsigned long element(PyObject* o, unsigned long max) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) throw oxa::py::PyErrorSet{};
  const long v = PyLong_AsLong(index.get());
  if (v == -1 && PyErr_Occurred()) throw oxa::py::PyErrorSet{};
  if (v < 0 || static_cast<unsigned long>(v) > max) {
    oxa::py::raise_overflow_error("out of range integral type conversion attempted");
  }
  return static_cast<unsigned long>(v);
}

// The conversion TypeError of an item, which does not name the parameter.
[[noreturn]] void raise_not_converted(PyObject* o, const char* target) {
  std::string msg(1, '\'');
  msg += oxa::py::type_name(o);
  msg += "' object cannot be converted to '";
  msg += target;
  msg += '\'';
  oxa::py::raise_type_error(msg);
}

// One item of a bundle list other than `bytes`: any sequence of integers
// 0..255 but a string.
Bytes byte_item(PyObject* o) {
  if (PyByteArray_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
    return Bytes(p, p + PyByteArray_GET_SIZE(o));
  }
  if (PyUnicode_Check(o)) oxa::py::raise_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) raise_not_converted(o, "Sequence");
  Bytes out;
  oxa::py::for_each_item(o, [&](PyObject* e) { out.push_back(static_cast<std::uint8_t>(element(e, 255))); });
  return out;
}

// The items of a bundle list as owned data: `bytes` objects are immutable,
// so they are kept alive by a reference and read in place; every other
// sequence is copied. Destroy only with the interpreter lock held.
struct ByteRows {
  std::vector<Ref> kept;
  std::vector<Bytes> copies;
  std::vector<ByteSpan> rows;
};

ByteRows byte_items(PyObject* list) {
  ByteRows out;
  out.rows.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  oxa::py::for_each_item(list, [&](PyObject* item) {
    if (PyBytes_Check(item)) {
      out.kept.push_back(Ref::borrow(item));
      out.rows.emplace_back(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(item)),
                            static_cast<std::size_t>(PyBytes_GET_SIZE(item)));
    } else {
      // A moved vector keeps its buffer, so earlier spans stay valid.
      out.copies.push_back(byte_item(item));
      out.rows.emplace_back(out.copies.back().data(), out.copies.back().size());
    }
  });
  return out;
}

// sparse::extract_indices: a list of positions 0..65535.
sparse::Positions extract_indices(PyObject* list) {
  sparse::Positions out;
  out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  oxa::py::for_each_item(list, [&](PyObject* e) { out.push_back(static_cast<std::uint16_t>(element(e, 65535))); });
  return out;
}

Ref positions_list(const sparse::Positions& v) {
  Ref list = oxa::py::check_new(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), oxa::py::to_py_int(v[i]).release());
  }
  return list;
}

// Runs a binding body: HvError becomes ValueError with its message, a
// refused allocation that says what it asked for MemoryError with those
// words; every other failure is left to the guard.
template <class F>
PyObject* entry(F&& f) noexcept {
  return oxa::py::guard([&]() -> PyObject* {
    try {
      return f().release();
    } catch (const errors::HvError& e) {
      oxa::py::raise_value_error(e.what());
    } catch (const oxa::base::OutOfMemory& e) {
      oxa::py::raise(PyExc_MemoryError, e.what());
    }
  });
}

#define HD_FN(name) PyObject* name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

// ------------------------------------------------------------- projection

HD_FN(py_project) {
  return entry([&] {
    Args a("project", {"emb"}, 1, args, nargs, kwnames);
    oxa::py::ArrayArg emb = oxa::py::arg_array(a[0], "emb", oxa::py::DType::Float32, 1);
    const std::span<const float> values(static_cast<const float*>(emb.data()), static_cast<std::size_t>(emb.size()));
    const projection::Code code = oxa::py::without_gil([&] { return projection::project_impl(values); });
    return to_bytes(code.data(), code.size());
  });
}

// ------------------------------------------------------------ packed binary

HD_FN(py_bsc_bind) {
  return entry([&] {
    Args a("bsc_bind", {"a", "b"}, 2, args, nargs, kwnames);
    const ByteSpan x = bytes_arg(a[0], "a");
    const ByteSpan y = bytes_arg(a[1], "b");
    return to_bytes(bsc::bind(x, y));
  });
}

HD_FN(py_bsc_bundle) {
  return entry([&] {
    Args a("bsc_bundle", {"bound_hvs", "d"}, 2, args, nargs, kwnames);
    PyObject* list = list_arg(a[0], "bound_hvs");
    const std::uint64_t d = oxa::py::arg_u64(a[1], "d");
    const ByteRows vectors = byte_items(list);
    const Bytes out = oxa::py::without_gil([&] { return bsc::bundle_impl(vectors.rows, d); });
    return to_bytes(out);
  });
}

HD_FN(py_bsc_permute) {
  return entry([&] {
    Args a("bsc_permute", {"hv", "shift"}, 2, args, nargs, kwnames);
    const ByteSpan hv = bytes_arg(a[0], "hv");
    const std::int64_t shift = oxa::py::arg_i64(a[1], "shift");
    return to_bytes(bsc::permute_impl(hv, shift));
  });
}

HD_FN(py_bsc_hamming) {
  return entry([&] {
    Args a("bsc_hamming", {"a", "b"}, 2, args, nargs, kwnames);
    const ByteSpan x = bytes_arg(a[0], "a");
    const ByteSpan y = bytes_arg(a[1], "b");
    return oxa::py::to_py_float(bsc::hamming(x, y));
  });
}

HD_FN(py_bsc_cosine_packed) {
  return entry([&] {
    Args a("bsc_cosine_packed", {"a", "b"}, 2, args, nargs, kwnames);
    const ByteSpan x = bytes_arg(a[0], "a");
    const ByteSpan y = bytes_arg(a[1], "b");
    return oxa::py::to_py_float(bsc::cosine_packed(x, y));
  });
}

// -------------------------------------------------------------------- phase

HD_FN(py_fhrr_bind) {
  return entry([&] {
    Args a("fhrr_bind", {"a", "b"}, 2, args, nargs, kwnames);
    const ByteSpan x = bytes_arg(a[0], "a");
    const ByteSpan y = bytes_arg(a[1], "b");
    return to_bytes(fhrr::bind(x, y));
  });
}

HD_FN(py_fhrr_unbind) {
  return entry([&] {
    Args a("fhrr_unbind", {"bound", "key"}, 2, args, nargs, kwnames);
    const ByteSpan x = bytes_arg(a[0], "bound");
    const ByteSpan y = bytes_arg(a[1], "key");
    return to_bytes(fhrr::unbind(x, y));
  });
}

HD_FN(py_fhrr_bundle) {
  return entry([&] {
    Args a("fhrr_bundle", {"hvs"}, 1, args, nargs, kwnames);
    PyObject* list = list_arg(a[0], "hvs");
    const ByteRows vectors = byte_items(list);
    const Bytes out = oxa::py::without_gil([&] { return fhrr::bundle_impl(vectors.rows); });
    return to_bytes(out);
  });
}

HD_FN(py_fhrr_permute) {
  return entry([&] {
    Args a("fhrr_permute", {"hv", "shift"}, 2, args, nargs, kwnames);
    const ByteSpan hv = bytes_arg(a[0], "hv");
    const std::int64_t shift = oxa::py::arg_i64(a[1], "shift");
    return to_bytes(fhrr::permute_impl(hv, shift));
  });
}

HD_FN(py_fhrr_similarity) {
  return entry([&] {
    Args a("fhrr_similarity", {"a", "b"}, 2, args, nargs, kwnames);
    const ByteSpan x = bytes_arg(a[0], "a");
    const ByteSpan y = bytes_arg(a[1], "b");
    return oxa::py::to_py_float(fhrr::similarity(x, y));
  });
}

// ------------------------------------------------------------------- sparse

HD_FN(py_sparse_bind) {
  return entry([&] {
    Args a("sparse_bind", {"a", "b"}, 2, args, nargs, kwnames);
    PyObject* x = list_arg(a[0], "a");
    PyObject* y = list_arg(a[1], "b");
    const sparse::Positions px = extract_indices(x);
    const sparse::Positions py = extract_indices(y);
    return positions_list(sparse::bind_impl(px, py));
  });
}

HD_FN(py_sparse_unbind) {
  return entry([&] {
    Args a("sparse_unbind", {"bound", "key"}, 2, args, nargs, kwnames);
    PyObject* x = list_arg(a[0], "bound");
    PyObject* y = list_arg(a[1], "key");
    const sparse::Positions px = extract_indices(x);
    const sparse::Positions py = extract_indices(y);
    return positions_list(sparse::unbind_impl(px, py));
  });
}

HD_FN(py_sparse_bundle) {
  return entry([&] {
    Args a("sparse_bundle", {"hvs"}, 1, args, nargs, kwnames);
    PyObject* list = list_arg(a[0], "hvs");
    std::vector<sparse::Positions> vectors;
    oxa::py::for_each_item(list, [&](PyObject* item) {
      if (!PyList_Check(item)) raise_not_converted(item, "PyList");
      vectors.push_back(extract_indices(item));
    });
    return positions_list(sparse::bundle_impl(vectors));
  });
}

HD_FN(py_sparse_permute) {
  return entry([&] {
    Args a("sparse_permute", {"hv", "shift"}, 2, args, nargs, kwnames);
    PyObject* hv = list_arg(a[0], "hv");
    const std::int64_t shift = oxa::py::arg_i64(a[1], "shift");
    const sparse::Positions p = extract_indices(hv);
    return positions_list(sparse::permute_impl(p, shift));
  });
}

HD_FN(py_sparse_similarity) {
  return entry([&] {
    Args a("sparse_similarity", {"a", "b"}, 2, args, nargs, kwnames);
    PyObject* x = list_arg(a[0], "a");
    PyObject* y = list_arg(a[1], "b");
    const sparse::Positions px = extract_indices(x);
    const sparse::Positions py = extract_indices(y);
    return oxa::py::to_py_float(sparse::similarity_impl(px, py));
  });
}

#undef HD_FN

#define HD_DEF(name, sig)                                                                        \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_##name)), METH_FASTCALL | METH_KEYWORDS, \
   #name sig "\n--\n\n"}

PyMethodDef g_functions[] = {
    HD_DEF(project, "(emb)"),
    HD_DEF(bsc_bind, "(a, b)"),
    HD_DEF(bsc_bundle, "(bound_hvs, d)"),
    HD_DEF(bsc_permute, "(hv, shift)"),
    HD_DEF(bsc_hamming, "(a, b)"),
    HD_DEF(bsc_cosine_packed, "(a, b)"),
    HD_DEF(fhrr_bind, "(a, b)"),
    HD_DEF(fhrr_unbind, "(bound, key)"),
    HD_DEF(fhrr_bundle, "(hvs)"),
    HD_DEF(fhrr_permute, "(hv, shift)"),
    HD_DEF(fhrr_similarity, "(a, b)"),
    HD_DEF(sparse_bind, "(a, b)"),
    HD_DEF(sparse_unbind, "(bound, key)"),
    HD_DEF(sparse_bundle, "(hvs)"),
    HD_DEF(sparse_permute, "(hv, shift)"),
    HD_DEF(sparse_similarity, "(a, b)"),
    {nullptr, nullptr, 0, nullptr},
};

#undef HD_DEF

}  // namespace

void register_module(PyObject* module) { oxa::py::add_functions(module, g_functions); }

}  // namespace oxa::hd
