// The one thin layer between the raw CPython C API and every library's
// Python bindings: owned references, error signalling, the fault guard,
// releasing the interpreter lock, the declarations that give each member
// its table entry, signature, parser, doc and stub types, argument parsing
// and conversion with the exact TypeError/OverflowError texts callers rely
// on (naming the declared parameter), buffers and numpy arrays, and type
// creation helpers.
//
// Conventions:
// - Binding code signals "a Python exception is set" by throwing PyErrorSet
//   (use raise()/throw_current()); the guard turns it into a NULL return.
// - Any other C++ exception reaching a guard is a fault: it is raised as the
//   fault exception (a BaseException subclass), never unwound into CPython.
// - Library error types are mapped to Python exceptions by the library's
//   own binding code before the guard sees them.
// - A thread that CPython ends at exit unwinds with abi::__forced_unwind from
//   any call that runs Python code (see park_ending_thread): a catch-all lets
//   it pass first (scripts/unwindcheck keeps it so), and a frame that may not
//   throw makes such calls through call_python().
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "oxa/base/os.hpp"

namespace oxa::py {

// ------------------------------------------------------ threads ended at exit
//
// CPython 3.11 ends a thread that comes back for the interpreter lock while
// the interpreter finalises (a daemon thread, once the main thread has
// returned) with pthread_exit: a forced unwind, abi::__forced_unwind, that
// starts in whichever call into CPython retook the lock. That is any call
// that can run Python code (an iterator's __next__, __index__, __float__, a
// __del__ that a decref sets off, a collection an allocation starts), not
// only our own relock. A catch-all that ends its handler swallows the unwind
// and the process aborts ("FATAL: exception not rethrown"); a noexcept frame
// ends it with std::terminate. Unwinding on would also run our destructors,
// which drop Python references without the lock while the main thread tears
// the interpreter down. So the thread parks where our code first meets the
// unwind, as newer CPython parks such threads in the lock itself.

// Never returns and touches nothing: the process is about to exit.
[[noreturn]] void park_ending_thread() noexcept;

// Runs f, a call into CPython that may run Python code; a thread ended
// inside it parks there, before any frame of ours unwinds. Frames that may
// not throw (destructors, slots) call Python only through it; other frames
// use it where an unwind would drop references the ended thread holds. f
// itself must not be noexcept: the unwind has to reach this frame. What
// else f throws passes.
template <class F>
decltype(auto) call_python(F&& f) {
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    park_ending_thread();
  }
}

// ---------------------------------------------------------------- references

// An owned (strong) reference; releases it on destruction.
class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  // The last reference may run a __del__ or a generator's cleanup.
  ~Ref() {
    call_python([this] { Py_XDECREF(p_); });
  }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller (for returning to CPython).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

// ------------------------------------------------------------------- errors

// Thrown after a Python exception has been set.
struct PyErrorSet final : std::exception {
  const char* what() const noexcept override { return "python error set"; }
};

// Throws PyErrorSet; if no Python error is pending, sets the SystemError
// CPython uses for that case first.
[[noreturn]] void throw_current();

// Checks a C API result: throws the pending error when `o` is NULL.
inline PyObject* check(PyObject* o) {
  if (!o) throw_current();
  return o;
}
inline Ref check_new(PyObject* o) { return Ref::steal(check(o)); }
inline int check_int(int rc) {
  if (rc < 0) throw_current();
  return rc;
}

[[noreturn]] void raise(PyObject* exc_type, std::string_view message);
[[noreturn]] void raise_type_error(std::string_view message);
[[noreturn]] void raise_value_error(std::string_view message);
[[noreturn]] void raise_runtime_error(std::string_view message);
[[noreturn]] void raise_overflow_error(std::string_view message);
// Raises an instance of `exc_type` built by calling it with `message`.
[[noreturn]] void raise_with_message(PyObject* exc_type, std::string_view message);

// A fault: an internal invariant broke. Thrown by native code and raised at
// the boundary as the fault exception with this message.
struct Fault : std::exception {
  explicit Fault(std::string m) : msg(std::move(m)) {}
  const char* what() const noexcept override { return msg.c_str(); }
  std::string msg;
};

