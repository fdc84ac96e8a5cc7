// The `graph` submodule: argument conversion and checks with the interpreter
// lock held, every graph algorithm without it, results built after it is
// taken back.
#include "oxa/graph/py.hpp"

#include <cstring>

#include "oxa/graph/centrality.hpp"
#include "oxa/graph/clustering.hpp"
#include "oxa/graph/connectivity.hpp"
#include "oxa/graph/generators.hpp"
#include "oxa/graph/csr.hpp"
#include "oxa/graph/shortest.hpp"

namespace oxa::graph::py {

namespace {

using oxa::py::Args;
using oxa::py::Decl;
using oxa::py::ArrayArg;
using oxa::py::Ref;

// The three CSR arguments, converted in parameter order (types only).
struct CsrArgs {
  // The two exported buffers belong to this object, so a view taken from it is valid only while
  // the object lives.
  ArrayArg indptr;
  ArrayArg indices;
  std::uint64_t n_nodes = 0;

  // A strided slice such as x[::2] has neither flag and is refused, because the view carries a
  // bare pointer and a length but no stride. For one-dimensional arrays either flag means that the
  // elements lie side by side. Call this before view().
  void require_contiguous() const {
    for (const ArrayArg* a : {&indptr, &indices}) {
      if (!a->c_contiguous && !a->f_contiguous) oxa::py::raise_type_error("The given array is not contiguous");
    }
  }
  // In-place view; the buffers stay exported until this object goes.
  CsrView view() const {
    // Lengths are element counts. Nothing here compares indptr_len with n_nodes + 1 or looks at
    // the entries; the functions that need this check it themselves or leave it to the kernel.
    CsrView v;
    v.indptr = static_cast<const std::int64_t*>(indptr.data());
    v.indptr_len = static_cast<std::size_t>(indptr.size());
    v.indices = static_cast<const std::int64_t*>(indices.data());
    v.indices_len = static_cast<std::size_t>(indices.size());
    v.n_nodes = n_nodes;
    return v;
  }
};

// Takes the first three positions, in the order that csr_function declares them. When several
// arguments are bad, the leftmost is the one reported. Contiguity is left to the caller, so that a
// further argument can be converted before that check.
CsrArgs convert_csr(const Args& a) {
  CsrArgs c;
  c.indptr = oxa::py::arg_array(a[0], oxa::py::DType::Int64, 1, false);
  c.indices = oxa::py::arg_array(a[1], oxa::py::DType::Int64, 1, false);
  c.n_nodes = oxa::py::arg_u64(a[2]);
  return c;
}

// Owned copies of the arrays, for the functions that must not read the
// caller's arrays once the lock is released.
struct CsrCopy {
  std::vector<std::int64_t> indptr;
  std::vector<std::int64_t> indices;
  std::uint64_t n_nodes = 0;

  // Reads straight through the view's pointers, so build it after require_contiguous() and while
  // the lock is still held.
  explicit CsrCopy(const CsrView& v)
      : indptr(v.indptr, v.indptr + v.indptr_len), indices(v.indices, v.indices + v.indices_len), n_nodes(v.n_nodes) {}
  // Points into this object's own vectors, so the copy has to outlive the kernel call that uses
  // the view.
  CsrView view() const { return CsrView{indptr.data(), indptr.size(), indices.data(), indices.size(), n_nodes}; }
};

// Runs `f` without the interpreter lock; library errors become ValueError
// once the lock is back (the Unlocked scope ends before the handler runs).
template <class F>
void unlocked(F&& f) {
  // `f` must not touch Python objects or raise Python errors. It hands its result back through
  // variables captured by reference. Exceptions other than the two listed pass through unchanged,
  // also with the lock taken back during unwinding.
  try {
    oxa::py::Unlocked released;
    f();
  } catch (const error::GraphError& e) {
    oxa::py::raise_value_error(e.what());
  } catch (const generators::GeneratorError& e) {
    oxa::py::raise_value_error(e.what());
  }
}

// PyList_New leaves the slots null and PyList_SET_ITEM takes over the reference it is given, hence
// the release(). Should a conversion throw halfway, `list` frees the partly filled list, and null
// slots do no harm there.
Ref int_list(const std::vector<std::uint64_t>& values) {
  Ref list = oxa::py::check_new(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), oxa::py::to_py_uint(values[i]).release());
  }
  return list;
}

