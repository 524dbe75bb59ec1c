// The controlNet node's parameters: names the library reads, the enumeration
// lists and the kernel-size table.
#pragma once

#include <cstdint>
#include <string>

#include "host/renderer.h"

namespace controlnet {

// Pass values: indices into the "inputPass" and "extraInputPass" enumeration.
enum PassValue : int {
  kPassCurrentImage = 0,
  kPassNormals = 1,
  kPassDepth = 2,
  kPassCanny = 3,
  kPassSobel = 4,
  kPassHough = 5,
  kPassOpenpose = 6,
};

// Kernel sizes for the "3x3", "5x5" and "7x7" values of sobelKernelSize.
constexpr int32_t kKernelSizeTable[3] = {3, 5, 7};

// The kernel size for a sobelKernelSize index. The enumeration holds only 0 to
// 2; an index outside it (a damaged scene) falls back to 3 rather than reading
// past the table.
int32_t KernelSizeForIndex(int index);

// Bytes per pixel of every 8-bit image of the driver: 4 when alphaMode is not
// "none", else 3. Read afresh from the node at every use.
int ChannelCount(const AtNode* node);

// Declares the 57 parameters, in their fixed order.
void DeclareParameters(AtList* params);

// Defaults the encoder falls back on.
constexpr float kDefaultMinDepth = 10.0f;
constexpr float kDefaultMaxDepth = 0.0f;

// "<name> is nan, not a finite number" (or inf, -inf): how a log line names a
// float parameter whose value the driver refuses.
std::string NotFiniteText(const AtString& name, float value);

// minDepth, maxDepth and bgColor as the encoder uses them. NaN or an
// infinity has no place in a depth range or a colour, and would turn the
// whole pass black: a value that is not finite (a bgColor with any channel
// that is not) gives way to the parameter's default.
struct StreamSettings {
  float min_depth;
  float max_depth;
  AtRGB bg_color;
};
StreamSettings ReadStreamSettings(const AtNode* node);
// One error line for each of those values that is not finite, saying what
// is used instead: at render start, where each render says it once.
void ReportStreamSettings(const AtNode* node);

// Parameter names the library itself reads, built once.
namespace param {
const AtString& use3DRenderAsInput();
const AtString& inputPass();
const AtString& multipleConditioning();
const AtString& extraInputPass();
const AtString& minDepth();
const AtString& maxDepth();
const AtString& jointRadius();
const AtString& jointOpacity();
const AtString& bgColor();
const AtString& cannyThreshold1();
const AtString& cannyThreshold2();
const AtString& sobelKernelSize();
const AtString& houghRho();
const AtString& houghTheta();
const AtString& houghThreshold();
const AtString& houghMinLineLen();
const AtString& houghMaxLineGap();
const AtString& alphaMode();
// Options-node parameters.
const AtString& xres();
const AtString& yres();
const AtString& camera();
const AtString& color_manager();
}  // namespace param

}  // namespace controlnet
