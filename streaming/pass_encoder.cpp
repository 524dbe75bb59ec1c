#include "streaming/pass_encoder.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "node/parameters.h"

namespace controlnet {

EncoderContext ReadEncoderContext(const AtNode* node) {
  EncoderContext context;
  AtMatrix world_to_camera;
  AiDriverGetMatrices(world_to_camera, context.worldToScreen);
  const StreamSettings settings = ReadStreamSettings(node);
  context.minDepth = settings.min_depth;
  context.maxDepth = settings.max_depth;
  context.bgColor = settings.bg_color;
  const AtNode* options = AiUniverseGetOptions(AiNodeGetUniverse(node));
  context.colorManager = static_cast<AtNode*>(AiNodeGetPtr(options, param::color_manager()));
  AtString first_space;
  AtString second_space;
  AiColorManagerGetDefaults(context.colorManager, first_space, second_space);
  context.colorSpace = first_space.empty() ? second_space : first_space;
  context.channels = ChannelCount(node);
  return context;
}

RendererOps RendererOperations() {
  return RendererOps{AiColorManagerTransform, AiM4VectorByMatrixMult, AiQuantize8bit};
}

namespace {

// Four floats to work on, and the value the fourth byte encodes.
struct WorkPixel {
  float p[4];
  float alpha;
};

// lo below lo, hi above hi, else v: tested in that order, so NaN passes.
// Computed as max(lo, min(hi, v)) with the SSE instructions' own operand
// rules (minss(a, b) is a < b ? a : b, maxss(a, b) is a > b ? a : b), which
// give exactly that for every v, NaN and -0 included, whenever lo < hi. No
// branch: which side of a bound a depth or normal lies on is as random as
// the picture, and a mispredicted branch costs more than the pixel's
// arithmetic. The operands are broadcast rather than set with zeroed upper
// lanes, which would cost a round trip through an integer register.
inline float Clamp(float v, float lo, float hi) {
#if defined(__SSE2__) || defined(_M_X64)
  const __m128 below_hi = _mm_min_ss(_mm_set1_ps(hi), _mm_set1_ps(v));
  return _mm_cvtss_f32(_mm_max_ss(_mm_set1_ps(lo), below_hi));
#else
  return v < lo ? lo : (v > hi ? hi : v);
#endif
}

// The sample as a work pixel. An RGBA sample is composited over the
// background for every pass kind, as a*c + bg*(1-a) whatever the renderer
// delivered; no other type is blended.
template <int Type>
inline WorkPixel Load(const float* s, const AtRGB& bg) {
  if constexpr (Type == AI_TYPE_FLOAT) {
    return {{s[0], s[0], s[0], 1.0f}, 1.0f};
  } else if constexpr (Type == AI_TYPE_RGB || Type == AI_TYPE_VECTOR) {
    return {{s[0], s[1], s[2], 1.0f}, 1.0f};
  } else if constexpr (Type == AI_TYPE_RGBA) {
    const float a = s[3];
    const float rest = 1.0f - a;
    // The colour transform gets the sample's own alpha beside the composite;
    // nothing reads it back.
    return {{a * s[0] + bg.r * rest, a * s[1] + bg.g * rest, a * s[2] + bg.b * rest, a}, a};
  } else {
    (void)s;
    return {{0.0f, 0.0f, 0.0f, 0.0f}, 1.0f};
  }
}

// Constants of one bucket, derived from the context once.
struct Prepared {
  const EncoderContext* context;
  RendererOps ops;
  float depthRange;  // maxDepth - minDepth
};

// How depth divides by its range, chosen once per bucket: with equal bounds
// a sample equal to them would be 0/0, which encodes as at minDepth, 0; with
// any other range (NaN included) that case cannot arise.
enum class DepthRange { NonZero, Zero };

template <DepthRange Range>
inline float DepthValue(const Prepared& c, float p) {
  const float delta = p - c.context->minDepth;
  if constexpr (Range == DepthRange::Zero) {
    return Clamp(delta == 0.0f ? 0.0f : delta / c.depthRange, 0.0f, 1.0f);
  } else {
    return Clamp(delta / c.depthRange, 0.0f, 1.0f);
  }
}

// Whether the work pixel's x*x + y*y + z*z is 0. The squares are never
// negative, so the sum is 0 exactly when each square is (a NaN is not 0):
// with SSE, where the sample's three floats are the work pixel's, one
// compare of the three squares against 0.
template <int Type>
inline bool ZeroLength(const WorkPixel& w, const float* sample) {
#if defined(__SSE2__) || defined(_M_X64)
  if constexpr (Type == AI_TYPE_RGB || Type == AI_TYPE_VECTOR) {
    (void)w;
    double xy;
    std::memcpy(&xy, sample, sizeof xy);
    const __m128 v = _mm_movelh_ps(_mm_castpd_ps(_mm_set_sd(xy)), _mm_load_ss(sample + 2));
    return _mm_movemask_ps(_mm_cmpneq_ps(_mm_mul_ps(v, v), _mm_setzero_ps())) == 0;
  }
#endif
  (void)sample;
  return w.p[0] * w.p[0] + w.p[1] * w.p[1] + w.p[2] * w.p[2] == 0.0f;
}

// A transformed normal's three channel values: normalised unless of zero
// length, then (x + 1) / 2 and (y + 1) / 2 clamped to [0, 1], and the
// inverted 0.5 - z / 2 clamped to [0.5, 1]. The third channel is inverted
// and never below the middle grey.
//
// With SSE the three components share one register. Every quantiser call
// of the pixel waits for this, so it is written for the shortest chain of
// dependent steps after the matrix product returns:
// - x and y are read as one 8-byte value, which stays in its register: read
//   member by member, GCC stores the returned vector and loads it back,
//   about 9 cycles more;
// - the squared length is summed in every lane, (x*x + y*y) + z*z as in the
//   scalar formula, so the square root and the division need no broadcast;
// - the halving, with the sign of the third channel, comes before the
//   division, leaving one addition after it.
// The floats are those of the scalar formulas in round-to-nearest, the mode
// renderers run in (flush-to-zero or not): above the subnormal range halving
// is exact, so 0.5 + x/2 rounds as (x + 1) * 0.5 does and (x/2) / m as
// (x/m) / 2; below it, adding 0.5 gives 0.5 either way. Lane 3 repeats z
// and is never read.
inline void NormalChannels(const AtVector& v, float out[4]) {
#if defined(__SSE2__) || defined(_M_X64)
  double xy;
  std::memcpy(&xy, &v, sizeof xy);
  const __m128 xy0 = _mm_castpd_ps(_mm_set_sd(xy));
  const __m128 x = _mm_shuffle_ps(xy0, xy0, _MM_SHUFFLE(0, 0, 0, 0));
  const __m128 y = _mm_shuffle_ps(xy0, xy0, _MM_SHUFFLE(1, 1, 1, 1));
  const __m128 z = _mm_set1_ps(v.z);
  const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z));
  const __m128 xyzz = _mm_shuffle_ps(xy0, z, _MM_SHUFFLE(0, 0, 1, 0));
  __m128 halved = _mm_mul_ps(xyzz, _mm_setr_ps(0.5f, 0.5f, -0.5f, -0.5f));
  // The sum is never negative: "not at most 0" is "not 0", NaN included,
  // in one compare; sqrt(sum) is 0 exactly when the sum is.
  if (!(_mm_cvtss_f32(sum) <= 0.0f)) halved = _mm_div_ps(halved, _mm_sqrt_ps(sum));
  const __m128 r = _mm_add_ps(halved, _mm_setr_ps(0.5f, 0.5f, 0.5f, 0.0f));
  // The clamps as in Clamp. Constants with a 0 in the unread lane are loaded
  // whole; a four-times-repeated one costs two instructions to build.
  _mm_storeu_ps(out, _mm_max_ps(_mm_setr_ps(0.0f, 0.0f, 0.5f, 0.0f),
                                _mm_min_ps(_mm_setr_ps(1.0f, 1.0f, 1.0f, 0.0f), r)));
#else
  AtVector n = v;
  const float m = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  if (m != 0.0f) n = AtVector(v.x / m, v.y / m, v.z / m);
  out[0] = Clamp((n.x + 1.0f) * 0.5f, 0.0f, 1.0f);
  out[1] = Clamp((n.y + 1.0f) * 0.5f, 0.0f, 1.0f);
  out[2] = Clamp(0.5f - 0.5f * n.z, 0.5f, 1.0f);
#endif
}

