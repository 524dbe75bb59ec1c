#include "api/python_guard.h"  // first: Python.h precedes standard headers

#include "standin/python_host.h"

namespace standin {

namespace {

// Started as Py_InitializeEx(0) starts it (no signal handlers, the C stdio and
// the host's locale left alone), but told which interpreter it is: without a
// program name an embedded interpreter takes the first `python3` on PATH for
// its own and loads that one's standard library and packages, another
// installation's (a pyenv or conda one: numpy missing, or another version).
bool StartInterpreter() {
  PyPreConfig preconfig;
  PyPreConfig_InitPythonConfig(&preconfig);
  preconfig.parse_argv = 0;
  preconfig.coerce_c_locale = 0;
  preconfig.coerce_c_locale_warn = 0;
  if (PyStatus_Exception(Py_PreInitialize(&preconfig))) return false;

  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.parse_argv = 0;
  config.install_signal_handlers = 0;
  config.configure_c_stdio = 0;
  PyStatus status =
      PyConfig_SetBytesString(&config, &config.program_name, CONTROLNET_EMBEDDED_PYTHON_EXECUTABLE);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  return !PyStatus_Exception(status);
}

}  // namespace

PythonInterpreter::PythonInterpreter() {
  if (Py_IsInitialized()) return;
  if (!StartInterpreter()) Py_InitializeEx(0);  // as before: the first python3 on PATH
  saved_state_ = PyEval_SaveThread();
}

PythonInterpreter::~PythonInterpreter() {
  if (saved_state_ == nullptr) return;
  PyEval_RestoreThread(static_cast<PyThreadState*>(saved_state_));
  Py_FinalizeEx();
}

namespace {

bool RequirePython(std::string* error) {
  if (Py_IsInitialized()) return true;
  if (error != nullptr) *error = "Python is not running";
  return false;
}

// A pending error as text, cleared.
std::string TakePythonError() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  controlnet::py::Ref type_ref(type), value_ref(value), traceback_ref(traceback);
  std::string text = "Python error";
  if (value != nullptr) {
    controlnet::py::Ref str(PyObject_Str(value));
    const char* utf8 = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
    if (utf8 != nullptr) text = utf8;
  }
  PyErr_Clear();
  return text;
}

}  // namespace

bool PrependPythonPath(const std::string& directory, std::string* error) {
  if (!RequirePython(error)) return false;
  controlnet::py::GilGuard gil;
  PyObject* path = PySys_GetObject("path");  // borrowed
  controlnet::py::Ref entry(PyUnicode_FromString(directory.c_str()));
  if (path == nullptr || !PyList_Check(path) || !entry) {
    const std::string why = PyErr_Occurred() ? TakePythonError() : "sys.path is not a list";
    if (error != nullptr) *error = why;
    return false;
  }
  // Once only: an earlier occurrence is removed before the entry goes first.
  for (Py_ssize_t i = PyList_GET_SIZE(path) - 1; i >= 0; --i) {
    const int same = PyObject_RichCompareBool(PyList_GET_ITEM(path, i), entry.get(), Py_EQ);
    if (same < 0 || (same == 1 && PySequence_DelItem(path, i) < 0)) {
      if (error != nullptr) *error = TakePythonError();
      return false;
    }
  }
  if (PyList_Insert(path, 0, entry.get()) < 0) {
    if (error != nullptr) *error = TakePythonError();
    return false;
  }
  // Directory listings are cached by the import system.
  controlnet::py::Ref importlib(PyImport_ImportModule("importlib"));
  controlnet::py::Ref done(
      importlib ? PyObject_CallMethod(importlib.get(), "invalidate_caches", nullptr) : nullptr);
  if (!done) {
    if (error != nullptr) *error = TakePythonError();
    return false;
  }
  return true;
}

bool ForgetPythonModule(const std::string& name, std::string* error) {
  if (!RequirePython(error)) return false;
  controlnet::py::GilGuard gil;
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  if (PyDict_GetItemString(modules, name.c_str()) != nullptr &&
      PyDict_DelItemString(modules, name.c_str()) < 0) {
    if (error != nullptr) *error = TakePythonError();
    return false;
  }
  return true;
}

}  // namespace standin
