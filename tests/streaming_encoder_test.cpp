// The pass encoder driven with the test's own renderer operations, which
// record what they are given: every float handed to the quantiser is checked
// against a hand-worked value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "standin/render_host.h"
#include "streaming/pass_encoder.h"
#include "support/plugin_fixture.h"

namespace {

using controlnet::EncoderContext;
using controlnet::PassEncoder;
using controlnet::PassKind;
using controlnet::RendererOps;

// A NaN is unequal to itself, so expected values that use this constant have to be compared with
// SameFloat.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct QuantizeCall {
  int x, y, channel;
  float value;
  bool dither;
};

// The pointers for the region, the layouts and the destination are kept only as null or not,
// because that is all the tests ask about them. The four floats are copied, as the transform then
// overwrites the originals.
struct TransformCall {
  AtNode* manager;
  std::string space;
  bool is_output, dither, roi_null, layouts_null, dst_null;
  float in[4];
};

struct Trace {
  std::vector<QuantizeCall> quantized;
  std::vector<TransformCall> transforms;
  std::vector<AtVector> directions;
};
// The fakes are plain functions with nowhere to carry state, so they find their record here. A
// test must set it before encoding and on the same thread, as the fakes use it without a null
// check. It is cleared afterwards so that it does not point to a Trace that has gone.
thread_local Trace* g_trace = nullptr;

// Halves and lifts red, green and blue: exact in floats, and plainly not the
// identity.
bool FakeTransform(AtNode* manager, AtString space, bool is_output, bool dither, const AtBBox2* roi,
                   void* src, const AtChannelLayout* src_layout, void* dst,
                   const AtChannelLayout* dst_layout) {
  float* p = static_cast<float*>(src);
  // Recorded before the loop below changes the values in place. Four floats are read, so the
  // caller has to supply an alpha even when only three channels are encoded.
  g_trace->transforms.push_back({manager,
                                 space.c_str() ? space.c_str() : "",
                                 is_output,
                                 dither,
                                 roi == nullptr,
                                 src_layout == nullptr && dst_layout == nullptr,
                                 dst == nullptr,
                                 {p[0], p[1], p[2], p[3]}});
  // An input of 0.5 becomes 0.375 and 0 becomes 0.125. Alpha is left alone, so an alpha changed
  // anywhere else would show.
  for (int i = 0; i < 3; ++i) p[i] = p[i] * 0.5f + 0.125f;
  return true;
}

// A naive row-vector product by the upper 3x3.
AtVector FakeVectorByMatrix(const AtMatrix& m, const AtVector& v) {
  g_trace->directions.push_back(v);
  AtVector r(0.0f, 0.0f, 0.0f);
  const float in[3] = {v.x, v.y, v.z};
  float out[3] = {0.0f, 0.0f, 0.0f};
  for (int c = 0; c < 3; ++c) {
    // The vector's components select the matrix rows. With diag(2, 3, -4) the normal (0, 1, 1)
    // becomes (0, 3, -4), whose length of 5 gives the fifths in the table.
    for (int k = 0; k < 3; ++k) out[c] += in[k] * m.data[k][c];
  }
  r.x = out[0];
  r.y = out[1];
  r.z = out[2];
  return r;
}

// Answers with its own call number, so each byte names the call behind it.
uint8_t FakeQuantize(int x, int y, int channel, float value, bool dither) {
  g_trace->quantized.push_back({x, y, channel, value, dither});
  // The call is stored first, so the first answer is 0. The byte would wrap after 256 calls; the
  // largest bucket here makes 6 * 4 = 24.
  return static_cast<uint8_t>(g_trace->quantized.size() - 1);
}

const RendererOps kFakeOps{FakeTransform, FakeVectorByMatrix, FakeQuantize};

// Not the address of a node. It is only passed along and compared, and must not be dereferenced.
AtNode* const kManager = reinterpret_cast<AtNode*>(0x1234);

// Fills every field the tests depend on without needing a node or a camera. The scale differs on
// each axis and is negative on z, so a swapped axis or a lost sign changes the result.
EncoderContext Context(AtRGB bg, float min_depth, float max_depth, bool with_alpha) {
  EncoderContext c;
  c.bgColor = bg;
  c.minDepth = min_depth;
  c.maxDepth = max_depth;
  c.worldToScreen = testsupport::Diagonal(2.0f, 3.0f, -4.0f);
  c.colorManager = kManager;
  c.colorSpace = AtString("sRGB");
  c.channels = with_alpha ? 4 : 3;
  return c;
}

// The comparison is exact, with no tolerance, so expected values must be exact in floats or be
// written with the same steps of arithmetic as the encoder uses.
bool SameFloat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