// The three channel values by pass kind (`out` has room for four floats).
// `sample` is the renderer's sample that `w` was loaded from.
template <PassKind Kind, int Type, DepthRange Range>
inline void Convert(const Prepared& c, const WorkPixel& w, const float* sample, float out[4]) {
  if constexpr (Kind == PassKind::Beauty) {
    (void)sample;
    // Transformed in `out`, whose fourth float is the work pixel's p3.
    out[0] = w.p[0];
    out[1] = w.p[1];
    out[2] = w.p[2];
    out[3] = w.p[3];
    c.ops.colorTransform(c.context->colorManager, c.context->colorSpace, true, true, nullptr, out,
                         nullptr, nullptr, nullptr);
  } else if constexpr (Kind == PassKind::Normals) {
    // sqrt(s) is exactly 0 only when s is, so the length's zero test needs
    // no square root.
    if (ZeroLength<Type>(w, sample)) {
      out[0] = c.context->bgColor.r;
      out[1] = c.context->bgColor.g;
      out[2] = c.context->bgColor.b;
      return;
    }
    if constexpr (Type == AI_TYPE_VECTOR) {
      // The renderer's vector samples are AtVectors: handed over in place,
      // without a copy to build and store first.
      NormalChannels(c.ops.vectorByMatrix(c.context->worldToScreen,
                                          *reinterpret_cast<const AtVector*>(sample)),
                     out);
    } else {
      NormalChannels(
          c.ops.vectorByMatrix(c.context->worldToScreen, AtVector(w.p[0], w.p[1], w.p[2])), out);
    }
  } else {
    static_assert(Kind == PassKind::Depth, "the encoder knows beauty, normals and depth");
    (void)sample;
    if constexpr (Type == AI_TYPE_FLOAT) {
      // p0 = p1 = p2: one computation gives all three.
      out[0] = out[1] = out[2] = DepthValue<Range>(c, w.p[0]);
    } else {
      for (int i = 0; i < 3; ++i) out[i] = DepthValue<Range>(c, w.p[i]);
    }
  }
}