// The fault exception type (derived from BaseException), created on first use.
PyObject* fault_type();
// Sets the fault exception with `message` as the current Python error.
void set_fault(std::string_view message);

// Aborts the process the way a fault that cannot be raised must end.
[[noreturn]] void abort_uncaught() noexcept;

// The text (str()) of the pending Python error, which is cleared; empty when
// none is pending or it has none.
std::string take_error_text();

// The type name CPython shows in messages ("int", "numpy.ndarray").
std::string type_name(PyObject* o);

// Sets the Python error for an exception a boundary caught; PyErrorSet
// leaves the pending error alone. Called after the handler has ended:
// setting an error can run Python code, and a thread ended there could not
// be parked inside a handler (the runtime terminates on catching a forced
// unwind while another exception is being handled).
void set_error_from(std::exception_ptr caught) noexcept;

// Whether the calling thread may run the module's code: every entry from
// Python asks first, so that the thread's thread-local blocks and its
// exception record are there before anything can need them (see
// oxa::base::take_thread_records); a thread's first exception under memory
// pressure would otherwise end the process. When they cannot be had,
// MemoryError is set and the entry returns at once, having thrown nothing.
// After a thread's first call, one thread-specific read.
inline bool may_enter() noexcept {
  if (oxa::base::take_thread_records()) return true;
  PyErr_NoMemory();
  return false;
}

// Runs `f` (which returns a new reference or throws) at the boundary. A
// thread ended inside it parks here at the latest.
template <class F>
PyObject* guard(F&& f) noexcept {
  if (!may_enter()) return nullptr;
  std::exception_ptr caught;
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    park_ending_thread();
  } catch (...) {
    caught = std::current_exception();
  }
  set_error_from(caught);
  return nullptr;
}

// Same for slots that return an int (-1 on error).
template <class F>
int guard_int(F&& f) noexcept {
  if (!may_enter()) return -1;
  std::exception_ptr caught;
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    park_ending_thread();
  } catch (...) {
    caught = std::current_exception();
  }
  set_error_from(caught);
  return -1;
}

// For slots that cannot report an error (tp_dealloc and the like), which
// run even where the thread's records cannot be had.
template <class F>
void guard_noraise(F&& f) noexcept {
  (void)oxa::base::take_thread_records();
  try {
    f();
  } catch (abi::__forced_unwind&) {
    park_ending_thread();
  } catch (...) {
    abort_uncaught();
  }
}

// ------------------------------------------------------ the interpreter lock

// Retakes the interpreter lock released by PyEval_SaveThread. A thread that
// comes back while the interpreter is finalising never returns: CPython ends
// it with pthread_exit, whose forced unwind would meet this noexcept frame
// (or an exception already unwinding) and abort the whole process at exit,
// so the thread is parked instead, as newer CPython parks such threads.
void relock(PyThreadState* state) noexcept;

