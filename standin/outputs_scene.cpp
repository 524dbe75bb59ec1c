// Output iterators for hosts, and the scene's joint hierarchy.
#include <mutex>

#include "standin/internal.h"

namespace standin {

// Manages output iterators for a host and one process-wide scene of joint nodes and warnings. The
// host creates an iterator, fills it with SetOutputs, may rewind it, and destroys it itself. The
// scene functions share one SceneState behind its mutex and return copies, so a result does not
// change when another thread replaces the scene.
AtOutputIterator* CreateOutputIterator() { return new AtOutputIterator(); }

void DestroyOutputIterator(AtOutputIterator* iterator) { delete iterator; }

void SetOutputs(AtOutputIterator* iterator, const std::vector<BucketOutput>& outputs) {
  if (iterator == nullptr) return;
  iterator->outputs.clear();
  for (const BucketOutput& output : outputs) {
    iterator->outputs.push_back({AtString(output.name.c_str()), output.pixel_type, output.data});
  }
  iterator->cursor = 0;
}

void ResetOutputIterator(AtOutputIterator* iterator) {
  if (iterator != nullptr) iterator->cursor = 0;
}

namespace {

struct SceneState {
  std::mutex mutex;
  std::vector<SceneNode> nodes;
  std::vector<std::string> warnings;
};

// Never deleted, so it can still be used while the process exits.
SceneState& Scene() {
  static auto* state = new SceneState();
  return *state;
}

}  // namespace

bool SetSceneNodes(const std::vector<SceneNode>& nodes, std::string* error) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // A parent is -1 for none, or an earlier index: node 2 may name -1, 0 or 1. This rules out
    // cycles and lets a reader resolve parents in one forward pass.
    if (nodes[i].parent < -1 || nodes[i].parent >= static_cast<int>(i)) {
      if (error != nullptr) {
        *error = "scene node " + std::to_string(i) + " ('" + nodes[i].name + "') names parent " +
                 std::to_string(nodes[i].parent) + ", which is not an earlier node";
      }
      return false;
    }
  }
  SceneState& scene = Scene();
  std::lock_guard<std::mutex> lock(scene.mutex);
  scene.nodes = nodes;
  return true;
}

std::vector<SceneNode> SceneNodes() {
  SceneState& scene = Scene();
  std::lock_guard<std::mutex> lock(scene.mutex);
  return scene.nodes;
}

void ClearScene() {
  SceneState& scene = Scene();
  std::lock_guard<std::mutex> lock(scene.mutex);
  scene.nodes.clear();
}

std::vector<std::string> SceneWarnings() {
  SceneState& scene = Scene();
  std::lock_guard<std::mutex> lock(scene.mutex);
  return scene.warnings;
}

void ClearSceneWarnings() {
  SceneState& scene = Scene();
  std::lock_guard<std::mutex> lock(scene.mutex);
  scene.warnings.clear();
}

void DisplaySceneWarning(const std::string& text) {
  {
    SceneState& scene = Scene();
    std::lock_guard<std::mutex> lock(scene.mutex);
    scene.warnings.push_back(text);
  }
  // Logged after the lock is released, since the mutex is not recursive and logging may run other
  // code.
  detail::Log(LogLevel::Warning, text);
}

}  // namespace standin
