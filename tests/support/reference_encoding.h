// The encoding rules written out plainly, one pixel at a time with every
// decision made per pixel: the oracle the encoder's bytes are checked against.
// It shares only the context and operations types with the encoder, never its
// code.
#pragma once

#include <cmath>
#include <cstdint>

#include "streaming/pass_encoder.h"

namespace testsupport {

inline float ReferenceClamp(float v, float lo, float hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// Writes c.channels bytes for one sample `s` of `pixel_type` at image pixel
// (x, y); a type the driver does not take is read as a zero sample, opaque.
inline void ReferenceEncodePixel(const controlnet::EncoderContext& c,
                                 const controlnet::RendererOps& ops, controlnet::PassKind kind,
                                 int pixel_type, const float* s, int x, int y, uint8_t* out) {
  // The work pixel and the alpha source.
  float p[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float alpha = 1.0f;
  if (pixel_type == AI_TYPE_FLOAT) {
    p[0] = s[0];
    p[1] = s[0];
    p[2] = s[0];
    p[3] = 1.0f;
  } else if (pixel_type == AI_TYPE_RGB || pixel_type == AI_TYPE_VECTOR) {
    p[0] = s[0];
    p[1] = s[1];
    p[2] = s[2];
    p[3] = 1.0f;
  } else if (pixel_type == AI_TYPE_RGBA) {
    const float a = s[3];
    p[0] = a * s[0] + c.bgColor.r * (1.0f - a);
    p[1] = a * s[1] + c.bgColor.g * (1.0f - a);
    p[2] = a * s[2] + c.bgColor.b * (1.0f - a);
    p[3] = a;  // what the transform is handed beside the composite
    alpha = a;
  }

  // The channel values.
  float v[3];
  if (kind == controlnet::PassKind::Beauty) {
    ops.colorTransform(c.colorManager, c.colorSpace, true, true, nullptr, p, nullptr, nullptr,
                       nullptr);
    v[0] = p[0];
    v[1] = p[1];
    v[2] = p[2];
  } else if (kind == controlnet::PassKind::Normals) {
    const float length = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    if (length == 0.0f) {
      v[0] = c.bgColor.r;
      v[1] = c.bgColor.g;
      v[2] = c.bgColor.b;
    } else {
      AtVector d = ops.vectorByMatrix(c.worldToScreen, AtVector(p[0], p[1], p[2]));
      const float m = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
      if (m != 0.0f) {
        d.x = d.x / m;
        d.y = d.y / m;
        d.z = d.z / m;
      }
      v[0] = ReferenceClamp((d.x + 1.0f) * 0.5f, 0.0f, 1.0f);
      v[1] = ReferenceClamp((d.y + 1.0f) * 0.5f, 0.0f, 1.0f);
      v[2] = ReferenceClamp(0.5f - 0.5f * d.z, 0.5f, 1.0f);
    }
  } else {
    for (int i = 0; i < 3; ++i) {
      const float numerator = p[i] - c.minDepth;
      const float denominator = c.maxDepth - c.minDepth;
      // 0/0 (bounds equal, sample equal to them) is chosen to encode as 0.
      v[i] = (numerator == 0.0f && denominator == 0.0f)
                 ? 0.0f
                 : ReferenceClamp(numerator / denominator, 0.0f, 1.0f);
    }
  }

  // The bytes.
  for (int i = 0; i < 3; ++i) out[i] = ops.quantize(x, y, i, v[i], true);
  if (c.channels == 4) out[3] = ops.quantize(x, y, 3, alpha, true);
}

}  // namespace testsupport
