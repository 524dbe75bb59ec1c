// The control-image generators at 1920 x 1080, three and four channels,
// against the same OpenCV calls made directly on the same buffers. The
// skeleton generator draws two figures from the stand-in scene; its baseline
// draws the same discs and limbs at positions worked out before timing.
// Every baseline's bytes are checked against the generator's first. Besides,
// the Hough generator alone at the bounds of its accumulator.
#include "bench_support.h"  // first: Python.h precedes standard headers

#include <malloc.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "control/generator.h"
#include "control/skeleton_image.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// The node's defaults.
constexpr float kThreshold1 = 100.0f, kThreshold2 = 200.0f;
constexpr int kKernel = 3;
constexpr double kRho = 1.0;
constexpr double kTheta = static_cast<double>(0.017453292f);
constexpr int kHoughThreshold = 50;
constexpr double kMinLineLength = 50.0, kMaxLineGap = 10.0;
constexpr float kJointRadius = 5.0f, kJointOpacity = 0.6f;

// glibc adapts its mmap and trim thresholds to the sizes freed so far, so
// whether a fresh multi-megabyte image (the skeleton's layers, the edge
// images' temporaries) comes back as already-mapped memory or as new pages
// the kernel must fault in and clear depends on which benchmarks ran before:
// several milliseconds at 1920 x 1080, falling on ours or the baseline by
// chance. Fixed thresholds keep such blocks mapped, so both sides measure
// their computation alone.
const bool kSteadyAllocator = [] {
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1024 << 20);
  return true;
}();

int Type(int channels) { return channels == 3 ? CV_8UC3 : CV_8UC4; }

void DirectCanny(const uint8_t* source, uint8_t* destination, int channels) {
  const cv::Mat src(kHeight, kWidth, Type(channels), const_cast<uint8_t*>(source));
  cv::Mat dst(kHeight, kWidth, Type(channels), destination);
  cv::Mat grey, edges;
  cv::cvtColor(src, grey, channels == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY, 0);
  cv::Canny(grey, edges, kThreshold1, kThreshold2, kKernel, true);
  cv::cvtColor(edges, dst, channels == 3 ? cv::COLOR_GRAY2BGR : cv::COLOR_GRAY2BGRA, 0);
}

void DirectSobel(const uint8_t* source, uint8_t* destination, int channels) {
  const cv::Mat src(kHeight, kWidth, Type(channels), const_cast<uint8_t*>(source));
  cv::Mat dst(kHeight, kWidth, Type(channels), destination);
  cv::Mat grey, derivative;
  cv::cvtColor(src, grey, channels == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY, 0);
  cv::Sobel(grey, derivative, CV_8U, 1, 1, kKernel, 1.0, 0.0, cv::BORDER_DEFAULT);
  cv::cvtColor(derivative, dst, channels == 3 ? cv::COLOR_GRAY2BGR : cv::COLOR_GRAY2BGRA, 0);
}

void DirectHough(const uint8_t* source, uint8_t* destination, int channels) {
  const cv::Mat src(kHeight, kWidth, Type(channels), const_cast<uint8_t*>(source));
  cv::Mat dst(kHeight, kWidth, Type(channels), destination);
  cv::Mat grey, edges;
  cv::cvtColor(src, grey, channels == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY, 0);
  cv::Canny(grey, edges, kThreshold1, kThreshold2, kKernel, true);
  std::vector<cv::Vec4i> segments;
  cv::HoughLinesP(edges, segments, kRho, kTheta, kHoughThreshold, kMinLineLength, kMaxLineGap);
  dst.setTo(cv::Scalar(0, 0, 0, channels == 4 ? 255 : 0));
  const cv::Scalar white(255, 255, 255, channels == 4 ? 255 : 0);
  for (const cv::Vec4i& s : segments) {
    cv::line(dst, cv::Point(s[0], s[1]), cv::Point(s[2], s[3]), white, 1, cv::LINE_8, 0);
  }
}

void OursCanny(const uint8_t* source, uint8_t* destination, int channels) {
  controlnet::MakeCannyImage({source, kWidth, kHeight, channels},
                             {destination, kWidth, kHeight, channels},
                             {kThreshold1, kThreshold2, kKernel});
}

void OursSobel(const uint8_t* source, uint8_t* destination, int channels) {
  controlnet::MakeSobelImage({source, kWidth, kHeight, channels},
                             {destination, kWidth, kHeight, channels}, {kKernel});
}

