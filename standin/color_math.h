// The arithmetic of the stand-in's matrix product, sRGB curve and 8-bit
// quantiser, inline: color.cpp exports it under the renderer's names, and a
// benchmark inlines it to show what the calls themselves cost.
#pragma once

#include <cmath>
#include <cstdint>

#include "api/ai_subset.h"

namespace standin {

inline AtVector VectorByMatrix(const AtMatrix& m, const AtVector& v) {
  return AtVector(v.x * m[0][0] + v.y * m[1][0] + v.z * m[2][0],
                  v.x * m[0][1] + v.y * m[1][1] + v.z * m[2][1],
                  v.x * m[0][2] + v.y * m[1][2] + v.z * m[2][2]);
}

inline float SrgbEncode(float c) {
  if (c <= 0.0031308f) return 12.92f * c;  // negatives stay on the linear segment
  return 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

// [0, 1] to 0..255, rounding to nearest; with dithering, an offset of under
// half a step either way, fixed for each (x, y, channel), so 0 and 1 still give
// 0 and 255. Outside [0, 1] clamps; NaN gives 0.
inline uint8_t Quantize8bit(int x, int y, int channel, float value, bool dither) {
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

}  // namespace standin
