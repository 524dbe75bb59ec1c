#include "control/scene_export.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "control/skeleton_image.h"

namespace controlnet {
namespace {

static_assert(sizeof SkeletonJointTable / sizeof SkeletonJointTable[0] == kBodyKeypointCount,
              "the body keypoints are the OpenPose image's joints");

// The endings one walk below a root looks for: the OpenPose image's 18, then
// "neck", then the left hand's 20 finger joints and the right hand's.
constexpr std::size_t kNeckSlot = kBodyKeypointCount;
// Keypoint 0 of a hand is the wrist, taken from the body, so only the other 20 have endings here:
// slots 19 to 38 for the left hand, 39 to 58 for the right.
constexpr std::size_t kFingerJoints = kHandKeypointCount - 1;
constexpr std::size_t kLeftFingerSlots = kNeckSlot + 1;
constexpr std::size_t kRightFingerSlots = kLeftFingerSlots + kFingerJoints;

// Body keypoints the export reads by number.
constexpr std::size_t kNeck = 1;
constexpr std::size_t kRightShoulder = 2;
constexpr std::size_t kRightWrist = 4;
constexpr std::size_t kLeftShoulder = 5;
constexpr std::size_t kLeftWrist = 7;

// The order of the pushes is the slot numbering and must stay in step with the constants above:
// "lefthandindex1" lands in slot 19 + 4 = 23 and becomes keypoint 5 of the left hand.
const std::vector<std::string>& Endings() {
  static const std::vector<std::string> endings = [] {
    std::vector<std::string> all;
    for (const SkeletonJoint& joint : SkeletonJointTable) all.emplace_back(joint.nameEnding);
    all.emplace_back("neck");
    for (const char* hand : {"lefthand", "righthand"}) {
      for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"}) {
        for (int k = 1; k <= 4; ++k) all.push_back(std::string(hand) + finger + std::to_string(k));
      }
    }
    return all;
  }();
  return endings;
}

struct WorldPoint {
  double v[3];
};

// The box around a figure's keypoint joints.
struct Extent {
  bool any = false;
  double low[3] = {0, 0, 0};
  double high[3] = {0, 0, 0};
  void Add(const WorldPoint& p) {
    for (int i = 0; i < 3; ++i) {
      if (!std::isfinite(p.v[i])) return;
    }
    for (int i = 0; i < 3; ++i) {
      // The first point replaces the initial zeros; taking the minimum with them would stretch the
      // box to the world origin.
      low[i] = any ? std::min(low[i], p.v[i]) : p.v[i];
      high[i] = any ? std::max(high[i], p.v[i]) : p.v[i];
    }
    any = true;
  }
  double LargestSide() const {
    return std::max({high[0] - low[0], high[1] - low[1], high[2] - low[2]});
  }
};

// Turns a figure's world points into keypoints.
class Projector {
 public:
  // The matrices are held by reference and the depth values by pointer, so all of them must
  // outlive the projector.
  Projector(const AtMatrix& world_to_camera, const AtMatrix& world_to_screen, int width, int height,
            const DepthImage& depth, double figure_size)
      : world_to_camera_(world_to_camera),
        world_to_screen_(world_to_screen),
        width_(width),
        height_(height),
        depth_(depth),
        margin_(static_cast<float>(0.1 * figure_size)) {}

  KeypointSlot At(const std::optional<WorldPoint>& point) const {
    if (!point) return std::nullopt;
    const std::optional<PixelPosition> pixel =
        ProjectPointToPixel(point->v, world_to_screen_, width_, height_);
    if (!pixel) return std::nullopt;
    // In range: the projection accepted it. The camera looks down its -z.
    const AtHPoint camera = AiM4HPointByMatrixMult(
        world_to_camera_, AtHPoint(static_cast<float>(point->v[0]), static_cast<float>(point->v[1]),
                                   static_cast<float>(point->v[2]), 1.0f));
    Keypoint keypoint{pixel->x, pixel->y, -camera.z, false};
    keypoint.visible = Visible(keypoint);
    return keypoint;
  }

