// Scene files of the command-line stand-in renderer (JSON; the format is in
// SCENE_FORMAT.md): read and checked completely before anything renders.
#pragma once

#include <string>
#include <vector>

#include "standin/render/animation.h"
#include "standin/render/raycast.h"
#include "standin/standin.h"

namespace standin_render {

// A driver parameter as the scene gives it: its value in the text form that
// standin::SetParamFromText types by the declaration, the JSON kind it had,
// and where it stood.
struct DriverParam {
  enum class Kind { Text, Number, Flag, Triple };
  std::string name;
  std::string text;
  std::string path;  // e.g. "driver.params.inputPass"
  Kind kind = Kind::Text;
};

struct Scene {
  int width = 0;
  int height = 0;
  // Data window, both bounds inclusive; the whole frame without a region.
  bool has_region = false;
  int min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  int aa_samples = 3;  // per pixel side: aa_samples^2 samples a pixel

  std::string camera_name = "persp";
  CameraSettings camera;
  // Objects, lights and the figures' bodies (capsules and spheres).
  World world;
  // The figures' joint hierarchy for the skeleton image, parents first.
  std::vector<standin::SceneNode> scene_nodes;

  std::string driver_name = "controlNetDriver";
  std::vector<DriverParam> driver_params;  // in file order

  // The shot, when the file has one: its frames are SceneAtFrame's.
  Animation animation;
};

// Parses and checks a scene. On failure returns false with `error` as
// "<label>: <field>: <what is wrong>", the field a JSON path such as
// "objects[2].radius".
bool ParseScene(const std::string& json_text, const std::string& label, Scene* scene,
                std::string* error);
// Reads the file and parses it, labelled with its path.
bool LoadSceneFile(const std::string& path, Scene* scene, std::string* error);

// Sets one of the scene's driver parameters on `node`, typed by its
// declaration. A string parameter takes a JSON string only, and an integer or
// float parameter a number only; an enumeration takes its text or its index.
// On failure `error` says why (without the parameter's path).
bool SetDriverParam(AtNode* node, const DriverParam& param, std::string* error);

}  // namespace standin_render
