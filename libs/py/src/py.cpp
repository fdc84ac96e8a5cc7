/*
 * Bridges C++ and the CPython C API: it carries errors across the boundary, matches call arguments
 * to declared parameters, converts them, and checks or creates numpy arrays. The throwing helpers
 * leave the error in the interpreter's indicator and throw PyErrorSet to unwind the C++ frames;
 * set_error_from turns a caught exception back into a Python error. Args sorts a call into one
 * slot per parameter, and the arg_* converters then read single values, taking the parameter's
 * name along for their messages. Code that touches Python objects expects the calling thread to be
 * attached to the interpreter.
 */
#include "oxa/py/py.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace oxa::py {

// ------------------------------------------------------------------- errors

void throw_current() {
  // PyErrorSet promises that the indicator is set. Without this fallback a boundary could report
  // failure to Python with no exception behind it.
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  throw PyErrorSet{};
}

void raise(PyObject* exc_type, std::string_view message) {
  // With "replace", malformed UTF-8 in the message turns into replacement characters instead of a
  // UnicodeDecodeError that would hide the intended error.
  Ref msg = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!msg) throw_current();
  PyErr_SetObject(exc_type, msg.get());
  throw PyErrorSet{};
}

void raise_type_error(std::string_view message) { raise(PyExc_TypeError, message); }
void raise_value_error(std::string_view message) { raise(PyExc_ValueError, message); }
void raise_runtime_error(std::string_view message) { raise(PyExc_RuntimeError, message); }
void raise_overflow_error(std::string_view message) { raise(PyExc_OverflowError, message); }

// Calls exc_type to build the instance at once, so an error in its constructor surfaces in place
// of the intended one. Unlike raise, the text goes through the strict decoding of to_py_str.
void raise_with_message(PyObject* exc_type, std::string_view message) {
  Ref msg = to_py_str(message);
  Ref exc = check_new(PyObject_CallOneArg(exc_type, msg.get()));
  // The type is read from the instance, since the call may return an object of another type than
  // exc_type.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  throw PyErrorSet{};
}