// A function over a CSR graph: the three CSR parameters, then `more` unless
// it is empty.
constexpr Decl csr_function(const char* name, oxa::py::Param more, const char* returns, const char* doc) {
  constexpr const char* kIndexArray = "numpy.typing.NDArray[numpy.int64]";
  // The first three entries must stay in the order that convert_csr reads them, and `more` is then
  // the argument the functions find at a[3].
  return {.name = name,
          .params = {{"indptr", kIndexArray}, {"indices", kIndexArray}, {"n_nodes", "int"}, more},
          .returns = returns,
          .doc = doc};
}

constexpr Decl kAnswer{.name = "answer", .returns = "int",
                       .doc = "Returns 42: a probe by which the service checks that the submodule is mounted."};
// release() passes the new reference on to the interpreter; without it the Ref would drop the
// object before the caller received it.
PyObject* py_answer(PyObject*) { return oxa::py::to_py_int(42).release(); }

constexpr Decl kBetweennessCentrality = csr_function(
    "betweenness_centrality", {"normalized", "bool", "True"},
    "tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64]]",
    "Betweenness centrality of every node of an undirected CSR graph (int64 arrays). Each entry v >= u\n"
    "of row u is one edge, so repeated entries are parallel edges; an entry listed only in the row of\n"
    "its higher node adds nothing. Scores are scaled by 1/((n-1)(n-2)) when normalized and n >= 3, halved\n"
    "when not normalized. Returns (scores as float64, node ids 0..n-1 as int64).");
// Argument types are checked first, then contiguity, then the length of indptr, and only then are
// the arrays copied. The graph is built and scored from the copy without the lock, and the numpy
// results are made once it is back.
PyObject* py_betweenness_centrality(PyObject*, const Args& a) {
  CsrArgs csr = convert_csr(a);
  // An omitted argument arrives as null. The default used here must agree with the "True" in the
  // declaration above.
  const bool normalized = a[3] ? oxa::py::arg_bool(a[3]) : true;
  csr.require_contiguous();
  // Only the length is checked while the lock is held. A GraphError thrown later by the builder
  // still becomes a ValueError, through unlocked.
  if (!length_matches(csr.view())) {
    oxa::py::raise_value_error("indptr length " + std::to_string(csr.indptr.size()) + " does not match n_nodes + 1 = " +
                              plus_one_text(csr.n_nodes));
  }
  // Once the lock is released, other Python threads may write to the caller's arrays, so the
  // kernel gets its own data.
  const CsrCopy copy(csr.view());
  std::vector<double> scores;
  unlocked([&] { scores = centrality::betweenness_centrality(centrality::build_graph_from_csr(copy.view()), normalized); });
  const auto n = static_cast<Py_ssize_t>(scores.size());
  void* score_data = nullptr;
  void* id_data = nullptr;
  Ref score_arr = oxa::py::new_array(oxa::py::DType::Float64, {n}, &score_data);
  Ref id_arr = oxa::py::new_array(oxa::py::DType::Int64, {n}, &id_data);
  // For an empty graph the vector's pointer may be null, and memcpy does not allow null pointers
  // even for zero bytes.
  if (n) std::memcpy(score_data, scores.data(), scores.size() * sizeof(double));
  auto* ids = static_cast<std::int64_t*>(id_data);
  // The ids are simply the positions, so three nodes give 0, 1, 2 and scores[i] belongs to ids[i].
  for (Py_ssize_t i = 0; i < n; ++i) ids[i] = i;
  // PyTuple_Pack takes references of its own, so both Refs keep theirs and drop them on return.
  return oxa::py::check(PyTuple_Pack(2, score_arr.get(), id_arr.get()));
}

constexpr Decl kAverageClustering = csr_function(
    "average_clustering", {}, "float",
    "Mean local clustering coefficient over all nodes of a validated CSR graph whose rows are sorted\n"
    "ascending. A node's degree is the raw length of its row; nodes of degree below 2 count as 0.");