void OursHough(const uint8_t* source, uint8_t* destination, int channels) {
  controlnet::MakeHoughImage({source, kWidth, kHeight, channels},
                             {destination, kWidth, kHeight, channels},
                             {kRho,
                              kTheta,
                              kHoughThreshold,
                              kMinLineLength,
                              kMaxLineGap,
                              {kThreshold1, kThreshold2, kKernel}});
}

void OursSkeleton(const uint8_t* source, uint8_t* destination, int channels) {
  controlnet::MakeSkeletonImage({source, kWidth, kHeight, channels},
                                {destination, kWidth, kHeight, channels},
                                {kJointRadius, kJointOpacity});
}

// ---- the skeleton's shapes, worked out once ----------------------------------------

struct Disc {
  cv::Point centre;
  uint32_t color;
};
struct LimbShape {
  cv::RotatedRect box;
  uint32_t color;
};
struct Shapes {
  std::vector<Disc> discs;
  std::vector<LimbShape> limbs;
};

cv::Scalar Colour(uint32_t c, int channels) {
  return cv::Scalar((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF, channels == 4 ? 255 : 0);
}

void PrepareSkeletonScene() {
  std::string error;
  standin::SetSceneNodes(bench::TwoFigureScene(), &error);
  bench::SetFigureCamera(kWidth, kHeight);
}

Shapes SkeletonShapes() {
  using controlnet::JointScene;
  const std::unique_ptr<JointScene> scene = controlnet::MakeHostJointScene();
  AtMatrix world_to_camera, world_to_screen;
  AiDriverGetMatrices(world_to_camera, world_to_screen);
  Shapes shapes;
  for (JointScene::JointId root : scene->JointsBreadthFirst()) {
    if (!controlnet::NameMatchesEnding(scene->JointName(root), controlnet::kSkeletonRootEnding)) {
      continue;
    }
    std::optional<controlnet::PixelPosition> keypoints[18];
    for (JointScene::JointId joint : scene->JointsBelow(root)) {
      for (int k = 0; k < 18; ++k) {
        if (controlnet::NameMatchesEnding(scene->JointName(joint),
                                          controlnet::SkeletonJointTable[k].nameEnding)) {
          keypoints[k] =
              controlnet::ProjectJointToPixel(*scene, joint, world_to_screen, kWidth, kHeight);
        }
      }
    }
    for (int k = 0; k < 18; ++k) {
      if (!keypoints[k]) continue;
      shapes.discs.push_back({cv::Point(static_cast<int>(std::nearbyint(keypoints[k]->x)),
                                        static_cast<int>(std::nearbyint(keypoints[k]->y))),
                              controlnet::SkeletonJointTable[k].color});
    }
    for (const controlnet::SkeletonLimb& limb : controlnet::SkeletonLimbTable) {
      const auto& a = keypoints[limb.from];
      const auto& b = keypoints[limb.to];
      if (!a || !b) continue;
      const float dx = b->x - a->x, dy = b->y - a->y;
      shapes.limbs.push_back(
          {cv::RotatedRect(cv::Point2f((b->x + a->x) * 0.5f, (b->y + a->y) * 0.5f),
                           cv::Size2f(std::sqrt(dy * dy + dx * dx), kJointRadius),
                           std::atan2(dy, dx) * 180.0f / 3.1415927f),
           limb.color});
    }
  }
  return shapes;
}

const Shapes& TheSkeletonShapes() {
  static const Shapes shapes = [] {
    PrepareSkeletonScene();
    return SkeletonShapes();
  }();
  return shapes;
}

void DirectSkeleton(const uint8_t* source, uint8_t* destination, int channels) {
  const Shapes& shapes = TheSkeletonShapes();
  std::memcpy(destination, source, std::size_t{kWidth} * kHeight * channels);
  cv::Mat picture(kHeight, kWidth, Type(channels), destination);
  cv::Mat joints(kHeight, kWidth, Type(channels), cv::Scalar::all(0));
  cv::Mat limbs(kHeight, kWidth, Type(channels), cv::Scalar::all(0));
  for (const Disc& d : shapes.discs) {
    cv::circle(joints, d.centre, static_cast<int>(kJointRadius), Colour(d.color, channels), -1,
               cv::LINE_8, 0);
  }
  for (const LimbShape& l : shapes.limbs) {
    cv::ellipse(limbs, l.box, Colour(l.color, channels), -1, cv::LINE_8);
  }
  cv::addWeighted(joints, kJointOpacity, picture, 1.0, 0.0, picture, picture.depth());
  cv::addWeighted(limbs, kJointOpacity, picture, 1.0, 0.0, picture, picture.depth());
}

// ---- the benchmarks ------------------------------------------------------------------

using Generator = void (*)(const uint8_t*, uint8_t*, int);

struct Pair {
  const char* name;
  Generator ours;
  Generator direct;
};

const std::vector<uint8_t>& Frame(int channels) {
  static const std::vector<uint8_t> three = bench::SyntheticFrame(kWidth, kHeight, 3);
  static const std::vector<uint8_t> four = bench::SyntheticFrame(kWidth, kHeight, 4);
  return channels == 3 ? three : four;
}

void Run(benchmark::State& state, Pair pair, int channels, bool ours) {
  PrepareSkeletonScene();
  const std::vector<uint8_t>& source = Frame(channels);
  std::vector<uint8_t> want(source.size(), 0x11), got(source.size(), 0x11);
  pair.ours(source.data(), want.data(), channels);
  pair.direct(source.data(), got.data(), channels);
  if (got != want) {
    state.SkipWithError("the direct calls do not give the generator's bytes");
    return;
  }
  const Generator run = ours ? pair.ours : pair.direct;
  for (auto _ : state) {
    run(source.data(), got.data(), channels);
    benchmark::ClobberMemory();
  }
  state.SetLabel("image");
  standin::ClearScene();
}

// The skeleton generator's own work besides drawing: the scene snapshot, the
// root search, the keypoint walks (one per keypoint and root), the name
// matching and the projections, on a 2 x 2 image where OpenCV costs nothing.
void SkeletonSceneWork(benchmark::State& state) {
  PrepareSkeletonScene();
  std::vector<uint8_t> source(2 * 2 * 3, 0x40), destination(source.size());
  for (auto _ : state) {
    controlnet::MakeSkeletonImage({source.data(), 2, 2, 3}, {destination.data(), 2, 2, 3},
                                  {kJointRadius, kJointOpacity});
    benchmark::ClobberMemory();
  }
  state.SetLabel("image");
  standin::ClearScene();
}

// The Hough image at both of the accumulator's bounds: 2^13 angles, and a
// rho that makes 2^25 / 2^13 = 4096 distance steps. The longest a close can
// spend on it at this frame size, the more so with a threshold no line
// reaches (no edge point is ever taken out of the vote).
void HoughAtBound(benchmark::State& state, int width, int height, int threshold) {
  const std::vector<uint8_t> source = bench::SyntheticFrame(width, height, 3);
  std::vector<uint8_t> destination(source.size());
  const double theta = CV_PI / 8192.0;
  const double rho = ((width + height) * 2.0 + 1.0) / 4096.0;
  const controlnet::HoughSettings settings{
      rho, theta, threshold, kMinLineLength, kMaxLineGap, {kThreshold1, kThreshold2, kKernel}};
  for (auto _ : state) {
    try {
      controlnet::MakeHoughImage({source.data(), width, height, 3},
                                 {destination.data(), width, height, 3}, settings);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    benchmark::ClobberMemory();
  }
  state.SetLabel("image");
}

const bool kRegistered = [] {
  // bench/run_all.sh leaves out the 1920 x 1080 ones (seconds each).
  for (const auto& size : {std::pair<int, int>{320, 240}, std::pair<int, int>{1920, 1080}}) {
    const std::string name = "generator/hough_at_bound/" + std::to_string(size.first) + "x" +
                             std::to_string(size.second);
    benchmark::RegisterBenchmark((name + "/threshold-50").c_str(), HoughAtBound, size.first,
                                 size.second, kHoughThreshold)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((name + "/no-line").c_str(), HoughAtBound, size.first, size.second,
                                 std::numeric_limits<int>::max())
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("generator/skeleton_two_figures/scene-work", SkeletonSceneWork)
      ->Unit(benchmark::kMicrosecond);
  const Pair pairs[] = {{"canny", OursCanny, DirectCanny},
                        {"sobel", OursSobel, DirectSobel},
                        {"hough", OursHough, DirectHough},
                        {"skeleton_two_figures", OursSkeleton, DirectSkeleton}};
  for (const Pair& p : pairs) {
    for (int channels : {3, 4}) {
      const std::string name =
          std::string("generator/") + p.name + "/1920x1080/" + std::to_string(channels) + "ch";
      benchmark::RegisterBenchmark((name + "/ours").c_str(), Run, p, channels, true)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark((name + "/baseline").c_str(), Run, p, channels, false)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace
