#include "api/python_guard.h"  // first: Python.h precedes standard headers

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
  // Data: the symbol is the object itself.
  api->None = static_cast<PyObject*>(find("_Py_NoneStruct"));
  return complete;
}

std::atomic<const Api*> g_found{nullptr};

}  // namespace

const Api* FindApi() {
  static std::once_flag first;
  std::call_once(first, FindApiAgain);
  return g_found.load(std::memory_order_acquire);
}

const Api* FindApiAgain() {
  static std::mutex resolving;
  static Api api;
  if (const Api* table = g_found.load(std::memory_order_acquire)) return table;
  std::lock_guard<std::mutex> lock(resolving);
  if (const Api* table = g_found.load(std::memory_order_relaxed)) return table;
  Api candidate;
  if (!Resolve(&candidate)) return nullptr;
  api = candidate;
  g_found.store(&api, std::memory_order_release);
  return &api;
}

}  // namespace py
}  // namespace controlnet
