// Turns renderer samples of the beauty, normals and depth outputs into the
// driver's 8-bit pixels. Pure logic: the three renderer operations it needs
// are handed in, so it runs the same against the renderer or a test's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/renderer.h"
#include "streaming/pass_kind.h"

namespace controlnet {

// Everything the encoding depends on besides the sample itself. Read once per
// bucket (ReadEncoderContext) and shared by all its pixels and outputs.
struct EncoderContext {
  AtRGB bgColor{0.0f, 0.0f, 0.0f};
  float minDepth = 0.0f;
  float maxDepth = 1.0f;
  AtMatrix worldToScreen{};
  AtNode* colorManager = nullptr;  // may be null
  AtString colorSpace;
  int channels = 3;  // bytes per pixel: ChannelCount, 4 with an alpha mode
};

// Reads bgColor, minDepth, maxDepth and ChannelCount from the driver node, the
// render camera's world-to-screen matrix, the options' colour manager and its
// default colour space (the first, or the second where the first is empty).
EncoderContext ReadEncoderContext(const AtNode* node);

// The renderer operations the encoder calls, with the renderer's signatures.
struct RendererOps {
  // AiColorManagerTransform: called as (manager, space, true, true, null,
  // rgba[4], null, null, null); transforms the pixel in place.
  bool (*colorTransform)(AtNode* manager, AtString space, bool is_output, bool dither,
                         const AtBBox2* roi, void* src, const AtChannelLayout* src_layout,
                         void* dst, const AtChannelLayout* dst_layout);
  // AiM4VectorByMatrixMult: a direction through the matrix (no translation).
  AtVector (*vectorByMatrix)(const AtMatrix& matrix, const AtVector& vector);
  // AiQuantize8bit: one channel value to a byte, dithered by (x, y, channel).
  uint8_t (*quantize)(int x, int y, int channel, float value, bool dither);
};

// AiColorManagerTransform, AiM4VectorByMatrixMult and AiQuantize8bit.
RendererOps RendererOperations();

// Floats per sample of a renderer pixel type: FLOAT 1, RGB 3, RGBA 4,
// VECTOR 3. Any other type is never read: 0.
constexpr std::size_t SampleFloats(int pixel_type) {
  return pixel_type == AI_TYPE_FLOAT                                 ? 1
         : pixel_type == AI_TYPE_RGBA                                ? 4
         : pixel_type == AI_TYPE_RGB || pixel_type == AI_TYPE_VECTOR ? 3
                                                                     : 0;
}

class PassEncoder {
 public:
  PassEncoder(const EncoderContext& context, const RendererOps& ops);

  // Encodes a bucket: `samples` holds width x height elements of
  // `pixel_type`, rows from the bucket's top down, and `out` receives
  // width x height x channels bytes in the same order. (bucket_x, bucket_y)
  // is the bucket's top-left pixel in image coordinates. The loop is chosen
  // once per call for the pass kind and pixel type.
  void EncodeBucket(PassKind kind, int pixel_type, const void* samples, int bucket_x, int bucket_y,
                    int width, int height, uint8_t* out) const;

 private:
  EncoderContext context_;
  RendererOps ops_;
};

}  // namespace controlnet