const AtRGB kBg(0.25f, 0.5f, 0.75f);
const AtRGB kBlack(0.0f, 0.0f, 0.0f);

struct PixelCase {
  const char* what;
  PassKind kind;
  int type;
  // How many of the four are read depends on the type: one for FLOAT, three for RGB and VECTOR,
  // four for RGBA, and none for a type the encoder does not handle.
  float sample[4];
  AtRGB bg;
  // The bounds may be reversed: with 10 and 0, a depth of 0 gives (0 - 10) / (0 - 10) = 1. With
  // equal bounds of 5, a depth above gives 1 and one below gives 0, and a depth of exactly 5 is
  // expected to be 0 rather than the NaN of 0 / 0.
  float min_depth, max_depth;
  // For beauty, red 1 at alpha 0.5 over 0.25 is 0.5 + 0.125 = 0.625, which the fake transform
  // turns into 0.4375. For normals, x and y are (n + 1) / 2 but z is 0.5 - 0.5 * n, so -1 on z
  // gives 1. Types without an alpha of their own expect 1 in the last place.
  float expected[4];  // the three channel values, then the alpha value
};

// Hand-worked: transform is v/2 + 1/8; worldToScreen is diag(2, 3, -4).
const PixelCase kPixelCases[] = {
    // Beauty: composite over bgColor, then the transform.
    {"rgba a=0 is bg",
     PassKind::Beauty,
     AI_TYPE_RGBA,
     {1, 0.5f, 0, 0},
     kBg,
     2,
     6,
     {0.25f, 0.375f, 0.5f, 0}},
    {"rgba a=1 is the colour",
     PassKind::Beauty,
     AI_TYPE_RGBA,
     {1, 0.5f, 0, 1},
     kBg,
     2,
     6,
     {0.625f, 0.375f, 0.125f, 1}},
    {"rgba a=0.5 over bg",
     PassKind::Beauty,
     AI_TYPE_RGBA,
     {1, 0, 0, 0.5f},
     kBg,
     2,
     6,
     {0.4375f, 0.25f, 0.3125f, 0.5f}},
    {"rgba a=0.5 r=1 over black",
     PassKind::Beauty,
     AI_TYPE_RGBA,
     {1, 0, 0, 0.5f},
     kBlack,
     2,
     6,
     {0.375f, 0.125f, 0.125f, 0.5f}},
    {"rgb",
     PassKind::Beauty,
     AI_TYPE_RGB,
     {0.5f, 0.25f, 1, 0},
     kBg,
     2,
     6,
     {0.375f, 0.25f, 0.625f, 1}},
    {"float",
     PassKind::Beauty,
     AI_TYPE_FLOAT,
     {0.5f, 0, 0, 0},
     kBg,
     2,
     6,
     {0.375f, 0.375f, 0.375f, 1}},
    {"other type is black",
     PassKind::Beauty,
     0x08,
     {9, 9, 9, 9},
     kBg,
     2,
     6,
     {0.125f, 0.125f, 0.125f, 1}},
    // Normals: no colour transform.
    {"zero normal is bg",
     PassKind::Normals,
     AI_TYPE_VECTOR,
     {0, 0, 0, 0},
     kBg,
     2,
     6,
     {0.25f, 0.5f, 0.75f, 1}},
    {"toward -z",
     PassKind::Normals,
     AI_TYPE_VECTOR,
     {0, 0, 0.25f, 0},
     kBg,
     2,
     6,
     {0.5f, 0.5f, 1.0f, 1}},
    {"toward +z",
     PassKind::Normals,
     AI_TYPE_VECTOR,
     {0, 0, -0.5f, 0},
     kBg,
     2,
     6,
     {0.5f, 0.5f, 0.5f, 1}},
    {"toward +x",
     PassKind::Normals,
     AI_TYPE_VECTOR,
     {3, 0, 0, 0},
     kBg,
     2,
     6,
     {1.0f, 0.5f, 0.5f, 1}},
    {"normalised after the transform",
     PassKind::Normals,
     AI_TYPE_VECTOR,
     {0, 1, 1, 0},
     kBg,
     2,
     6,
     {0.5f, (3.0f / 5.0f + 1.0f) * 0.5f, 0.5f - 0.5f * (-4.0f / 5.0f), 1}},
    {"toward -x clamps nothing",
     PassKind::Normals,
     AI_TYPE_VECTOR,
     {-1, 0, 0, 0},
     kBg,
     2,
     6,
     {0.0f, 0.5f, 0.5f, 1}},
    {"NaN passes the clamps",
     PassKind::Normals,
     AI_TYPE_VECTOR,
     {kNaN, 0, 0, 0},
     kBg,
     2,
     6,
     {kNaN, kNaN, kNaN, 1}},
    {"rgba normal keeps its alpha",
     PassKind::Normals,
     AI_TYPE_RGBA,
     {0, 0, 0.25f, 1},
     kBg,
     2,
     6,
     {0.5f, 0.5f, 1.0f, 1}},
    {"other type normal is bg",
     PassKind::Normals,
     0xFF,
     {1, 1, 1, 1},
     kBg,
     2,
     6,
     {0.25f, 0.5f, 0.75f, 1}},
    // Depth: (d - min) / (max - min), clamped, per component.
    {"depth at min", PassKind::Depth, AI_TYPE_FLOAT, {2, 0, 0, 0}, kBg, 2, 6, {0, 0, 0, 1}},
    {"depth at max", PassKind::Depth, AI_TYPE_FLOAT, {6, 0, 0, 0}, kBg, 2, 6, {1, 1, 1, 1}},
    {"depth between",
     PassKind::Depth,
     AI_TYPE_FLOAT,
     {4, 0, 0, 0},
     kBg,
     2,
     6,
     {0.5f, 0.5f, 0.5f, 1}},
    {"depth before min", PassKind::Depth, AI_TYPE_FLOAT, {1, 0, 0, 0}, kBg, 2, 6, {0, 0, 0, 1}},
    {"depth beyond max", PassKind::Depth, AI_TYPE_FLOAT, {8, 0, 0, 0}, kBg, 2, 6, {1, 1, 1, 1}},
    {"depth NaN",
     PassKind::Depth,
     AI_TYPE_FLOAT,
     {kNaN, 0, 0, 0},
     kBg,
     2,
     6,
     {kNaN, kNaN, kNaN, 1}},
    {"depth per component", PassKind::Depth, AI_TYPE_RGB, {2, 4, 6, 0}, kBg, 2, 6, {0, 0.5f, 1, 1}},
    {"rgba depth is composited",
     PassKind::Depth,
     AI_TYPE_RGBA,
     {6, 6, 6, 0.5f},
     kBg,
     2,
     6,
     {0.28125f, 0.3125f, 0.34375f, 0.5f}},
    {"default range: 0 is bright",
     PassKind::Depth,
     AI_TYPE_FLOAT,
     {0, 0, 0, 0},
     kBg,
     10,
     0,
     {1, 1, 1, 1}},
    {"default range: 10 is black",
     PassKind::Depth,
     AI_TYPE_FLOAT,
     {10, 0, 0, 0},
     kBg,
     10,
     0,
     {0, 0, 0, 1}},
    {"default range: 5",
     PassKind::Depth,
     AI_TYPE_FLOAT,
     {5, 0, 0, 0},
     kBg,
     10,
     0,
     {0.5f, 0.5f, 0.5f, 1}},
    {"default range: 20 clamps",
     PassKind::Depth,
     AI_TYPE_FLOAT,
     {20, 0, 0, 0},
     kBg,
     10,
     0,
     {0, 0, 0, 1}},
    {"equal bounds: above", PassKind::Depth, AI_TYPE_FLOAT, {6, 0, 0, 0}, kBg, 5, 5, {1, 1, 1, 1}},
    {"equal bounds: below", PassKind::Depth, AI_TYPE_FLOAT, {4, 0, 0, 0}, kBg, 5, 5, {0, 0, 0, 1}},
    {"equal bounds: equal gives 0",
     PassKind::Depth,
     AI_TYPE_FLOAT,
     {5, 0, 0, 0},
     kBg,
     5,
     5,
     {0, 0, 0, 1}},
    {"other type depth", PassKind::Depth, 0x01, {9, 9, 9, 9}, kBg, 2, 6, {0, 0, 0, 1}},
};

