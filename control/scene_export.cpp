#include "control/scene_export.h"

#include <algorithm>
#include <array>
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
constexpr std::size_t kRightHip = 8;
constexpr std::size_t kLeftHip = 11;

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

struct Vec {
  double x, y, z;
};
Vec operator-(const Vec& a, const Vec& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec operator+(const Vec& a, const Vec& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator*(const Vec& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double Dot(const Vec& a, const Vec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec Cross(const Vec& a, const Vec& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

Vec ToCamera(const AtMatrix& world_to_camera, const WorldPoint& p) {
  const AtHPoint c = AiM4HPointByMatrixMult(
      world_to_camera, AtHPoint(static_cast<float>(p.v[0]), static_cast<float>(p.v[1]),
                                static_cast<float>(p.v[2]), 1.0f));
  return {c.x, c.y, c.z};
}

double SquaredDistanceToSegment(const Vec& p, const Vec& a, const Vec& b) {
  const Vec ab = b - a;
  const double length2 = Dot(ab, ab);
  const double t = length2 > 0.0 ? std::clamp(Dot(p - a, ab) / length2, 0.0, 1.0) : 0.0;
  const Vec d = p - (a + ab * t);
  return Dot(d, d);
}

// Where the figure's own surface can lie, from the rig alone: within a
// radius of its bones (the keypoint limbs, the spine from the root to the
// neck, the fingers) and of the torso's panel between shoulders and hips.
// A surface there in front of one of its joints is the figure itself (an arm
// across the chest, the far shoulder behind the torso), which hides nothing
// an OpenPose figure leaves out; any other surface does. Mesh or capsules,
// a body lies within about a tenth of its size of its bones.
class Body {
 public:
  explicit Body(double radius) : radius2_(radius * radius) {}

  void AddBone(const Vec& a, const Vec& b) { bones_.push_back({a, b}); }
  void AddPanel(const Vec& a, const Vec& b, const Vec& c) { panels_.push_back({a, b, c}); }

  bool Contains(const Vec& p) const {
    for (const Bone& bone : bones_) {
      if (SquaredDistanceToSegment(p, bone.a, bone.b) <= radius2_) return true;
    }
    for (const Panel& panel : panels_) {
      if (PanelContains(panel, p)) return true;
    }
    return false;
  }

 private:
  struct Bone {
    Vec a, b;
  };
  struct Panel {
    Vec a, b, c;
  };

  // Within the radius of the triangle: over its inside, by the distance to
  // its plane; elsewhere the nearest point is on an edge, which the bones
  // along the panel's sides cover.
  bool PanelContains(const Panel& t, const Vec& p) const {
    const Vec normal = Cross(t.b - t.a, t.c - t.a);
    const double area2 = Dot(normal, normal);
    if (!(area2 > 0.0)) return false;
    const double height = Dot(p - t.a, normal);
    if (height * height > radius2_ * area2) return false;
    const Vec q = p - normal * (height / area2);  // p in the plane
    return Dot(Cross(t.b - t.a, q - t.a), normal) >= 0.0 &&
           Dot(Cross(t.c - t.b, q - t.b), normal) >= 0.0 &&
           Dot(Cross(t.a - t.c, q - t.c), normal) >= 0.0;
  }

  double radius2_;
  std::vector<Bone> bones_;
  std::vector<Panel> panels_;
};

// Turns a figure's world points into keypoints.
class Projector {
 public:
  Projector(const AtMatrix& world_to_camera, const AtMatrix& world_to_screen, int width, int height,
            const DepthImage& depth, double figure_size, const Body& body)
      : world_to_camera_(world_to_camera),
        world_to_screen_(world_to_screen),
        width_(width),
        height_(height),
        depth_(depth),
        margin_(static_cast<float>(0.1 * figure_size)),
        body_(body) {}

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
    keypoint.visible = Visible(keypoint, {camera.x, camera.y, camera.z});
    return keypoint;
  }

 private:
  // `joint` in camera space.
  bool Visible(const Keypoint& k, const Vec& joint) const {
    if (!(k.x >= 0.0f && k.x < static_cast<float>(width_) && k.y >= 0.0f &&
          k.y < static_cast<float>(height_))) {
      return false;
    }
    if (depth_.values == nullptr) return true;
    const float tolerance = std::max(margin_, 1e-4f * std::fabs(k.distance));
    const float limit = k.distance - tolerance;
    const int cx = static_cast<int>(k.x);  // not negative: truncation is the floor
    const int cy = static_cast<int>(k.y);
    for (int y = std::max(cy - 1, 0); y <= std::min(cy + 1, height_ - 1); ++y) {
      const float* row = depth_.values + static_cast<std::size_t>(y) * width_;
      for (int x = std::max(cx - 1, 0); x <= std::min(cx + 1, width_ - 1); ++x) {
        if (row[x] >= limit || OwnSurface(joint, k.distance, row[x])) return true;
      }
    }
    return false;
  }

  // Whether the surface `depth` away along the joint's line of sight (near
  // enough for a pixel beside the joint's) is the figure's own.
  bool OwnSurface(const Vec& joint, float joint_depth, float depth) const {
    if (!(depth > 0.0f) || !std::isfinite(depth) || !(joint_depth > 0.0f)) return false;
    return body_.Contains(joint * (static_cast<double>(depth) / joint_depth));
  }

  const AtMatrix& world_to_camera_;
  const AtMatrix& world_to_screen_;
  int width_;
  int height_;
  DepthImage depth_;
  float margin_;
  const Body& body_;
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

// The figure's body from its joints (`points` by slot, as the export found
// them, the neck filled in) and its root.
Body FigureBody(const AtMatrix& world_to_camera,
                const std::vector<std::optional<WorldPoint>>& points,
                const std::optional<WorldPoint>& root, double radius) {
  Body body(radius);
  std::vector<std::optional<Vec>> at(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i]) at[i] = ToCamera(world_to_camera, *points[i]);
  }
  auto bone = [&body](const std::optional<Vec>& a, const std::optional<Vec>& b) {
    if (a && b) body.AddBone(*a, *b);
  };
  for (const SkeletonLimb& limb : SkeletonLimbTable) {
    bone(at[static_cast<std::size_t>(limb.from)], at[static_cast<std::size_t>(limb.to)]);
  }
  if (root) {
    const std::optional<Vec> hips = ToCamera(world_to_camera, *root);
    for (std::size_t k : {kNeck, kRightHip, kLeftHip}) bone(hips, at[k]);
    bone(hips, hips);
  }
  // The torso between the shoulders and the hips.
  for (const auto& [a, b, c] : {std::array<std::size_t, 3>{kRightShoulder, kLeftShoulder, kLeftHip},
                                std::array<std::size_t, 3>{kRightShoulder, kLeftHip, kRightHip}}) {
    if (at[a] && at[b] && at[c]) body.AddPanel(*at[a], *at[b], *at[c]);
  }
  // Each finger from the wrist, over the joints it has.
  for (const auto& [wrist, first] :
       {std::pair<std::size_t, std::size_t>{kLeftWrist, kLeftFingerSlots},
        std::pair<std::size_t, std::size_t>{kRightWrist, kRightFingerSlots}}) {
    for (std::size_t finger = 0; finger < kFingerJoints; finger += 4) {
      std::optional<Vec> previous = at[wrist];
      for (std::size_t j = 0; j < 4; ++j) {
        const std::optional<Vec>& next = at[first + finger + j];
        if (!next) continue;
        if (previous) body.AddBone(*previous, *next);
        previous = next;
      }
    }
  }
  for (const std::optional<Vec>& p : at) bone(p, p);  // a joint with no bone of its own
  return body;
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

    const double size = extent.any ? extent.LargestSide() : 0.0;
    std::optional<WorldPoint> root_point;
    if (WorldPoint p; scene.WorldTranslation(root, p.v)) root_point = p;
    const Body body = FigureBody(world_to_camera, points, root_point, 0.12 * size);
    const Projector projector(world_to_camera, world_to_screen, width, height, depth, size, body);
    SkeletonKeypoints skeleton;
    skeleton.name = scene.JointName(root);
    for (std::size_t k = 0; k < kBodyKeypointCount; ++k) skeleton.body[k] = projector.At(points[k]);
    skeleton.left_hand = Hand(projector, points, skeleton.body[kLeftWrist], kLeftFingerSlots);
    skeleton.right_hand = Hand(projector, points, skeleton.body[kRightWrist], kRightFingerSlots);
    skeletons.push_back(std::move(skeleton));
  }
  return skeletons;
}

}  // namespace controlnet
