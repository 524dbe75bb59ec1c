// RAII for the two things every use of the embedded interpreter acquires: the
// interpreter lock and owned object references. Include before any standard
// header (Python.h must come first).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

#include "api/python_api.h"

namespace controlnet {
namespace py {

// Whether the interpreter can be used from this thread right now: the process
// has one, it runs and is not being finalised (a thread that takes the lock
// during finalisation is ended by the interpreter).
inline bool InterpreterUsable() {
  const Api* python = FindApi();
  if (python == nullptr || !python->Py_IsInitialized()) return false;
#if PY_VERSION_HEX >= 0x030D0000
  return !python->Py_IsFinalizing();
#else
  return !python->_Py_IsFinalizing();
#endif
}

namespace detail {

// Bumped when an interpreter is finalised: a thread state kept from before
// belongs to an interpreter that is gone, and was freed with it.
inline std::atomic<unsigned> g_interpreter_generation{0};
inline std::atomic<bool> g_finalise_hook_set{false};

inline void OnInterpreterFinalised() {
  g_interpreter_generation.fetch_add(1, std::memory_order_acq_rel);
  g_finalise_hook_set.store(false, std::memory_order_release);
}

// A thread state made for a thread the interpreter did not know (a renderer
// thread), kept for the thread's life so that each hand-over only takes and
// gives back the lock instead of building and destroying a state. Made with
// PyGILState_Ensure, which binds it to the thread, and put aside with the
// lock released: its count of PyGILState_Ensure calls stays 1, so the
// PyGILState_Release of every GilGuard keeps it. Only the owning thread may
// delete it (deleting it elsewhere would leave this thread bound to freed
// memory): at thread end, if its interpreter still runs.
class KeptThreadState {
 public:
  KeptThreadState() = default;
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;
  ~KeptThreadState() {
    if (state_ == nullptr || !Current()) return;  // gone with its interpreter
    api().PyEval_RestoreThread(state_);
    api().PyGILState_Release(PyGILState_UNLOCKED);  // the count reaches 0: clears and deletes
  }

  // Called before the lock is taken. A thread that
  // already has a state (the interpreter's main thread, a Python thread, a
  // host's own) uses it; any other gets one kept here.
  void Keep() {
    if (!InterpreterUsable()) return;
    if (state_ != nullptr) {
      if (Current()) return;
      state_ = nullptr;  // freed with an interpreter that has since gone
    }
    if (api().PyGILState_GetThisThreadState() != nullptr) return;
    const PyGILState_STATE first = api().PyGILState_Ensure();
    // Without the hook a later finalisation could not be seen: keep nothing.
    if (!g_finalise_hook_set.load(std::memory_order_acquire)) {
      if (api().Py_AtExit(OnInterpreterFinalised) != 0) {
        api().PyGILState_Release(first);
        return;
      }
      g_finalise_hook_set.store(true, std::memory_order_release);
    }
    generation_ = g_interpreter_generation.load(std::memory_order_acquire);
    state_ = api().PyEval_SaveThread();
  }

 private:
  // Still this thread's state in a live interpreter.
  bool Current() const {
    return InterpreterUsable() &&
           generation_ == g_interpreter_generation.load(std::memory_order_acquire) &&
           api().PyGILState_GetThisThreadState() == state_;
  }

  PyThreadState* state_ = nullptr;
  unsigned generation_ = 0;
};

inline void KeepThreadState() {
  thread_local KeptThreadState kept;
  kept.Keep();
}

}  // namespace detail

// Holds the interpreter lock for its lifetime, from any thread; the caller
// checks that the interpreter runs (InterpreterUsable). A thread the interpreter has never seen
// gets a thread state the first time and keeps it until it ends. Owned
// references must be released before the guard goes.
class GilGuard {
 public:
  GilGuard() : state_((detail::KeepThreadState(), api().PyGILState_Ensure())) {}
  ~GilGuard() { api().PyGILState_Release(state_); }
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
  ~Ref() { Release(object_); }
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
    Release(old);
  }

 private:
  static void Release(PyObject* object) noexcept {
    if (object != nullptr) api().Py_DecRef(object);
  }

  PyObject* object_ = nullptr;
};

}  // namespace py
}  // namespace controlnet
