#include "control/close_pipeline.h"

#include <cstddef>
#include <cstdint>
#include <exception>

#include <opencv2/core.hpp>

#include "control/generator.h"
#include "plugin/beauty_frame.h"
#include "plugin/driver.h"
#include "plugin/parameters.h"
#include "streaming/python_callback.h"

namespace controlnet {
namespace {

// The two buffers of one close and their shape.
struct Frames {
  const uint8_t* beauty;
  uint8_t* control;
  int width;
  int height;
  int channels;
};

int KernelSize(const AtNode* node) {
  return KernelSizeForIndex(AiNodeGetInt(node, param::sobelKernelSize()));
}

// Each runner reads its pass's settings now, not before: nothing is cached
// from one pass to the next.
void RunCanny(const AtNode* node, const Frames& f) {
  MakeCannyImage(f.beauty, f.control, f.width, f.height, f.channels,
                 AiNodeGetFlt(node, param::cannyThreshold1()),
                 AiNodeGetFlt(node, param::cannyThreshold2()), KernelSize(node));
}

void RunSobel(const AtNode* node, const Frames& f) {
  MakeSobelImage(f.beauty, f.control, f.width, f.height, f.channels, KernelSize(node));
}

void RunHough(const AtNode* node, const Frames& f) {
  MakeHoughImage(f.beauty, f.control, f.width, f.height, f.channels,
                 static_cast<double>(AiNodeGetFlt(node, param::houghRho())),
                 static_cast<double>(AiNodeGetFlt(node, param::houghTheta())),
                 AiNodeGetInt(node, param::houghThreshold()),
                 static_cast<double>(AiNodeGetFlt(node, param::houghMinLineLen())),
                 static_cast<double>(AiNodeGetFlt(node, param::houghMaxLineGap())),
                 AiNodeGetFlt(node, param::cannyThreshold1()),
                 AiNodeGetFlt(node, param::cannyThreshold2()), KernelSize(node));
}

void RunSkeleton(const AtNode* node, const Frames& f) {
  MakeSkeletonImage(f.beauty, f.control, f.width, f.height, f.channels,
                    AiNodeGetFlt(node, param::jointRadius()),
                    AiNodeGetFlt(node, param::jointOpacity()));
}

struct ControlPass {
  int pass;  // value of the pass enumeration
  const char* image;  // for log lines
  uint32_t pass_kind;  // always pass + 1
  void (*run)(const AtNode* node, const Frames& frames);
};

// Passes not listed ("current_image", "normals", "depth", unknown values) make
// no control image.
constexpr ControlPass kControlPasses[] = {
    {kPassCanny, "canny", 4, RunCanny},
    {kPassSobel, "sobel", 5, RunSobel},
    {kPassHough, "hough", 6, RunHough},
    {kPassOpenpose, "openpose", 7, RunSkeleton},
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
    AiMsgError("[controlNet] Could not make the %s image: %s", entry.image, e.err.c_str());
  } catch (const std::exception& e) {
    AiMsgError("[controlNet] Could not make the %s image: %s", entry.image, e.what());
  } catch (...) {
    AiMsgError("[controlNet] Could not make the %s image: unknown error", entry.image);
  }
  return false;
}

void HandOver(const ControlPass& entry, const Frames& frames) {
  const CallbackArg args[] = {
      CallbackArg::Unsigned(0),                                       // bucket_serial
      CallbackArg::Signed(0),                                         // x
      CallbackArg::Signed(0),                                         // y
      CallbackArg::Signed(frames.width),                              // width
      CallbackArg::Signed(frames.height),                             // height
      CallbackArg::Unsigned(static_cast<uint32_t>(frames.channels)),  // channels
      CallbackArg::Unsigned(entry.pass_kind),                         // pass_kind
      CallbackArg::Address(frames.control),                           // buffer_address
  };
  CallCallback("receive_bucket", args, sizeof args / sizeof args[0], "[controlNet]");
}

// The ControlImage, freed however the passes end.
class ControlImage {
 public:
  explicit ControlImage(std::size_t bytes) : pixels_(static_cast<uint8_t*>(AiMalloc(bytes))) {}
  ~ControlImage() {
    if (pixels_ != nullptr) AiFree(pixels_);
  }
  ControlImage(const ControlImage&) = delete;
  ControlImage& operator=(const ControlImage&) = delete;
  uint8_t* get() const { return pixels_; }

 private:
  uint8_t* pixels_;
};

void RunControlPasses(AtNode* node) {
  const int channels = ChannelCount(node);
  const AtNode* options = AiUniverseGetOptions(AiNodeGetUniverse(node));
  const int xres = AiNodeGetInt(options, param::xres());
  const int yres = AiNodeGetInt(options, param::yres());
  const auto* beauty = static_cast<const uint8_t*>(AiNodeGetLocalData(node));

  if (beauty == nullptr) {
    AiMsgError("[controlNet] No beauty frame at close: no control image is made");
    return;
  }
  if (xres <= 0 || yres <= 0) {
    AiMsgError("[controlNet] Cannot make control images of %d x %d pixels", xres, yres);
    return;
  }
  const FrameShape shape{xres, yres, channels};
  if (!BeautyFrameHasShape(beauty, shape)) {
    // xres, yres or alphaMode changed since initialisation: the generators
    // would read past the frame.
    AiMsgError("[controlNet] The beauty frame was not made for %d x %d x %d (the resolution or "
               "alphaMode changed during the render): no control image is made",
               xres, yres, channels);
    return;
  }
  // Counted in size_t: a count wrapped to 32 bits would give a buffer smaller
  // than the image the generators write.
  const std::size_t bytes = static_cast<std::size_t>(xres) * static_cast<std::size_t>(yres) *
                            static_cast<std::size_t>(channels);
  ControlImage control(bytes);
  if (control.get() == nullptr) {
    AiMsgError("[controlNet] Could not allocate the control image (%d x %d x %d = %zu bytes)",
               xres, yres, channels, bytes);
    return;
  }

  const bool multiple = AiNodeGetBool(node, param::multipleConditioning());
  const int input_pass = AiNodeGetInt(node, param::inputPass());
  const int extra_pass = AiNodeGetInt(node, param::extraInputPass());
  int passes[2] = {input_pass, 0};
  int pass_count = 1;
  if (multiple && extra_pass != input_pass) passes[pass_count++] = extra_pass;

  const Frames frames{beauty, control.get(), xres, yres, channels};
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
