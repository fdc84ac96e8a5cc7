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

namespace oxa::hd::py {

namespace {

using oxa::py::Args;
using oxa::py::Decl;
using oxa::py::Ref;
using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// The span borrows the argument's own buffer and copies nothing, so it is good only while the
// caller's object lives, which covers the duration of the call. Helpers are written `oxa::py::` in
// full because a bare `py::` inside this namespace would find `oxa::hd::py`.
ByteSpan bytes_arg(oxa::py::Arg a) {
  const std::string_view v = oxa::py::arg_bytes(a);
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
}

// Returns a borrowed reference: the result must not be released. Subclasses of list pass the
// check, tuples do not. This error is raised from the `Arg`, unlike the ones for items, which are
// built from the bare object.
PyObject* list_arg(oxa::py::Arg a) {
  if (!PyList_Check(a.object)) oxa::py::raise_cannot_convert(a, "PyList");
  return a.object;
}

// Builds a Python object, so it must run with the interpreter lock held. The bindings that release
// the lock therefore keep the kernel's result in a local and convert it afterwards.
Ref to_bytes(const std::uint8_t* p, std::size_t n) { return oxa::py::to_py_bytes(p, n); }
Ref to_bytes(const Bytes& v) { return to_bytes(v.data(), v.size()); }

// An integer element of a list item, in [0, max]. These conversions do not
// name the parameter: they happen after the parameters were extracted.
unsigned long element(PyObject* o, unsigned long max) {
  // A null result means Python has already set the error, so `PyErrorSet` only carries it
  // outwards. The conversion may run Python code of the item's class, another reason to hold the
  // lock here.
  Ref index = oxa::py::number_index(o);
  if (!index) throw oxa::py::PyErrorSet{};
  const long v = PyLong_AsLong(index.get());
  // -1 is both a legal value and the failure mark of `PyLong_AsLong`, and only the pending error
  // tells them apart. A genuine -1 goes on to the range check below.
  if (v == -1 && PyErr_Occurred()) throw oxa::py::PyErrorSet{};
  // The sign is tested first, so the cast to unsigned cannot turn a negative number into a large
  // one. With max 255, 255 passes while 256 and -1 raise OverflowError.
  if (v < 0 || static_cast<unsigned long>(v) > max) {
    oxa::py::raise_overflow_error("out of range integral type conversion attempted");
  }
  return static_cast<unsigned long>(v);
}

// The conversion TypeError of an item, which does not name the parameter.
[[noreturn]] void raise_not_converted(PyObject* o, const char* target) {
  // For an integer found where an inner list is needed, the text reads: 'int' object cannot be
  // converted to 'PyList'.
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
  // A bytearray is copied in one piece instead of element by element. It has to be a copy: the
  // object is mutable, and other threads may change or resize it once the lock is released.
  if (PyByteArray_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
    return Bytes(p, p + PyByteArray_GET_SIZE(o));
  }
  // A string would pass the sequence check below, so it must be refused before that.
  if (PyUnicode_Check(o)) oxa::py::raise_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) raise_not_converted(o, "Sequence");
  Bytes out;
  // `element` has already limited the value to 255, so the narrowing cast loses nothing. A bad
  // element throws and the partly filled vector is freed on the way out.
  oxa::py::for_each_item(o, [&](PyObject* e) { out.push_back(static_cast<std::uint8_t>(element(e, 255))); });
  return out;
}

// The items of a bundle list as owned data: `bytes` objects are immutable,
// so they are kept alive by a reference and read in place; every other
// sequence is copied. Destroy only with the interpreter lock held.
struct ByteRows {
  // One strong reference for each `bytes` item. Without it, another thread could drop the item
  // from the list while the kernel is reading its buffer without the lock.
  std::vector<Ref> kept;
  // Owns the buffers of all other items. Their bytes must not be resized once a span in `rows`
  // points at them.
  std::vector<Bytes> copies;
  // One span per item in list order, whichever of the two vectors above holds the data. This is
  // the only member the kernels read.
  std::vector<ByteSpan> rows;
};

// Each item is judged on its own, so one list may mix `bytes`, bytearrays and integer sequences.
// An empty list gives no rows, and what that means is left to the kernel.
ByteRows byte_items(PyObject* list) {
  ByteRows out;
  // Only saves reallocations. Spans are plain values, so `rows` could grow without harm.
  out.rows.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  oxa::py::for_each_item(list, [&](PyObject* item) {
    if (PyBytes_Check(item)) {
      out.kept.push_back(Ref::borrow(item));
      out.rows.emplace_back(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(item)),
                            static_cast<std::size_t>(PyBytes_GET_SIZE(item)));
    } else {
      // A moved vector keeps its buffer, so earlier spans stay valid.
      out.copies.push_back(byte_item(item));
      // The span is taken from the element after it is stored, not from the temporary. An empty
      // item still adds a row, of length zero, so rows and items keep matching.
      out.rows.emplace_back(out.copies.back().data(), out.copies.back().size());
    }
  });
  return out;
}