// Validates, copies, then computes. The lock is kept from the validation through to the copy, so
// what the kernel reads is what was checked.
PyObject* py_average_clustering(PyObject*, const Args& a) {
  CsrArgs csr = convert_csr(a);
  csr.require_contiguous();
  double result = 0.0;
  try {
    // The lock is held here, so the error can be raised straight from the handler, without the
    // wrapper used for the kernel.
    validate_csr(csr.view());
  } catch (const error::GraphError& e) {
    oxa::py::raise_value_error(e.what());
  }
  const CsrCopy copy(csr.view());
  unlocked([&] { result = clustering::compute_average_clustering(copy.view()); });
  return oxa::py::to_py_float(result).release();
}

constexpr Decl kConnectedComponents = csr_function(
    "connected_components", {}, "list[list[int]]",
    "Connected components as lists of node ids, each ascending, ordered by their smallest id. An entry\n"
    "listed only in the row of its higher node joins nothing.");
// Works on the caller's buffers in place. `csr` keeps them exported, so it has to stay in scope
// until the kernel has returned.
PyObject* py_connected_components(PyObject*, const Args& a) {
  CsrArgs csr = convert_csr(a);
  csr.require_contiguous();
  const CsrView view = csr.view();
  connectivity::Components comps;
  unlocked([&] { comps = connectivity::connected_components(view); });
  Ref out = oxa::py::check_new(PyList_New(static_cast<Py_ssize_t>(comps.count())));
  for (std::size_t c = 0; c < comps.count(); ++c) {
    // Component c fills nodes[offsets[c]] up to but not including nodes[offsets[c + 1]]. With
    // offsets {0, 2, 3} and nodes {0, 1, 2} the result is [[0, 1], [2]].
    const std::uint64_t begin = comps.offsets[c], end = comps.offsets[c + 1];
    Ref inner = oxa::py::check_new(PyList_New(static_cast<Py_ssize_t>(end - begin)));
    for (std::uint64_t i = begin; i < end; ++i) {
      // List positions restart at 0 for each component, hence i - begin. If making an integer
      // fails, the exception lets `inner` and `out` free what has been built so far.
      PyList_SET_ITEM(inner.get(), static_cast<Py_ssize_t>(i - begin),
                      oxa::py::check(PyLong_FromUnsignedLong(comps.nodes[i])));
    }
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(c), inner.release());
  }
  return out.release();
}

constexpr Decl kIsConnected = csr_function(
    "is_connected", {}, "bool",
    "True when the graph has exactly one connected component; the null graph (n_nodes 0) raises.");
PyObject* py_is_connected(PyObject*, const Args& a) {
  CsrArgs csr = convert_csr(a);
  // Comes after the conversion but ahead of the contiguity check: a wrong type is reported first,
  // while n_nodes 0 raises this error even when an array is strided.
  if (csr.n_nodes == 0) oxa::py::raise_value_error("Connectivity is undefined for the null graph.");
  csr.require_contiguous();
  const CsrView view = csr.view();
  bool connected = false;
  unlocked([&] { connected = connectivity::is_connected(view); });
  return oxa::py::to_py_bool(connected).release();
}

constexpr Decl kSelfloopEdges = csr_function(
    "selfloop_edges", {}, "list[tuple[int, int]]",
    "(u, u) for every node u whose row lists u, ascending; other entries are not checked.");
// The kernel returns bare node ids, and each pair is put together afterwards, since tuples can be
// made only with the lock held.
PyObject* py_selfloop_edges(PyObject*, const Args& a) {
  CsrArgs csr = convert_csr(a);
  csr.require_contiguous();
  const CsrView view = csr.view();
  std::vector<std::uint64_t> nodes;
  unlocked([&] { nodes = connectivity::selfloop_edges(view); });
  Ref out = oxa::py::check_new(PyList_New(static_cast<Py_ssize_t>(nodes.size())));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    Ref u = oxa::py::to_py_uint(nodes[i]);
    // The same integer object fills both places. The tuple takes a reference for each, and `u`
    // drops its own at the end of the round.
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), oxa::py::check(PyTuple_Pack(2, u.get(), u.get())));
  }
  return out.release();
}