// Releases the interpreter lock for its lifetime. Touch no Python object
// while it is alive. Any thread may use one; a thread that retakes the lock
// while the interpreter is finalising is parked for good (see relock).
class Unlocked {
 public:
  Unlocked() noexcept : state_(PyEval_SaveThread()) {}
  ~Unlocked() { relock(state_); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  PyThreadState* state_;
};

template <class F>
decltype(auto) without_gil(F&& f) {
  Unlocked unlocked;
  return f();
}

// ------------------------------------------------------------ declarations
//
// One declaration per Python callable gives its method-table entry, its
// text signature, the names its argument parser accepts, its docstring and
// the types its stub shows, so that none of them can drift from another:
//
//   constexpr oxa::py::Decl kKnnQuery{
//       .name = "ExactIndex.knn_query", .kind = oxa::py::Kind::Method,
//       .params = {{"vec", "numpy.typing.NDArray[numpy.float32]"}, {"k", "int"}},
//       .returns = "tuple[...]"};
//   PyObject* knn_query(PyObject* self, const oxa::py::Args& a);   // a[0] is vec
//   ... oxa::py::method<kKnnQuery, knn_query>() ...                // in the table
//
// gives the entry "knn_query", METH_FASTCALL | METH_KEYWORDS, the doc
// "knn_query($self, vec, k)\n--\n\n" followed by `doc`, and the stub line
// "def knn_query(self, vec: numpy.typing.NDArray[numpy.float32], k: int) -> tuple[...]".
// A member without a text signature (a property, an attribute, a protocol
// slot) is declared the same way for its stub type, under its qualified
// name ("Cursor.rowcount", "Row.__getitem__").

inline constexpr std::size_t kMaxParameters = 12;

// How a member is bound; decides its flags and the receiver its text
// signature shows ($self for methods, $type for class methods). The last
// three have no text signature: a read-only property, a read-write
// attribute, and a type slot such as mp_subscript (whose parameters the
// stub shows positional-only).
enum class Kind { Function, Method, StaticMethod, ClassMethod, Constructor, Property, Attribute, Slot };

struct Param {
  constexpr Param() = default;
  constexpr Param(const char* n, const char* t) : name(n), type(t) {}  // a required parameter
  constexpr Param(const char* n, const char* t, const char* default_text)
      : name(n), type(t), default_text(default_text) {}
  const char* name = nullptr;
  // What the stub annotates it with ("str", "int | None").
  const char* type = nullptr;
  // The default as the signature shows it ("None"); an optional parameter.
  const char* default_text = nullptr;
};

struct Decl {
  // As argument errors name the callable ("open", "ExactIndex.load"); the
  // Python name is its last component. A constructor's signature is shown
  // under its class name: "ExactIndex" for "ExactIndex.__new__". A member
  // without a text signature is named "Class.member".
  const char* name = nullptr;
  Kind kind = Kind::Function;
  // Required parameters first; positional-or-keyword, in this order.
  Param params[kMaxParameters] = {};
  // What the stub says the call (or the property) gives: "None", "Cursor";
  // nullptr for a constructor, whose result is its class.
  const char* returns = nullptr;
  // The docstring after the signature header; a property's or attribute's
  // whole docstring ("" for none).
  const char* doc = "";

  constexpr std::size_t size() const {
    std::size_t n = 0;
    while (n < kMaxParameters && params[n].name) ++n;
    return n;
  }
  constexpr std::size_t required() const {
    std::size_t n = 0;
    while (n < size() && !params[n].default_text) ++n;
    return n;
  }
  // The table entry's name (NUL-terminated: the tail of `name`).
  constexpr const char* python_name() const {
    const char* last = name;
    for (const char* p = name; *p; ++p) {
      if (*p == '.') last = p + 1;
    }
    return last;
  }
  // The name the signature header shows.
  constexpr std::string_view signature_name() const {
    const std::string_view full(name);
    const std::string_view tail(python_name());
    if (kind != Kind::Constructor || tail != "__new__") return tail;
    const std::string_view owner = full.substr(0, full.size() - tail.size() - 1);
    const auto dot = owner.rfind('.');
    return dot == std::string_view::npos ? owner : owner.substr(dot + 1);
  }
  constexpr bool has_signature() const {
    return kind != Kind::Property && kind != Kind::Attribute && kind != Kind::Slot;
  }
};

// A name for a stub type that several declarations share, defined in the
// stub of `module` ("oxa_mcp_native.engine"). Private ("_SqlValue"): it is
// no name of the module itself.
struct TypeAlias {
  const char* module = nullptr;
  const char* name = nullptr;
  const char* type = nullptr;
};

namespace detail {

consteval bool well_formed(const Decl& d) {
  if (!d.name || !*d.name || !d.doc) return false;
  // Every result has its stub type but a constructor's, which is its class.
  if ((d.kind == Kind::Constructor) != (d.returns == nullptr)) return false;
  if ((d.kind == Kind::Property || d.kind == Kind::Attribute) && d.size() != 0) return false;
  if (!d.has_signature() && std::string_view(d.name).find('.') == std::string_view::npos) return false;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (!d.params[i].type || !*d.params[i].type) return false;  // a parameter without its stub type
  }
  for (std::size_t i = d.size(); i < kMaxParameters; ++i) {
    if (d.params[i].name || d.params[i].type || d.params[i].default_text) return false;  // a gap in the list
  }
  for (std::size_t i = d.required(); i < d.size(); ++i) {
    if (!d.params[i].default_text) return false;  // a required parameter after an optional one
  }
  for (std::size_t i = 0; i < d.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (std::string_view(d.params[i].name) == d.params[j].name) return false;
    }
  }
  return true;
}

