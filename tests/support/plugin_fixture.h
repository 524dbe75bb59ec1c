// Loads the built controlNet plug-in into the stand-in renderer once per test
// program, and makes driver nodes from it; besides, the options, camera
// matrices and joints the tests set up scenes with.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "standin/standin.h"

namespace testsupport {

inline const standin::NodeType& ControlNetType() {
  static const standin::NodeType* type = [] {
    standin::SetLogEchoLevel(standin::LogLevel::Error);
    std::string error;
    if (!standin::LoadPlugin(CONTROLNET_PLUGIN_PATH, &error)) {
      ADD_FAILURE() << error;
      return static_cast<const standin::NodeType*>(nullptr);
    }
    return standin::FindNodeType("controlNet");
  }();
  if (type == nullptr) throw std::runtime_error("controlNet plug-in not loaded");
  return *type;
}

// A fresh driver node with every parameter at its default; destroyed with the
// holder.
class DriverNode {
 public:
  DriverNode() {
    ControlNetType();
    static std::atomic<int> counter{0};
    std::string error;
    node_ = standin::CreateNode("controlNet", "driver" + std::to_string(counter++), &error);
    if (node_ == nullptr) throw std::runtime_error(error);
  }
  ~DriverNode() { standin::DestroyNode(node_); }
  DriverNode(const DriverNode&) = delete;
  DriverNode& operator=(const DriverNode&) = delete;

  AtNode* get() const { return node_; }
  operator AtNode*() const { return node_; }

  void Set(const std::string& name, const std::string& text) {
    std::string error;
    if (!standin::SetParamFromText(node_, name, text, &error)) throw std::runtime_error(error);
  }

 private:
  AtNode* node_ = nullptr;
};

inline const AtCommonMethods& Common() { return *ControlNetType().common; }
inline const AtDriverNodeMethods& Driver() { return *ControlNetType().driver; }

inline void SetResolution(int xres, int yres) {
  std::string error;
  standin::SetParam(standin::Options(), "xres", standin::ParamValue::Int(xres), &error);
  standin::SetParam(standin::Options(), "yres", standin::ParamValue::Int(yres), &error);
}

// A world-to-screen (or any) matrix that scales x, y and z.
inline AtMatrix Diagonal(float a, float b, float c) {
  AtMatrix m = standin::IdentityMatrix();
  m.data[0][0] = a;
  m.data[1][1] = b;
  m.data[2][2] = c;
  return m;
}

// World-to-screen for which world (x, y, 0) lands exactly on pixel (x, y) of a
// width x height image (powers of two keep it exact). W = z + 1, so z = -1 is
// the camera plane and beyond it lies behind the camera.
inline AtMatrix PixelCamera(int width, int height) {
  AtMatrix m = standin::IdentityMatrix();
  m[0][0] = 2.0f / static_cast<float>(width);
  m[3][0] = -1.0f;
  m[1][1] = -2.0f / static_cast<float>(height);
  m[3][1] = 1.0f;
  m[2][3] = 1.0f;
  return m;
}

// A joint of the stand-in scene at a world position; `parent` indexes the
// scene's node list, -1 for none.
inline standin::SceneNode Joint(const std::string& name, int parent, double x, double y,
                                double z = 0.0) {
  standin::SceneNode node;
  node.name = name;
  node.parent = parent;
  node.world_translation[0] = x;
  node.world_translation[1] = y;
  node.world_translation[2] = z;
  return node;
}

}  // namespace testsupport
