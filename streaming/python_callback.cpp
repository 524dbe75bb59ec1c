#include "host/python_guard.h"  // first: Python.h precedes standard headers

#include "streaming/python_callback.h"

#include <exception>
#include <stdexcept>

#include "host/renderer.h"

namespace controlnet {

namespace {

constexpr const char* kModuleName = "mtoa_callbacks";

// A pending Python error (from a failed import or look-up, or raised by the
// callback) is shown with the interpreter's own traceback printer and cleared,
// so users see why their module failed and no stale error reaches the next
// call. PyErr_PrintEx(0) rather than PyErr_Print: the latter also keeps the
// error in sys.last_value, and with it its traceback's frames and, for a
// missing function, the module itself. SystemExit is printed the same way
// but never handed to the printer, which would end the renderer's process on
// a module's sys.exit().
void ReportPendingError() {
  if (PyErr_Occurred() == nullptr) return;
  if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyErr_PrintEx(0);
    return;
  }
#if PY_VERSION_HEX >= 0x030C0000
  py::Ref error(PyErr_GetRaisedException());
  if (error) PyErr_DisplayException(error.get());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  py::Ref type_ref(type), value_ref(value), traceback_ref(traceback);
  if (type_ref && value_ref) PyErr_Display(type, value, traceback);
#endif
  PyErr_Clear();
}

// A new object of the Python type the value's kind stands for; null when the
// interpreter cannot make it (or a text is missing).
py::Ref MakeArgument(const CallbackArg& arg) {
  switch (arg.kind) {
    case CallbackArg::Kind::Text:
      return py::Ref(arg.text != nullptr ? PyUnicode_FromString(arg.text) : nullptr);
    case CallbackArg::Kind::Signed:
      return py::Ref(PyLong_FromLong(arg.signed_value));
    case CallbackArg::Kind::Unsigned:
      return py::Ref(PyLong_FromUnsignedLong(arg.unsigned_value));
    case CallbackArg::Kind::Flag:
      return py::Ref(PyBool_FromLong(arg.flag ? 1 : 0));
    case CallbackArg::Kind::Address:
      return py::Ref(PyLong_FromVoidPtr(const_cast<void*>(arg.address)));
  }
  return py::Ref();
}

// The positional-argument tuple, items in order, each made straight into its
// slot (nothing else is allocated per call). If any item or the tuple cannot
// be made, the function must not be called with a gap: the tuple and the
// items made so far are released (a fresh tuple's empty slots are null,
// which its release skips) and the call fails, logged in the call's format.
py::Ref PackArguments(const CallbackArg* args, std::size_t count) {
  py::Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(count)));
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

void ImportAndCall(const char* function_name, const CallbackArg* args, std::size_t count) {
  py::Ref module;
  {
    py::Ref name(PyUnicode_FromString(kModuleName));
    // The interpreter's ordinary import: after the first time it answers
    // from sys.modules, so importing at every call is cheap and picks up a
    // module that becomes importable later.
    if (name) module.reset(PyImport_Import(name.get()));
  }
  if (!module) {
    ReportPendingError();
    throw std::runtime_error("Could not import module");
  }

  py::Ref function(function_name != nullptr
                       ? PyObject_GetAttrString(module.get(), function_name)
                       : nullptr);
  if (!function) {
    ReportPendingError();
    throw std::runtime_error("Could not find function");
  }

  // render_finished gets a null argument tuple: a call with no arguments.
  py::Ref tuple;
  if (args != nullptr) tuple = PackArguments(args, count);

  // What the function returns or raises is not the driver's business; a
  // raised error (a non-callable attribute's TypeError too) is only printed.
  py::Ref result(PyObject_CallObject(function.get(), tuple.get()));
  ReportPendingError();
}

}  // namespace

void CallCallback(const char* function_name, const CallbackArg* args, std::size_t count,
                  const char* error_prefix) {
  const char* prefix = error_prefix != nullptr ? error_prefix : "[quillor_disp]";
  // The host starts the interpreter; without it there is no lock to take, and
  // taking one would abort the renderer.
  if (!Py_IsInitialized()) {
    AiMsgError("%s Error while sending image buffer(s) to python: %s", prefix,
               "Python is not running");
    return;
  }
  py::GilGuard gil;  // released on every path, after every reference below
  try {
    ImportAndCall(function_name, args, count);
  } catch (const std::exception& e) {
    AiMsgError("%s Error while sending image buffer(s) to python: %s", prefix, e.what());
  } catch (...) {
    AiMsgError("%s Error while sending image buffer(s) to python: %s", prefix, "unknown error");
  }
}

void NotifyRenderFinished() {
  AiMsgInfo("[quillor_disp] driver_close");
  CallCallback("render_finished", nullptr, 0, "[quillor_disp]");
}

}  // namespace controlnet
