#include "host/python_guard.h"  // first: Python.h precedes standard headers

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace controlnet {
namespace py {
namespace {

// Looks every entry up in the process's global scope, where a host that runs
// Python has its interpreter (linked in, or loaded with RTLD_GLOBAL).
bool Resolve(Api* api) {
  bool complete = true;
  const auto find = [&complete](const char* name) {
    void* symbol = dlsym(RTLD_DEFAULT, name);
    if (symbol == nullptr) complete = false;
    return symbol;
  };
#define CONTROLNET_PYTHON_RESOLVE(name) \
  api->name = reinterpret_cast<decltype(api->name)>(find(#name));
  CONTROLNET_PYTHON_FUNCTIONS(CONTROLNET_PYTHON_RESOLVE)
#undef CONTROLNET_PYTHON_RESOLVE
  // Data: the symbol is the object itself, or the variable holding a pointer to it.
  api->None = static_cast<PyObject*>(find("_Py_NoneStruct"));
  auto* system_exit = static_cast<PyObject**>(find("PyExc_SystemExit"));
  api->SystemExit = system_exit != nullptr ? *system_exit : nullptr;
  return complete;
}

}  // namespace

// Kept once found; looked for again while missing, since a host may load its
// interpreter after the plug-in.
const Api* FindApi() {
  static std::atomic<const Api*> found{nullptr};
  static std::mutex resolving;
  static Api api;
  if (const Api* table = found.load(std::memory_order_acquire)) return table;
  std::lock_guard<std::mutex> lock(resolving);
  if (const Api* table = found.load(std::memory_order_relaxed)) return table;
  Api candidate;
  if (!Resolve(&candidate)) return nullptr;
  api = candidate;
  found.store(&api, std::memory_order_release);
  return &api;
}

}  // namespace py
}  // namespace controlnet