PyObject* fault_type() {
  static PyObject* type = nullptr;
  // The type is made once and its reference is kept. A failed creation leaves the pointer null
  // with a Python error set, so the next call tries again.
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "oxa_mcp_native.NativeFault",
        "An internal invariant of the native code broke. Derived from BaseException so that\n"
        "ordinary `except Exception` handlers do not swallow it.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

// Sets the error without throwing, which lets the noexcept set_error_from use it. Each path out of
// here leaves some Python error set.
void set_fault(std::string_view message) {
  PyObject* type = fault_type();
  if (!type) return;  // the error of creating the type stays set
  PyObject* msg = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (!msg) return;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
}

void abort_uncaught() noexcept {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::fflush(stderr);
  std::abort();
}

void park_ending_thread() noexcept {
  // pause returns whenever a signal handler has run, so the loop is what keeps the thread from
  // coming back.
  for (;;) pause();
}

// In some Python versions PyEval_RestoreThread ends the calling thread while the interpreter
// finalises, and that unwinds the stack. An unwind that reached this noexcept function would
// terminate the process, so the call goes through call_python.
void relock(PyThreadState* state) noexcept { call_python([state] { PyEval_RestoreThread(state); }); }

// Gives the qualified name, such as Outer.Inner, and falls back to tp_name, which may carry a
// module prefix. Errors met on the way are cleared, so call it with no error pending.
std::string type_name(PyObject* o) {
  PyObject* qual = PyType_GetQualName(Py_TYPE(o));
  if (!qual) {
    PyErr_Clear();
    return Py_TYPE(o)->tp_name;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(qual, &n);
  // The characters belong to qual, so they are copied before its reference is dropped.
  std::string out = s ? std::string(s, static_cast<std::size_t>(n)) : std::string(Py_TYPE(o)->tp_name);
  if (!s) PyErr_Clear();
  Py_DECREF(qual);
  return out;
}

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (abi::__forced_unwind&) {
    // Thread cancellation and pthread_exit unwind with this exception. It has to be rethrown, and
    // caught ahead of the catch-all, because the runtime aborts the process when a handler
    // swallows it.
    throw;
  } catch (...) {
    return "unknown native exception";
  }
}

// Leaves a Python error set for whatever was caught: PyErrorSet keeps the error already in the
// indicator, bad_alloc becomes MemoryError, and the rest become a NativeFault. A null pointer
// skips the sorting and gives a NativeFault with the default text.
void set_error_from(std::exception_ptr caught) noexcept {
  // Sorted inside the handlers, raised after them. The text belongs to the
  // exception object, which `caught` keeps alive.
  enum class Kind { Python, NoMemory, Fault } kind = Kind::Fault;
  const char* text = "unknown native exception";
  if (caught) {  // none for an exception of another language
    try {
      std::rethrow_exception(caught);
    } catch (const PyErrorSet&) {
      kind = Kind::Python;
    } catch (const std::bad_alloc&) {
      kind = Kind::NoMemory;
    } catch (const std::exception& e) {
      text = e.what();
    } catch (abi::__forced_unwind&) {
      park_ending_thread();  // never stored: a boundary parks it first
    } catch (...) {
      // A fault with no text of its own.
    }
  }
  call_python([&] {
    switch (kind) {
      case Kind::Python:
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        break;
      case Kind::NoMemory:
        PyErr_NoMemory();
        break;
      case Kind::Fault:
        set_fault(text);
        break;
    }
  });
}

// ------------------------------------------------------- stub declarations

namespace {

// Made on first use, so that the loader's initialisers (which run one at a
// time, in no fixed order across files) always find them.
std::vector<Declared>& declared_registry() {
  static std::vector<Declared> registry;
  return registry;
}

std::vector<const TypeAlias*>& alias_registry() {
  static std::vector<const TypeAlias*> registry;
  return registry;
}

}  // namespace

const std::vector<Declared>& declarations() { return declared_registry(); }
const std::vector<const TypeAlias*>& type_aliases() { return alias_registry(); }

bool declare(std::span<const TypeAlias> aliases) {
  // The registry stores addresses, not copies, so the aliases must live as long as the registry is
  // read.
  for (const TypeAlias& a : aliases) alias_registry().push_back(&a);
  return true;
}

bool detail::declare(const Decl& decl, const char* doc) {
  // The Decl is kept by address and must outlive the registry. Returning a value lets a static
  // initialiser make the call at load time.
  declared_registry().push_back({&decl, doc});
  return true;
}

// --------------------------------------------------------------- arguments

namespace {

// Joins names for the missing-argument message: one gives 'a', two give 'a' and 'b', three give
// 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) out += ',';
      out += (i == names.size() - 1) ? " and " : " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

}  // namespace

Args::Args(const Decl& decl, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) : decl_(&decl) {
  // The top bit of nargsf is a flag, not part of the count; PyVectorcall_NARGS masks it off.
  parse(args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames);
}

Args::Args(const Decl& decl, PyObject* args, PyObject* kwargs) : decl_(&decl) {
  // Lay the call out as a vectorcall: positional values, then keyword values
  // in the order of a tuple of their names. The values stay owned by the
  // caller's tuple and dict for the whole call.
  const std::size_t nargs = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  std::vector<PyObject*> stack(nargs);
  for (std::size_t i = 0; i < nargs; ++i) stack[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  Ref kwnames;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = check_new(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // PyDict_Next lends the key, while PyTuple_SET_ITEM takes over a reference, so one has to be
      // added.
      Py_INCREF(key);
      PyTuple_SET_ITEM(kwnames.get(), i++, key);
      // Keyword value i lands at stack[nargs + i], where parse looks for it. For f(1, b=2) the
      // stack is {1, 2}, nargs is 1 and kwnames is ('b',).
      stack.push_back(value);
    }
  }
  parse(stack.data(), nargs, kwnames.get());
}

void Args::parse(PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
  const char* func = decl_->name;
  const std::size_t max = decl_->size();
  const std::size_t n_required = decl_->required();
  // Checked before the copy below, which would otherwise write past the declared parameters. With
  // one required parameter out of two, three values give "takes from 1 to 2 positional arguments
  // but 3 were given".
  if (nargs > max) {
    std::string msg = std::string(func) + "() takes ";
    if (n_required != max) {
      msg += "from " + std::to_string(n_required) + " to " + std::to_string(max);
    } else {
      msg += std::to_string(max);
    }
    msg += " positional arguments but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given";
    raise_type_error(msg);
  }
  for (std::size_t i = 0; i < nargs; ++i) values_[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const char* key_s = PyUnicode_AsUTF8(key);
      if (!key_s) throw_current();
      // Valid indexes stop at max - 1, so max itself means that no parameter has this name.
      std::size_t idx = max;
      for (std::size_t i = 0; i < max; ++i) {
        if (std::strcmp(decl_->params[i].name, key_s) == 0) {
          idx = i;
          break;
        }
      }
      if (idx == max) {
        raise_type_error(std::string(func) + "() got an unexpected keyword argument '" + key_s + "'");
      }
      // A filled slot means the parameter already came by position or by an earlier keyword, as in
      // f(1, a=2) when a is the first parameter. This relies on slots starting out null.
      if (values_[idx]) {
        raise_type_error(std::string(func) + "() got multiple values for argument '" + key_s + "'");
      }
      values_[idx] = args[static_cast<std::size_t>(nargs) + static_cast<std::size_t>(k)];
    }
  }
  std::vector<const char*> missing;
  // Required parameters must come first in the declaration, because just the first n_required
  // slots are tested. An optional parameter left out keeps its null slot.
  for (std::size_t i = 0; i < n_required; ++i) {
    if (!values_[i]) missing.push_back(decl_->params[i].name);
  }
  if (!missing.empty()) {
    raise_type_error(std::string(func) + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                     (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
  }
}

void rethrow_for_argument(const char* name) {
  if (!PyErr_Occurred()) throw_current();
  // Only TypeError and its subclasses are reworded to name the argument. Others, such as
  // OverflowError, pass through with their type and text intact.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrorSet{};
  raise_type_error(std::string("argument '") + name + "': " + take_error_text());
}

// Empties the indicator and returns the text of the error that was in it; the type and traceback
// are dropped. The result is an empty string if the text cannot be obtained.
std::string take_error_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // A fetched value may still be a bare message or null; normalising makes it an exception
  // instance, so that str() gives the usual text.
  PyErr_NormalizeException(&type, &value, &tb);
  Ref cause = Ref::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  std::string text;
  if (cause) {
    Ref s = Ref::steal(PyObject_Str(cause.get()));
    Py_ssize_t n = 0;
    const char* p = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
    if (p) text.assign(p, static_cast<std::size_t>(n));
  }
  PyErr_Clear();
  return text;
}

void raise_cannot_convert(Arg a, const char* target) {
  raise_type_error(std::string("argument '") + a.name + "': '" + type_name(a.object) +
                   "' object cannot be converted to '" + target + "'");
}

// The view points into UTF-8 data cached inside the str object, so it is valid only while that
// object lives. A lone surrogate has no UTF-8 form, and its UnicodeEncodeError passes through
// rethrow_for_argument unchanged.
std::string_view arg_str(Arg a) {
  if (!PyUnicode_Check(a.object)) raise_cannot_convert(a, "PyString");
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(a.object, &n);
  if (!p) rethrow_for_argument(a.name);
  return {p, static_cast<std::size_t>(n)};
}

// Borrows the bytes object's own storage, so the view must not outlive the object. The length
// comes from the object, so embedded zero bytes are kept.
std::string_view arg_bytes(Arg a) {
  if (!PyBytes_Check(a.object)) raise_cannot_convert(a, "PyBytes");
  return {PyBytes_AS_STRING(a.object), static_cast<std::size_t>(PyBytes_GET_SIZE(a.object))};
}

std::int64_t arg_i64(Arg a) {
  const long long v = call_python([o = a.object] { return PyLong_AsLongLong(o); });
  // -1 is both a valid result and the failure code; only the indicator tells them apart.
  if (v == -1 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      raise_overflow_error("Python int too large to convert to C long");
    }
    rethrow_for_argument(a.name);
  }
  return static_cast<std::int64_t>(v);
}