constexpr std::string_view receiver(Kind k) {
  return k == Kind::Method ? "$self" : k == Kind::ClassMethod ? "$type" : "";
}

// Calls out(piece) for every piece of "name(receiver, p1, p2=default)\n--\n\n<doc>".
template <class Out>
constexpr void doc_pieces(const Decl& d, Out&& out) {
  out(d.signature_name());
  out("(");
  bool first = true;
  if (!receiver(d.kind).empty()) {
    out(receiver(d.kind));
    first = false;
  }
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (!first) out(", ");
    first = false;
    out(d.params[i].name);
    if (d.params[i].default_text) {
      out("=");
      out(d.params[i].default_text);
    }
  }
  out(")\n--\n\n");
  out(d.doc);
}

consteval std::size_t doc_length(const Decl& d) {
  std::size_t n = 0;
  doc_pieces(d, [&](std::string_view s) { n += s.size(); });
  return n;
}

template <std::size_t N>
consteval std::array<char, N + 1> build_doc(const Decl& d) {
  std::array<char, N + 1> out{};
  std::size_t at = 0;
  doc_pieces(d, [&](std::string_view s) {
    for (char c : s) out[at++] = c;
  });
  out[at] = '\0';
  return out;
}

}  // namespace detail

// The docstring of a declaration, built at compile time.
template <const Decl& D>
inline constexpr auto doc_of = detail::build_doc<detail::doc_length(D)>(D);

// ------------------------------------------------------- stub declarations
//
// The live module shows a stub writer every name, member and text
// signature, but no types. Every declaration a binding uses and every type
// alias is therefore also registered when its library is loaded, before any
// import; nothing in the module reads the registry (the build tree's
// oxa_mcp_native_declarations module hands it to scripts/stubgen).

struct Declared {
  const Decl* decl;
  // The docstring the member's table entry carries: a callable's whole one
  // (signature header included), a property's or attribute's doc (nullptr
  // for none); nullptr for a slot, whose doc is CPython's.
  const char* doc;
};
// In the order the library loader ran the registrations.
const std::vector<Declared>& declarations();
const std::vector<const TypeAlias*>& type_aliases();
// Registers `aliases` in order (an alias may name those before it); returns
// true, for the namespace-scope initialiser that calls it at load.
bool declare(std::span<const TypeAlias> aliases);

namespace detail {

bool declare(const Decl& decl, const char* doc);

template <const Decl& D>
consteval const char* live_doc() {
  if constexpr (D.has_signature()) {
    return doc_of<D>.data();
  } else {
    return D.kind == Kind::Slot || !*D.doc ? nullptr : D.doc;
  }
}

// Registered once per declaration when the library is loaded: naming it
// in a function that builds a table entry instantiates it.
template <const Decl& D>
inline const bool declared = declare(D, live_doc<D>());

}  // namespace detail

// ------------------------------------------------------------------ calls

// One argument of a call: the caller's object (borrowed; nullptr when an
// optional parameter was not given) and the parameter's name from the
// declaration, which the conversions below put in their errors. It stands
// for its object where no conversion needs the name.
struct Arg {
  PyObject* object;
  const char* name;
  operator PyObject*() const { return object; }  // NOLINT(google-explicit-constructor)
};

