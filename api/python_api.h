// The Python C API as the plug-in reaches it: a table of the functions and
// objects it uses, looked up in the running process at first use instead of
// linked. A plug-in that names none of them loads in a host without any
// Python (the renderer's own command-line renderer on a farm) and there finds
// no interpreter, rather than failing to load or ending the process on an
// unresolved symbol. Types, macros and inline helpers are still those of the
// Python headers the plug-in is built with; only macros that would name a
// symbol (Py_None, Py_INCREF, Py_XDECREF) are replaced by entries.
// Include api/python_guard.h, which includes this after Python.h.
#pragma once

#ifndef Py_PYTHON_H
#error "include Python.h (through api/python_guard.h) first"
#endif

// Python 3.13 made the finalisation check public.
#if PY_VERSION_HEX >= 0x030D0000
#define CONTROLNET_PYTHON_FINALIZING(X) X(Py_IsFinalizing)
#else
#define CONTROLNET_PYTHON_FINALIZING(X) X(_Py_IsFinalizing)
#endif

// The exceptions API changed shape in 3.12; each version names what it has.
#if PY_VERSION_HEX >= 0x030C0000
#define CONTROLNET_PYTHON_ERRORS(X) X(PyErr_GetRaisedException) X(PyErr_DisplayException)
#else
#define CONTROLNET_PYTHON_ERRORS(X) X(PyErr_Fetch) X(PyErr_NormalizeException) X(PyErr_Display)
#endif

#define CONTROLNET_PYTHON_FUNCTIONS(X) \
  X(Py_IsInitialized)                  \
  CONTROLNET_PYTHON_FINALIZING(X)      \
  X(Py_AtExit)                         \
  X(Py_IncRef)                         \
  X(Py_DecRef)                         \
  X(PyGILState_Ensure)                 \
  X(PyGILState_Release)                \
  X(PyGILState_GetThisThreadState)     \
  X(PyEval_SaveThread)                 \
  X(PyEval_RestoreThread)              \
  X(PyErr_Occurred)                    \
  X(PyErr_Clear)                       \
  CONTROLNET_PYTHON_ERRORS(X)          \
  X(PyException_GetTraceback)          \
  X(PyException_SetTraceback)          \
  X(PySys_GetObject)                   \
  X(PySys_WriteStderr)                 \
  X(PyImport_Import)                   \
  X(PyImport_GetModule)                \
  X(PyObject_GetAttrString)            \
  X(PyObject_CallObject)               \
  X(PyObject_CallFunctionObjArgs)      \
  X(PyObject_IsTrue)                   \
  X(PyObject_Str)                      \
  X(PyUnicode_AsUTF8AndSize)           \
  X(PyTuple_New)                       \
  X(PyList_New)                        \
  X(PyDict_New)                        \
  X(PyDict_SetItemString)              \
  X(PyUnicode_FromString)              \
  X(PyLong_FromLong)                   \
  X(PyLong_FromUnsignedLong)           \
  X(PyLong_FromVoidPtr)                \
  X(PyFloat_FromDouble)                \
  X(PyBool_FromLong)                   \
  X(PyBytes_FromStringAndSize)         \
  X(PyMemoryView_FromObject)

namespace controlnet {
namespace py {

struct Api {
#define CONTROLNET_PYTHON_ENTRY(name) decltype(&::name) name = nullptr;
  CONTROLNET_PYTHON_FUNCTIONS(CONTROLNET_PYTHON_ENTRY)
#undef CONTROLNET_PYTHON_ENTRY
  PyObject* None = nullptr;  // Py_None
};

// The table, once it has been found; null when this process has no Python,
// or one that lacks an entry (then it is not a Python the plug-in was built
// for).
const Api* FindApi();

// Looks for the table again if it has not been found: at the start of each
// render, since a host may load its interpreter after the plug-in. Between
// those, a host without Python costs no look-ups.
const Api* FindApiAgain();

// The table when FindApi() has found it: only for code that has checked.
inline const Api& api() { return *FindApi(); }

}  // namespace py
}  // namespace controlnet