Ref number_index(PyObject* o) { return Ref::steal(call_python([o] { return PyNumber_Index(o); })); }

std::uint64_t arg_u64(Arg a) {
  // PyLong_AsUnsignedLongLong accepts int objects alone, so objects with __index__ are converted
  // first. A negative value then fails with OverflowError, which keeps its own message.
  Ref idx = number_index(a.object);
  if (!idx) rethrow_for_argument(a.name);
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_for_argument(a.name);
  return static_cast<std::uint64_t>(v);
}

std::uint32_t arg_u32(Arg a) {
  std::int64_t v = arg_i64(a);
  // 4294967295 is the largest value accepted; -1 and 4294967296 raise here. Values beyond 64 bits
  // have already failed in arg_i64 with a different message.
  if (v < 0 || v > static_cast<std::int64_t>(UINT32_MAX)) {
    raise_overflow_error("out of range integral type conversion attempted");
  }
  return static_cast<std::uint32_t>(v);
}

bool arg_bool(Arg a) {
  // Strict by design of the check: the integers 0 and 1 and numpy's own bool scalars are refused,
  // not tested for truth.
  if (!PyBool_Check(a.object)) raise_cannot_convert(a, "PyBool");
  return a.object == Py_True;
}

// ------------------------------------------------------------------ buffers