// sparse::extract_indices: a list of positions 0..65535.
sparse::Positions extract_indices(PyObject* list) {
  // Order and duplicates are kept as given, because sorting and merging belong to the sparse
  // kernels. Values above 2047 are accepted too, up to the limit of the 16-bit type.
  sparse::Positions out;
  out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  oxa::py::for_each_item(list, [&](PyObject* e) { out.push_back(static_cast<std::uint16_t>(element(e, 65535))); });
  return out;
}

Ref positions_list(const sparse::Positions& v) {
  // The new list starts with empty slots. If making an integer throws halfway, `list` drops the
  // partly filled object, which Python can free with slots still empty.
  Ref list = oxa::py::check_new(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) {
    // `PyList_SET_ITEM` takes over the reference it is given, hence `release()`. Keeping ownership
    // here as well would drop the integer twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), oxa::py::to_py_int(v[i]).release());
  }
  return list;
}

// Runs a binding body: HvError becomes ValueError with its message, a
// refused allocation that says what it asked for MemoryError with those
// words; every other failure is left to the boundary guard.
template <class F>
PyObject* entry(F&& f) {
  try {
    // Ownership of the result passes from the `Ref` to the interpreter. The body's locals are
    // destroyed before either handler runs, and the handlers set Python errors, so the lock must
    // be held again by then.
    return f().release();
  } catch (const errors::HvError& e) {
    oxa::py::raise_value_error(e.what());
  } catch (const oxa::base::OutOfMemory& e) {
    oxa::py::raise(PyExc_MemoryError, e.what());
  }
}

// A bundle's list: `bytes` items, or any sequences of integers 0..255.
constexpr const char* kByteVectors = "list[bytes] | list[Sequence[int]]";

// ------------------------------------------------------------- projection

constexpr Decl kProject{.name = "project", .params = {{"emb", "numpy.typing.NDArray[numpy.float32]"}},
                        .returns = "bytes"};
PyObject* py_project(PyObject*, const Args& a) {
  return entry([&] {
    // `values` below points into `emb`, so `emb` has to outlive the kernel. It is declared outside
    // the unlocked region and is therefore also destroyed with the lock held.
    oxa::py::ArrayArg emb = oxa::py::arg_array(a[0], oxa::py::DType::Float32, 1);
    const std::span<const float> values(static_cast<const float*>(emb.data()), static_cast<std::size_t>(emb.size()));
    // The closure touches only the float span and no Python object, which is the condition for
    // running it without the lock.
    const projection::Code code = oxa::py::without_gil([&] { return projection::project_impl(values); });
    return to_bytes(code.data(), code.size());
  });
}

// ------------------------------------------------------------ packed binary

constexpr Decl kBscBind{.name = "bsc_bind", .params = {{"a", "bytes"}, {"b", "bytes"}}, .returns = "bytes"};
PyObject* py_bsc_bind(PyObject*, const Args& a) {
  return entry([&] {
    // The spans go to the kernel as they are, with no length compared here. An `HvError` thrown by
    // the kernel reaches Python as ValueError through `entry`.
    const ByteSpan x = bytes_arg(a[0]);
    const ByteSpan y = bytes_arg(a[1]);
    return to_bytes(bsc::bind(x, y));
  });
}

constexpr Decl kBscBundle{.name = "bsc_bundle", .params = {{"bound_hvs", kByteVectors}, {"d", "int"}},
                          .returns = "bytes"};
PyObject* py_bsc_bundle(PyObject*, const Args& a) {
  return entry([&] {
    // Both parameters are extracted before any item is converted, so a bad `d` is reported ahead
    // of a bad item in the list.
    PyObject* list = list_arg(a[0]);
    const std::uint64_t d = oxa::py::arg_u64(a[1]);
    const ByteRows vectors = byte_items(list);
    // `vectors` lives until the body returns, after the lock is back, so its references are
    // dropped safely under the lock. The kernel sees only spans and an integer.
    const Bytes out = oxa::py::without_gil([&] { return bsc::bundle_impl(vectors.rows, d); });
    return to_bytes(out);
  });
}

