// The `embed` submodule: the Embedder class around one loaded BertEmbedder.
#include "oxa/embed/py.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bert.hpp"

namespace oxa::embed::py {

namespace {

using bert::BertEmbedder;
using oxa::py::Args;
using oxa::py::Decl;
using error::EmbedError;

// The model is immutable once loaded, so any thread may encode with it at
// once; it lives until the Python object is deallocated.
struct EmbedderObject {
  // Must stay first: the casts between PyObject* and EmbedderObject* in this file rely on the
  // object header being at offset 0.
  PyObject_HEAD
  BertEmbedder* model;  // owned; never null once constructed
};

// The module's type, kept for the process's life.
struct ModuleState {
  PyTypeObject* embedder_type = nullptr;
};
// One instance for the process, filled by register_module; it holds the reference that keeps the
// Embedder type alive.
ModuleState g_state;

// Maps both an absent argument and None to nullopt. The text is copied into a std::string, so the
// result can be used while the interpreter lock is released.
std::optional<std::string> optional_str(oxa::py::Arg a) {
  if (!a || a == Py_None) return std::nullopt;
  return std::string(oxa::py::arg_str(a));
}

constexpr Decl kEmbedder{
    .name = "Embedder",
    .kind = oxa::py::Kind::Constructor,
    .params = {{"model_id", "str | None", "None"}, {"revision", "str | None", "None"}, {"pool", "str | None", "None"}},
    .doc =
        "BERT sentence embedder for \"BAAI/bge-small-en-v1.5\" (or another BERT model with 384 "
        "hidden values) producing 384-value L2-normalised vectors.\n\n"
        "Construction is eager: the weights load from the hub cache in __new__. With "
        "OXA_MCP_EMBED_OFFLINE=1, construction fails loudly when any required file is missing "
        "rather than triggering a silent network download. `pool` is the pooling mode, \"cls\" "
        "(the default) or \"mean\".\n\n"
        "The class's module attribute places it in oxa_mcp_native.embed, so that a generated stub "
        "file can describe the whole submodule tree."};
// Parses the arguments with the interpreter lock held, loads the model without it, and allocates
// the Python object only once the load has succeeded, so that no half-built Embedder is ever
// visible to Python.
PyObject* embedder_new(PyTypeObject* type, const Args& a) {
  const auto model_id = optional_str(a[0]);
  const auto revision = optional_str(a[1]);
  const auto pool_text = optional_str(a[2]);
  // Left empty when `pool` is None or absent, which leaves the choice of mode to load_with.
  std::optional<bert::Pooling> pooling;
  if (pool_text) {
    try {
      pooling = bert::parse_pooling(*pool_text);
    } catch (const EmbedError& e) {
      // A bad mode is reported as ValueError before any loading starts; load failures below become
      // RuntimeError.
      oxa::py::raise_value_error(e.display());
    }
  }
  std::unique_ptr<BertEmbedder> model;
  // Carries a failure out of the unlocked block: a Python exception may only be raised once the
  // interpreter lock is held again.
  std::optional<EmbedError> failure;
  {
    oxa::py::Unlocked unlocked;
    try {
      model = BertEmbedder::load_with(model_id, revision, pooling);
    } catch (const EmbedError& e) {
      failure = e;
    }
  }
  if (failure) oxa::py::raise_runtime_error(failure->display());
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) {
    oxa::py::Unlocked unlocked;  // stopping the pool joins its threads
    // Reset by hand here: if left to unwinding, the outer unique_ptr would be destroyed after
    // `unlocked`, with the lock held again during the join.
    model.reset();
    oxa::py::throw_current();
  }
  // Ownership moves to the Python object; from here embedder_dealloc deletes the model.
  reinterpret_cast<EmbedderObject*>(self)->model = model.release();
  return self;
}

void embedder_dealloc(PyObject* self) {
  oxa::py::guard_noraise([&] {
    auto* obj = reinterpret_cast<EmbedderObject*>(self);
    // Read before tp_free, since `self` is gone afterwards. An instance of a heap type holds a
    // reference to its type, which the last step gives back.
    PyTypeObject* tp = Py_TYPE(self);
    if (BertEmbedder* m = obj->model) {
      obj->model = nullptr;
      // Deleting the model joins its worker threads, so the lock is released for it. The scope
      // ends before tp_free, which needs the lock.
      oxa::py::Unlocked unlocked;
      delete m;
    }
    tp->tp_free(self);
    Py_DECREF(tp);
  });
}

constexpr Decl kEncode{
    .name = "encode",
    .kind = oxa::py::Kind::Method,
    .params = {{"text", "str"}},
    .returns = "list[float]",
    .doc =
        "Encode a single text string to a 384-value L2-normalised vector (a list of floats).\n\n"
        "The interpreter lock is released for the whole forward pass, so concurrent socket "
        "clients dispatched to worker threads run their inference in parallel; this is safe "
        "because the pass holds no Python objects."};
// Copies the text, runs the pass unlocked into a plain vector, then builds the list with the lock
// held again. The raw model pointer stays valid because the caller's reference to `self` lasts for
// the whole call.
PyObject* embedder_encode(PyObject* self, const Args& a) {
  const std::string text(oxa::py::arg_str(a[0]));
  const BertEmbedder* model = reinterpret_cast<EmbedderObject*>(self)->model;
  std::vector<float> out;
  std::optional<EmbedError> failure;
  {
    oxa::py::Unlocked unlocked;
    try {
      out = model->encode(text);
    } catch (const EmbedError& e) {
      failure = e;
    }
  }
  if (failure) oxa::py::raise_runtime_error(failure->display());
  // The new list starts with null slots, and PyList_SET_ITEM takes over each float's reference. If
  // a conversion throws midway, `list` drops the partly filled list, which Python can free with
  // null slots.
  oxa::py::Ref list = oxa::py::check_new(PyList_New(static_cast<Py_ssize_t>(out.size())));
  for (std::size_t i = 0; i < out.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    oxa::py::to_py_float(static_cast<double>(out[i])).release());
  return list.release();
}

PyMethodDef embedder_methods[] = {
    oxa::py::method<kEncode, embedder_encode>(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot embedder_slots[] = {
    {Py_tp_new, oxa::py::slot(oxa::py::constructor<kEmbedder, embedder_new>())},
    {Py_tp_dealloc, oxa::py::slot(embedder_dealloc)},
    {Py_tp_methods, embedder_methods},
    {Py_tp_doc, oxa::py::type_doc<kEmbedder>()},
    {0, nullptr},
};

// The dotted name gives the class its module attribute. Without the base-type flag Python code
// cannot subclass it, and it needs no garbage-collector support because it holds no Python
// references.
PyType_Spec embedder_spec = {
    "oxa_mcp_native.embed.Embedder",
    sizeof(EmbedderObject),
    0,
    Py_TPFLAGS_DEFAULT,
    embedder_slots,
};

}  // namespace

void register_module(PyObject* module) {
  g_state.embedder_type = reinterpret_cast<PyTypeObject*>(oxa::py::add_type(module, &embedder_spec).release());
}

}  // namespace oxa::embed::py
