// Shared by the control-image tests: a synthetic frame with edges, lines and
// colour, and a recorder of what the driver hands to Python.
#pragma once

#include "host/python_guard.h"  // first: Python.h precedes standard headers

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace controltest {

#if defined(__SANITIZE_THREAD__)
// OpenCV hands work to TBB's threads, whose synchronisation ThreadSanitizer
// cannot see (the library is not instrumented): under it, OpenCV runs on the
// calling thread. Results are the same either way.
inline const bool kOpenCVOnCallingThread = [] {
  cv::setNumThreads(0);
  return true;
}();
#endif

// Deterministic: a colour gradient, a few filled rectangles with long straight
// borders, a diagonal band, small squares of rising contrast and some noise; `channels` 3 or 4 (the fourth byte
// varies too, so nothing may depend on it by accident).
inline std::vector<uint8_t> SyntheticFrame(int width, int height, int channels,
                                           uint32_t seed = 1) {
  std::vector<uint8_t> frame(static_cast<std::size_t>(width) * height * channels);
  uint32_t state = seed * 2654435761u + 1u;
  auto noise = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>((state >> 24) % 9) - 4;
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int c[4] = {(x * 3 + y) % 256, (y * 4) % 256, (x * 2 + y * 3) % 256, (x * y) % 256};
      if (x > width / 8 && x < width * 7 / 8 && y > height / 5 && y < height / 2) {
        c[0] = 230, c[1] = 40, c[2] = 90;
      }
      if (x > width / 3 && x < width * 2 / 3 && y > height * 3 / 5 && y < height * 9 / 10) {
        c[0] = 20, c[1] = 200, c[2] = 250;
      }
      if (std::abs((x - y) - width / 4) < 3) c[0] = 0, c[1] = 0, c[2] = 0;
      // Small squares of rising contrast, each its own edge: thresholds and
      // apertures decide which of them show.
      if (x < width / 3 && y > height * 3 / 5) {
        const int lx = x, ly = y - height * 3 / 5 - 1;
        const int index = lx / 8 + 4 * (ly / 8);
        const bool inside = lx % 8 >= 2 && lx % 8 <= 5 && ly % 8 >= 2 && ly % 8 <= 5;
        c[0] = c[1] = c[2] = 128 + (inside ? 25 + 5 * index : 0);
      }
      uint8_t* p = &frame[(static_cast<std::size_t>(y) * width + x) * channels];
      for (int i = 0; i < channels; ++i) {
        const int v = c[i] + (i < 3 ? noise() : 0);
        p[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  return frame;
}

// One call the driver made into mtoa_callbacks.
struct RecordedCall {
  std::string function;
  std::vector<long long> args;
  bool all_exact_ints = true;  // every argument a plain int (not bool, not str)
  bool has_data = false;
  std::string data;  // the handed-over buffer's bytes, copied during the call
};

inline void RunPython(const std::string& code) {
  controlnet::py::GilGuard gil;
  if (PyRun_SimpleString(code.c_str()) != 0) throw std::runtime_error("python failed: " + code);
}

// Puts the recording mtoa_callbacks first on sys.path and forgets any module
// an earlier case loaded, so each case starts with an empty record.
class PythonRecorder {
 public:
  PythonRecorder() {
    RunPython(std::string("import sys\n"
                          "sys.dont_write_bytecode = True\n"
                          "p = '") +
              CONTROLNET_TEST_FIXTURES "/python/control_recorder" +
              "'\n"
              "if p not in sys.path: sys.path.insert(0, p)\n"
              "sys.modules.pop('mtoa_callbacks', None)\n");
  }
  ~PythonRecorder() { RunPython("import sys\nsys.modules.pop('mtoa_callbacks', None)\n"); }

  // Every later import of mtoa_callbacks fails.
  static void MakeModuleMissing() {
    RunPython("import sys\nsys.modules['mtoa_callbacks'] = None\n");
  }

  std::vector<RecordedCall> Calls() const {
    controlnet::py::GilGuard gil;
    std::vector<RecordedCall> calls;
    PyObject* module = PyImport_ImportModule("mtoa_callbacks");
    if (module == nullptr) {
      PyErr_Clear();
      return calls;  // never imported: nothing was called
    }
    PyObject* list = PyObject_GetAttrString(module, "calls");
    for (Py_ssize_t i = 0; list != nullptr && i < PyList_Size(list); ++i) {
      PyObject* entry = PyList_GetItem(list, i);  // (name, args, data or None)
      RecordedCall call;
      call.function = PyUnicode_AsUTF8(PyTuple_GetItem(entry, 0));
      PyObject* args = PyTuple_GetItem(entry, 1);
      for (Py_ssize_t a = 0; a < PyTuple_Size(args); ++a) {
        PyObject* arg = PyTuple_GetItem(args, a);
        if (!PyLong_CheckExact(arg)) {
          call.all_exact_ints = false;
          call.args.push_back(0);
        } else {
          call.args.push_back(PyLong_AsLongLong(arg));
        }
      }
      PyObject* data = PyTuple_GetItem(entry, 2);
      if (data != Py_None) {
        call.has_data = true;
        call.data.assign(PyBytes_AsString(data), static_cast<std::size_t>(PyBytes_Size(data)));
      }
      calls.push_back(std::move(call));
    }
    Py_XDECREF(list);
    Py_DECREF(module);
    return calls;
  }
};

}  // namespace controltest