constexpr Decl kBscPermute{.name = "bsc_permute", .params = {{"hv", "bytes"}, {"shift", "int"}}, .returns = "bytes"};
PyObject* py_bsc_permute(PyObject*, const Args& a) {
  return entry([&] {
    const ByteSpan hv = bytes_arg(a[0]);
    // The shift is signed, so negative values reach the kernel unchanged.
    const std::int64_t shift = oxa::py::arg_i64(a[1]);
    return to_bytes(bsc::permute_impl(hv, shift));
  });
}

constexpr Decl kBscHamming{.name = "bsc_hamming", .params = {{"a", "bytes"}, {"b", "bytes"}}, .returns = "float"};
PyObject* py_bsc_hamming(PyObject*, const Args& a) {
  return entry([&] {
    const ByteSpan x = bytes_arg(a[0]);
    const ByteSpan y = bytes_arg(a[1]);
    return oxa::py::to_py_float(bsc::hamming(x, y));
  });
}

constexpr Decl kBscCosinePacked{.name = "bsc_cosine_packed", .params = {{"a", "bytes"}, {"b", "bytes"}},
                                .returns = "float"};
PyObject* py_bsc_cosine_packed(PyObject*, const Args& a) {
  return entry([&] {
    const ByteSpan x = bytes_arg(a[0]);
    const ByteSpan y = bytes_arg(a[1]);
    return oxa::py::to_py_float(bsc::cosine_packed(x, y));
  });
}

// -------------------------------------------------------------------- phase

constexpr Decl kFhrrBind{.name = "fhrr_bind", .params = {{"a", "bytes"}, {"b", "bytes"}}, .returns = "bytes"};
PyObject* py_fhrr_bind(PyObject*, const Args& a) {
  return entry([&] {
    const ByteSpan x = bytes_arg(a[0]);
    const ByteSpan y = bytes_arg(a[1]);
    return to_bytes(fhrr::bind(x, y));
  });
}

constexpr Decl kFhrrUnbind{.name = "fhrr_unbind", .params = {{"bound", "bytes"}, {"key", "bytes"}}, .returns = "bytes"};
PyObject* py_fhrr_unbind(PyObject*, const Args& a) {
  return entry([&] {
    // Argument order matters: the bound vector comes first and the key second, as in the
    // declaration.
    const ByteSpan x = bytes_arg(a[0]);
    const ByteSpan y = bytes_arg(a[1]);
    return to_bytes(fhrr::unbind(x, y));
  });
}

constexpr Decl kFhrrBundle{.name = "fhrr_bundle", .params = {{"hvs", kByteVectors}}, .returns = "bytes"};
PyObject* py_fhrr_bundle(PyObject*, const Args& a) {
  return entry([&] {
    PyObject* list = list_arg(a[0]);
    // Same sequence as `py_bsc_bundle`: convert under the lock, compute without it, then build the
    // result under it. No dimension is passed, so the kernel has only the rows to go by.
    const ByteRows vectors = byte_items(list);
    const Bytes out = oxa::py::without_gil([&] { return fhrr::bundle_impl(vectors.rows); });
    return to_bytes(out);
  });
}

constexpr Decl kFhrrPermute{.name = "fhrr_permute", .params = {{"hv", "bytes"}, {"shift", "int"}}, .returns = "bytes"};
PyObject* py_fhrr_permute(PyObject*, const Args& a) {
  return entry([&] {
    const ByteSpan hv = bytes_arg(a[0]);
    const std::int64_t shift = oxa::py::arg_i64(a[1]);
    return to_bytes(fhrr::permute_impl(hv, shift));
  });
}

constexpr Decl kFhrrSimilarity{.name = "fhrr_similarity", .params = {{"a", "bytes"}, {"b", "bytes"}},
                               .returns = "float"};
PyObject* py_fhrr_similarity(PyObject*, const Args& a) {
  return entry([&] {
    const ByteSpan x = bytes_arg(a[0]);
    const ByteSpan y = bytes_arg(a[1]);
    return oxa::py::to_py_float(fhrr::similarity(x, y));
  });
}

// ------------------------------------------------------------------- sparse

constexpr Decl kSparseBind{.name = "sparse_bind", .params = {{"a", "list[int]"}, {"b", "list[int]"}},
                           .returns = "list[int]"};
