// The joint scene over OpenMaya. OpenMaya may be used on Maya's main thread
// only, and the renderer closes its driver on a thread of its own; so every
// joint is read in one go (ReadJoints), on the main thread when an artist may
// be editing the scene, and the skeleton's queries are answered from that
// read. Every OpenMaya call on the scene sits in ReadJoints or in a queued
// warning: a close on another thread of an interactive session itself calls
// only MGlobal::mayaState and MGlobal::executeTaskOnIdle.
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

#include <chrono>
#include <string>
#include <unordered_map>

#include "api/joint_scene.h"
#include "host/joint_snapshot.h"
#include "host/log.h"
#include "host/main_thread_read.h"

namespace controlnet {
namespace {

// How long a close waits for Maya's main thread: long enough for a main
// thread that is merely busy redrawing, short enough that a blocked one costs
// the artist a few seconds and this render's skeleton, not a hung render.
constexpr std::chrono::seconds kMainThreadWait{5};

JointSnapshot::Joint ReadJoint(const MDagPath& path) {
  JointSnapshot::Joint joint;
  MStatus status;
  MFnDagNode node(path, &status);
  if (status) joint.name = node.name().asChar();
  MFnTransform transform(path, &status);
  if (!status) return joint;
  const MVector t = transform.getTranslation(MSpace::kWorld, &status);
  if (!status) return joint;
  joint.has_translation = true;
  joint.translation[0] = t.x;
  joint.translation[1] = t.y;
  joint.translation[2] = t.z;
  return joint;
}

// The same walks the skeleton asks for: breadth-first over the scene, then
// depth-first below each joint found (a joint the skeleton takes for a root
// has its walk ready). A path visited again is the same joint, found by its
// full DAG path, so every id of a walk can be asked for its own walk.
JointSnapshot ReadJoints() {
  JointSnapshot snapshot;
  MDagPathArray paths;
  std::unordered_map<std::string, JointScene::JointId> ids;
  MItDag all(MItDag::kBreadthFirst, MFn::kJoint, nullptr);
  for (; !all.isDone(); all.next()) {
    MDagPath path;
    all.getPath(path);
    const JointScene::JointId id = snapshot.joints.size();
    ids.emplace(path.fullPathName().asChar(), id);
    paths.append(path);
    snapshot.joints.push_back(ReadJoint(path));
    snapshot.breadth_first.push_back(id);
  }
  MItDag below(MItDag::kDepthFirst, MFn::kJoint, nullptr);
  for (unsigned int root = 0; root < paths.length(); ++root) {
    below.reset(paths[root], MItDag::kDepthFirst, MFn::kJoint);
    std::vector<JointScene::JointId> walk;
    for (; !below.isDone(); below.next()) {
      MDagPath path;
      below.getPath(path);
      const auto known = ids.emplace(path.fullPathName().asChar(), snapshot.joints.size());
      // Not met breadth-first: a joint of its own, whose walk is not taken.
      if (known.second) snapshot.joints.push_back(ReadJoint(path));
      walk.push_back(known.first->second);
    }
    snapshot.joints[root].below = std::move(walk);
  }
  return snapshot;
}

MainThreadHost MayaMainThread() {
  MainThreadHost host;
  host.on_main_thread = OnProcessFirstThread;
  host.interactive = [] {
    const MGlobal::MMayaState state = MGlobal::mayaState();
    return state == MGlobal::kInteractive || state == MGlobal::kBaseUIMode;
  };
  // High priority: a render is waiting for it.
  host.post = [](void (*task)(void*), void* data) {
    return static_cast<bool>(MGlobal::executeTaskOnIdle(task, data, MGlobal::kHighIdlePriority));
  };
  return host;
}

void ShowWarning(const std::string& text) {
  const bool queued = QueueOnMainThread(MayaMainThread(),
                                        [text] { MGlobal::displayWarning(MString(text.c_str())); });
  // Maya cannot show it: the renderer's log keeps it.
  if (!queued) log::Error(log::kDriver, "%s", text.c_str());
}

}  // namespace

std::unique_ptr<JointScene> MakeHostJointScene() {
  return ReadJointScene(MayaMainThread(), ReadJoints, ShowWarning, kMainThreadWait);
}

}  // namespace controlnet
