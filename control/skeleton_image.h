// The OpenPose skeleton image: keypoint joints found by name below every root
// joint ("...hips") of the scene, projected with the render camera and drawn
// as discs and limb ellipses added onto the beauty frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/joint_scene.h"
#include "control/generator.h"
#include "host/renderer.h"

namespace controlnet {

struct SkeletonJoint {
  uint32_t color;          // 0xRRGGBB: bits 16-23 go to channel 0, 8-15 to 1, 0-7 to 2
  const char* nameEnding;  // lower case
};

struct SkeletonLimb {
  int32_t from;  // keypoints: indices into SkeletonJointTable
  int32_t to;
  uint32_t color;  // packed as the joint colours
};

// OpenPose's 18 body keypoints, in keypoint order.
inline constexpr SkeletonJoint SkeletonJointTable[18] = {
    {0xFF0000, "head"},         {0xFF4C01, "spine3"},    {0xFEA900, "rightarm"},
    {0xFFFF00, "rightforearm"}, {0x00EAF0, "righthand"}, {0x55FF00, "leftarm"},
    {0x00FF00, "leftforearm"},  {0x00FF54, "lefthand"},  {0x00FF85, "rightupleg"},
    {0x00EAF0, "rightleg"},     {0x009CF0, "rightfoot"}, {0x0054FE, "leftupleg"},
    {0x0022EF, "leftleg"},      {0x4E01EF, "leftfoot"},  {0xA900FE, "righteye"},
    {0xFE00F1, "lefteye"},      {0xFE00AA, "rightear"},  {0xFF0055, "leftear"},
};

// The limbs, in drawing order.
inline constexpr SkeletonLimb SkeletonLimbTable[17] = {
    {1, 2, 0x990000},   {1, 5, 0x993300},   {2, 3, 0x986500}, {3, 4, 0x999900},  {5, 6, 0x669900},
    {6, 7, 0x349A01},   {1, 8, 0x009900},   {8, 9, 0x008D30}, {9, 10, 0x008C5F}, {1, 11, 0x009898},
    {11, 12, 0x005E90}, {12, 13, 0x002F90}, {1, 0, 0x000099}, {0, 14, 0x660099}, {0, 15, 0x980098},
    {14, 16, 0x660099}, {15, 17, 0x7D0053},
};

// A joint whose name has this ending roots one skeleton; it is never drawn.
inline constexpr const char* kSkeletonRootEnding = "hips";

// Shown to the user when the scene has no root joint.
extern const char* const kNoSkeletonRootWarning;

// Whether `name`, lower-cased, contains `ending` (used as given) first at the
// very end: "rig:LeftHand" has "lefthand", "LeftHandIndex1" does not, and
// "hipships" does not have "hips" since it occurs earlier.
bool NameMatchesEnding(const std::string& name, const char* ending);

struct PixelPosition {
  float x;
  float y;
};

// The joint's pixel position: screen -1..1 spans the image in both directions,
// screen up turned into rows down, all in single precision. Empty for a joint
// the image cannot show: no translation from the scene, on or behind the
// camera plane (W <= 0), not finite, or so far out that drawing code would
// overflow (nothing of such a disc or limb could fall inside any image).
std::optional<PixelPosition> ProjectJointToPixel(JointScene& scene, JointScene::JointId joint,
                                                 const AtMatrix& world_to_screen, int width,
                                                 int height);

// The same for a world-space point.
std::optional<PixelPosition> ProjectPointToPixel(const double translation[3],
                                                 const AtMatrix& world_to_screen, int width,
                                                 int height);

// The skeleton roots: every joint whose name has kSkeletonRootEnding, in
// breadth-first order.
std::vector<JointScene::JointId> FindSkeletonRoots(JointScene& scene);

// MakeSkeletonImage over the given scene instead of the host's.
void MakeSkeletonImage(JointScene& scene, SourceFrame source, ControlFrame destination,
                       const SkeletonSettings& settings);

}  // namespace controlnet