TEST(PassEncoder, EncodesEachSampleByTheRules) {
  for (const PixelCase& t : kPixelCases) {
    SCOPED_TRACE(t.what);
    Trace trace;
    g_trace = &trace;
    // Four channels are asked for in every case, so that the alpha handed to the quantiser can be
    // checked as well as the three colours.
    const PassEncoder encoder(Context(t.bg, t.min_depth, t.max_depth, true), kFakeOps);
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // A bucket of one pixel whose corner is not the origin, so that the coordinates received are
    // the image's and not the bucket's.
    encoder.EncodeBucket(t.kind, t.type, t.sample, 17, 9, 1, 1, out);
    g_trace = nullptr;

    ASSERT_EQ(trace.quantized.size(), 4u);
    for (int c = 0; c < 4; ++c) {
      const QuantizeCall& q = trace.quantized[c];
      EXPECT_EQ(q.x, 17);
      EXPECT_EQ(q.y, 9);
      EXPECT_EQ(q.channel, c);
      EXPECT_TRUE(q.dither);
      EXPECT_TRUE(SameFloat(q.value, t.expected[c]))
          << "channel " << c << ": " << q.value << " != " << t.expected[c];
      EXPECT_EQ(out[c], c);  // byte c is the quantiser's answer for channel c
    }
    // The colour transform is for beauty only, once per pixel.
    EXPECT_EQ(trace.transforms.size(), t.kind == PassKind::Beauty ? 1u : 0u);
    // A result equal to the background is taken as the sign that there was no direction to
    // transform, as with a zero normal or an unsupported type. A new normals row with a real
    // direction must therefore not expect exactly the background colour. The NaN row compares
    // unequal and so counts as a real direction.
    const bool zero_normal =
        t.expected[0] == t.bg.r && t.expected[1] == t.bg.g && t.expected[2] == t.bg.b;
    EXPECT_EQ(trace.directions.size(), t.kind == PassKind::Normals && !zero_normal ? 1u : 0u);
  }
}