constexpr Decl kGnmRandomGraph{
    .name = "gnm_random_graph",
    .params = {{"n", "int"}, {"m", "int"}, {"seed", "int"}},
    .returns = "tuple[list[int], list[int]]",
    .doc =
        "Erdos-Renyi G(n, m) graph: m distinct edges without self-loops among n nodes, the same for the same\n"
        "(n, m, seed) on every platform. Returns (u_list, v_list)."};
// There is no array input, so nothing needs copying or validating here. Limits on n and m are left
// to the generator, whose GeneratorError turns into a ValueError. Edge i of the result is (u[i],
// v[i]), so the two lists must keep the same order.
PyObject* py_gnm_random_graph(PyObject*, const Args& a) {
  const std::uint64_t n = oxa::py::arg_u64(a[0]);
  const std::uint64_t m = oxa::py::arg_u64(a[1]);
  const std::uint64_t seed = oxa::py::arg_u64(a[2]);
  generators::EdgeLists edges;
  unlocked([&] { edges = generators::gnm_random_graph_core(n, m, seed); });
  Ref u = int_list(edges.u);
  Ref v = int_list(edges.v);
  return oxa::py::check(PyTuple_Pack(2, u.get(), v.get()));
}

// Shared by both path-length functions: strict validation with the lock
// held, then a private copy for the work without it.
template <class F>
PyObject* path_length(const CsrArgs& csr, F&& kernel) {
  // These steps depend on their order: validation reads through raw pointers and needs contiguous
  // data, and the copy must be taken before the lock goes. `kernel` receives a view of the copy,
  // valid only during the call, and must not use the Python API.
  csr.require_contiguous();
  try {
    validate_csr(csr.view());
  } catch (const error::GraphError& e) {
    oxa::py::raise_value_error(e.what());
  }
  const CsrCopy copy(csr.view());
  double result = 0.0;
  unlocked([&] { result = kernel(copy.view()); });
  return oxa::py::to_py_float(result).release();
}

constexpr Decl kAverageShortestPathLength = csr_function(
    "average_shortest_path_length", {}, "float",
    "Mean hop distance over ordered pairs of distinct nodes of the largest connected component (ties: the\n"
    "one with the smallest node id); an entry in either row makes the edge. 0.0 below two nodes.");
PyObject* py_average_shortest_path_length(PyObject*, const Args& a) {
  const CsrArgs csr = convert_csr(a);
  return path_length(csr, [](const CsrView& v) { return shortest::average_shortest_path_length(v); });
}

constexpr Decl kAverageShortestPathLengthSampled = csr_function(
    "average_shortest_path_length_sampled", {"n_sources", "int"}, "float",
    "Mean hop distance from min(n_sources, t) sources, evenly strided over the ascending ids of the largest\n"
    "component's t nodes, to the rest of the component; exact when n_sources >= t, 0.0 when n_sources is 0.");
PyObject* py_average_shortest_path_length_sampled(PyObject*, const Args& a) {
  const CsrArgs csr = convert_csr(a);
  // Converted before path_length runs, so a bad n_sources is reported ahead of strided arrays or
  // an invalid graph.
  const std::uint64_t n_sources = oxa::py::arg_u64(a[3]);
  return path_length(csr, [n_sources](const CsrView& v) {
    return shortest::average_shortest_path_length_sampled(v, n_sources);
  });
}

// CPython function objects keep pointing at their PyMethodDef entries, so the table needs static
// storage. The null entry marks its end and must stay last.
PyMethodDef kFunctions[] = {
    oxa::py::method<kAnswer, py_answer>(),
    oxa::py::method<kBetweennessCentrality, py_betweenness_centrality>(),
    oxa::py::method<kAverageClustering, py_average_clustering>(),
    oxa::py::method<kConnectedComponents, py_connected_components>(),
    oxa::py::method<kIsConnected, py_is_connected>(),
    oxa::py::method<kSelfloopEdges, py_selfloop_edges>(),
    oxa::py::method<kGnmRandomGraph, py_gnm_random_graph>(),
    oxa::py::method<kAverageShortestPathLength, py_average_shortest_path_length>(),
    oxa::py::method<kAverageShortestPathLengthSampled, py_average_shortest_path_length_sampled>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void register_module(PyObject* module) { oxa::py::add_functions(module, kFunctions); }

}  // namespace oxa::graph::py