 private:
  bool Visible(const Keypoint& k) const {
    if (!(k.x >= 0.0f && k.x < static_cast<float>(width_) && k.y >= 0.0f &&
          k.y < static_cast<float>(height_))) {
      return false;
    }
    if (depth_.values == nullptr) return true;
    // For a figure 180 units in size the margin is 18: a joint at distance 500 has the limit 482,
    // so a surface at 485 leaves it visible and one at 300 hides it.
    const float tolerance = std::max(margin_, 1e-4f * std::fabs(k.distance));
    const float limit = k.distance - tolerance;
    const int cx = static_cast<int>(k.x);  // not negative: truncation is the floor
    const int cy = static_cast<int>(k.y);
    for (int y = std::max(cy - 1, 0); y <= std::min(cy + 1, height_ - 1); ++y) {
      // Rows are stepped by the image's width, not the depth frame's own, which is why the two
      // sizes must agree.
      const float* row = depth_.values + static_cast<std::size_t>(y) * width_;
      for (int x = std::max(cx - 1, 0); x <= std::min(cx + 1, width_ - 1); ++x) {
        if (row[x] >= limit) return true;
      }
    }
    return false;
  }

  const AtMatrix& world_to_camera_;
  const AtMatrix& world_to_screen_;
  int width_;
  int height_;
  DepthImage depth_;
  float margin_;
};

// A hand's 21 keypoints, or none when the figure has no finger joint of it.
std::optional<HandKeypoints> Hand(const Projector& projector,
                                  const std::vector<std::optional<WorldPoint>>& points,
                                  const KeypointSlot& wrist, std::size_t first_finger) {
  const auto fingers = points.begin() + static_cast<std::ptrdiff_t>(first_finger);
  // Tests the world points, not the projected ones: a hand whose fingers all fail to project is
  // still returned, with empty finger slots.
  if (std::none_of(fingers, fingers + kFingerJoints,
                   [](const std::optional<WorldPoint>& p) { return p.has_value(); })) {
    return std::nullopt;
  }
  HandKeypoints hand;
  hand[0] = wrist;
  for (std::size_t i = 0; i < kFingerJoints; ++i) {
    hand[i + 1] = projector.At(points[first_finger + i]);
  }
  return hand;
}

}  // namespace

std::vector<SkeletonKeypoints> ExportSkeletons(JointScene& scene, const AtMatrix& world_to_camera,
                                               const AtMatrix& world_to_screen, int width,
                                               int height, const DepthImage& depth) {
  const std::vector<std::string>& endings = Endings();
  std::vector<SkeletonKeypoints> skeletons;
  for (JointScene::JointId root : FindSkeletonRoots(scene)) {
    // One walk for every ending; the last match in walk order wins, as in
    // the OpenPose image's walk per keypoint.
    std::vector<std::optional<JointScene::JointId>> slots(endings.size());
    for (JointScene::JointId joint : scene.JointsBelow(root)) {
      const std::string name = scene.JointName(joint);
      for (std::size_t e = 0; e < endings.size(); ++e) {
        // The ending must close the name, so "lefthandthumb1" does not take the "lefthand" slot
        // from the wrist.
        if (NameMatchesEnding(name, endings[e].c_str())) slots[e] = joint;
      }
    }

    std::vector<std::optional<WorldPoint>> points(endings.size());
    Extent extent;
    for (std::size_t e = 0; e < endings.size(); ++e) {
      WorldPoint p;
      if (slots[e] && scene.WorldTranslation(*slots[e], p.v)) {
        points[e] = p;
        extent.Add(p);
      }
    }
    // Also reached when a "spine3" joint exists but its translation could not be read. With
    // neither a neck joint nor both shoulders, the keypoint stays empty.
    if (!points[kNeck]) {
      if (points[kNeckSlot]) {
        points[kNeck] = points[kNeckSlot];
      } else if (points[kRightShoulder] && points[kLeftShoulder]) {
        WorldPoint mid;
        for (int i = 0; i < 3; ++i) {
          mid.v[i] = 0.5 * (points[kRightShoulder]->v[i] + points[kLeftShoulder]->v[i]);
        }
        points[kNeck] = mid;
      }
    }

    // Made anew for each root because the margin follows the figure's size; with no finite point
    // the margin is 0.
    const Projector projector(world_to_camera, world_to_screen, width, height, depth,
                              extent.any ? extent.LargestSide() : 0.0);
    SkeletonKeypoints skeleton;
    skeleton.name = scene.JointName(root);
    for (std::size_t k = 0; k < kBodyKeypointCount; ++k) skeleton.body[k] = projector.At(points[k]);
    // The body must be filled first, since each hand copies its wrist from it.
    skeleton.left_hand = Hand(projector, points, skeleton.body[kLeftWrist], kLeftFingerSlots);
    skeleton.right_hand = Hand(projector, points, skeleton.body[kRightWrist], kRightFingerSlots);
    skeletons.push_back(std::move(skeleton));
  }
  return skeletons;
}

}  // namespace controlnet
