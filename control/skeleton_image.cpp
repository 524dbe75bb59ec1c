#include "control/skeleton_image.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "control/generator_checks.h"
#include "host/log.h"
#include "node/parameters.h"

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

// A negative jointRadius is drawn as radius 0, the nearest size the drawing
// calls accept: one-pixel discs and hairline limbs, as for 0 itself. (One
// that is not finite leaves the figure out before this.)
float UsableJointRadius(float joint_radius) {
  if (!(joint_radius > 0.0f)) return 0.0f;
  return joint_radius < kMaxJointRadius ? joint_radius : kMaxJointRadius;
}

// The blend computes layer x opacity + picture in single precision and
// converts with rounding to int: a result beyond the int range (opacity above
// about 8e6) or not finite comes out as 0, turning every pixel black instead
// of saturating it. Any opacity of magnitude 256 or more already takes every
// covered byte to 255 (or 0), so limiting it there changes no other result.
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

// One disc or limb ellipse, as it will be drawn.
struct Disc {
  cv::Point centre;
  cv::Scalar colour;
};
struct Limb {
  cv::RotatedRect box;
  cv::Scalar colour;
};

// The pixels the shapes can reach, as an inclusive box grown by each shape's
// reach around its centre (plus two pixels for the drawing's rounding), in
// doubles: centres and sizes come from within +-2^26.
struct Cover {
  bool any = false;
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  void Add(double x, double y, double reach) {
    const double r = reach + 2.0;
    if (!any) {
      min_x = x - r, min_y = y - r, max_x = x + r, max_y = y + r;
      any = true;
      return;
    }
    min_x = std::min(min_x, x - r);
    min_y = std::min(min_y, y - r);
    max_x = std::max(max_x, x + r);
    max_y = std::max(max_y, y + r);
  }
};

// The part of the image the layers are blended over: the cover, clipped to
// the image. Blending only there gives the whole-frame blend's bytes, since a
// layer's zero leaves a byte as it is, provided every byte of it goes through
// the same arithmetic as in the whole-frame blend. The library blends in
// vector blocks of a power of two bytes, up to 64, from the start of each row
// (a continuous image is one row) and finishes a row's remainder with scalar
// code, whose rounding may differ from the vector code's (whether a multiply
// and an add are fused depends on how each was built). So when a row's
// bytes are a multiple of 64, the region's columns are widened to 64-byte
// boundaries: its rows then start, and end, where whole-frame blocks do.
// Otherwise it is the whole frame, as the blend always was.
cv::Rect BlendRegion(const Cover& cover, int width, int height, int channels) {
  if (!cover.any) return cv::Rect();
  const double x0 = std::max(0.0, std::floor(cover.min_x));
  const double y0 = std::max(0.0, std::floor(cover.min_y));
  const double x1 = std::min(static_cast<double>(width), std::floor(cover.max_x) + 1.0);
  const double y1 = std::min(static_cast<double>(height), std::floor(cover.max_y) + 1.0);
  if (!(x0 < x1 && y0 < y1)) return cv::Rect();
  const int64_t row_bytes = int64_t{width} * channels;
  if (row_bytes % 64 != 0) return cv::Rect(0, 0, width, height);
  // The fewest pixels whose bytes are a multiple of 64: 64 at three channels, 16 at four.
  const int step = channels == 4 ? 16 : 64;
  const int left = static_cast<int>(x0) / step * step;
  const int right = std::min(width, (static_cast<int>(x1) + step - 1) / step * step);
  return cv::Rect(left, static_cast<int>(y0), right - left, static_cast<int>(y1 - y0));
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
  return ProjectPointToPixel(translation, world_to_screen, width, height);
}

