// The joint scene over the stand-in renderer's scene nodes. It walks the node
// hierarchy the way Maya's DAG iterator does with a joint filter: every node
// is traversed, only joints are yielded, so a joint parented under a group is
// found while the group itself (whatever its name) never is.
#include <deque>
#include <utility>

#include "api/joint_scene.h"
#include "standin/standin.h"

namespace controlnet {
namespace {

class StandinJointScene final : public JointScene {
 public:
  // One snapshot per use: a close reads a scene that does not change under
  // it, and ids stay node indices into this snapshot.
  StandinJointScene() : nodes_(standin::SceneNodes()), children_(nodes_.size()) {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const int parent = nodes_[i].parent;
      if (parent < 0) {
        top_level_.push_back(i);
      } else {
        children_[static_cast<std::size_t>(parent)].push_back(i);
      }
    }
  }

  std::vector<JointId> JointsBreadthFirst() override {
    std::vector<JointId> joints;
    std::deque<std::size_t> queue(top_level_.begin(), top_level_.end());
    while (!queue.empty()) {
      const std::size_t node = queue.front();
      queue.pop_front();
      if (nodes_[node].is_joint) joints.push_back(node);
      queue.insert(queue.end(), children_[node].begin(), children_[node].end());
    }
    return joints;
  }

  std::vector<JointId> JointsBelow(JointId root) override {
    std::vector<JointId> joints;
    if (root >= nodes_.size()) return joints;
    // Explicit stack, children pushed last-first so they pop in list order:
    // a deep hierarchy cannot exhaust the call stack.
    std::vector<std::size_t> stack{root};
    while (!stack.empty()) {
      const std::size_t node = stack.back();
      stack.pop_back();
      if (nodes_[node].is_joint) joints.push_back(node);
      const std::vector<std::size_t>& below = children_[node];
      stack.insert(stack.end(), below.rbegin(), below.rend());
    }
    return joints;
  }

  std::string JointName(JointId joint) override {
    return joint < nodes_.size() ? nodes_[joint].name : std::string();
  }

  bool WorldTranslation(JointId joint, double translation[3]) override {
    if (joint >= nodes_.size()) return false;
    for (int i = 0; i < 3; ++i) translation[i] = nodes_[joint].world_translation[i];
    return true;
  }

  void Warn(const std::string& text) override { standin::DisplaySceneWarning(text); }

 private:
  std::vector<standin::SceneNode> nodes_;
  std::vector<std::vector<std::size_t>> children_;
  std::vector<std::size_t> top_level_;
};

}  // namespace

std::unique_ptr<JointScene> MakeHostJointScene() { return std::make_unique<StandinJointScene>(); }

}  // namespace controlnet