// The loop for one kind, type, channel count and depth range: nothing is
// decided per pixel but what the sample itself decides. `values` is the
// caller's room for a pixel's four channel values: memory the renderer
// calls could read, as far as the compiler knows, so it stores a normal's
// values with one instruction and reads each back after the calls before
// it, instead of taking them apart into registers to keep across the calls.
template <PassKind Kind, int Type, int Channels, DepthRange Range>
void EncodeRows(const Prepared& prepared, const float* samples, int bucket_x, int bucket_y,
                int width, int height, uint8_t* out, float* values) {
  constexpr std::size_t kStride = SampleFloats(Type);
  // A copy the renderer calls cannot change: the operations and the context's
  // address stay in registers instead of being read again after each call.
  const Prepared c = prepared;
  const AtRGB bg = c.context->bgColor;
  const auto quantize = c.ops.quantize;
  for (int row = 0; row < height; ++row) {
    const int y = bucket_y + row;
    for (int col = 0; col < width; ++col) {
      const int x = bucket_x + col;
      const WorkPixel w = Load<Type>(samples, bg);
      Convert<Kind, Type, Range>(c, w, samples, values);
      samples += kStride;
      // Each channel quantised with dithering keyed by the image pixel.
      out[0] = quantize(x, y, 0, values[0], true);
      out[1] = quantize(x, y, 1, values[1], true);
      out[2] = quantize(x, y, 2, values[2], true);
      if constexpr (Channels == 4) out[3] = quantize(x, y, 3, w.alpha, true);
      out += Channels;
    }
  }
}

using RowsFunction = void (*)(const Prepared&, const float*, int, int, int, int, uint8_t*, float*);

template <PassKind Kind, int Type>
RowsFunction RowsFor(int channels, DepthRange range) {
  if constexpr (Kind == PassKind::Depth) {
    if (range == DepthRange::Zero) {
      return channels == 4 ? EncodeRows<Kind, Type, 4, DepthRange::Zero>
                           : EncodeRows<Kind, Type, 3, DepthRange::Zero>;
    }
  }
  return channels == 4 ? EncodeRows<Kind, Type, 4, DepthRange::NonZero>
                       : EncodeRows<Kind, Type, 3, DepthRange::NonZero>;
}

template <PassKind Kind>
RowsFunction RowsFor(int pixel_type, int channels, DepthRange range) {
  switch (pixel_type) {
    case AI_TYPE_FLOAT: return RowsFor<Kind, AI_TYPE_FLOAT>(channels, range);
    case AI_TYPE_RGB: return RowsFor<Kind, AI_TYPE_RGB>(channels, range);
    case AI_TYPE_RGBA: return RowsFor<Kind, AI_TYPE_RGBA>(channels, range);
    case AI_TYPE_VECTOR: return RowsFor<Kind, AI_TYPE_VECTOR>(channels, range);
    default:  // any other type: zeros, opaque; the samples are not read
      return RowsFor<Kind, AI_TYPE_NONE>(channels, range);
  }
}

}  // namespace

PassEncoder::PassEncoder(const EncoderContext& context, const RendererOps& ops)
    : context_(context), ops_(ops) {}

void PassEncoder::EncodeBucket(PassKind kind, int pixel_type, const void* samples, int bucket_x,
                               int bucket_y, int width, int height, uint8_t* out) const {
  const Prepared c{&context_, ops_, context_.maxDepth - context_.minDepth};
  const int channels = context_.channels;
  const DepthRange range = c.depthRange == 0.0f ? DepthRange::Zero : DepthRange::NonZero;
  RowsFunction rows = nullptr;
  switch (kind) {
    case PassKind::Beauty: rows = RowsFor<PassKind::Beauty>(pixel_type, channels, range); break;
    case PassKind::Normals: rows = RowsFor<PassKind::Normals>(pixel_type, channels, range); break;
    case PassKind::Depth: rows = RowsFor<PassKind::Depth>(pixel_type, channels, range); break;
    default:  // control-image kinds are not encoded from samples
      return;
  }
  alignas(16) float values[4];
  rows(c, static_cast<const float*>(samples), bucket_x, bucket_y, width, height, out, values);
}

}  // namespace controlnet
