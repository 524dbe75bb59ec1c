#include "control/close_pipeline.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "control/edge_scratch.h"
#include "control/generator.h"
#include "host/log.h"
#include "host/renderer_memory.h"
#include "node/beauty_frame.h"
#include "node/parameters.h"
#include "streaming/pass_kind.h"
#include "streaming/python_callback.h"

namespace controlnet {
namespace {

// The two frames of one close, and what its edge passes share (with Canny
// and Hough both selected, one grey image and one edge map).
struct Frames {
  SourceFrame beauty;
  ControlFrame control;
  EdgeScratch* scratch;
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
  MakeSkeletonImage(f.beauty, f.control, ReadSkeletonSettings(node));
}

struct ControlPass {
  int pass;           // value of the pass enumeration
  const char* image;  // for log lines
  PassKind pass_kind;
  void (*run)(const AtNode* node, const Frames& frames);
};

// Passes not listed ("current_image", "normals", "depth", unknown values) make
// no control image.
constexpr ControlPass kControlPasses[] = {
    {kPassCanny, "canny", PassKind::Canny, RunCanny},
    {kPassSobel, "sobel", PassKind::Sobel, RunSobel},
    {kPassHough, "hough", PassKind::Hough, RunHough},
    {kPassOpenpose, "openpose", PassKind::OpenPose, RunSkeleton},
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

void HandOver(const ControlPass& entry, const Frames& frames) {
  const ControlFrame& image = frames.control;
  const CallbackArg args[] = {
      CallbackArg::Unsigned(0),                                       // bucket_serial
      CallbackArg::Signed(0),                                         // x
      CallbackArg::Signed(0),                                         // y
      CallbackArg::Signed(image.width),                               // width
      CallbackArg::Signed(image.height),                              // height
      CallbackArg::Unsigned(static_cast<uint32_t>(image.channels)),   // channels
      CallbackArg::Unsigned(static_cast<uint32_t>(entry.pass_kind)),  // pass_kind
      CallbackArg::Address(image.pixels),                             // buffer_address
  };
  CallCallback("receive_bucket", args, sizeof args / sizeof args[0], log::kDriver);
}

void RunControlPasses(AtNode* node) {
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
  if (!BeautyFrameHasShape(beauty, shape)) {
    // xres, yres or alphaMode changed since initialisation: the generators
    // would read past the frame.
    log::Error(log::kDriver,
               "The beauty frame was not made for %d x %d x %d (the resolution or "
               "alphaMode changed during the render): no control image is made",
               shape.width, shape.height, shape.channels);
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
                      &scratch};
  for (int i = 0; i < pass_count; ++i) {
    const ControlPass* entry = FindControlPass(passes[i]);
    if (entry == nullptr) continue;
    if (Generate(*entry, node, frames)) HandOver(*entry, frames);
  }
}

}  // namespace

void CloseDriver(AtNode* node) {
  if (AiNodeGetBool(node, param::use3DRenderAsInput())) RunControlPasses(node);
  // The ControlImage is gone already; the frame goes whether or not any
  // control image was made.
  ReleaseBeautyFrame(node);
  NotifyRenderFinished();
}

}  // namespace controlnet