// The parsed arguments of a call, checked against a declaration. Missing,
// surplus, duplicate and unknown arguments raise TypeError with CPython's
// wording, naming the callable by the declaration's `name`. Lives within one
// call on the calling thread; it borrows the caller's argument references.
class Args {
 public:
  // A METH_FASTCALL | METH_KEYWORDS call.
  Args(const Decl& decl, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
  // A tp_new style call: a tuple of positional arguments and an optional
  // dict of keyword arguments.
  Args(const Decl& decl, PyObject* args, PyObject* kwargs);

  // The argument of the declaration's i-th parameter; valid for the call.
  Arg operator[](std::size_t i) const { return {values_[i], decl_->params[i].name}; }
  std::size_t size() const { return decl_->size(); }

 private:
  void parse(PyObject* const* args, std::size_t nargs, PyObject* kwnames);

  const Decl* decl_;  // a static declaration
  PyObject* values_[kMaxParameters] = {};  // parsing allocates nothing on the hot path
};

namespace detail {

inline constexpr int binding_flags(Kind k) {
  return k == Kind::StaticMethod ? METH_STATIC : k == Kind::ClassMethod ? METH_CLASS : 0;
}

template <const Decl& D, auto F>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
  return guard([&]() -> PyObject* {
    const Args a(D, args, nargsf, kwnames);
    return F(self, a);
  });
}

template <auto F>
PyObject* noargs(PyObject* self, PyObject*) noexcept {
  return guard([&]() -> PyObject* { return F(self); });
}

template <const Decl& D, auto F>
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard([&]() -> PyObject* {
    const Args a(D, args, kwargs);
    return F(type, a);
  });
}

}  // namespace detail

// Any function pointer as the PyCFunction a method table stores; CPython
// calls it back through the signature its flags name.
template <class Fn>
PyCFunction as_cfunction(Fn fn) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// A function pointer as a type slot's value.
template <class Fn>
void* slot(Fn fn) noexcept {
  return reinterpret_cast<void*>(fn);
}

// The same for a protocol slot a declaration of Kind::Slot describes
// (mp_subscript, tp_iter, ...).
template <const Decl& D, class Fn>
void* slot(Fn fn) noexcept {
  static_assert(detail::well_formed(D), "a malformed declaration");
  static_assert(D.kind == Kind::Slot, "declare a protocol slot with Kind::Slot");
  static_cast<void>(detail::declared<D>);
  return reinterpret_cast<void*>(fn);
}

// The method-table entry of `D`, calling `F` under the boundary guard.
// F(PyObject* self, const Args&) -> new reference: METH_FASTCALL | METH_KEYWORDS,
// parsed against D. F(PyObject* self) -> new reference: METH_NOARGS (D declares
// no parameters). `self` is the module for a function, the type for a class method.
template <const Decl& D, auto F>
PyMethodDef method() noexcept {
  static_assert(detail::well_formed(D), "a malformed declaration");
  static_assert(D.kind != Kind::Constructor, "a constructor is a type's tp_new: use constructor<>()");
  static_assert(D.has_signature(), "a member without a text signature is no method-table entry");
  static_cast<void>(detail::declared<D>);
  constexpr int flags = detail::binding_flags(D.kind);
  if constexpr (std::is_invocable_r_v<PyObject*, decltype(F), PyObject*, const Args&>) {
    return {D.python_name(), as_cfunction(&detail::fastcall<D, F>), METH_FASTCALL | METH_KEYWORDS | flags,
            doc_of<D>.data()};
  } else {
    static_assert(std::is_invocable_r_v<PyObject*, decltype(F), PyObject*>, "F(self) or F(self, const Args&)");
    static_assert(D.size() == 0, "a METH_NOARGS callable declares no parameters");
    return {D.python_name(), as_cfunction(&detail::noargs<F>), METH_NOARGS | flags, doc_of<D>.data()};
  }
}

// The getset-table entry of a property (`set` null) or attribute declaration.
template <const Decl& D>
PyGetSetDef getset(getter get, setter set = nullptr) noexcept {
  static_assert(detail::well_formed(D), "a malformed declaration");
  static_assert(D.kind == Kind::Property || D.kind == Kind::Attribute, "declare a data member as one");
  static_cast<void>(detail::declared<D>);
  return {D.python_name(), get, set, detail::live_doc<D>(), nullptr};
}

// The tp_new slot of a constructor declaration: F(PyTypeObject*, const Args&)
// -> new reference, under the boundary guard.
template <const Decl& D, auto F>
newfunc constructor() noexcept {
  static_assert(detail::well_formed(D), "a malformed declaration");
  static_assert(D.kind == Kind::Constructor, "declare the constructor with Kind::Constructor");
  static_cast<void>(detail::declared<D>);
  return &detail::tp_new<D, F>;
}

