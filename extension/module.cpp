// The module initialiser: builds `oxa_mcp_native`, creates the six
// submodules in their fixed order, lets each library fill its own and enters
// them in sys.modules so that `import oxa_mcp_native.store` works without a
// package directory on disk.
#include <atomic>
#include <cstdint>

#include "oxa/py/py.hpp"
#include "oxa/embed/py.hpp"
#include "oxa/graph/py.hpp"
#include "oxa/vec/py.hpp"
#include "oxa/store/py.hpp"
#include "oxa/hd/py.hpp"
#include "oxa/engine/py.hpp"

namespace {

using oxa::py::Ref;

struct Submodule {
  const char* short_name;
  const char* dotted_name;
  void (*register_module)(PyObject*);
  // What the submodule is, as its __doc__ says (the top-level module's
  // docstring stays empty).
  const char* doc;
};

// The order is observable: it is the order of __all__ and of the
// sys.modules entries, and the order in which register functions run.
const Submodule kSubmodules[] = {
    {"embed", "oxa_mcp_native.embed", &oxa::embed::py::register_module,
     "A BERT sentence embedder on the CPU: Embedder turns a text into a 384-value\n"
     "L2-normalised vector, by default with BAAI/bge-small-en-v1.5 from the Hugging\n"
     "Face model hub."},
    {"graph", "oxa_mcp_native.graph", &oxa::graph::py::register_module,
     "Graph analytics over compressed-sparse-row (CSR) int64 arrays: betweenness\n"
     "centrality, average clustering, connected components, self-loops, average\n"
     "shortest-path length (exact and sampled) and G(n, m) random graphs."},
    {"vec", "oxa_mcp_native.vec", &oxa::vec::py::register_module,
     "An exact nearest-neighbour vector index: ExactIndex keeps labelled float32\n"
     "vectors, answers cosine k-nearest-neighbour queries, deletes softly and saves\n"
     "itself to a checksummed file."},
    {"hd", "oxa_mcp_native.hd", &oxa::hd::py::register_module,
     "Hyperdimensional-computing kernels: bind, unbind, bundle, permute and\n"
     "similarity over packed binary (bsc_*), phase (fhrr_*) and sparse (sparse_*)\n"
     "hypervectors, and project, the locked projection of a 384-value embedding\n"
     "onto 10,000 sign bits."},
    {"store", "oxa_mcp_native.store", &oxa::store::py::register_module,
     "The paged B-tree key-value store under the engine: Store gives trees named\n"
     "by their root page, with signed 64-bit keys and opaque byte values, in the\n"
     "engine's own file format."},
    {"engine", "oxa_mcp_native.engine", &oxa::engine::py::register_module,
     "An embedded single-file SQL database shaped like the standard sqlite3\n"
     "module: Connection, Cursor and Row, the auto-commit RawConn, IndexSnapshot\n"
     "for moving built indexes between connections, and SnapshotFenceError. One\n"
     "read-write connection per file; any number of read-only ones."},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "oxa_mcp_native",
    "",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The interpreter that first initialised the module; the module's static
// state (type objects, cached classes) belongs to it alone.
std::atomic<std::int64_t> g_interpreter{-1};
// The finished module, kept for the life of the process.
PyObject* g_module = nullptr;

void module_body(PyObject* top) {
  Ref subs[std::size(kSubmodules)];
  std::size_t i = 0;
  for (const Submodule& s : kSubmodules) {
    Ref sub = oxa::py::check_new(PyModule_New(s.dotted_name));
    oxa::py::check_int(PyModule_SetDocString(sub.get(), s.doc));
    s.register_module(sub.get());
    oxa::py::add_to_module(top, s.short_name, sub.get());
    subs[i++] = sub;
  }
  Ref sys = oxa::py::check_new(PyImport_ImportModule("sys"));
  Ref modules = oxa::py::check_new(PyObject_GetAttrString(sys.get(), "modules"));
  if (!PyDict_Check(modules.get())) {
    oxa::py::raise_type_error("'" + oxa::py::type_name(modules.get()) + "' object cannot be converted to 'PyDict'");
  }
  i = 0;
  for (const Submodule& s : kSubmodules) {
    oxa::py::check_int(PyDict_SetItemString(modules.get(), s.dotted_name, subs[i++].get()));
  }
}

PyObject* make_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1) oxa::py::throw_current();
  std::int64_t expected = -1;
  if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    oxa::py::raise(PyExc_ImportError, "oxa_mcp_native does not support subinterpreters");
  }
  if (g_module) return Ref::borrow(g_module).release();
  Ref module = oxa::py::check_new(PyModule_Create2(&g_definition, 1013));
  module_body(module.get());
  g_module = Ref(module).release();
  return module.release();
}

}  // namespace

PyMODINIT_FUNC PyInit_oxa_mcp_native() {
  return oxa::py::guard([] { return make_module(); });
}
