// RAII for the two things every use of the embedded interpreter acquires: the
// interpreter lock and owned object references. Include before any standard
// header (Python.h must come first).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace controlnet {
namespace py {

// Holds the interpreter lock for its lifetime. PyGILState_Ensure also makes a
// thread the interpreter has never seen known to it, so any renderer thread
// may use this. Owned references must be released before the guard goes.
class GilGuard {
 public:
  GilGuard() : state_(PyGILState_Ensure()) {}
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// One owned (new) reference, released when the holder goes. Null is allowed:
// it is what a failed API call returns.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) noexcept : object_(owned) {}
  ~Ref() { Py_XDECREF(object_); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Gives the reference away (to an API call that steals it).
  PyObject* release() noexcept {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }
  void reset(PyObject* owned = nullptr) noexcept {
    PyObject* old = object_;
    object_ = owned;
    Py_XDECREF(old);
  }

 private:
  PyObject* object_ = nullptr;
};

}  // namespace py
}  // namespace controlnet
