// The scene's skeleton joints, as the skeleton image reads them. One adapter
// implements this over OpenMaya, one over the stand-in renderer's scene; the
// skeleton logic knows nothing else about the host.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace controlnet {

class JointScene {
 public:
  // Names one visited joint. Valid for the queries below for as long as the
  // scene object lives; the adapter decides what it stands for.
  using JointId = std::size_t;

  virtual ~JointScene() = default;

  // Every joint of the scene, breadth-first from the world root. Non-joint
  // nodes (groups, meshes) are walked through but never yielded, so a joint
  // below a group is visited and the group is not.
  virtual std::vector<JointId> JointsBreadthFirst() = 0;

  // `root` itself, then every joint below it, depth-first; non-joint nodes
  // are walked through as above.
  virtual std::vector<JointId> JointsBelow(JointId root) = 0;

  // The joint's own name (with any namespace, without the DAG path).
  virtual std::string JointName(JointId joint) = 0;

  // The joint's world-space translation. False when the host cannot give it;
  // the joint is then treated as absent.
  virtual bool WorldTranslation(JointId joint, double translation[3]) = 0;

  // Shows `text` to the user as a warning.
  virtual void Warn(const std::string& text) = 0;
};

// The scene of the host this library is built for, read afresh for each use.
// Defined by the host's adapter (host/maya_joint_scene.cpp, or the stand-in's
// standin/joint_scene.cpp), which reads the host's scene on the thread the
// host allows (OpenMaya's: Maya's main thread, see host/joint_snapshot.h);
// the scene it returns may then be asked on the calling thread.
std::unique_ptr<JointScene> MakeHostJointScene();

}  // namespace controlnet