Buffer::Buffer(PyObject* o, int flags) {
  // PyBuffer_Release does nothing on a view whose obj is null, so null marks a view that holds no
  // buffer.
  view_.obj = nullptr;
  if (PyObject_GetBuffer(o, &view_, flags) < 0) {
    view_.obj = nullptr;
    throw_current();
  }
}

bool is_ndarray(PyObject* o) {
  static PyObject* ndarray = nullptr;  // kept for the process: numpy is never unloaded
  if (!ndarray) {
    PyObject* modules = PyImport_GetModuleDict();
    // Looks numpy up among the loaded modules without importing it: while it is not loaded,
    // nothing can be an ndarray. A miss is not cached, so a later import is noticed.
    PyObject* np = modules ? PyDict_GetItemString(modules, "numpy") : nullptr;
    if (!np) return false;
    ndarray = PyObject_GetAttrString(np, "ndarray");
    if (!ndarray) {
      PyErr_Clear();
      return false;
    }
  }
  int r = PyObject_IsInstance(o, ndarray);
  if (r < 0) throw_current();
  return r == 1;
}

namespace {

// Kind and itemsize together identify an element type. The name goes to numpy and into mismatch
// messages, rust_name into the conversion message.
struct DTypeInfo {
  const char* name;
  const char* rust_name;
  char kind;
  Py_ssize_t itemsize;
};

DTypeInfo info(DType d) {
  switch (d) {
    case DType::Float32: return {"float32", "f32", 'f', 4};
    case DType::Float64: return {"float64", "f64", 'f', 8};
    case DType::Int64: return {"int64", "i64", 'i', 8};
    case DType::Int32: return {"int32", "i32", 'i', 4};
    case DType::UInt8: return {"uint8", "u8", 'u', 1};
    case DType::Bool: return {"bool", "bool", 'b', 1};
  }
  return {"?", "?", '?', 0};
}

// The dtype kind of a struct-module format string, or '?' when it is not a
// plain native-order scalar.
char format_kind(const char* fmt) {
  if (!fmt) return 'u';  // unformatted bytes
  // Skips one prefix; '<' is native order on little-endian machines. A '>' stays in place, so ">f"
  // is two characters long and gives '?', as does a complex "Zd".
  if (*fmt == '@' || *fmt == '=' || *fmt == '<') ++fmt;
  if (fmt[0] == '\0' || fmt[1] != '\0') return '?';
  switch (fmt[0]) {
    case 'f': case 'd': case 'e': return 'f';
    case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': return 'i';
    case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': return 'u';
    case '?': return 'b';
    default: return '?';
  }
}

}  // namespace

Py_ssize_t ArrayArg::size() const {
  // The empty product makes a zero-dimensional array count as one element; a zero extent makes the
  // total 0.
  Py_ssize_t n = 1;
  for (int i = 0; i < buffer.ndim(); ++i) n *= buffer.shape(i);
  return n;
}

ArrayArg arg_array(Arg a, DType dtype, int ndim, bool require_contiguous) {
  PyObject* o = a.object;
  const char* name = a.name;
  const DTypeInfo want = info(dtype);
  if (!is_ndarray(o)) {
    std::string target = std::string("PyArray<") + want.rust_name + ", Ix" + std::to_string(ndim) + ">";
    raise_cannot_convert(a, target.c_str());
  }
  Ref nd = Ref::steal(PyObject_GetAttrString(o, "ndim"));
  if (!nd) throw_current();
  long actual_ndim = PyLong_AsLong(nd.get());
  if (actual_ndim == -1 && PyErr_Occurred()) throw_current();
  if (actual_ndim != ndim) {
    raise_type_error(std::string("argument '") + name + "': dimensionality mismatch:\n from=" +
                     std::to_string(actual_ndim) + ", to=" + std::to_string(ndim));
  }
  ArrayArg out;
  // Asks for strides and format but not for write access, so read-only and non-contiguous arrays
  // get this far.
  out.buffer = Buffer(o, PyBUF_RECORDS_RO);
  const Py_buffer& v = out.buffer.view();
  // The kind leaves the width open, so both are compared. For Int64, 'l' and 'q' both match when
  // the item size is 8, while 'i' with size 4 is refused.
  if (format_kind(v.format) != want.kind || v.itemsize != want.itemsize) {
    Ref dt = Ref::steal(PyObject_GetAttrString(o, "dtype"));
    std::string from = "?";
    if (dt) {
      Ref s = Ref::steal(PyObject_Str(dt.get()));
      if (s) {
        const char* p = PyUnicode_AsUTF8(s.get());
        if (p) from = p;
      }
    }
    // Failing to read the dtype's text is not fatal: the error is dropped and the message shows
    // "?" or what was read.
    PyErr_Clear();
    raise_type_error(std::string("argument '") + name + "': type mismatch:\n from=" + from + ", to=" + want.name);
  }
  // Both flags can hold at once, as for a contiguous one-dimensional array. Either order satisfies
  // require_contiguous, so a caller must look at the flags before assuming row-major layout.
  out.c_contiguous = PyBuffer_IsContiguous(&v, 'C') != 0;
  out.f_contiguous = PyBuffer_IsContiguous(&v, 'F') != 0;
  if (require_contiguous && !out.c_contiguous && !out.f_contiguous) {
    raise_type_error("The given array is not contiguous");
  }
  return out;
}