TEST(PassEncoder, TransformGetsTheCompositeInPlaceWithTheRendererArguments) {
  Trace trace;
  g_trace = &trace;
  // Only three channels are encoded here, yet the transform must still be given the sample's alpha
  // as its fourth float.
  const PassEncoder encoder(Context(kBg, 2, 6, false), kFakeOps);
  const float sample[4] = {1, 0, 0, 0.5f};
  uint8_t out[3];
  encoder.EncodeBucket(PassKind::Beauty, AI_TYPE_RGBA, sample, 0, 0, 1, 1, out);
  g_trace = nullptr;
  ASSERT_EQ(trace.transforms.size(), 1u);
  const TransformCall& call = trace.transforms[0];
  EXPECT_EQ(call.manager, kManager);
  EXPECT_EQ(call.space, "sRGB");
  EXPECT_TRUE(call.is_output);
  EXPECT_TRUE(call.dither);
  EXPECT_TRUE(call.roi_null);
  EXPECT_TRUE(call.layouts_null);
  // With no destination the result is written back over the source, which is where the fake puts
  // it and where the encoder has to read it from.
  EXPECT_TRUE(call.dst_null);
  EXPECT_EQ(call.in[0], 0.625f);  // 0.5 * 1 + 0.25 * 0.5
  EXPECT_EQ(call.in[1], 0.25f);
  EXPECT_EQ(call.in[2], 0.375f);
  EXPECT_EQ(call.in[3], 0.5f);  // the sample's own alpha rides along
}

TEST(PassEncoder, BucketWalksRowsWithImageCoordinates) {
  // A 3 x 2 bucket at (-1, 5): depth ramp 0..5 with range 0..10.
  const float depth[6] = {0, 1, 2, 3, 4, 5};
  for (bool with_alpha : {false, true}) {
    SCOPED_TRACE(with_alpha ? "four channels" : "three channels");
    Trace trace;
    g_trace = &trace;
    const PassEncoder encoder(Context(kBg, 0, 10, with_alpha), kFakeOps);
    const int channels = with_alpha ? 4 : 3;
    // One byte more than the bucket needs, filled with 0xEE to show a write past the end.
    std::vector<uint8_t> out(6 * channels + 1, 0xEE);
    encoder.EncodeBucket(PassKind::Depth, AI_TYPE_FLOAT, depth, -1, 5, 3, 2, out.data());
    g_trace = nullptr;
    ASSERT_EQ(trace.quantized.size(), 6u * channels);
    for (int i = 0; i < 6; ++i) {
      for (int c = 0; c < channels; ++c) {
        // Calls run pixel by pixel along a row, with the channels innermost. For three channels, i
        // = 4 and c = 2 is call 14, at x = -1 + 1 = 0 and y = 5 + 1 = 6, with the value 0.4.
        const QuantizeCall& q = trace.quantized[i * channels + c];
        EXPECT_EQ(q.x, -1 + i % 3);
        EXPECT_EQ(q.y, 5 + i / 3);
        EXPECT_EQ(q.channel, c);
        EXPECT_EQ(q.value, c == 3 ? 1.0f : depth[i] / 10.0f);
        EXPECT_EQ(out[i * channels + c], i * channels + c);
      }
    }
    EXPECT_EQ(out[6 * channels], 0xEE);  // nothing past the bucket
  }
}

