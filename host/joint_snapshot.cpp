#include "host/joint_snapshot.h"

#include <cstdio>
#include <utility>

namespace controlnet {
namespace {

class SnapshotJointScene final : public JointScene {
 public:
  // A null `warn` drops warnings: the scene that could not be read has said
  // why already, and "no root found" would not be true of it.
  SnapshotJointScene(JointSnapshot snapshot, std::function<void(const std::string&)> warn)
      : snapshot_(std::move(snapshot)), warn_(std::move(warn)) {}

  std::vector<JointId> JointsBreadthFirst() override { return snapshot_.breadth_first; }

  std::vector<JointId> JointsBelow(JointId root) override {
    return Known(root) ? snapshot_.joints[root].below : std::vector<JointId>();
  }

  std::string JointName(JointId joint) override {
    return Known(joint) ? snapshot_.joints[joint].name : std::string();
  }

  bool WorldTranslation(JointId joint, double translation[3]) override {
    if (!Known(joint) || !snapshot_.joints[joint].has_translation) return false;
    for (int i = 0; i < 3; ++i) translation[i] = snapshot_.joints[joint].translation[i];
    return true;
  }

  void Warn(const std::string& text) override {
    if (warn_) warn_(text);
  }

 private:
  bool Known(JointId joint) const { return joint < snapshot_.joints.size(); }

  JointSnapshot snapshot_;
  std::function<void(const std::string&)> warn_;
};

std::string Seconds(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(limit.count()) / 1000.0);
  return text;
}

}  // namespace

std::unique_ptr<JointScene> ReadJointScene(const MainThreadHost& host,
                                           std::function<JointSnapshot()> read,
                                           std::function<void(const std::string&)> warn,
                                           std::chrono::milliseconds limit) {
  // Owned by the work, not by this call: a read still running when the wait
  // ends writes here, and no one looks.
  const auto snapshot = std::make_shared<JointSnapshot>();
  const MainThreadRun run = RunOnMainThread(
      host, [snapshot, read = std::move(read)] { *snapshot = read(); }, limit);
  switch (run) {
    case MainThreadRun::kHere:
    case MainThreadRun::kOnMainThread:
      return std::make_unique<SnapshotJointScene>(std::move(*snapshot), std::move(warn));
    case MainThreadRun::kNotQueued:
      warn(
          "Maya did not queue the read of the scene's joints for its main thread: the openpose "
          "image of this render has no skeleton");
      break;
    case MainThreadRun::kTimedOut:
      warn("Maya's main thread did not read the scene's joints within " + Seconds(limit) +
           " s: the openpose image of this render has no skeleton");
      break;
  }
  return std::make_unique<SnapshotJointScene>(JointSnapshot(), nullptr);
}

}  // namespace controlnet