// The class docstring of a constructor declaration (the tp_doc slot): the
// class's text signature, then the declaration's doc.
template <const Decl& D>
void* type_doc() noexcept {
  static_assert(D.kind == Kind::Constructor, "a type's signature is its constructor's");
  return const_cast<char*>(doc_of<D>.data());
}

// --------------------------------------------------------------- arguments

// Raises the "argument 'name': ..." TypeError when the pending error is a
// TypeError; any other pending error (OverflowError) passes unchanged.
[[noreturn]] void rethrow_for_argument(const char* name);

// o.__index__() (PyNumber_Index), which may run Python code, through
// call_python: a new reference, or null with the Python error set.
Ref number_index(PyObject* o);

// Conversions of an argument, named in their errors by its parameter: each
// raises TypeError "argument '<name>': <message>" for a wrong type and
// passes other conversion errors (OverflowError) unchanged. An item of a
// sequence argument is converted as {item, argument.name}.
std::string_view arg_str(Arg a);    // str and subclasses, UTF-8
std::string_view arg_bytes(Arg a);  // bytes and subclasses
std::int64_t arg_i64(Arg a);        // via __index__
std::uint64_t arg_u64(Arg a);
std::uint32_t arg_u32(Arg a);
bool arg_bool(Arg a);               // exact bool only
// Raises "argument '<name>': '<type>' object cannot be converted to '<target>'".
[[noreturn]] void raise_cannot_convert(Arg a, const char* target);

// Calls f(item) for every item of a sequence. Items are read by index with
// the length re-read at every step and held by a strong reference, so a
// conversion that changes the list (an __index__ with side effects) cannot
// make the caller read freed memory.
template <class F>
void for_each_item(PyObject* seq, F&& f) {
  if (PyList_Check(seq)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(seq, i));
      f(item.get());
    }
  } else if (PyTuple_Check(seq)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq); ++i) f(PyTuple_GET_ITEM(seq, i));
  } else {
    const Py_ssize_t n = call_python([seq] { return PySequence_Size(seq); });
    if (n < 0) throw_current();
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = check_new(call_python([seq, i] { return PySequence_GetItem(seq, i); }));
      f(item.get());
    }
  }
}

// ------------------------------------------------------------------ buffers

// A read-only (or writable) view of an object's buffer, released on
// destruction.
class Buffer {
 public:
  Buffer() noexcept { view_.obj = nullptr; }
  Buffer(PyObject* o, int flags);  // throws PyErrorSet
  Buffer(Buffer&& other) noexcept : view_(other.view_) { other.view_.obj = nullptr; }
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      release();
      view_ = other.view_;
      other.view_.obj = nullptr;
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  ~Buffer() { release(); }
  const Py_buffer& view() const { return view_; }
  const void* data() const { return view_.buf; }
  void* mutable_data() const { return view_.buf; }
  Py_ssize_t len() const { return view_.len; }
  int ndim() const { return view_.ndim; }
  Py_ssize_t shape(int i) const { return view_.shape[i]; }
  Py_ssize_t stride(int i) const { return view_.strides[i]; }

 private:
  // Drops the view's reference to its object, which may be the last.
  void release() noexcept {
    if (view_.obj) call_python([this] { PyBuffer_Release(&view_); });
  }
  Py_buffer view_;
};

// True when `o` is a numpy.ndarray (or subclass). Never imports numpy: if
// numpy is not loaded, no object can be an array.
bool is_ndarray(PyObject* o);

enum class DType { Float32, Float64, Int64, Int32, UInt8, Bool };

// A numpy array argument of exactly this dtype and dimensionality (no
// conversion). Wrong type/dtype/ndim raise TypeError naming the parameter;
// when `require_contiguous`, an array that is neither C- nor
// Fortran-contiguous raises TypeError "The given array is not contiguous".
struct ArrayArg {
  Buffer buffer;
  bool c_contiguous = false;
  bool f_contiguous = false;
  const void* data() const { return buffer.data(); }
  Py_ssize_t shape(int i) const { return buffer.shape(i); }
  Py_ssize_t stride(int i) const { return buffer.stride(i); }
  Py_ssize_t size() const;  // element count
};
ArrayArg arg_array(Arg a, DType dtype, int ndim, bool require_contiguous = true);

