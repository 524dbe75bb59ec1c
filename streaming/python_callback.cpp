#include "api/python_guard.h"  // first: Python.h precedes standard headers

#include "streaming/python_call.h"
#include "streaming/python_callback.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "host/log.h"
#include "host/renderer.h"
#include "streaming/hook_watch.h"

namespace controlnet {

namespace {

constexpr const char* kModuleName = "mtoa_callbacks";

// What the module's errors did during the current render. A module that
// raises in every callback would otherwise print a traceback per bucket and
// leave the render looking successful: each kind of error (same type, same
// text) is shown once per render, and close reports how many calls raised.
// Library-wide like the bucket serial, and touched only with the interpreter
// lock held, which orders every access; render start only bumps the
// generation, so it needs no lock.
std::atomic<uint64_t> g_render_generation{0};

// Errors of more kinds than this in one render (texts that carry a counter,
// say) are still shown, but no longer remembered: the memory stays bounded.
constexpr std::size_t kMaxRememberedKinds = 1024;
constexpr std::size_t kMaxRememberedBytes = std::size_t{4} << 20;
// The first error as the close line quotes it.
constexpr std::size_t kMaxQuotedBytes = 1000;

struct RenderErrors {
  uint64_t generation = 0;
  std::unordered_set<std::string> shown;  // "Type: text" of each kind shown
  std::size_t shown_bytes = 0;
  uint64_t raised_calls = 0;  // calls whose callback raised
  std::string first;          // the first of them, "Type: text"
};

// Under the interpreter lock only.
RenderErrors& CurrentRenderErrors() {
  static auto* errors = new RenderErrors();  // outlives any late call
  const uint64_t generation = g_render_generation.load(std::memory_order_relaxed);
  if (errors->generation != generation) {
    RenderErrors fresh;
    fresh.generation = generation;
    *errors = std::move(fresh);
  }
  return *errors;
}

// The UTF-8 text of a str object; false (and nothing pending) for anything else.
bool Utf8(PyObject* text, std::string* out) {
  const py::Api& python = py::api();
  Py_ssize_t size = 0;
  const char* utf8 = text != nullptr && PyUnicode_Check(text)
                         ? python.PyUnicode_AsUTF8AndSize(text, &size)
                         : nullptr;
  if (utf8 == nullptr) {
    python.PyErr_Clear();
    return false;
  }
  out->assign(utf8, static_cast<std::size_t>(size));
  return true;
}

// The exception's type as a traceback names it: "module.Name", or "Name"
// alone for a built-in one or one of __main__.
std::string TypeName(PyObject* error) {
  const py::Api& python = py::api();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error));
  std::string module, name;
  if (!Utf8(py::Ref(python.PyObject_GetAttrString(type, "__qualname__")).get(), &name)) {
    return Py_TYPE(error)->tp_name;
  }
  if (!Utf8(py::Ref(python.PyObject_GetAttrString(type, "__module__")).get(), &module) ||
      module == "builtins" || module == "__main__") {
    return name;
  }
  return module + "." + name;
}

// "Type: text" as the last line of a traceback reads ("Type" alone for an
// empty text). An exception whose str() fails reads as the interpreter's own
// printer shows it; nothing is left pending.
std::string ErrorKind(PyObject* error) {
  const py::Api& python = py::api();
  std::string kind = TypeName(error);
  std::string text;
  if (!Utf8(py::Ref(python.PyObject_Str(error)).get(), &text)) {
    return kind + ": <exception str() failed>";
  }
  if (!text.empty()) kind.append(": ").append(text);
  return kind;
}

