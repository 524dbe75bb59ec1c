// Guards the encoder's fast paths: over many random samples (NaN, infinities,
// huge, tiny and negative values included) and random contexts, the bytes
// EncodeBucket writes must equal those of the plain per-pixel
// reference of support/reference_encoding.h, written straight from the
// encoding rules, for every pass kind, pixel type and channel count. Two sets
// of renderer operations: the stand-in renderer's own, and stricter ones whose
// bytes change with every bit of every value they are given.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "streaming/pass_encoder.h"
#include "support/reference_encoding.h"

namespace {

using controlnet::EncoderContext;
using controlnet::PassEncoder;
using controlnet::PassKind;
using controlnet::RendererOps;

// ---- strict renderer operations -----------------------------------------------

uint32_t Bits(float f) {
  if (std::isnan(f)) return 0x7FC00000u;  // every NaN is a NaN to a renderer
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

uint32_t Mix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  h ^= h >> 16;
  return h;
}

// Every input bit shows in the byte (up to hash collisions).
uint8_t StrictQuantize(int x, int y, int channel, float value, bool dither) {
  const uint32_t h =
      Mix(Bits(value) ^
          Mix(static_cast<uint32_t>(x) * 0x9e3779b9u ^ static_cast<uint32_t>(y) * 0x85ebca6bu ^
              static_cast<uint32_t>(channel) * 0xc2b2ae35u ^ (dither ? 0x27d4eb2fu : 0u)));
  return static_cast<uint8_t>(h ^ (h >> 8) ^ (h >> 16) ^ (h >> 24));
}

// Mixes all four floats (the alpha too) into each colour channel.
bool StrictTransform(AtNode* manager, AtString space, bool is_output, bool dither,
                     const AtBBox2* roi, void* src, const AtChannelLayout* src_layout, void* dst,
                     const AtChannelLayout* dst_layout) {
  if (!is_output || !dither || roi != nullptr || src_layout != nullptr || dst != nullptr ||
      dst_layout != nullptr || manager == nullptr || space.empty()) {
    return false;  // leaves the pixel alone: its bytes would show it
  }
  float* p = static_cast<float*>(src);
  const float r = p[0], g = p[1], b = p[2], a = p[3];
  p[0] = r * 0.5f + g * 0.25f + a * 0.125f + 0.0625f;
  p[1] = g * 0.75f - b * 0.125f + a * 0.25f;
  p[2] = b * 1.5f + r * 0.0625f - a * 0.5f;
  p[3] = -7.0f;  // never read back
  return true;
}

const RendererOps kStrictOps{StrictTransform, AiM4VectorByMatrixMult, StrictQuantize};

// ---- random data ------------------------------------------------------------------

class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}

  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(engine_); }
  float Uniform(float lo, float hi) {
    return std::uniform_real_distribution<float>(lo, hi)(engine_);
  }

  // Mostly ordinary values, often the special ones.
  float Value() {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    switch (Int(0, 20)) {
      case 0: return std::numeric_limits<float>::quiet_NaN();
      case 1: return kInf;
      case 2: return -kInf;
      case 3: return Uniform(1e30f, 3e38f) * (Int(0, 1) ? 1.0f : -1.0f);
      case 4: return Uniform(0.0f, 1e-30f) * (Int(0, 1) ? 1.0f : -1.0f);  // tiny, denormal
      case 5: return std::numeric_limits<float>::denorm_min();
      case 6: return 0.0f;
      case 7: return -0.0f;
      case 8: return 1.0f;
      case 9: return Uniform(-100.0f, 100.0f);
      case 10: return static_cast<float>(Int(-3, 3)) * 0.5f;                 // exact halves
      case 11: return Uniform(1e-22f, 1e-18f) * (Int(0, 1) ? 1.0f : -1.0f);  // squares near 0
      default: return Uniform(-0.5f, 1.5f);
    }
  }

  EncoderContext Context(bool with_alpha) {
    EncoderContext c;
    c.bgColor = AtRGB(Ordinary(), Ordinary(), Ordinary());
    c.minDepth = Ordinary();
    c.maxDepth = Int(0, 4) == 0 ? c.minDepth : Ordinary();  // equal bounds too
    for (auto& row : c.worldToScreen.data) {
      for (float& m : row) m = Int(0, 9) == 0 ? 0.0f : Uniform(-3.0f, 3.0f);
    }
    if (Int(0, 9) == 0) c.worldToScreen = AtMatrix{};  // every direction maps to zero
    c.colorManager = reinterpret_cast<AtNode*>(0x1000);
    static const char* const kSpaces[] = {"sRGB", "linear"};
    c.colorSpace = AtString(kSpaces[Int(0, 1)]);
    c.channels = with_alpha ? 4 : 3;
    return c;
  }

 private:
  // Contexts: mostly plain numbers, sometimes special ones.
  float Ordinary() { return Int(0, 5) == 0 ? Value() : Uniform(-20.0f, 20.0f); }

  std::mt19937 engine_;
};