// Imports numpy on first use (never at module import).
PyObject* numpy();
// A new C-contiguous numpy array of the shape, zero-filled is not promised;
// `out` receives the pointer to its data.
Ref new_array(DType dtype, std::initializer_list<Py_ssize_t> shape, void** out);

// ------------------------------------------------------------ small helpers

Ref to_py_str(std::string_view s);
Ref to_py_bytes(std::string_view s);
inline Ref to_py_bytes(const void* p, std::size_t n) {
  return to_py_bytes(std::string_view(static_cast<const char*>(p), n));
}
Ref to_py_int(std::int64_t v);
Ref to_py_uint(std::uint64_t v);
Ref to_py_float(double v);
inline Ref to_py_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
inline Ref none() { return Ref::borrow(Py_None); }

// Imports `module` and returns its attribute `attr` (new reference).
Ref import_attr(const char* module, const char* attr);

// Adds `value` to `module` under `name` and appends the name to the module's
// `__all__` list (creating it on first use).
void add_to_module(PyObject* module, const char* name, PyObject* value);

// tp_new for classes that cannot be constructed from Python.
PyObject* no_constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// tp_dealloc of a heap type made from a spec: an object the cycle collector
// tracks leaves it first, so a collection that `destroy` sets off (by
// dropping a reference) never walks a half-destroyed object; `destroy` ends
// the object's members (nothing it raises escapes); the memory goes back
// through the type's tp_free (the collector's free for a collected type)
// and the object's reference to its heap type is dropped.
template <class F>
void dealloc(PyObject* self, F&& destroy) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
  guard_noraise(std::forward<F>(destroy));
  type->tp_free(self);
  call_python([type] { Py_DECREF(type); });
}

// The cycle collector's view of an object type T whose members `Refs` hold
// owned Python references (or null). Any object that holds a reference to
// an arbitrary Python object can sit in a reference cycle that only the
// collector frees, so its spec takes `flags` and the slots `traverse` and
// `clear`, its objects come from tp_alloc (which tracks them), and its
// tp_dealloc is dealloc() above:
//
//   using Gc = oxa::py::Collected<PyConnection, &PyConnection::row_factory>;
//   {Py_tp_traverse, oxa::py::slot(Gc::traverse)}, {Py_tp_clear, oxa::py::slot(Gc::clear)}
//   PyType_Spec spec = {name, sizeof(PyConnection), 0, Gc::flags, slots};
//
// clear() only drops the references; whatever else the object owns stays
// for tp_dealloc, which runs when the collector has broken the cycle.
template <class T, PyObject* T::*... Refs>
struct Collected {
  static constexpr unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;

  static int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    // An object of a heap type holds a reference to its type.
    Py_VISIT(Py_TYPE(self));
    T* o = reinterpret_cast<T*>(self);
    int rc = 0;
    auto visit_one = [&](PyObject* ref) {
      rc = ref ? visit(ref, arg) : 0;
      return rc == 0;
    };
    (visit_one(o->*Refs) && ...);
    return rc;
  }

  // Dropping a reference may run Python code, where a thread ends at exit:
  // the catch that parks it needs the thread's exception record, which the
  // boundary takes first.
  static int clear(PyObject* self) noexcept {
    T* o = reinterpret_cast<T*>(self);
    auto clear_one = [](PyObject*& ref) { call_python([&ref] { Py_CLEAR(ref); }); };
    guard_noraise([&] { (clear_one(o->*Refs), ...); });
    return 0;
  }
};

// Creates a heap type from the type spec (its dotted name gives the type's
// __module__) and adds it to `module` (also to `__all__`).
// Returns a new reference to the type.
Ref add_type(PyObject* module, PyType_Spec* spec);

// Adds the functions of `defs` (terminated by a zeroed entry) to `module`,
// each also appended to `__all__`.
void add_functions(PyObject* module, PyMethodDef* defs);

// The message of a C++ exception for fault texts.
std::string describe_exception(std::exception_ptr e);

}  // namespace oxa::py
