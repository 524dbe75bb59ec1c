// The joint scene over OpenMaya: DAG iterators filtered to joints, a fresh
// breadth-first one for the whole scene and one reset depth-first below each
// root. Ids index the paths kept from the walks. OpenMaya is meant for Maya's
// main thread; its only use is the skeleton image of a close.
#include <maya/MApiNamespace.h>
#include <maya/MDagPath.h>
#include <maya/MDagPathArray.h>
#include <maya/MFn.h>
#include <maya/MFnDagNode.h>
#include <maya/MFnTransform.h>
#include <maya/MGlobal.h>
#include <maya/MItDag.h>
#include <maya/MStatus.h>
#include <maya/MString.h>
#include <maya/MTypes.h>
#include <maya/MVector.h>

#include "host/joint_scene.h"

namespace controlnet {
namespace {

class MayaJointScene final : public JointScene {
 public:
  MayaJointScene() : below_(MItDag::kDepthFirst, MFn::kJoint, nullptr) {}

  std::vector<JointId> JointsBreadthFirst() override {
    MItDag all(MItDag::kBreadthFirst, MFn::kJoint, nullptr);
    return Walk(all);
  }

  std::vector<JointId> JointsBelow(JointId root) override {
    if (!Known(root)) return {};
    // Copied: Walk() appends to paths_, which may move its elements.
    const MDagPath root_path = paths_[static_cast<unsigned int>(root)];
    below_.reset(root_path, MItDag::kDepthFirst, MFn::kJoint);
    return Walk(below_);
  }

  std::string JointName(JointId joint) override {
    if (!Known(joint)) return std::string();
    MStatus status;
    MFnDagNode node(paths_[static_cast<unsigned int>(joint)], &status);
    if (!status) return std::string();
    return std::string(node.name().asChar());
  }

  bool WorldTranslation(JointId joint, double translation[3]) override {
    if (!Known(joint)) return false;
    MStatus status;
    MFnTransform transform(paths_[static_cast<unsigned int>(joint)], &status);
    if (!status) return false;
    const MVector t = transform.getTranslation(MSpace::kWorld, &status);
    if (!status) return false;
    translation[0] = t.x;
    translation[1] = t.y;
    translation[2] = t.z;
    return true;
  }

  void Warn(const std::string& text) override { MGlobal::displayWarning(MString(text.c_str())); }

 private:
  bool Known(JointId joint) const { return joint < paths_.length(); }

  std::vector<JointId> Walk(MItDag& iterator) {
    std::vector<JointId> joints;
    for (; !iterator.isDone(); iterator.next()) {
      MDagPath path;
      iterator.getPath(path);
      joints.push_back(paths_.length());
      paths_.append(path);
    }
    return joints;
  }

  MItDag below_;
  MDagPathArray paths_;
};

}  // namespace

std::unique_ptr<JointScene> MakeHostJointScene() { return std::make_unique<MayaJointScene>(); }

}  // namespace controlnet