// The static keeps the reference, so callers borrow the module and must not release it.
PyObject* numpy() {
  static PyObject* np = nullptr;
  if (!np) np = check(PyImport_ImportModule("numpy"));
  return np;
}

Ref new_array(DType dtype, std::initializer_list<Py_ssize_t> shape, void** out) {
  Ref shp = check_new(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  Py_ssize_t i = 0;
  for (Py_ssize_t d : shape) PyTuple_SET_ITEM(shp.get(), i++, check(PyLong_FromSsize_t(d)));
  Ref empty = check_new(PyObject_GetAttrString(numpy(), "empty"));
  Ref dt = to_py_str(info(dtype).name);
  // numpy.empty leaves the elements uninitialised; the caller has to write them through *out
  // before handing the array on.
  Ref arr = check_new(PyObject_CallFunctionObjArgs(empty.get(), shp.get(), dt.get(), nullptr));
  Buffer b(arr.get(), PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
  *out = b.mutable_data();  // owned by the array, which outlives the view
  return arr;
}

// ------------------------------------------------------------ small helpers

Ref to_py_str(std::string_view s) {
  // Decoding is strict, so malformed UTF-8 ends in a UnicodeDecodeError.
  return check_new(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Ref to_py_bytes(std::string_view s) {
  return check_new(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Ref to_py_int(std::int64_t v) { return check_new(PyLong_FromLongLong(v)); }
Ref to_py_uint(std::uint64_t v) { return check_new(PyLong_FromUnsignedLongLong(v)); }
Ref to_py_float(double v) { return check_new(PyFloat_FromDouble(v)); }

Ref import_attr(const char* module, const char* attr) {
  Ref mod = check_new(PyImport_ImportModule(module));
  return check_new(PyObject_GetAttrString(mod.get(), attr));
}

void add_to_module(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ is made up for here; another failure of the lookup is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
    all = check_new(PyList_New(0));
    check_int(PyObject_SetAttrString(module, "__all__", all.get()));
  }
  if (!PyList_Check(all.get())) raise_type_error("__all__ is not a list");
  Ref n = to_py_str(name);
  // Names are not checked for duplicates, so adding one twice lists it twice while the attribute
  // holds the later value. The list and the module take their own references, leaving the caller's
  // untouched.
  check_int(PyList_Append(all.get(), n.get()));
  check_int(PyObject_SetAttrString(module, name, value));
}

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) {
  const char* full = type->tp_name;
  const char* dot = std::strrchr(full, '.');
  // Sets the error and returns null instead of throwing, as the interpreter expects of a tp_new
  // function. For "pkg.Name" the message shows just Name.
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", dot ? dot + 1 : full);
  return nullptr;
}

Ref add_type(PyObject* module, PyType_Spec* spec) {
  Ref type = check_new(PyType_FromSpec(spec));
  // The part after the last dot becomes the attribute, so "pkg.Name" is added as Name.
  const char* dot = std::strrchr(spec->name, '.');
  add_to_module(module, dot ? dot + 1 : spec->name, type.get());
  return type;
}

void add_functions(PyObject* module, PyMethodDef* defs) {
  Ref modname = check_new(PyObject_GetAttrString(module, "__name__"));
  // The table must end with an entry whose ml_name is null. The function objects keep pointers to
  // its entries, so the table has to outlive them.
  for (PyMethodDef* d = defs; d->ml_name; ++d) {
    Ref fn = check_new(PyCFunction_NewEx(d, module, modname.get()));
    add_to_module(module, d->ml_name, fn.get());
  }
}

}  // namespace oxa::py
