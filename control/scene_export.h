// The rig's keypoints for receive_scene_data (streaming/scene_data.h): the
// skeletons the OpenPose image draws, found the same way, with the keypoints
// that image cannot show besides.
//
// - Body: the OpenPose image's 18 joints. Where its endings find no neck
//   ("spine3"), a joint ending "neck" stands in, else the point midway
//   between the two shoulders (taken in the world, then projected), as the
//   preprocessors fill a missing neck.
// - Hands: the wrist is the body's wrist joint ("lefthand", "righthand"), the
//   fingers joints ending "lefthandthumb1" to "4", "...index1" to "4",
//   "...middle", "...ring", "...pinky", and "righthand..." alike (HumanIK and
//   the common auto-riggers' names). A hand with no finger joint is None.
//   As for the body, the last match in the root's depth-first walk wins.
// - Visible: inside the frame, and not behind a surface other than the
//   figure's own body: some pixel of the 3 x 3 around the joint's shows a
//   surface no nearer than the joint's distance minus a tolerance, or one
//   that lies within the figure's body (control/scene_export.cpp: near its
//   bones and its torso). The tolerance, a tenth of the figure's size (the
//   largest side of the box around its keypoint joints) and never below
//   1e-4 of the distance, keeps depth noise and a joint's own limb from
//   deciding; the body test keeps the figure from hiding its own neck,
//   shoulders or far limbs, so the visible set changes only when a joint
//   leaves the frame or passes behind something else. The 3 x 3 keeps a
//   keypoint at an occluder's very edge visible. Without a depth frame,
//   inside the frame is visible.
#pragma once

#include <vector>

#include "api/joint_scene.h"
#include "host/renderer.h"
#include "streaming/scene_data.h"

namespace controlnet {

// width x height floats, rows top down, +infinity where no surface; a null
// `values` is no depth at all.
struct DepthImage {
  const float* values = nullptr;
  int width = 0;
  int height = 0;
};

// The keypoints of every skeleton root, in the roots' breadth-first order.
// `depth` must have the image's size or be empty.
std::vector<SkeletonKeypoints> ExportSkeletons(JointScene& scene, const AtMatrix& world_to_camera,
                                               const AtMatrix& world_to_screen, int width,
                                               int height, const DepthImage& depth);

}  // namespace controlnet
