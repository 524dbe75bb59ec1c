#include "control/skeleton_image.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "control/generator_checks.h"

namespace controlnet {

const char* const kNoSkeletonRootWarning =
    "No root found to draw openpose joints. Please make sure the root joints have \"hips\" in "
    "their name.\n"
    "the other joints should have the following names (at the end of the strings): \n"
    "spine3, rightarm, rightforearm, righthand, leftarm, leftforearm, lefthand, rightupleg,\n"
    "rightleg, rightfoot, leftupleg, leftleg, leftfoot, righteye, lefteye, rightear, leftear";

namespace {

constexpr std::size_t kKeypointCount = sizeof SkeletonJointTable / sizeof SkeletonJointTable[0];

// Pixel positions and sizes are kept within these bounds so that the drawing
// code's fixed-point arithmetic (coordinates shifted left by 16 bits) cannot
// overflow. A joint beyond kMaxPixelCoordinate lies tens of millions of pixels
// outside any image: its disc cannot reach the image, and a limb's ellipse
// tapers to nothing at its ends, so leaving such joints out loses nothing.
constexpr float kMaxPixelCoordinate = 67108864.0f;  // 2^26
constexpr float kMaxJointRadius = 16777216.0f;      // 2^24, covers any image

// A negative (or NaN) jointRadius is drawn as radius 0, the nearest size the
// drawing calls accept: one-pixel discs and hairline limbs, as for 0 itself.
float UsableJointRadius(float joint_radius) {
  if (!(joint_radius > 0.0f)) return 0.0f;
  return joint_radius < kMaxJointRadius ? joint_radius : kMaxJointRadius;
}

// The blend computes layer x opacity + picture in single precision and
// converts with rounding to int: a result beyond the int range (opacity above
// about 8e6) or not finite comes out as 0, turning every pixel black instead
// of saturating it. Any opacity of magnitude 256 or more already takes every
// covered byte to 255 (or 0), so limiting it there changes no other result.
// NaN has no meaning as a weight: the figure is left out (as for 0).
constexpr float kMaxJointOpacity = 256.0f;

float UsableJointOpacity(float joint_opacity) {
  return joint_opacity > kMaxJointOpacity    ? kMaxJointOpacity
         : joint_opacity < -kMaxJointOpacity ? -kMaxJointOpacity
                                             : joint_opacity;
}

// Channel 0 takes bits 16-23; the fourth value is used by 4-channel images only.
cv::Scalar TableColor(uint32_t color, int channels) {
  return cv::Scalar((color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF,
                    channels == 4 ? 255 : 0);
}

using KeypointSlots = std::array<std::optional<JointScene::JointId>, kKeypointCount>;

// The keypoint joints below one root: one depth-first walk per keypoint, the
// last match in walk order winning.
KeypointSlots FindKeypoints(JointScene& scene, JointScene::JointId root) {
  KeypointSlots slots;
  for (std::size_t k = 0; k < kKeypointCount; ++k) {
    for (JointScene::JointId joint : scene.JointsBelow(root)) {
      if (NameMatchesEnding(scene.JointName(joint), SkeletonJointTable[k].nameEnding)) {
        slots[k] = joint;
      }
    }
  }
  return slots;
}

}  // namespace

// The first occurrence of `ending` in the lower-cased name, compared letter by
// letter without making a lower-cased copy: a close with skeletons runs this
// for every joint of every keypoint walk. Lower case is ASCII's: Maya's node
// names are letters, digits, '_' and ':' only, and so the result does not
// depend on the host's locale (nor pays a locale look-up per letter).
bool NameMatchesEnding(const std::string& name, const char* ending) {
  const std::size_t ending_length = std::strlen(ending);
  if (ending_length > name.size()) return false;
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  };
  for (std::size_t start = 0; start + ending_length <= name.size(); ++start) {
    std::size_t i = 0;
    while (i < ending_length && lower(name[start + i]) == ending[i]) ++i;
    if (i == ending_length) return start == name.size() - ending_length;
  }
  return false;
}

std::optional<PixelPosition> ProjectJointToPixel(JointScene& scene, JointScene::JointId joint,
                                                 const AtMatrix& world_to_screen, int width,
                                                 int height) {
  double translation[3];
  if (!scene.WorldTranslation(joint, translation)) return std::nullopt;
  // Out-of-range doubles have no single-precision value to convert to.
  for (double t : translation) {
    if (!(std::fabs(t) <= FLT_MAX)) return std::nullopt;
  }
  const AtHPoint world(static_cast<float>(translation[0]), static_cast<float>(translation[1]),
                       static_cast<float>(translation[2]), 1.0f);
  const AtHPoint screen = AiM4HPointByMatrixMult(world_to_screen, world);
  // On or behind the camera plane: no position (W = 0) or a mirrored one (W < 0).
  if (!(screen.w > 0.0f)) return std::nullopt;
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const PixelPosition pixel{(screen.x / screen.w + 1.0f) * 0.5f * w,
                            h - (screen.y / screen.w + 1.0f) * 0.5f * h};
  // Also refuses infinities and NaN.
  if (!(std::fabs(pixel.x) <= kMaxPixelCoordinate && std::fabs(pixel.y) <= kMaxPixelCoordinate)) {
    return std::nullopt;
  }
  return pixel;
}

void MakeSkeletonImage(JointScene& scene, const uint8_t* source, uint8_t* destination, int width,
                       int height, int channels, float joint_radius, float joint_opacity) {
  CheckFrame(source, destination, width, height, channels);

  AtMatrix world_to_camera;
  AtMatrix world_to_screen;
  AiDriverGetMatrices(world_to_camera, world_to_screen);

  std::memcpy(destination, source,
              static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                  static_cast<std::size_t>(channels));
  if (std::isnan(joint_opacity)) {
    AiMsgError("[controlNet] jointOpacity is not a number: the skeleton is left out of the "
               "openpose image");
    return;  // the destination is the exact copy of the source
  }
  const double opacity = static_cast<double>(UsableJointOpacity(joint_opacity));

  std::vector<JointScene::JointId> roots;
  for (JointScene::JointId joint : scene.JointsBreadthFirst()) {
    if (NameMatchesEnding(scene.JointName(joint), kSkeletonRootEnding)) roots.push_back(joint);
  }
  if (roots.empty()) {
    scene.Warn(kNoSkeletonRootWarning);
    return;  // the destination is the exact copy of the source
  }

  const int type = ImageType(channels);
  cv::Mat picture(height, width, type, destination);
  // Shared by every skeleton: a later root's shapes replace an earlier one's.
  cv::Mat joint_layer(height, width, type, cv::Scalar::all(0));
  cv::Mat limb_layer(height, width, type, cv::Scalar::all(0));

  const float radius = UsableJointRadius(joint_radius);
  const int disc_radius = static_cast<int>(radius);  // truncated toward zero

  for (JointScene::JointId root : roots) {
    const KeypointSlots slots = FindKeypoints(scene, root);

    // A keypoint that is missing, or whose joint the image cannot show, draws
    // neither its disc nor any limb naming it.
    for (std::size_t k = 0; k < kKeypointCount; ++k) {
      if (!slots[k]) continue;
      const std::optional<PixelPosition> p =
          ProjectJointToPixel(scene, *slots[k], world_to_screen, width, height);
      if (!p) continue;
      // Nearest integer, halves to the even neighbour (default rounding mode).
      const cv::Point centre(static_cast<int>(std::nearbyint(p->x)),
                             static_cast<int>(std::nearbyint(p->y)));
      cv::circle(joint_layer, centre, disc_radius,
                 TableColor(SkeletonJointTable[k].color, channels), -1, cv::LINE_8, 0);
    }

    for (const SkeletonLimb& limb : SkeletonLimbTable) {
      const auto& from_slot = slots[static_cast<std::size_t>(limb.from)];
      const auto& to_slot = slots[static_cast<std::size_t>(limb.to)];
      if (!from_slot || !to_slot) continue;
      const std::optional<PixelPosition> a =
          ProjectJointToPixel(scene, *from_slot, world_to_screen, width, height);
      const std::optional<PixelPosition> b =
          ProjectJointToPixel(scene, *to_slot, world_to_screen, width, height);
      if (!a || !b) continue;
      const float dx = b->x - a->x;
      const float dy = b->y - a->y;
      const cv::Point2f centre((b->x + a->x) * 0.5f, (b->y + a->y) * 0.5f);
      const float length = std::sqrt(dy * dy + dx * dx);
      const float angle = std::atan2(dy, dx) * 180.0f / 3.1415927f;
      // Long axis from joint to joint; full width jointRadius.
      cv::ellipse(limb_layer, cv::RotatedRect(centre, cv::Size2f(length, radius), angle),
                  TableColor(limb.color, channels), -1, cv::LINE_8);
    }
  }

  cv::addWeighted(joint_layer, opacity, picture, 1.0, 0.0, picture, picture.depth());
  cv::addWeighted(limb_layer, opacity, picture, 1.0, 0.0, picture, picture.depth());
  if (picture.data != destination) {
    throw std::logic_error("the blend did not write into the control image");
  }
}

void MakeSkeletonImage(const uint8_t* source, uint8_t* destination, int width, int height,
                       int channels, float joint_radius, float joint_opacity) {
  const std::unique_ptr<JointScene> scene = MakeHostJointScene();
  MakeSkeletonImage(*scene, source, destination, width, height, channels, joint_radius,
                    joint_opacity);
}

}  // namespace controlnet
