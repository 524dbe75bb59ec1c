// Matrix products, a default colour manager and the 8-bit quantiser.
#include <cmath>
#include <cstdint>

#include "standin/color_math.h"
#include "standin/internal.h"

extern "C" AtVector AiM4VectorByMatrixMult(const AtMatrix& m, const AtVector& v) {
  return standin::VectorByMatrix(m, v);
}

extern "C" AtHPoint AiM4HPointByMatrixMult(const AtMatrix& m, const AtHPoint& p) {
  return AtHPoint(p.x * m[0][0] + p.y * m[1][0] + p.z * m[2][0] + p.w * m[3][0],
                  p.x * m[0][1] + p.y * m[1][1] + p.z * m[2][1] + p.w * m[3][1],
                  p.x * m[0][2] + p.y * m[1][2] + p.z * m[2][2] + p.w * m[3][2],
                  p.x * m[0][3] + p.y * m[1][3] + p.z * m[2][3] + p.w * m[3][3]);
}

namespace {

const AtString& SrgbSpace() {
  static const AtString name("sRGB");
  return name;
}

const AtString& LinearSpace() {
  static const AtString name("linear");
  return name;
}

}  // namespace

// Every manager here (and a null one, meaning the default) has the same two
// spaces.
extern "C" void AiColorManagerGetDefaults(AtNode*, AtString& srgb_space, AtString& linear_space) {
  srgb_space = SrgbSpace();
  linear_space = LinearSpace();
}

// Only the single-pixel form is supported: roi, layouts and dst null, src one
// RGBA pixel transformed in place. "sRGB" applies the encoding curve to red,
// green and blue; "linear" and an empty space leave the pixel as it is.
extern "C" bool AiColorManagerTransform(AtNode*, AtString space, bool, bool, const AtBBox2* roi,
                                        void* src, const AtChannelLayout* src_layout, void* dst,
                                        const AtChannelLayout* dst_layout) {
  if (src == nullptr || roi != nullptr || src_layout != nullptr || dst != nullptr ||
      dst_layout != nullptr) {
    return false;
  }
  if (space.empty() || space == LinearSpace()) return true;
  if (space != SrgbSpace()) return false;
  float* rgba = static_cast<float*>(src);
  rgba[0] = standin::SrgbEncode(rgba[0]);
  rgba[1] = standin::SrgbEncode(rgba[1]);
  rgba[2] = standin::SrgbEncode(rgba[2]);
  return true;
}

// The mapping is standin::Quantize8bit (color_math.h).
extern "C" uint8_t AiQuantize8bit(int x, int y, int channel, float value, bool dither) {
  return standin::Quantize8bit(x, y, channel, value, dither);
}
