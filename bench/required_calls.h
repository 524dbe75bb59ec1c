// The cost an encoded bucket cannot avoid: the renderer calls the encoding
// rules require per pixel (one colour transform per beauty pixel, one matrix
// product per non-zero normal, one quantiser call per channel), made with
// exactly the arguments the encoder gives them. The arguments are recorded
// from one encoder run over the same samples; RequiredCallsMatch checks that
// replaying them gives the encoder's bytes before anything is timed.
#pragma once

#include "bench_support.h"  // first: Python.h precedes standard headers

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "standin/render_host.h"
#include "standin/standin.h"
#include "streaming/pass_encoder.h"

namespace bench {

using controlnet::EncoderContext;
using controlnet::PassEncoder;
using controlnet::PassKind;
using controlnet::RendererOps;

struct BucketGeometry {
  int x = 640, y = 384, width = 64, height = 64;
  int pixels() const { return width * height; }
};

// Samples as a render gives them: colours mostly in range with some
// highlights, alpha mostly opaque with edges and holes, unit normals with some
// empty pixels, depths around the default range.
inline std::vector<float> RenderLikeSamples(int pixel_type, int pixels, uint32_t seed = 7) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const std::size_t floats = controlnet::SampleFloats(pixel_type);
  std::vector<float> samples(floats * static_cast<std::size_t>(pixels));
  for (int i = 0; i < pixels; ++i) {
    float* s = &samples[static_cast<std::size_t>(i) * floats];
    switch (pixel_type) {
      case AI_TYPE_FLOAT: s[0] = unit(engine) * 20.0f; break;
      case AI_TYPE_RGB:
      case AI_TYPE_RGBA:
        for (int c = 0; c < 3; ++c) s[c] = unit(engine) * 1.2f;
        if (pixel_type == AI_TYPE_RGBA) {
          const float pick = unit(engine);
          s[3] = pick < 0.75f ? 1.0f : pick < 0.9f ? 0.0f : unit(engine);
        }
        break;
      case AI_TYPE_VECTOR: {
        if (unit(engine) < 0.1f) {
          s[0] = s[1] = s[2] = 0.0f;
          break;
        }
        const float x = normal(engine), y = normal(engine), z = normal(engine);
        const float length = std::sqrt(x * x + y * y + z * z);
        s[0] = x / length, s[1] = y / length, s[2] = z / length;
        break;
      }
      default: break;
    }
  }
  return samples;
}

// The context a bucket of a default node gets from the stand-in renderer,
// with the camera SetCamera gives a 1920 x 1080 frame (not the identity).
inline EncoderContext DefaultContext(bool with_alpha) {
  SetCamera(1920, 1080);
  DriverNode node;
  if (with_alpha) node.Set("alphaMode", "fromRGBA");
  return controlnet::ReadEncoderContext(node.get());
}

// What one encoder run asked of the renderer.
struct Recording {
  PassKind kind = PassKind::Beauty;
  BucketGeometry bucket;
  int channels = 3;
  std::vector<float> transform_inputs;  // four floats per beauty pixel
  std::vector<AtVector> directions;     // one per non-zero normal
  std::vector<uint8_t> has_direction;   // per pixel
  std::vector<float> quantized;         // channels per pixel
};

namespace detail {

inline thread_local Recording* g_recording = nullptr;

inline bool RecordTransform(AtNode* manager, AtString space, bool is_output, bool dither,
                            const AtBBox2* roi, void* src, const AtChannelLayout* src_layout,
                            void* dst, const AtChannelLayout* dst_layout) {
  const auto* p = static_cast<const float*>(src);
  g_recording->transform_inputs.insert(g_recording->transform_inputs.end(), p, p + 4);
  return AiColorManagerTransform(manager, space, is_output, dither, roi, src, src_layout, dst,
                                 dst_layout);
}

inline AtVector RecordDirection(const AtMatrix& m, const AtVector& v) {
  g_recording->directions.push_back(v);
  const std::size_t pixel =
      g_recording->quantized.size() / static_cast<std::size_t>(g_recording->channels);
  g_recording->has_direction[pixel] = 1;
  return AiM4VectorByMatrixMult(m, v);
}

inline uint8_t RecordQuantize(int x, int y, int channel, float value, bool dither) {
  g_recording->quantized.push_back(value);
  return AiQuantize8bit(x, y, channel, value, dither);
}

template <PassKind Kind, int Channels>
void Replay(const Recording& r, const RendererOps& ops, const EncoderContext& c, uint8_t* out) {
  const float* transform = r.transform_inputs.data();
  const AtVector* direction = r.directions.data();
  const uint8_t* has_direction = r.has_direction.data();
  const float* value = r.quantized.data();
  for (int row = 0; row < r.bucket.height; ++row) {
    const int y = r.bucket.y + row;
    for (int col = 0; col < r.bucket.width; ++col) {
      const int x = r.bucket.x + col;
      if constexpr (Kind == PassKind::Beauty) {
        float pixel[4] = {transform[0], transform[1], transform[2], transform[3]};
        transform += 4;
        ops.colorTransform(c.colorManager, c.colorSpace, true, true, nullptr, pixel, nullptr,
                           nullptr, nullptr);
      } else if constexpr (Kind == PassKind::Normals) {
        if (*has_direction++) {
          benchmark::DoNotOptimize(ops.vectorByMatrix(c.worldToScreen, *direction++));
        }
      }
      for (int ch = 0; ch < Channels; ++ch) out[ch] = ops.quantize(x, y, ch, value[ch], true);
      value += Channels;
      out += Channels;
    }
  }
}

template <int Channels>
auto ReplayFor(PassKind kind) {
  switch (kind) {
    case PassKind::Beauty: return Replay<PassKind::Beauty, Channels>;
    case PassKind::Normals: return Replay<PassKind::Normals, Channels>;
    default: return Replay<PassKind::Depth, Channels>;
  }
}

}  // namespace detail

// Runs the encoder once over `samples` with recording renderer operations;
// `encoded` receives its bytes.
inline Recording Record(const EncoderContext& context, PassKind kind, int pixel_type,
                        const float* samples, const BucketGeometry& bucket,
                        std::vector<uint8_t>* encoded) {
  Recording r;
  r.kind = kind;
  r.bucket = bucket;
  r.channels = context.channels;
  r.has_direction.assign(static_cast<std::size_t>(bucket.pixels()), 0);
  detail::g_recording = &r;
  const RendererOps recording_ops{detail::RecordTransform, detail::RecordDirection,
                                  detail::RecordQuantize};
  encoded->assign(static_cast<std::size_t>(bucket.pixels() * r.channels), 0);
  PassEncoder(context, recording_ops)
      .EncodeBucket(kind, pixel_type, samples, bucket.x, bucket.y, bucket.width, bucket.height,
                    encoded->data());
  detail::g_recording = nullptr;
  return r;
}

// The floor: per pixel, only the required calls with the recorded arguments,
// the bytes written where the encoder writes them. Kind and channel count
// are chosen once, outside the loop.
inline void RequiredCalls(const Recording& r, const RendererOps& ops, const EncoderContext& c,
                          uint8_t* out) {
  const auto replay = r.channels == 4 ? detail::ReplayFor<4>(r.kind) : detail::ReplayFor<3>(r.kind);
  replay(r, ops, c, out);
}

inline bool RequiredCallsMatch(const Recording& r, const EncoderContext& c,
                               const std::vector<uint8_t>& encoded) {
  std::vector<uint8_t> bytes(encoded.size());
  RequiredCalls(r, controlnet::RendererOperations(), c, bytes.data());
  return bytes == encoded;
}

}  // namespace bench