// The pending error as one exception object, with its traceback attached,
// and nothing pending any more; null when none is pending.
py::Ref TakePendingError() {
  const py::Api& python = py::api();
#if PY_VERSION_HEX >= 0x030C0000
  return py::Ref(python.PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  python.PyErr_Fetch(&type, &value, &traceback);
  python.PyErr_NormalizeException(&type, &value, &traceback);
  py::Ref type_ref(type), value_ref(value), traceback_ref(traceback);
  if (value != nullptr && traceback != nullptr && PyExceptionInstance_Check(value)) {
    python.PyException_SetTraceback(value, traceback);
  }
  python.PyErr_Clear();  // normalising may have failed
  return py::Ref(value_ref.release());
#endif
}

// The interpreter's own traceback printer, on sys.stderr; it runs no hook.
void DisplayError(PyObject* error) {
  const py::Api& python = py::api();
  if (error == nullptr || !PyExceptionInstance_Check(error)) return;
#if PY_VERSION_HEX >= 0x030C0000
  python.PyErr_DisplayException(error);
#else
  py::Ref traceback(python.PyException_GetTraceback(error));
  python.PyErr_Display(reinterpret_cast<PyObject*>(Py_TYPE(error)), error, traceback.get());
#endif
  python.PyErr_Clear();
}

// At most kMaxQuotedBytes of the text, cut between UTF-8 characters.
std::string Quoted(const std::string& text) {
  if (text.size() <= kMaxQuotedBytes) return text;
  std::size_t cut = kMaxQuotedBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

// Where a pending error comes from: a failed import, look-up or argument
// (each already logs its own line per call), or the callback itself.
enum class ErrorSource { Driver, Callback };

// A pending Python error (from a failed import or look-up, or raised by the
// callback) is shown through sys.excepthook, as the interpreter's top level
// would, the first time its kind comes up in a render, and cleared, so users
// see why their module failed and no stale error reaches the next call. The
// hook is called here rather than through PyErr_Print: that ends the process
// when the error is a SystemExit or the hook raises one (a "log and quit"
// hook), and it keeps the error in sys.last_value, and with it its frames
// and, for a missing function, the module. Whatever the hook raises is shown
// after it with the plain printer, then the original, and nothing is left
// pending.
void ReportPendingError(ErrorSource source = ErrorSource::Driver) {
  const py::Api& python = py::api();
  if (python.PyErr_Occurred() == nullptr) return;
  const py::Ref error = TakePendingError();
  if (!error || !PyExceptionInstance_Check(error.get())) {
    python.PyErr_Clear();
    return;
  }
  // str() runs Python code, during which other threads may take the lock:
  // the record is read and updated only after it, with no Python code between.
  std::string kind = ErrorKind(error.get());
  RenderErrors& errors = CurrentRenderErrors();
  if (source == ErrorSource::Callback && errors.raised_calls++ == 0) errors.first = Quoted(kind);
  if (errors.shown.count(kind) != 0) return;  // shown already in this render
  if (errors.shown.size() < kMaxRememberedKinds &&
      errors.shown_bytes + kind.size() <= kMaxRememberedBytes) {
    errors.shown_bytes += kind.size();
    errors.shown.insert(std::move(kind));
  }
  PyObject* borrowed_hook = python.PySys_GetObject("excepthook");
  if (borrowed_hook == nullptr) {
    python.PySys_WriteStderr("sys.excepthook is missing\n");
    DisplayError(error.get());
    return;
  }
  // Owned: the hook may replace sys.excepthook while it runs.
  python.Py_IncRef(borrowed_hook);
  const py::Ref hook(borrowed_hook);
  py::Ref traceback(python.PyException_GetTraceback(error.get()));
  py::Ref result(python.PyObject_CallFunctionObjArgs(
      hook.get(), reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get(),
      traceback ? traceback.get() : python.None, nullptr));
  if (!result) {
    const py::Ref hook_error = TakePendingError();
    python.PySys_WriteStderr("Error in sys.excepthook:\n");
    DisplayError(hook_error.get());
    python.PySys_WriteStderr("\nOriginal exception was:\n");
    DisplayError(error.get());
  }
  python.PyErr_Clear();
}

// A new object of the Python type the value's kind stands for; null when the
// interpreter cannot make it (or a text is missing).
py::Ref MakeArgument(const CallbackArg& arg) {
  const py::Api& python = py::api();
  switch (arg.kind) {
    case CallbackArg::Kind::Text:
      return py::Ref(arg.text != nullptr ? python.PyUnicode_FromString(arg.text) : nullptr);
    case CallbackArg::Kind::Signed: return py::Ref(python.PyLong_FromLong(arg.signed_value));
    case CallbackArg::Kind::Unsigned:
      return py::Ref(python.PyLong_FromUnsignedLong(arg.unsigned_value));
    case CallbackArg::Kind::Flag: return py::Ref(python.PyBool_FromLong(arg.flag ? 1 : 0));
    case CallbackArg::Kind::Address:
      return py::Ref(python.PyLong_FromVoidPtr(const_cast<void*>(arg.address)));
  }
  return py::Ref();
}

// The positional-argument tuple, items in order, each made straight into its
// slot (nothing else is allocated per call). If any item or the tuple cannot
// be made, the function must not be called with a gap: the tuple and the
// items made so far are released (a fresh tuple's empty slots are null,
// which its release skips) and the call fails, logged in the call's format.
py::Ref PackArguments(const CallbackArg* args, std::size_t count) {
  const py::Api& python = py::api();
  py::Ref tuple(python.PyTuple_New(static_cast<Py_ssize_t>(count)));
  if (!tuple) {
    ReportPendingError();
    throw std::runtime_error("Could not create the arguments");
  }
  for (std::size_t i = 0; i < count; ++i) {
    py::Ref item = MakeArgument(args[i]);
    if (!item) {
      ReportPendingError();
      throw std::runtime_error("Could not create the arguments");
    }
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item.release());  // steals
  }
  return tuple;
}

// True while the module's own import is still running (in another thread):
// the import machinery's mark. Newer interpreters' PyImport_GetModule waits
// for such a module itself; older ones hand it over half-made.
bool StillInitializing(const py::Ref& module) {
  const py::Api& python = py::api();
  py::Ref spec(python.PyObject_GetAttrString(module.get(), "__spec__"));
  py::Ref initializing(spec ? python.PyObject_GetAttrString(spec.get(), "_initializing") : nullptr);
  const bool yes = initializing && python.PyObject_IsTrue(initializing.get()) == 1;
  python.PyErr_Clear();
  return yes;
}

// The module as the interpreter's ordinary import gives it. Once imported it
// is taken from sys.modules, as the import itself would (its machinery costs
// microseconds at every bucket, under the renderer's lock); until then, and
// while another thread is still importing it, the import runs, which picks up
// a module that becomes importable later and waits for one being imported.
py::Ref ImportModule() {
  const py::Api& python = py::api();
  py::Ref name(python.PyUnicode_FromString(kModuleName));
  if (!name) return py::Ref();
  py::Ref module(python.PyImport_GetModule(name.get()));
  if (module && !StillInitializing(module)) return module;
  python.PyErr_Clear();
  return py::Ref(python.PyImport_Import(name.get()));
}

// After the call: a view the module may have kept is emptied. One it made
// something from (a numpy array) cannot be, and need not be: that keeps the
// view's own object alive, never a buffer of the driver's.
void ReleaseView(const py::Ref& view) {
  const py::Api& python = py::api();
  if (!view) return;
  py::Ref release(python.PyObject_GetAttrString(view.get(), "release"));
  py::Ref result(release ? python.PyObject_CallObject(release.get(), nullptr) : nullptr);
  python.PyErr_Clear();
}

void ImportAndCall(const char* function_name, ArgumentBuilder build, const void* context) {
  const py::Api& python = py::api();
  py::Ref module = ImportModule();
  if (!module) {
    ReportPendingError();
    throw std::runtime_error("Could not import module");
  }

  py::Ref function(function_name != nullptr
                       ? python.PyObject_GetAttrString(module.get(), function_name)
                       : nullptr);
  if (!function) {
    ReportPendingError();
    throw std::runtime_error("Could not find function");
  }

  const PackedArguments packed = build(context);

  // What the function returns is not the driver's business; a raised error
  // (a non-callable attribute's TypeError too) is shown and counted.
  py::Ref result(python.PyObject_CallObject(function.get(), packed.tuple.get()));
  ReportPendingError(result ? ErrorSource::Driver : ErrorSource::Callback);
  ReleaseView(packed.view);
  ReleaseView(packed.normals_view);
}

struct ArgList {
  const CallbackArg* args;
  std::size_t count;
};

// render_finished gets a null argument tuple: a call with no arguments.
PackedArguments PackArgList(const void* context) {
  const auto* list = static_cast<const ArgList*>(context);
  PackedArguments packed;
  if (list->args != nullptr) packed.tuple = PackArguments(list->args, list->count);
  return packed;
}

}  // namespace

