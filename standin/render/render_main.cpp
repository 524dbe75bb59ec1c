// standin-render: the command-line stand-in renderer. Loads the controlNet
// plug-in, builds its node from a scene file, starts Python as the host
// application would, ray-casts the scene in buckets on several threads and
// calls the driver's methods in the real renderer's order and with its
// locking: initialise once; then for every render (one, or --renders N, each
// a series of passes with --progressive, for every frame of --frames A-B)
// update, open, per bucket needs, prepare (locked), process (in parallel),
// write (locked), close; finish.
//
// Exit status: 0 the render completed and the renderer log holds no error
// line from it; 1 it completed but the log holds errors (for example the
// driver could not import mtoa_callbacks; in a shot, errors in any frame) or
// the renderer itself failed; 2 nothing was rendered: a bad command line,
// scene file (any of its frames), parameter or plug-in; 128 + N stopped by
// signal N (SIGINT, SIGTERM: signals.h), the frame in progress abandoned.
// Python threads a module leaves running (no daemons) get two seconds after
// the render; then a warning names them and the program exits without them.
//
// Here the steps of a run; options.cpp reads the command line, shots.cpp
// plans and renders the frames, python_env.cpp starts Python, progress.cpp
// tells of the run and gives the exit status.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "standin/render/options.h"
#include "standin/render/progress.h"
#include "standin/render/python_env.h"
#include "standin/render/shots.h"
#include "standin/render/signals.h"
#include "standin/sanitizer_run.h"
#include "standin/standin.h"

namespace {

using namespace standin_render::cli;

// The plug-in loaded, the options and camera set from the scene, and the
// driver node made with the scene's parameters, then --set's, and the first
// frame's figures. Null, with an error printed, when any of it fails.
AtNode* SetUpDriver(const Settings& settings, const Shot& shot) {
  const standin_render::Scene& scene = shot.scene;
  std::string error;
  if (!standin::LoadPlugin(settings.plugin_path, &error)) {
    Error("%s", error.c_str());
    return nullptr;
  }
  if (standin::FindNodeType("controlNet") == nullptr) {
    Error("plug-in '%s' offers no node type named controlNet", settings.plugin_path.c_str());
    return nullptr;
  }

  standin::SetParam(standin::Options(), "xres", standin::ParamValue::Int(scene.width), nullptr);
  standin::SetParam(standin::Options(), "yres", standin::ParamValue::Int(scene.height), nullptr);
  AtNode* camera_node = standin::CreateCamera(scene.camera_name, &error);
  if (camera_node == nullptr) {
    Error("%s: camera.name: %s", settings.scene_path.c_str(), error.c_str());
    return nullptr;
  }
  standin::SetParam(standin::Options(), "camera", standin::ParamValue::Pointer(camera_node),
                    nullptr);
  standin::SetParam(standin::Options(), "fps",
                    standin::ParamValue::Float(static_cast<float>(scene.animation.fps)), nullptr);

  AtNode* node = standin::CreateNode("controlNet", scene.driver_name, &error);
  if (node == nullptr) {
    Error("%s: driver.name: %s", settings.scene_path.c_str(), error.c_str());
    return nullptr;
  }
  for (const standin_render::DriverParam& param : scene.driver_params) {
    if (!standin_render::SetDriverParam(node, param, &error)) {
      Error("%s: %s: %s", settings.scene_path.c_str(), param.path.c_str(), error.c_str());
      return nullptr;
    }
  }
  for (const std::string& set : settings.sets) {
    const auto equals = set.find('=');
    if (equals == std::string::npos || equals == 0) {
      Error("--set %s: needs NAME=VALUE", set.c_str());
      return nullptr;
    }
    if (!standin::SetParamFromText(node, set.substr(0, equals), set.substr(equals + 1), &error)) {
      Error("--set %s: %s", set.c_str(), error.c_str());
      return nullptr;
    }
  }
  if (!standin::SetSceneNodes(shot.first_frame.scene_nodes, &error)) {
    Error("%s: figures: %s", settings.scene_path.c_str(), error.c_str());
    return nullptr;
  }
  return node;
}

}  // namespace

int main(int argc, char** argv) {
  // The plug-in shares the program's OpenCV, so this reaches its calls too.
  standin::PrepareForSanitizers();
  Settings settings;
  if (const std::optional<int> status = ParseOptions(argc, argv, &settings)) return *status;
  standin::SetLogEchoLevel(settings.verbose ? standin::LogLevel::Info : standin::LogLevel::Warning);

  // Before Python starts (which then leaves the signals to this program).
  InstallStopHandlers();

  Shot shot;
  if (!LoadShot(settings, &shot)) return kExitRefused;
  const PythonFolders folders = SetUpPythonEnvironment(settings, shot);
  if (settings.skip_existing && shot.frames.sequence) {
    FindCompleteFrames(folders.output_dir, &shot);
    if (shot.skipped.size() == shot.frames.count()) {
      if (!settings.quiet) {
        std::printf("standin-render: frames %d-%d are complete in %s already; nothing rendered\n",
                    shot.frames.first, shot.frames.last, folders.output_dir.c_str());
      }
      return kExitOk;
    }
  }
  AtNode* node = SetUpDriver(settings, shot);
  if (node == nullptr) return kExitRefused;

  const Rendered rendered = RenderWithPython(settings, shot, node, folders.module_dir);
  const int status = Report(settings, shot, rendered.result, rendered.status, folders.output_dir);
  if (!rendered.left_threads.empty()) {
    std::fflush(nullptr);
    _exit(status);
  }
  standin::CheckLeaksBeforeExit();
  return status;
}