std::vector<float> Samples(Random& random, int pixel_type, int pixels) {
  std::vector<float> samples(controlnet::SampleFloats(pixel_type) *
                             static_cast<std::size_t>(pixels));
  for (float& v : samples) v = random.Value();
  if (pixel_type == AI_TYPE_RGBA || pixel_type == AI_TYPE_VECTOR || pixel_type == AI_TYPE_RGB) {
    // Zero vectors and ordinary alphas often enough to matter.
    const std::size_t stride = controlnet::SampleFloats(pixel_type);
    for (std::size_t i = 0; i + stride <= samples.size(); i += stride) {
      const int pick = random.Int(0, 5);
      if (pick == 0) samples[i] = samples[i + 1] = samples[i + 2] = 0.0f;
      if (pick == 1 && stride == 4) samples[i + 3] = random.Uniform(0.0f, 1.0f);
    }
  }
  return samples;
}

std::string Hex(const uint8_t* bytes, std::size_t n) {
  static const char* const kDigits = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
    text += ' ';
  }
  return text;
}

struct OpsCase {
  const char* name;
  RendererOps ops;
};

TEST(PerfEquivalence, EncoderBytesEqualThePlainReference) {
  const OpsCase op_sets[] = {{"stand-in renderer", controlnet::RendererOperations()},
                             {"strict", kStrictOps}};
  const PassKind kinds[] = {PassKind::Beauty, PassKind::Normals, PassKind::Depth};
  // The four types the driver takes, and others that encode as zeros.
  const int types[] = {AI_TYPE_FLOAT, AI_TYPE_RGB, AI_TYPE_RGBA, AI_TYPE_VECTOR, 0, 8,
                       AI_TYPE_NONE};
  Random random(20240611);
  std::size_t pixels_compared = 0;
  for (const OpsCase& op_set : op_sets) {
    for (PassKind kind : kinds) {
      for (int type : types) {
        for (bool with_alpha : {false, true}) {
          SCOPED_TRACE(std::string(op_set.name) + ", kind " +
                       std::to_string(static_cast<int>(kind)) + ", type " + std::to_string(type) +
                       (with_alpha ? ", 4 channels" : ", 3 channels"));
          const int channels = with_alpha ? 4 : 3;
          for (int trial = 0; trial < 24; ++trial) {
            const EncoderContext context = random.Context(with_alpha);
            const PassEncoder encoder(context, op_set.ops);
            const int width = random.Int(1, 19);
            const int height = random.Int(1, 7);
            const int bucket_x = random.Int(-40, 4000);
            const int bucket_y = random.Int(-40, 4000);
            const int pixels = width * height;
            const std::vector<float> samples = Samples(random, type, pixels);
            const std::size_t floats = controlnet::SampleFloats(type);
            // Types the encoder never reads get no sample data at all.
            const float* data = floats == 0 ? nullptr : samples.data();

            std::vector<uint8_t> want(static_cast<std::size_t>(pixels * channels));
            for (int i = 0; i < pixels; ++i) {
              testsupport::ReferenceEncodePixel(context, op_set.ops, kind, type,
                                                data == nullptr ? nullptr : data + i * floats,
                                                bucket_x + i % width, bucket_y + i / width,
                                                &want[static_cast<std::size_t>(i * channels)]);
            }
            // One guard byte past the end: nothing may be written there.
            std::vector<uint8_t> got(want.size() + 1, 0xA5);
            encoder.EncodeBucket(kind, type, data, bucket_x, bucket_y, width, height, got.data());
            ASSERT_EQ(got.back(), 0xA5) << "written past the bucket";
            got.pop_back();
            ASSERT_EQ(got, want) << "bucket " << width << "x" << height << " at (" << bucket_x
                                 << ", " << bucket_y << ")\n got  " << Hex(got.data(), got.size())
                                 << "\n want " << Hex(want.data(), want.size());

            // A one-pixel bucket of any of its pixels agrees too.
            const int i = random.Int(0, pixels - 1);
            uint8_t one[4] = {0, 0, 0, 0};
            encoder.EncodeBucket(kind, type, data == nullptr ? nullptr : data + i * floats,
                                 bucket_x + i % width, bucket_y + i / width, 1, 1, one);
            ASSERT_EQ(0, std::memcmp(one, &want[static_cast<std::size_t>(i * channels)],
                                     static_cast<std::size_t>(channels)));
            pixels_compared += static_cast<std::size_t>(pixels);
          }
        }
      }
    }
  }
  EXPECT_GT(pixels_compared, 50000u);
}

}  // namespace
