#include "api/python_guard.h"  // first: Python.h precedes standard headers

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>

#include "standin/python_host.h"
#include "standin/render/progress.h"
#include "standin/render/python_env.h"
#include "standin/standin.h"

namespace standin_render::cli {

namespace {

// How long a module's threads get to end after the render before the
// program exits without them.
constexpr std::chrono::milliseconds kPythonThreadPatience{2000};

// `front` goes before everything (so a user's own mtoa_callbacks wins), then
// the stand-in's `arnold` package (ahead of any other on PYTHONPATH, which
// would load another renderer), PYTHONPATH stays where the interpreter put
// it, and the reference module's folder comes last.
void SetUpPythonPath(const std::vector<std::string>& front, const std::string& module_dir) {
  controlnet::py::GilGuard gil;
  PyObject* path = PySys_GetObject("path");  // borrowed
  if (path == nullptr || !PyList_Check(path)) return;
  Py_ssize_t at = 0;
  for (const std::string& dir : front) {
    controlnet::py::Ref item(PyUnicode_DecodeFSDefault(dir.c_str()));
    if (!item) {
      PyErr_Clear();
      continue;
    }
    PyList_Insert(path, at++, item.get());
  }
  controlnet::py::Ref arnold(PyUnicode_DecodeFSDefault(CONTROLNET_STANDIN_PYTHON_DIR));
  if (arnold) PyList_Insert(path, at, arnold.get());
  controlnet::py::Ref item(PyUnicode_DecodeFSDefault(module_dir.c_str()));
  if (item) PyList_Append(path, item.get());
  PyErr_Clear();
}

// Where `import mtoa_callbacks` would load from, without importing it; ""
// when it cannot be found.
std::string FindCallbackModule() {
  controlnet::py::GilGuard gil;
  std::string origin;
  controlnet::py::Ref util(PyImport_ImportModule("importlib.util"));
  controlnet::py::Ref module_spec(
      util ? PyObject_CallMethod(util.get(), "find_spec", "s", "mtoa_callbacks") : nullptr);
  if (module_spec && module_spec.get() != Py_None) {
    controlnet::py::Ref where(PyObject_GetAttrString(module_spec.get(), "origin"));
    const char* text =
        where && PyUnicode_Check(where.get()) ? PyUnicode_AsUTF8(where.get()) : nullptr;
    origin = text != nullptr ? text : "(a module without a file)";
  }
  PyErr_Clear();
  return origin;
}

// The threads a module started that still run and are no daemons, by name,
// once they have had `patience` to end: the interpreter's finalisation waits
// for such threads, for ever if they never end. When some are left, Python's
// own stdout and stderr are flushed, since the process then ends without
// finalising.
std::vector<std::string> PythonThreadsLeft(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    std::vector<std::string> names;
    {
      controlnet::py::GilGuard gil;
      controlnet::py::Ref globals(PyDict_New());
      controlnet::py::Ref done(
          globals && PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) == 0
              ? PyRun_String("import sys\n"
                             "t = sys.modules.get('threading')\n"
                             "names = [] if t is None else [x.name for x in t.enumerate()\n"
                             "    if x is not t.main_thread() and not x.daemon and x.is_alive()]\n",
                             Py_file_input, globals.get(), globals.get())
              : nullptr);
      PyObject* list = done ? PyDict_GetItemString(globals.get(), "names") : nullptr;  // borrowed
      for (Py_ssize_t i = 0; list != nullptr && PyList_Check(list) && i < PyList_GET_SIZE(list);
           ++i) {
        const char* name = PyUnicode_Check(PyList_GET_ITEM(list, i))
                               ? PyUnicode_AsUTF8(PyList_GET_ITEM(list, i))
                               : nullptr;
        names.push_back(name != nullptr ? name : "(unnamed)");
      }
      PyErr_Clear();
      if (!names.empty() && std::chrono::steady_clock::now() >= deadline) {
        controlnet::py::Ref flushed(
            PyRun_String("for s in (sys.stdout, sys.stderr):\n"
                         "    try:\n"
                         "        s.flush()\n"
                         "    except Exception:\n"
                         "        pass\n",
                         Py_file_input, globals.get(), globals.get()));
        PyErr_Clear();
        return names;
      }
    }
    if (names.empty()) return names;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

}  // namespace

PythonFolders SetUpPythonEnvironment(const Settings& settings, const Shot& shot) {
  if (!settings.output_dir.empty()) setenv("CONTROLNET_OUTPUT_DIR", settings.output_dir.c_str(), 1);
  // The scene file, which the module records with each frame so that an
  // assembly tells frames of another scene from the shot's.
  setenv("CONTROLNET_SCENE", AbsolutePath(settings.scene_path).c_str(), 1);
  // The shot and this run's frames of it, for the callback module (which
  // reads each render's own frame from the options node); a single render
  // has none.
  const auto text = [](const FrameRange& range) {
    return std::to_string(range.first) + "-" + std::to_string(range.last);
  };
  if (shot.frames.sequence) {
    setenv("CONTROLNET_FRAMES", text(shot.shot).c_str(), 1);
    setenv("CONTROLNET_CHUNK", text(shot.frames).c_str(), 1);
  } else {
    unsetenv("CONTROLNET_FRAMES");
    unsetenv("CONTROLNET_CHUNK");
  }
  PythonFolders folders;
  const char* output_env = std::getenv("CONTROLNET_OUTPUT_DIR");
  folders.output_dir = AbsolutePath(output_env && *output_env ? output_env : "controlnet_output");
  const char* module_env = std::getenv("CONTROLNET_MODULE_DIR");
  folders.module_dir = module_env && *module_env ? module_env : CONTROLNET_DEFAULT_MODULE_DIR;
  return folders;
}

Rendered RenderWithPython(const Settings& settings, const Shot& shot, AtNode* node,
                          const std::string& module_dir) {
  Rendered rendered;
  auto python = std::make_unique<standin::PythonInterpreter>();
  SetUpPythonPath(settings.python_paths, module_dir);
  const std::string module = FindCallbackModule();
  if (module.empty()) {
    Warn(
        "no module mtoa_callbacks on Python's path (reference module folder: %s); the driver "
        "will log an error for every hand-over",
        module_dir.c_str());
  } else if (settings.verbose) {
    std::fprintf(stderr, "standin-render: mtoa_callbacks from %s\n", module.c_str());
  }
  Tracer trace(settings.trace);
  try {
    rendered.result = RenderPasses(shot.scene, shot.frames, shot.skipped, node, settings, trace);
  } catch (const std::exception& e) {
    Error("render failed: %s", e.what());
    rendered.status = kExitRenderErrors;
  }
  trace("node_finish");
  standin::DestroyNode(node);
  rendered.left_threads = PythonThreadsLeft(kPythonThreadPatience);
  if (!rendered.left_threads.empty()) {
    std::string list;
    for (const std::string& name : rendered.left_threads) list += (list.empty() ? "" : ", ") + name;
    Warn(
        "Python thread(s) still running %lld s after the render: %s; exiting without waiting "
        "for them",
        static_cast<long long>(kPythonThreadPatience.count() / 1000), list.c_str());
    // Not finalised: that would wait for them. The process ends with
    // _exit in main, before anything else is torn down under their feet.
    python.release();
  }
  return rendered;
}

}  // namespace standin_render::cli
