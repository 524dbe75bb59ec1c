// What receive_scene_data hands to Python at close: the rig's keypoints in
// the image and the frame's raw depth, as one dict, once per render, after
// the control images and before render_finished:
//
//   "node_name"    str    the driver node's name
//   "width"        int    the frame's xres
//   "height"       int    the frame's yres
//   "skeletons"    list   one dict per skeleton root, in the order the
//                         OpenPose pass finds them:
//       "name"        str   the root joint's name
//       "body"        list  18 keypoints, OpenPose's body order (0 nose,
//                           1 neck, 2-4 right shoulder, elbow, wrist, 5-7
//                           left, 8-10 right hip, knee, ankle, 11-13 left,
//                           14/15 right/left eye, 16/17 right/left ear)
//       "left_hand"   list  21 keypoints, OpenPose's hand order (0 wrist,
//       "right_hand"        then thumb, index, middle, ring and pinky, four
//                           each from base to tip); None when the skeleton
//                           has no finger joint of that hand
//     a keypoint is a tuple (x, y, distance, visible), or None where the
//     skeleton has no joint for it or the joint lies on or behind the camera
//     plane: x, y float pixels from the image's top-left corner (pixel (i, j)
//     covers [i, i+1) x [j, j+1)), as the OpenPose image places its discs;
//     distance float, the joint's depth along the view axis in scene units,
//     as the "Z" output measures it; visible bool: inside the frame and not
//     behind a rendered surface other than the figure's own body
//     (control/scene_export.h)
//   "depth"        memoryview  the frame's raw "Z" depth, format "f"
//                         (float32), shape (height, width), rows top down,
//                         read-only, inf where no surface; valid only while
//                         the call runs. None when no depth was kept.
//   "normals"      memoryview  the frame's "N" normals in camera space (x
//                         right, y up, z toward the camera), unit length,
//                         format "f", shape (height, width, 3), read-only,
//                         0, 0, 0 where no surface; valid only while the
//                         call runs. None when no normals were kept.
//   "depth_range"  tuple  (nearest, farthest) hit in scene units, floats;
//                         None when nothing was hit
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace controlnet {

inline constexpr char kSceneDataFunction[] = "receive_scene_data";

constexpr std::size_t kBodyKeypointCount = 18;
constexpr std::size_t kHandKeypointCount = 21;

struct Keypoint {
  float x;
  float y;
  float distance;
  bool visible;
};

using KeypointSlot = std::optional<Keypoint>;
using HandKeypoints = std::array<KeypointSlot, kHandKeypointCount>;

struct SkeletonKeypoints {
  std::string name;
  std::array<KeypointSlot, kBodyKeypointCount> body;
  std::optional<HandKeypoints> left_hand;
  std::optional<HandKeypoints> right_hand;
};

struct SceneData {
  std::string node_name;
  int width = 0;
  int height = 0;
  std::vector<SkeletonKeypoints> skeletons;
  const float* depth = nullptr;  // width x height floats, or null: None
  // width x height x 3 floats, camera-space unit normals (zero: none), or null
  const float* normals = nullptr;
  std::optional<std::array<float, 2>> depth_range;
};

// Handed over by SendSceneData (streaming/callback_protocol.h).

}  // namespace controlnet
