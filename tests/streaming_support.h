// Python-side helpers for the streaming tests: choosing which mtoa_callbacks
// module the interpreter finds, reading back what a recording module saw and
// what the log and the interpreter's allocator hold; and the buckets that
// cover a window.
#pragma once

#include "api/python_guard.h"  // first: Python.h precedes standard headers

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "standin/python_host.h"
#include "standin/render_host.h"
#include "standin/standin.h"

namespace streamtest {

using controlnet::py::GilGuard;
using controlnet::py::Ref;

inline std::string FixtureRoot() { return std::string(CONTROLNET_TEST_FIXTURES) + "/python"; }

inline void RunPython(const std::string& code) {
  GilGuard gil;
  ASSERT_EQ(PyRun_SimpleString(code.c_str()), 0) << code;
}

// Makes tests/fixtures/python/<name>/mtoa_callbacks.py the module that the
// next import finds; an empty name leaves no such module importable.
inline void UseModule(const std::string& name) {
  RunPython(
      "import sys\n"
      "sys.dont_write_bytecode = True\n"
      "sys.path[:] = [p for p in sys.path if not p.startswith('" +
      FixtureRoot() + "')]\n");
  std::string error;
  ASSERT_TRUE(standin::ForgetPythonModule("mtoa_callbacks", &error)) << error;
  if (!name.empty()) {
    ASSERT_TRUE(standin::PrependPythonPath(FixtureRoot() + "/" + name, &error)) << error;
  }
}

// One argument as the module saw it.
struct Value {
  std::string type;  // Python type name: "int", "bool", "str", ...
  long long number = 0;
  std::string text;
};

struct Call {
  std::string function;
  std::vector<Value> args;
  std::string bytes;  // receive_bucket: the buffer's bytes during the call
};

// The calls the recording module has seen since the last take, oldest first.
inline std::vector<Call> TakeCalls() {
  std::vector<Call> calls;
  GilGuard gil;
  PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), "mtoa_callbacks");
  if (module == nullptr) return calls;
  Ref list(PyObject_GetAttrString(module, "calls"));
  if (!list || !PyList_Check(list.get())) {
    PyErr_Clear();
    ADD_FAILURE() << "the module keeps no list of calls";
    return calls;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    PyObject* record = PyList_GET_ITEM(list.get(), i);
    Call call;
    call.function = PyUnicode_AsUTF8(PyTuple_GetItem(record, 0));
    PyObject* args = PyTuple_GetItem(record, 1);
    for (Py_ssize_t a = 0; a < PyList_GET_SIZE(args); ++a) {
      PyObject* pair = PyList_GET_ITEM(args, a);
      Value value;
      value.type = PyUnicode_AsUTF8(PyTuple_GetItem(pair, 0));
      PyObject* object = PyTuple_GetItem(pair, 1);
      if (PyLong_Check(object)) {
        value.number = PyLong_AsLongLong(object);
      } else if (PyUnicode_Check(object)) {
        value.text = PyUnicode_AsUTF8(object);
      }
      call.args.push_back(value);
    }
    PyObject* bytes = PyTuple_GetItem(record, 2);
    call.bytes.assign(PyBytes_AsString(bytes), static_cast<std::size_t>(PyBytes_Size(bytes)));
    calls.push_back(std::move(call));
  }
  PyList_SetSlice(list.get(), 0, PyList_GET_SIZE(list.get()), nullptr);
  return calls;
}

// Evaluates an expression in the module's namespace and gives it as an int.
inline long long ModuleInt(const std::string& expression) {
  GilGuard gil;
  PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), "mtoa_callbacks");
  if (module == nullptr) return -1;
  Ref value(PyRun_String(expression.c_str(), Py_eval_input, PyModule_GetDict(module),
                         PyModule_GetDict(module)));
  if (!value) {
    PyErr_Print();
    return -1;
  }
  return PyLong_AsLongLong(value.get());
}

inline bool PythonErrorPending() {
  GilGuard gil;
  return PyErr_Occurred() != nullptr;
}

// Sends sys.stderr to a buffer (or, with keep false, nowhere) for its
// lifetime.
class CapturedStderr {
 public:
  explicit CapturedStderr(bool keep = true) {
    RunPython(std::string("import io, sys\n"
                          "class _Discard:\n"
                          "    def write(self, text): return len(text)\n"
                          "    def flush(self): pass\n"
                          "_saved_stderr = sys.stderr\n"
                          "sys.stderr = ") +
              (keep ? "io.StringIO()\n" : "_Discard()\n"));
  }
  ~CapturedStderr() { Restore(); }
  std::string Take() {
    GilGuard gil;
    PyObject* sys_stderr = PySys_GetObject("stderr");
    Ref text(PyObject_CallMethod(sys_stderr, "getvalue", nullptr));
    std::string result = text ? PyUnicode_AsUTF8(text.get()) : "";
    PyErr_Clear();
    return result;
  }

 private:
  void Restore() {
    if (restored_) return;
    restored_ = true;
    RunPython("import sys\nsys.stderr = _saved_stderr\n");
  }
  bool restored_ = false;
};

// How often `needle` occurs in `haystack`, without overlaps.
inline std::size_t Count(const std::string& haystack, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

inline std::vector<std::string> ErrorLines() { return standin::LogTexts(standin::LogLevel::Error); }
inline std::vector<std::string> InfoLines() { return standin::LogTexts(standin::LogLevel::Info); }

// The line the driver logs when a call into mtoa_callbacks cannot be made;
// `prefix` is "[quillor_disp]" or "[controlNet]".
inline std::string PythonErrorLine(const std::string& prefix, const std::string& what) {
  return prefix + " Error while sending image buffer(s) to python: " + what;
}

// Live blocks of the interpreter's allocator, after collecting the cycles
// that printing tracebacks leaves for the collector. -1 if it cannot tell,
// with the error left pending: it clears none a test may still look for.
inline long long PythonAllocatedBlocks() {
  GilGuard gil;
  Ref gc(PyImport_ImportModule("gc"));
  Ref collected(gc ? PyObject_CallMethod(gc.get(), "collect", nullptr) : nullptr);
  Ref sys(PyImport_ImportModule("sys"));
  Ref blocks(sys ? PyObject_CallMethod(sys.get(), "getallocatedblocks", nullptr) : nullptr);
  return blocks ? PyLong_AsLongLong(blocks.get()) : -1;
}

struct Rect {
  int x, y, w, h;
};

// A window cut into tile x tile buckets, row by row from its top-left
// corner; those on its right and bottom edges are smaller.
inline std::vector<Rect> Tiles(const AtBBox2& window, int tile) {
  std::vector<Rect> tiles;
  for (int y = window.miny; y <= window.maxy; y += tile) {
    for (int x = window.minx; x <= window.maxx; x += tile) {
      tiles.push_back(
          {x, y, std::min(tile, window.maxx - x + 1), std::min(tile, window.maxy - y + 1)});
    }
  }
  return tiles;
}

}  // namespace streamtest
