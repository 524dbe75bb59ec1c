// The encoding rules for the outputs a render has ("RGBA" beauty, "Z" float
// depth, "N" vector normals) written inline: one plain loop per output and
// channel count, the renderer's functions called by name, every decision
// that depends only on the context made before the loop. The same bytes as
// the encoder (checked before timing); what a hand-written loop costs.
#pragma once

#include <cmath>
#include <cstdint>

#include "standin/color_math.h"
#include "streaming/pass_encoder.h"

namespace bench {

inline float InlineClamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

template <int Channels>
void InlineBeautyRgba(const controlnet::EncoderContext& c, const float* s, int bx, int by, int w,
                      int h, uint8_t* out) {
  const AtRGB bg = c.bgColor;
  for (int y = by; y < by + h; ++y) {
    for (int x = bx; x < bx + w; ++x, s += 4, out += Channels) {
      const float a = s[3];
      float p[4] = {a * s[0] + bg.r * (1.0f - a), a * s[1] + bg.g * (1.0f - a),
                    a * s[2] + bg.b * (1.0f - a), a};
      AiColorManagerTransform(c.colorManager, c.colorSpace, true, true, nullptr, p, nullptr,
                              nullptr, nullptr);
      out[0] = AiQuantize8bit(x, y, 0, p[0], true);
      out[1] = AiQuantize8bit(x, y, 1, p[1], true);
      out[2] = AiQuantize8bit(x, y, 2, p[2], true);
      if (Channels == 4) out[3] = AiQuantize8bit(x, y, 3, a, true);
    }
  }
}

template <int Channels>
void InlineDepthFloat(const controlnet::EncoderContext& c, const float* s, int bx, int by, int w,
                      int h, uint8_t* out) {
  const float lo = c.minDepth;
  const float range = c.maxDepth - c.minDepth;
  for (int y = by; y < by + h; ++y) {
    for (int x = bx; x < bx + w; ++x, ++s, out += Channels) {
      const float d = *s - lo;
      const float v = (d == 0.0f && range == 0.0f) ? 0.0f : InlineClamp(d / range, 0.0f, 1.0f);
      out[0] = AiQuantize8bit(x, y, 0, v, true);
      out[1] = AiQuantize8bit(x, y, 1, v, true);
      out[2] = AiQuantize8bit(x, y, 2, v, true);
      if (Channels == 4) out[3] = AiQuantize8bit(x, y, 3, 1.0f, true);
    }
  }
}

template <int Channels>
void InlineNormalsVector(const controlnet::EncoderContext& c, const float* s, int bx, int by, int w,
                         int h, uint8_t* out) {
  const AtRGB bg = c.bgColor;
  for (int y = by; y < by + h; ++y) {
    for (int x = bx; x < bx + w; ++x, s += 3, out += Channels) {
      float v0 = bg.r, v1 = bg.g, v2 = bg.b;
      if (std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]) != 0.0f) {
        AtVector d = AiM4VectorByMatrixMult(c.worldToScreen, AtVector(s[0], s[1], s[2]));
        const float m = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
        if (m != 0.0f) d = AtVector(d.x / m, d.y / m, d.z / m);
        v0 = InlineClamp((d.x + 1.0f) * 0.5f, 0.0f, 1.0f);
        v1 = InlineClamp((d.y + 1.0f) * 0.5f, 0.0f, 1.0f);
        v2 = InlineClamp(0.5f - 0.5f * d.z, 0.5f, 1.0f);
      }
      out[0] = AiQuantize8bit(x, y, 0, v0, true);
      out[1] = AiQuantize8bit(x, y, 1, v1, true);
      out[2] = AiQuantize8bit(x, y, 2, v2, true);
      if (Channels == 4) out[3] = AiQuantize8bit(x, y, 3, 1.0f, true);
    }
  }
}

// The three outputs at three channels with the stand-in renderer's own
// operations inlined too (standin/color_math.h): what the same rules cost
// without a single call into the renderer. Only the stand-in's sRGB and
// linear spaces are known here; false for any other.
inline bool InlineBucketWithStandinOps(const controlnet::EncoderContext& c, const float* rgba,
                                       const float* z, const float* n, int bx, int by, int w, int h,
                                       uint8_t* beauty, uint8_t* depth, uint8_t* normals) {
  const bool srgb = c.colorSpace == AtString("sRGB");
  if (!srgb && !c.colorSpace.empty() && c.colorSpace != AtString("linear")) return false;
  using standin::Quantize8bit;
  const AtRGB bg = c.bgColor;
  for (int y = by; y < by + h; ++y) {
    for (int x = bx; x < bx + w; ++x, rgba += 4, beauty += 3) {
      const float a = rgba[3];
      float p[3] = {a * rgba[0] + bg.r * (1.0f - a), a * rgba[1] + bg.g * (1.0f - a),
                    a * rgba[2] + bg.b * (1.0f - a)};
      for (int i = 0; i < 3; ++i) {
        beauty[i] = Quantize8bit(x, y, i, srgb ? standin::SrgbEncode(p[i]) : p[i], true);
      }
    }
  }
  const float lo = c.minDepth;
  const float range = c.maxDepth - c.minDepth;
  for (int y = by; y < by + h; ++y) {
    for (int x = bx; x < bx + w; ++x, ++z, depth += 3) {
      const float d = *z - lo;
      const float v = (d == 0.0f && range == 0.0f) ? 0.0f : InlineClamp(d / range, 0.0f, 1.0f);
      for (int i = 0; i < 3; ++i) depth[i] = Quantize8bit(x, y, i, v, true);
    }
  }
  for (int y = by; y < by + h; ++y) {
    for (int x = bx; x < bx + w; ++x, n += 3, normals += 3) {
      float v[3] = {bg.r, bg.g, bg.b};
      if (std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) != 0.0f) {
        AtVector d = standin::VectorByMatrix(c.worldToScreen, AtVector(n[0], n[1], n[2]));
        const float m = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
        if (m != 0.0f) d = AtVector(d.x / m, d.y / m, d.z / m);
        v[0] = InlineClamp((d.x + 1.0f) * 0.5f, 0.0f, 1.0f);
        v[1] = InlineClamp((d.y + 1.0f) * 0.5f, 0.0f, 1.0f);
        v[2] = InlineClamp(0.5f - 0.5f * d.z, 0.5f, 1.0f);
      }
      for (int i = 0; i < 3; ++i) normals[i] = Quantize8bit(x, y, i, v[i], true);
    }
  }
  return true;
}

}  // namespace bench