PyObject* py_sparse_bind(PyObject*, const Args& a) {
  return entry([&] {
    PyObject* x = list_arg(a[0]);
    PyObject* y = list_arg(a[1]);
    // Both list checks come before either conversion, so a second argument that is not a list is
    // reported even when the first holds an out-of-range position.
    const sparse::Positions px = extract_indices(x);
    const sparse::Positions py = extract_indices(y);
    return positions_list(sparse::bind_impl(px, py));
  });
}

constexpr Decl kSparseUnbind{.name = "sparse_unbind", .params = {{"bound", "list[int]"}, {"key", "list[int]"}},
                             .returns = "list[int]"};
PyObject* py_sparse_unbind(PyObject*, const Args& a) {
  return entry([&] {
    PyObject* x = list_arg(a[0]);
    PyObject* y = list_arg(a[1]);
    const sparse::Positions px = extract_indices(x);
    const sparse::Positions py = extract_indices(y);
    // The kernel works on copies but still runs with the lock held, as do the other sparse
    // bindings.
    return positions_list(sparse::unbind_impl(px, py));
  });
}

constexpr Decl kSparseBundle{.name = "sparse_bundle", .params = {{"hvs", "list[list[int]]"}}, .returns = "list[int]"};
PyObject* py_sparse_bundle(PyObject*, const Args& a) {
  return entry([&] {
    PyObject* list = list_arg(a[0]);
    std::vector<sparse::Positions> vectors;
    oxa::py::for_each_item(list, [&](PyObject* item) {
      // Inner items must be real lists. A tuple of integers is refused here, although `byte_item`
      // would accept one in a packed or phase bundle.
      if (!PyList_Check(item)) raise_not_converted(item, "PyList");
      vectors.push_back(extract_indices(item));
    });
    return positions_list(sparse::bundle_impl(vectors));
  });
}

constexpr Decl kSparsePermute{.name = "sparse_permute", .params = {{"hv", "list[int]"}, {"shift", "int"}},
                              .returns = "list[int]"};
PyObject* py_sparse_permute(PyObject*, const Args& a) {
  return entry([&] {
    PyObject* hv = list_arg(a[0]);
    const std::int64_t shift = oxa::py::arg_i64(a[1]);
    // Positions are converted after the shift, keeping the rule that parameters are extracted
    // before elements.
    const sparse::Positions p = extract_indices(hv);
    return positions_list(sparse::permute_impl(p, shift));
  });
}

constexpr Decl kSparseSimilarity{.name = "sparse_similarity", .params = {{"a", "list[int]"}, {"b", "list[int]"}},
                                 .returns = "float"};
PyObject* py_sparse_similarity(PyObject*, const Args& a) {
  return entry([&] {
    PyObject* x = list_arg(a[0]);
    PyObject* y = list_arg(a[1]);
    const sparse::Positions px = extract_indices(x);
    // The local `py` does not disturb the call below, since that one is qualified from `oxa`.
    const sparse::Positions py = extract_indices(y);
    return oxa::py::to_py_float(sparse::similarity_impl(px, py));
  });
}

// Python function objects keep pointing at their table entries, so the array needs static storage
// and must not be built on the stack. A new binding needs its declaration, its function and a row
// here, placed before the all-null row that ends the table.
PyMethodDef g_functions[] = {
    oxa::py::method<kProject, py_project>(),
    oxa::py::method<kBscBind, py_bsc_bind>(),
    oxa::py::method<kBscBundle, py_bsc_bundle>(),
    oxa::py::method<kBscPermute, py_bsc_permute>(),
    oxa::py::method<kBscHamming, py_bsc_hamming>(),
    oxa::py::method<kBscCosinePacked, py_bsc_cosine_packed>(),
    oxa::py::method<kFhrrBind, py_fhrr_bind>(),
    oxa::py::method<kFhrrUnbind, py_fhrr_unbind>(),
    oxa::py::method<kFhrrBundle, py_fhrr_bundle>(),
    oxa::py::method<kFhrrPermute, py_fhrr_permute>(),
    oxa::py::method<kFhrrSimilarity, py_fhrr_similarity>(),
    oxa::py::method<kSparseBind, py_sparse_bind>(),
    oxa::py::method<kSparseUnbind, py_sparse_unbind>(),
    oxa::py::method<kSparseBundle, py_sparse_bundle>(),
    oxa::py::method<kSparsePermute, py_sparse_permute>(),
    oxa::py::method<kSparseSimilarity, py_sparse_similarity>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The only name in this file with external linkage, and so the single way to reach the bindings
// from outside.
void register_module(PyObject* module) { oxa::py::add_functions(module, g_functions); }

}  // namespace oxa::hd::py
