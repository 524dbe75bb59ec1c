// The Python standin-render starts as the host application would: its
// environment and path, the callback module it finds, and the threads a
// module leaves running.
#ifndef CONTROLNET_STANDIN_RENDER_PYTHON_ENV_H_
#define CONTROLNET_STANDIN_RENDER_PYTHON_ENV_H_

#include <string>
#include <vector>

#include "standin/render/options.h"
#include "standin/render/shots.h"

namespace standin_render::cli {

// Where the callback module writes, and where the reference module lives.
struct PythonFolders {
  std::string output_dir;
  std::string module_dir;
};

// The environment Python reads once, at start: the output folder, and in a
// sequence the shot's range (CONTROLNET_FRAMES) and this run's frames
// (CONTROLNET_CHUNK).
PythonFolders SetUpPythonEnvironment(const Settings& settings, const Shot& shot);

// The render's result, its status so far, and the Python threads it left.
struct Rendered {
  int status = kExitOk;
  RunResult result;
  std::vector<std::string> left_threads;
};

// Every pass through the node with Python running, then the node destroyed.
// Python is started as the host application starts it; its lock is free
// while the renderer's threads work, and it is finalised on return (unless
// a module's threads would hold that up: then `left_threads` names them and
// the caller ends the process with _exit).
Rendered RenderWithPython(const Settings& settings, const Shot& shot, AtNode* node,
                          const std::string& module_dir);

}  // namespace standin_render::cli

#endif  // CONTROLNET_STANDIN_RENDER_PYTHON_ENV_H_
