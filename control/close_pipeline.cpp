#include "control/close_pipeline.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "api/joint_scene.h"
#include "control/edge_scratch.h"
#include "control/generator.h"
#include "control/scene_export.h"
#include "control/skeleton_image.h"
#include "host/log.h"
#include "host/renderer_memory.h"
#include "node/beauty_frame.h"
#include "node/depth_frame.h"
#include "node/parameters.h"
#include "streaming/callback_protocol.h"
#include "streaming/pass_kind.h"
#include "streaming/scene_data.h"

namespace controlnet {
namespace {

// The host's joint scene, read at most once per close and only when a pass
// or the scene data asks: the OpenPose image and the keypoints handed to
// Python see the same joints.
class CloseScene {
 public:
  JointScene& Get() {
    if (!scene_) scene_ = MakeHostJointScene();
    return *scene_;
  }

 private:
  std::unique_ptr<JointScene> scene_;
};

// The two frames of one close, what its edge passes share (with Canny and
// Hough both selected, one grey image and one edge map), and its scene.
struct Frames {
  SourceFrame beauty;
  ControlFrame control;
  EdgeScratch* scratch;
  CloseScene* scene;
};

// The generators' settings as the node holds them when read. Each runner
// reads its pass's settings as it runs, not before: nothing is cached from
// one pass to the next.
int KernelSize(const AtNode* node) {
  return KernelSizeForIndex(AiNodeGetInt(node, param::sobelKernelSize()));
}

// An edge or line setting: NaN or an infinity refuses the pass that reads it
// (its "Could not make" line names the parameter), as a threshold the image
// library would take silently and answer with a black image.
float FiniteSetting(const AtNode* node, const AtString& name) {
  const float value = AiNodeGetFlt(node, name);
  if (!std::isfinite(value)) throw std::invalid_argument(NotFiniteText(name, value));
  return value;
}

CannySettings ReadCannySettings(const AtNode* node) {
  return {FiniteSetting(node, param::cannyThreshold1()),
          FiniteSetting(node, param::cannyThreshold2()), KernelSize(node)};
}

SobelSettings ReadSobelSettings(const AtNode* node) { return {KernelSize(node)}; }

HoughSettings ReadHoughSettings(const AtNode* node) {
  return {static_cast<double>(FiniteSetting(node, param::houghRho())),
          static_cast<double>(FiniteSetting(node, param::houghTheta())),
          AiNodeGetInt(node, param::houghThreshold()),
          static_cast<double>(FiniteSetting(node, param::houghMinLineLen())),
          static_cast<double>(FiniteSetting(node, param::houghMaxLineGap())),
          ReadCannySettings(node)};
}

SkeletonSettings ReadSkeletonSettings(const AtNode* node) {
  return {AiNodeGetFlt(node, param::jointRadius()), AiNodeGetFlt(node, param::jointOpacity())};
}

void RunCanny(const AtNode* node, const Frames& f) {
  MakeCannyImage(f.beauty, f.control, ReadCannySettings(node), *f.scratch);
}

void RunSobel(const AtNode* node, const Frames& f) {
  MakeSobelImage(f.beauty, f.control, ReadSobelSettings(node), *f.scratch);
}

void RunHough(const AtNode* node, const Frames& f) {
  MakeHoughImage(f.beauty, f.control, ReadHoughSettings(node), *f.scratch);
}

void RunSkeleton(const AtNode* node, const Frames& f) {
  MakeSkeletonImage(f.scene->Get(), f.beauty, f.control, ReadSkeletonSettings(node));
}

struct ControlPass {
  PassValue pass;     // its image is handed over as PassKindOf(pass)
  const char* image;  // for log lines
  void (*run)(const AtNode* node, const Frames& frames);
};

// Passes not listed ("current_image", "normals", "depth", unknown values) make
// no control image.
constexpr ControlPass kControlPasses[] = {
    {kPassCanny, "canny", RunCanny},
    {kPassSobel, "sobel", RunSobel},
    {kPassHough, "hough", RunHough},
    {kPassOpenpose, "openpose", RunSkeleton},
};

const ControlPass* FindControlPass(int pass) {
  for (const ControlPass& entry : kControlPasses) {
    if (entry.pass == pass) return &entry;
  }
  return nullptr;
}

// A generator that fails (the image library refusing its settings, memory)
// costs its own pass only: one error line, no hand-over of an image that is
// not valid, and the next pass runs.
bool Generate(const ControlPass& entry, const AtNode* node, const Frames& frames) {
  try {
    entry.run(node, frames);
    return true;
  } catch (const cv::Exception& e) {
    // err is the library's own message; what() adds file, line and a line feed.
    log::Error(log::kDriver, "Could not make the %s image: %s", entry.image, e.err.c_str());
  } catch (const std::exception& e) {
    log::Error(log::kDriver, "Could not make the %s image: %s", entry.image, e.what());
  } catch (...) {
    log::Error(log::kDriver, "Could not make the %s image: unknown error", entry.image);
  }
  return false;
}

void RunControlPasses(AtNode* node, CloseScene& scene) {
  const FrameShape shape = CurrentFrameShape(node);
  const uint8_t* beauty = BeautyFrameForClose(node);

  if (beauty == nullptr) {
    log::Error(log::kDriver, "No beauty frame at close: no control image is made");
    return;
  }
  if (shape.width <= 0 || shape.height <= 0) {
    log::Error(log::kDriver, "Cannot make control images of %d x %d pixels", shape.width,
               shape.height);
    return;
  }
  // A frame of another shape would be read past its end.
  if (BeautyFrameOfShape(beauty, shape, log::kDriver, ": no control image is made") == nullptr) {
    return;
  }
  // Counted in size_t: a count wrapped to 32 bits would give a buffer smaller
  // than the image the generators write. Freed however the passes end.
  const std::size_t bytes = shape.bytes();
  const RendererBytes control = AllocateRendererBytes(bytes);
  if (!control) {
    log::Error(log::kDriver, "Could not allocate the control image (%d x %d x %d = %zu bytes)",
               shape.width, shape.height, shape.channels, bytes);
    return;
  }

  const bool multiple = AiNodeGetBool(node, param::multipleConditioning());
  const int input_pass = AiNodeGetInt(node, param::inputPass());
  const int extra_pass = AiNodeGetInt(node, param::extraInputPass());
  int passes[2] = {input_pass, 0};
  int pass_count = 1;
  if (multiple && extra_pass != input_pass) passes[pass_count++] = extra_pass;

  EdgeScratch scratch;
  const Frames frames{{beauty, shape.width, shape.height, shape.channels},
                      {control.get(), shape.width, shape.height, shape.channels},
                      &scratch,
                      &scene};
  for (int i = 0; i < pass_count; ++i) {
    const ControlPass* entry = FindControlPass(passes[i]);
    if (entry == nullptr) continue;
    if (!Generate(*entry, node, frames)) continue;
    const ControlFrame& image = frames.control;
    SendImage(
        {0, 0, 0, image.width, image.height, image.channels, PassKindOf(entry->pass), image.pixels},
        log::kDriver);
  }
}

// Above this share of hits outside the range the depth pass maps, that pass
// is (nearly) one grey: a centimetre scene with the default range, say.
constexpr uint64_t kOutsidePercentWarned = 99;

// The range the warning suggests: the hits' 2nd and 85th percentiles, as the
// depth preprocessors normalise, since the farthest hit is often a ground
// plane's horizon and would leave the subject one grey again.
constexpr double kSuggestedNearShare = 0.02;
constexpr double kSuggestedFarShare = 0.85;

// Three significant digits, rounded away from the range's inside: a value a
// user types, that still holds the hits it was read from.
double RoundToThreeDigits(double value, bool up) {
  if (!(value != 0.0) || !std::isfinite(value)) return value;
  const double unit = std::pow(10.0, std::floor(std::log10(std::fabs(value))) - 2.0);
  return (up ? std::ceil(value / unit) : std::floor(value / unit)) * unit;
}

// One line with the frame's nearest and farthest hit, and a warning with the
// values to set when nearly every hit lies outside minDepth..maxDepth. A
// render without float "Z" samples (no buckets asked for) says nothing.
void TellDepthRange(const AtNode* node, const DepthTally& tally) {
  if (tally.samples == 0) return;
  if (tally.hits == 0) {
    log::Info(log::kDriver, "Depth of the frame: no surface was hit");
    return;
  }
  log::Info(log::kDriver, "Depth of the frame: nearest hit %g, farthest hit %g (scene units)",
            static_cast<double>(tally.nearest), static_cast<double>(tally.farthest));
  const uint64_t outside = tally.hits - tally.inside;
  if (outside * 100 <= tally.hits * kOutsidePercentWarned) return;
  const float min_depth = AiNodeGetFlt(node, param::minDepth());
  const float max_depth = AiNodeGetFlt(node, param::maxDepth());
  const double near = RoundToThreeDigits(DepthAtShare(tally, kSuggestedNearShare, false), false);
  const double far = RoundToThreeDigits(DepthAtShare(tally, kSuggestedFarShare, true), true);
  // The values keep the node's way round: minDepth above maxDepth (the
  // defaults' way, equal bounds too) maps near to white.
  const bool near_white = !(min_depth < max_depth);
  log::Warning(log::kDriver,
               "%.1f%% of the hit pixels lie outside the depth range (minDepth %g, maxDepth %g), "
               "so the depth pass is nearly flat: set minDepth to %g and maxDepth to %g "
               "(about 2%% of the hits lie nearer, 15%% farther)",
               100.0 * static_cast<double>(outside) / static_cast<double>(tally.hits),
               static_cast<double>(min_depth), static_cast<double>(max_depth),
               near_white ? far : near, near_white ? near : far);
}

// World-space normals turned into the camera's frame (x right, y up, z toward
// the camera), unit length, in place; a zero normal (no surface) stays zero.
void ToCameraSpace(float* normals, std::size_t count, const AtMatrix& world_to_camera) {
  for (std::size_t i = 0; i < count; ++i, normals += 3) {
    const AtVector n =
        AiM4VectorByMatrixMult(world_to_camera, AtVector(normals[0], normals[1], normals[2]));
    const float length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    const bool unit = length > 0.0f && std::isfinite(length);
    normals[0] = unit ? n.x / length : 0.0f;
    normals[1] = unit ? n.y / length : 0.0f;
    normals[2] = unit ? n.z / length : 0.0f;
  }
}

// receive_scene_data(dict), for a module that defined it at open. Nothing
// thrown here stops the close: a failure costs the call, with one line.
void HandOverSceneData(AtNode* node, const RenderDepth& depth, CloseScene& scene) {
  try {
    const FrameShape shape = CurrentFrameShape(node);
    DepthImage image;
    // A frame kept for another resolution (xres or yres changed during the
    // render) is not this image's depth.
    if (depth.raw && depth.width == shape.width && depth.height == shape.height) {
      image = {depth.raw.get(), depth.width, depth.height};
    }
    AtMatrix world_to_camera;
    AtMatrix world_to_screen;
    AiDriverGetMatrices(world_to_camera, world_to_screen);

    SceneData data;
    const char* name = AiNodeGetName(node);
    data.node_name = name != nullptr ? name : "";
    data.width = shape.width;
    data.height = shape.height;
    data.skeletons = ExportSkeletons(scene.Get(), world_to_camera, world_to_screen, shape.width,
                                     shape.height, image);
    data.depth = image.values;
    if (image.values != nullptr && depth.normals) {
      ToCameraSpace(depth.normals.get(), std::size_t(shape.width) * std::size_t(shape.height),
                    world_to_camera);
      data.normals = depth.normals.get();
    }
    if (depth.tally.hits > 0) data.depth_range = {{depth.tally.nearest, depth.tally.farthest}};
    SendSceneData(data);
  } catch (const std::exception& e) {
    log::Error(log::kDriver, "Could not make the scene data: %s", e.what());
  } catch (...) {
    log::Error(log::kDriver, "Could not make the scene data: unknown error");
  }
}

}  // namespace

void CloseDriver(AtNode* node) {
  {
    CloseScene scene;
    if (AiNodeGetBool(node, param::use3DRenderAsInput())) RunControlPasses(node, scene);
    // The control image went with RunControlPasses; the beauty frame goes
    // whether or not any control image was made.
    ReleaseBeautyFrame(node);
    const RenderDepth depth = TakeRenderDepth(node);
    TellDepthRange(node, depth.tally);
    if (depth.scene_data) HandOverSceneData(node, depth, scene);
  }  // the raw depth and the scene go before render_finished
  NotifyRenderFinished();
}

}  // namespace controlnet
