// The controlNet node's parameters: names the library reads, the enumeration
// lists and the kernel-size table.
#pragma once

#include <cstdint>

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
