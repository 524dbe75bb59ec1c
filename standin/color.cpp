// Matrix products, a default colour manager and the 8-bit quantiser.
#include <cmath>
#include <cstdint>

#include "standin/internal.h"

extern "C" AtVector AiM4VectorByMatrixMult(const AtMatrix& m, const AtVector& v) {
  return AtVector(v.x * m[0][0] + v.y * m[1][0] + v.z * m[2][0],
                  v.x * m[0][1] + v.y * m[1][1] + v.z * m[2][1],
                  v.x * m[0][2] + v.y * m[1][2] + v.z * m[2][2]);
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

float SrgbEncode(float c) {
  if (c <= 0.0031308f) return 12.92f * c;  // negatives stay on the linear segment
  return 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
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
  rgba[0] = SrgbEncode(rgba[0]);
  rgba[1] = SrgbEncode(rgba[1]);
  rgba[2] = SrgbEncode(rgba[2]);
  return true;
}

// [0, 1] to 0..255, rounding to nearest; with dithering, an offset of under
// half a step either way, fixed for each (x, y, channel), so 0 and 1 still give
// 0 and 255. Outside [0, 1] clamps; NaN gives 0.
extern "C" uint8_t AiQuantize8bit(int x, int y, int channel, float value, bool dither) {
  if (!(value > 0.0f)) return 0;  // also NaN
  if (value >= 1.0f) return 255;
  float offset = 0.0f;
  if (dither) {
    uint32_t h = static_cast<uint32_t>(x) * 0x8da6b343u ^ static_cast<uint32_t>(y) * 0xd8163841u ^
                 static_cast<uint32_t>(channel) * 0xcb1ab31fu;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    // 8 bits of hash: offsets in [-0.5, 0.5) of one step, never reaching a half.
    offset = (static_cast<float>(h & 0xFFu) + 0.5f) / 256.0f - 0.5f;
  }
  const float scaled = value * 255.0f + 0.5f + offset;
  const int q = static_cast<int>(scaled);  // scaled > 0, so truncation is floor
  return static_cast<uint8_t>(q > 255 ? 255 : q);
}
