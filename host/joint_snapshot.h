// A joint scene read in one go, where the host allows its scene to be read,
// and then asked on any thread: the skeleton logic never learns which thread
// read it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/joint_scene.h"
#include "host/main_thread_read.h"

namespace controlnet {

// Every joint the queries can ask about, as one read found it. Ids are
// indices into `joints`.
struct JointSnapshot {
  struct Joint {
    std::string name;
    bool has_translation = false;
    double translation[3] = {0.0, 0.0, 0.0};
    std::vector<JointScene::JointId> below;  // the depth-first walk: itself, then below
  };
  std::vector<Joint> joints;
  std::vector<JointScene::JointId> breadth_first;
};

// The scene `read` makes, run under RunOnMainThread's rule and waiting at
// most `limit`. Warnings go to `warn`, on the close's thread (`warn` takes
// them to wherever the host shows them). When the main thread did not read in
// time (or refused the read), `warn` gets one line naming the reason and the
// scene has no joints, and no other warning: there is no figure to draw.
// `read` may still be running after this returns (see RunOnMainThread), so it
// must own what it uses.
std::unique_ptr<JointScene> ReadJointScene(const MainThreadHost& host,
                                           std::function<JointSnapshot()> read,
                                           std::function<void(const std::string&)> warn,
                                           std::chrono::milliseconds limit);

}  // namespace controlnet