void CallCallback(const char* function_name, const CallbackArg* args, std::size_t count,
                  const char* tag) {
  const ArgList list{args, count};
  CallCallbackWith(function_name, PackArgList, &list, tag);
}

void CallCallbackWith(const char* function_name, ArgumentBuilder build, const void* context,
                      const char* tag) {
  // No Python in this process at all: said once at the render's start.
  const py::Api* python = py::FindApi();
  if (python == nullptr) return;
  // The host starts the interpreter; without it there is no lock to take, and
  // taking one would abort the renderer.
  if (!python->Py_IsInitialized()) {
    log::Error(tag, "Error while sending image buffer(s) to python: %s", "Python is not running");
    return;
  }
  py::GilGuard gil;  // released on every path, after every reference below
  const WatchedCall watched(function_name != nullptr ? function_name : "(none)");
  try {
    ImportAndCall(function_name, build, context);
  } catch (const std::exception& e) {
    log::Error(tag, "Error while sending image buffer(s) to python: %s", e.what());
  } catch (...) {
    log::Error(tag, "Error while sending image buffer(s) to python: %s", "unknown error");
  }
}

void ResetCallbackErrors() { g_render_generation.fetch_add(1, std::memory_order_relaxed); }

bool ModuleDefines(const char* function_name) {
  if (!py::InterpreterUsable()) return false;
  const py::Api& python = py::api();
  py::GilGuard gil;
  // Only a module already imported counts: one that failed to import has
  // been reported by its own call, and is not run again from here.
  py::Ref name(python.PyUnicode_FromString(kModuleName));
  py::Ref module(name ? python.PyImport_GetModule(name.get()) : nullptr);
  py::Ref function(module ? python.PyObject_GetAttrString(module.get(), function_name) : nullptr);
  python.PyErr_Clear();
  return static_cast<bool>(function);
}

void CheckPythonInProcess() {
  if (py::FindApiAgain() != nullptr) return;
  log::Error(log::kDriver, "No Python interpreter in this process: nothing is streamed");
}

void ReportRaisedCalls() {
  if (!py::InterpreterUsable()) return;
  uint64_t calls = 0;
  std::string first;
  {
    py::GilGuard gil;
    RenderErrors& errors = CurrentRenderErrors();
    calls = errors.raised_calls;
    first = std::move(errors.first);
    errors.raised_calls = 0;
  }
  if (calls == 0) return;
  log::Error(log::kDriver,
             "The callback module raised in %llu call%s during this render; the "
             "first: %s",
             static_cast<unsigned long long>(calls), calls == 1 ? "" : "s", first.c_str());
}

}  // namespace controlnet