TEST(PassEncoder, OtherPixelTypesNeverReadTheSamples) {
  Trace trace;
  g_trace = &trace;
  const PassEncoder encoder(Context(kBg, 2, 6, false), kFakeOps);
  std::vector<uint8_t> out(4 * 3);
  // The null sample pointer makes the point: any read through it would crash instead of giving a
  // wrong colour. Four pixels of three channels give the 12 values checked below, running from the
  // background's red to its blue.
  encoder.EncodeBucket(PassKind::Normals, 0x02, nullptr, 0, 0, 2, 2, out.data());
  g_trace = nullptr;
  ASSERT_EQ(trace.quantized.size(), 12u);
  EXPECT_EQ(trace.quantized[0].value, 0.25f);
  EXPECT_EQ(trace.quantized[11].value, 0.75f);
}

TEST(EncoderContext, IsReadFromTheNodeTheOptionsAndTheCamera) {
  testsupport::DriverNode node;
  node.Set("bgColor", "0.1,0.2,0.3");
  node.Set("minDepth", "1.5");
  node.Set("maxDepth", "7");
  node.Set("alphaMode", "fromRGBA");
  const AtMatrix screen = testsupport::Diagonal(2.0f, 3.0f, -4.0f);
  // The camera matrices are shared by the whole test program, so they are set back to the identity
  // at the end of this test.
  standin::SetCameraMatrices(standin::IdentityMatrix(), screen);

  const EncoderContext c = controlnet::ReadEncoderContext(node);
  EXPECT_EQ(c.bgColor.r, 0.1f);
  EXPECT_EQ(c.bgColor.g, 0.2f);
  EXPECT_EQ(c.bgColor.b, 0.3f);
  EXPECT_EQ(c.minDepth, 1.5f);
  EXPECT_EQ(c.maxDepth, 7.0f);
  EXPECT_EQ(c.channels, 4);
  EXPECT_EQ(c.channels, 4);
  EXPECT_EQ(c.colorManager, standin::DefaultColorManager());
  EXPECT_STREQ(c.colorSpace.c_str(), "sRGB");
  for (int r = 0; r < 4; ++r) {
    // All 16 entries are compared, which would also show a transposed copy once the matrix had
    // entries off its diagonal.
    for (int col = 0; col < 4; ++col) EXPECT_EQ(c.worldToScreen.data[r][col], screen.data[r][col]);
  }
  node.Set("alphaMode", "none");
  // The context is a copy of the settings at the moment it is read, so the changed alphaMode is
  // seen by reading it again and not in c.
  EXPECT_EQ(controlnet::ReadEncoderContext(node).channels, 3);
  standin::SetCameraMatrices(standin::IdentityMatrix(), standin::IdentityMatrix());
}

TEST(StandinCamera, VisibleFrameSpansMinusOneToOne) {
  // 90 degrees across, twice as wide as high, five units from the origin.
  const standin::CameraMatrices m =
      standin::LookAtCamera(AtVector(0, 0, 5), AtVector(0, 0, 0), AtVector(0, 1, 0), 90.0f, 2.0f);
  struct Corner {
    float x, y, sx, sy;
  };
  // At 90 degrees and a distance of 5 the half-width is 5 * tan(45) = 5, and the aspect of 2 makes
  // the half-height 2.5. The corner (5, 2.5) should therefore land on (1, 1).
  for (const Corner& k : {Corner{5, 2.5f, 1, 1}, Corner{-5, -2.5f, -1, -1}, Corner{0, 0, 0, 0},
                          Corner{-5, 2.5f, -1, 1}}) {
    const AtHPoint p = AiM4HPointByMatrixMult(m.world_to_screen, AtHPoint(k.x, k.y, 0, 1));
    // The matrix yields homogeneous coordinates, so the screen position exists only after dividing
    // by w.
    EXPECT_NEAR(p.x / p.w, k.sx, 1e-6) << k.x << "," << k.y;
    EXPECT_NEAR(p.y / p.w, k.sy, 1e-6) << k.x << "," << k.y;
  }
  const AtHPoint eye_space = AiM4HPointByMatrixMult(m.world_to_camera, AtHPoint(0, 0, 0, 1));
  EXPECT_NEAR(eye_space.z, -5.0f, 1e-6);  // the camera looks down its -z
  // A surface facing the camera points into negative screen z: bright blue.
  const AtVector facing = AiM4VectorByMatrixMult(m.world_to_screen, AtVector(0, 0, 1));
  // By the rule for normals, blue is 0.5 - 0.5 * z, so any negative z lifts it above 0.5, and a
  // full -1 gives 1.
  EXPECT_LT(facing.z, 0.0f);
}

}  // namespace