std::optional<PixelPosition> ProjectPointToPixel(const double translation[3],
                                                 const AtMatrix& world_to_screen, int width,
                                                 int height) {
  // Out-of-range doubles have no single-precision value to convert to.
  for (int i = 0; i < 3; ++i) {
    if (!(std::fabs(translation[i]) <= FLT_MAX)) return std::nullopt;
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

std::vector<JointScene::JointId> FindSkeletonRoots(JointScene& scene) {
  std::vector<JointScene::JointId> roots;
  for (JointScene::JointId joint : scene.JointsBreadthFirst()) {
    if (NameMatchesEnding(scene.JointName(joint), kSkeletonRootEnding)) roots.push_back(joint);
  }
  return roots;
}

void MakeSkeletonImage(JointScene& scene, SourceFrame source, ControlFrame destination,
                       const SkeletonSettings& settings) {
  CheckFrames(source, destination);
  const int width = source.width;
  const int height = source.height;
  const int channels = source.channels;

  AtMatrix world_to_camera;
  AtMatrix world_to_screen;
  AiDriverGetMatrices(world_to_camera, world_to_screen);

  std::memcpy(destination.pixels, source.pixels, source.bytes());
  // NaN or an infinity has no meaning as a size or a weight: the figure is
  // left out, one line for each setting that is not finite.
  bool finite = true;
  for (const auto& setting : {std::make_pair(&param::jointRadius, settings.joint_radius),
                              std::make_pair(&param::jointOpacity, settings.joint_opacity)}) {
    if (std::isfinite(setting.second)) continue;
    log::Error(log::kDriver, "%s: the skeleton is left out of the openpose image",
               NotFiniteText((*setting.first)(), setting.second).c_str());
    finite = false;
  }
  if (!finite) return;  // the destination is the exact copy of the source
  const double opacity = static_cast<double>(UsableJointOpacity(settings.joint_opacity));

  const std::vector<JointScene::JointId> roots = FindSkeletonRoots(scene);
  if (roots.empty()) {
    scene.Warn(kNoSkeletonRootWarning);
    return;  // the destination is the exact copy of the source
  }

  const float radius = UsableJointRadius(settings.joint_radius);
  const int disc_radius = static_cast<int>(radius);  // truncated toward zero

  // The shapes first, in drawing order, and the pixels they can reach.
  std::vector<Disc> discs;
  std::vector<Limb> limbs;
  Cover cover;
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
      discs.push_back({centre, TableColor(SkeletonJointTable[k].color, channels)});
      cover.Add(centre.x, centre.y, disc_radius);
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
      limbs.push_back({cv::RotatedRect(centre, cv::Size2f(length, radius), angle),
                       TableColor(limb.color, channels)});
      cover.Add(centre.x, centre.y, 0.5 * std::max<double>(length, radius));
    }
  }

  const cv::Rect region = BlendRegion(cover, width, height, channels);
  if (region.empty()) return;  // nothing reaches the image: the copy is the image

  const int type = ImageType(channels);
  cv::Mat picture = MatOver(destination);
  // Whole-frame layers, so that every shape is drawn (and clipped) exactly as
  // on a whole frame, but only the region is cleared, drawn into and read:
  // the rest of their pages is never touched. Shared by every skeleton: a
  // later root's shapes replace an earlier one's.
  cv::Mat joint_layer(height, width, type);
  cv::Mat limb_layer(height, width, type);
  joint_layer(region).setTo(cv::Scalar::all(0));
  limb_layer(region).setTo(cv::Scalar::all(0));
  for (const Disc& disc : discs) {
    cv::circle(joint_layer, disc.centre, disc_radius, disc.colour, -1, cv::LINE_8, 0);
  }
  for (const Limb& limb : limbs) {
    cv::ellipse(limb_layer, limb.box, limb.colour, -1, cv::LINE_8);
  }

  cv::Mat covered = picture(region);
  uchar* const covered_data = covered.data;
  cv::addWeighted(joint_layer(region), opacity, covered, 1.0, 0.0, covered, picture.depth());
  cv::addWeighted(limb_layer(region), opacity, covered, 1.0, 0.0, covered, picture.depth());
  if (covered.data != covered_data) {
    throw std::logic_error("the blend did not write into the control image");
  }
}

void MakeSkeletonImage(SourceFrame source, ControlFrame destination,
                       const SkeletonSettings& settings) {
  const std::unique_ptr<JointScene> scene = MakeHostJointScene();
  MakeSkeletonImage(*scene, source, destination, settings);
}

}  // namespace controlnet
