// Render start and bucket streaming through the built plug-in, driven by the
// stand-in render host, with a recording mtoa_callbacks module.
#include "host/log.h"
#include "streaming_support.h"  // first: Python.h precedes standard headers

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "streaming/bucket_stream.h"
#include "support/plugin_fixture.h"

namespace {

using streamtest::Call;
using streamtest::ErrorLines;
using streamtest::InfoLines;
using streamtest::TakeCalls;
using streamtest::UseModule;

// Used as a depth sample, to pin down what the encoding does with a value that no comparison can
// order.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The sRGB encoding curve (the stand-in colour manager's default space).
float Srgb(float c) {
  // Values at or below the threshold, negatives included, take the linear branch, so pow never
  // gets a negative base. An input of -1 gives -12.92, which is left for the quantiser to bring
  // into range.
  if (c <= 0.0031308f) return 12.92f * c;
  return 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

// The quantiser is called with dithering on, so the byte depends on the pixel's position and
// channel as well as on the value. Expected bytes must therefore be made with image coordinates;
// bucket-local ones could differ by a step.
uint8_t Q(int x, int y, int channel, float value) {
  return AiQuantize8bit(x, y, channel, value, true);
}

AtNode* Camera() {
  // The static is initialised once, so every test that needs a camera shares one node and
  // CreateCamera is not asked twice for the same name. EXPECT is used in the lambda because ASSERT
  // returns without a value and would not compile there.
  static AtNode* camera = [] {
    std::string error;
    AtNode* node = standin::CreateCamera("renderCam", &error);
    EXPECT_NE(node, nullptr) << error;
    return node;
  }();
  return camera;
}

void SetOptionsCamera(AtNode* camera) {
  std::string error;
  // ASSERT leaves only this helper when it fails; the calling test carries on.
  ASSERT_TRUE(
      standin::SetParam(standin::Options(), "camera", standin::ParamValue::Pointer(camera), &error))
      << error;
}

// One render of a fresh driver node; closed when it goes.
struct Render {
  // The host keeps the node's pointer, so node is declared first: members are destroyed in reverse
  // order and the node outlives the host. The destructor body runs before either goes, so Close
  // still has both.
  testsupport::DriverNode node;
  standin::RenderHost host{node.get()};
  bool open = false;

  void Start(int xres, int yres, int bucket_size = 64) {
    testsupport::SetResolution(xres, yres);
    host.Initialize();
    // AtBBox2 bounds are inclusive, hence the -1: a 16 x 16 frame is the box (0, 0) to (15, 15).
    OpenWindow(AtBBox2(0, 0, xres - 1, yres - 1), bucket_size);
  }
  void OpenWindow(const AtBBox2& data_window, int bucket_size) {
    // The same box is passed for both windows, so these tests do not tell the two apart. Setting
    // open here lets the destructor close only what was opened, and a test that closes by hand has
    // to clear it.
    host.Open(data_window, data_window, bucket_size);
    open = true;
  }
  // The frame is the node's local data and belongs to the driver. The pointer may be null, as it
  // is while the frame has been put off, so callers check it or know that a frame was made.
  uint8_t* frame() const { return static_cast<uint8_t*>(AiNodeGetLocalData(node.get())); }
  ~Render() {
    if (open) host.Close();
  }
};

class Streaming : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the test makes its render, so that ExpectNothingOutstanding compares against
    // what was already allocated and not against zero.
    blocks_before_ = standin::GetAllocStats().blocks_outstanding;
    standin::SetLogEcho(false);  // every line is checked from the log itself
    UseModule("recorder");
    // Draining here and again in TearDown keeps calls recorded by one test from being counted in
    // the next.
    TakeCalls();
    standin::ClearLog();
    standin::SetCameraMatrices(standin::IdentityMatrix(), standin::IdentityMatrix());
    SetOptionsCamera(nullptr);
  }
  void TearDown() override {
    // A failed ASSERT can leave a test while its allocation limit is still set, so the limit is
    // lifted here whatever happened.
    standin::SetAllocationLimit(0);
    TakeCalls();
    UseModule("");
    EXPECT_FALSE(streamtest::PythonErrorPending());
  }
  // Called after a render has closed: the allocator holds nothing of it.
  void ExpectNothingOutstanding() {
    EXPECT_EQ(standin::GetAllocStats().blocks_outstanding, blocks_before_);
  }
  std::size_t blocks_before_ = 0;
};

// Drops render_setup and render_finished, so a test can count buckets without knowing how many
// renders were opened or closed.
std::vector<Call> BucketCalls(const std::vector<Call>& calls) {
  std::vector<Call> out;
  for (const Call& c : calls) {
    if (c.function == "receive_bucket") out.push_back(c);
  }
  return out;
}

// at() throws when the argument is missing, so a call that is too short fails the test instead of
// reading past the vector.
long long Arg(const Call& call, std::size_t i) { return call.args.at(i).number; }

// ---- render start -------------------------------------------------------------

TEST_F(Streaming, RenderSetupGetsElevenTypedArguments) {
  struct Case {
    const char* what;
    const char* alpha_mode;
    AtNode* camera;
    AtBBox2 window;
    int channels;
    bool is_region;
    long long bucket_count;
  };
  // The count of 85 for 640 x 480 at 64 comes from 10 * 480 / 64 = 75, plus 10 because 480 is not
  // a multiple of 64. The 100 x 50 crop gives 0 + 0 + 1 = 1. The last window runs from 5 to 644
  // and from 5 to 484, which is again 640 x 480, so only its place differs and it does not count
  // as a region.
  const Case cases[] = {
      {"whole frame", "none", Camera(), AtBBox2(0, 0, 639, 479), 3, false, 85},
      {"four channels, no camera", "fromRGBA", nullptr, AtBBox2(0, 0, 639, 479), 4, false, 85},
      {"crop of another size", "dichotomousImageSeg", Camera(), AtBBox2(10, 20, 109, 69), 4, true,
       1},
      {"same size elsewhere is no region", "none", Camera(), AtBBox2(5, 5, 644, 484), 3, false, 85},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      Render render;
      render.node.Set("alphaMode", c.alpha_mode);
      // The options node is shared, so each case sets the camera, null included, before the window
      // is opened and render_setup is sent.
      SetOptionsCamera(c.camera);
      testsupport::SetResolution(640, 480);
      render.host.Initialize();
      // Cleared after Initialize, so that the two info lines checked below are the ones written by
      // opening the window.
      standin::ClearLog();
      TakeCalls();  // the previous case's close sent render_finished
      render.OpenWindow(c.window, 64);
      EXPECT_EQ(InfoLines(),
                (std::vector<std::string>{"[quillor_disp] Sending render start to python",
                                          "[quillor_disp] Render start sent to python"}));
      const auto calls = TakeCalls();
      ASSERT_EQ(calls.size(), 1u);
      ASSERT_EQ(calls[0].function, "render_setup");
      const auto& a = calls[0].args;
      ASSERT_EQ(a.size(), 11u);
      const char* types[] = {"str", "str", "int", "int", "int", "bool",
                             "int", "int", "int", "int", "int"};
      for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(a[i].type, types[i]) << i;
      EXPECT_EQ(a[0].text, AiNodeGetName(render.node.get()));
      // Without a camera the module still gets a string argument, an empty one, so the argument
      // count and types stay the same.
      EXPECT_EQ(a[1].text, c.camera != nullptr ? "renderCam" : "");
      EXPECT_EQ(a[2].number, 640);
      EXPECT_EQ(a[3].number, 480);
      EXPECT_EQ(a[4].number, c.channels);
      EXPECT_EQ(a[5].number, c.is_region ? 1 : 0);
      EXPECT_EQ(a[6].number, c.bucket_count);
      EXPECT_EQ(a[7].number, c.window.minx);
      EXPECT_EQ(a[8].number, c.window.miny);
      EXPECT_EQ(a[9].number, c.window.maxx);
      EXPECT_EQ(a[10].number, c.window.maxy);
    }
    ExpectNothingOutstanding();
  }
}

TEST_F(Streaming, BucketCountIsTheModulesFormulaNotTheTileCount) {
  struct Case {
    int w, h, bucket;
    long long count;
  };
  // ((W/B)*H)/B + (W%B ? H/B : 0) + (H%B ? W/B : 0); a size below 1 gives 0.
  const Case cases[] = {{100, 100, 64, 3},  {960, 540, 64, 141}, {1920, 1080, 64, 536},
                        {512, 512, 64, 64}, {100, 100, 0, 0},    {100, 100, -16, 0},
                        {10, 10, 1, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " @" + std::to_string(c.bucket));
    Render render;
    TakeCalls();  // the previous case's close sent render_finished
    render.Start(c.w, c.h, c.bucket);
    const auto calls = TakeCalls();
    // No bucket is written here, so the one call left is render_setup, whose argument 6 is the
    // count.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(Arg(calls[0], 6), c.count);
  }
}

// ---- bucket streaming -----------------------------------------------------------

struct Samples {
  // One sample set per output kind: opaque half grey, depth 1, normals along +z and a quarter-grey
  // RGB. The vectors own the memory that the outputs point to, so a Samples object has to outlive
  // the WriteBucket calls that use it.
  std::vector<float> rgba, z, n, rgb;
  explicit Samples(int pixels)
      : rgba(pixels * 4, 0.5f), z(pixels, 1.0f), n(pixels * 3, 0.0f), rgb(pixels * 3, 0.25f) {
    for (int i = 0; i < pixels; ++i) {
      rgba[i * 4 + 3] = 1.0f;
      n[i * 3 + 2] = 1.0f;
    }
  }
};

TEST_F(Streaming, OnlyRgbaZAndNAreSentInRendererOrderWithOneSerial) {
  Render render;
  render.Start(16, 16, 4);
  TakeCalls();
  Samples s(16);
  render.host.WriteBucket(4, 8, 4, 4,
                          {{"RGBA", AI_TYPE_RGBA, s.rgba.data()},
                           {"Z", AI_TYPE_FLOAT, s.z.data()},
                           {"N", AI_TYPE_VECTOR, s.n.data()},
                           {"P", AI_TYPE_RGB, s.rgb.data()}});
  auto calls = TakeCalls();
  ASSERT_EQ(calls.size(), 3u);
  // The kind codes are 1 for RGBA, 2 for N and 3 for Z. The outputs go in as RGBA, Z, N, so the
  // calls must read 1, 3, 2; sorting by kind would give 1, 2, 3. P is dropped without a call.
  const long long kinds[] = {1, 3, 2};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].function, "receive_bucket");
    ASSERT_EQ(calls[i].args.size(), 8u);
    for (const auto& v : calls[i].args) EXPECT_EQ(v.type, "int");
    EXPECT_EQ(Arg(calls[i], 0), 0);  // serial
    EXPECT_EQ(Arg(calls[i], 1), 4);
    EXPECT_EQ(Arg(calls[i], 2), 8);
    EXPECT_EQ(Arg(calls[i], 3), 4);
    EXPECT_EQ(Arg(calls[i], 4), 4);
    EXPECT_EQ(Arg(calls[i], 5), 3);
    EXPECT_EQ(Arg(calls[i], 6), kinds[i]);
    // Argument 7 is the buffer's address passed as an int. Because one buffer is reused for all
    // three outputs, the module has to use or copy the bytes before its call returns.
    EXPECT_EQ(Arg(calls[i], 7), Arg(calls[0], 7));  // one buffer serves the bucket
    EXPECT_NE(Arg(calls[i], 7), 0);
  }

  // Whole, case-sensitive names only; the renderer's order is kept.
  render.host.WriteBucket(0, 0, 4, 4,
                          {{"rgba", AI_TYPE_RGBA, s.rgba.data()},
                           {"N", AI_TYPE_VECTOR, s.n.data()},
                           {"z", AI_TYPE_FLOAT, s.z.data()},
                           {"RGBA_denoise", AI_TYPE_RGBA, s.rgba.data()},
                           {"Zdepth", AI_TYPE_FLOAT, s.z.data()},
                           {"N2", AI_TYPE_VECTOR, s.n.data()},
                           {"RGB", AI_TYPE_RGB, s.rgb.data()},
                           {"Z", AI_TYPE_FLOAT, s.z.data()},
                           {"", AI_TYPE_FLOAT, s.z.data()},
                           {"RGBA", AI_TYPE_RGBA, s.rgba.data()}});
  calls = TakeCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(Arg(calls[0], 6), 2);
  EXPECT_EQ(Arg(calls[1], 6), 3);
  EXPECT_EQ(Arg(calls[2], 6), 1);
  // All outputs of a bucket carry the same serial. The bucket before used 0, so this one has 1
  // however many outputs it sends.
  for (const Call& c : calls) EXPECT_EQ(Arg(c, 0), 1);
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(Streaming, SerialsCountFromZeroAfterEveryRenderStart) {
  Samples s(4);
  // With a single output per bucket, each bucket makes one receive_bucket call, so the list of
  // serials can be read straight off the calls.
  const std::vector<standin::BucketOutput> outputs = {{"Z", AI_TYPE_FLOAT, s.z.data()}};
  std::vector<long long> serials;
  {
    Render render;
    render.Start(8, 8, 2);
    for (int i = 0; i < 3; ++i) render.host.WriteBucket(2 * i, 0, 2, 2, outputs);
    // The window is opened again without a close in between. The serial must restart at 0, and the
    // check after the block also shows that the first opening leaves no memory behind.
    render.OpenWindow(AtBBox2(0, 0, 7, 7), 2);  // a second render start
    for (int i = 0; i < 2; ++i) render.host.WriteBucket(2 * i, 2, 2, 2, outputs);
    for (const Call& c : BucketCalls(TakeCalls())) serials.push_back(Arg(c, 0));
  }
  EXPECT_EQ(serials, (std::vector<long long>{0, 1, 2, 0, 1}));
  ExpectNothingOutstanding();
}

// Bytes the module must see: the test's own float values, quantised by the
// renderer's quantiser at each pixel's image coordinates.
struct Expected {
  std::vector<uint8_t> bytes;
  void Add(int x, int y, const float v[3], float alpha, int channels) {
    // Colour channels are quantised with their own index 0 to 2 and alpha with index 3. With three
    // channels the alpha is dropped, so a pixel takes 3 bytes instead of 4.
    for (int c = 0; c < 3; ++c) bytes.push_back(Q(x, y, c, v[c]));
    if (channels == 4) bytes.push_back(Q(x, y, 3, alpha));
  }
  std::string str() const { return std::string(bytes.begin(), bytes.end()); }
};

// Takes setup, teardown and the allocation check from Streaming and adds the alphaMode value as
// the parameter, so the one test body runs once per mode.
class StreamingBytes : public Streaming, public ::testing::WithParamInterface<const char*> {};

TEST_P(StreamingBytes, ModuleSeesTheHandWorkedEncoding) {
  // Either mode other than "none" gives four bytes per pixel; the encoding expected for the two is
  // the same.
  const bool with_alpha = std::string(GetParam()) != "none";
  const int ch = with_alpha ? 4 : 3;
  // The bucket covers x 1 to 4 and y 2 to 3 of an 8 x 6 frame, so it touches no edge. Mixing up
  // bucket and image coordinates, or the bucket's row length of 4 and the frame's of 8, would
  // change the bytes.
  const int xres = 8, yres = 6, bx = 1, by = 2, w = 4, h = 2;
  {
    Render render;
    render.node.Set("alphaMode", GetParam());
    render.node.Set("bgColor", "0.25,0.5,0.75");
    render.node.Set("minDepth", "2");
    render.node.Set("maxDepth", "6");
    // The three scales differ and z changes sign, so a normal that is not transformed, or not
    // normalised after it, gives other bytes.
    standin::SetCameraMatrices(standin::IdentityMatrix(), testsupport::Diagonal(2.0f, 3.0f, -4.0f));
    render.Start(xres, yres, 4);
    TakeCalls();

    const float rgba[8][4] = {
        {1, 0.5f, 0, 0}, {1, 0.5f, 0, 1},  {1, 0, 0, 0.5f},           {0.2f, 0.4f, 0.6f, 1},
        {0, 0, 0, 0},    {2, -1, 0.5f, 1}, {0.5f, 0.5f, 0.5f, 0.25f}, {0.9f, 0.1f, 0.3f, 0.75f}};
    // Composite over bgColor (0.25, 0.5, 0.75): a*c + bg*(1-a).
    const float composite[8][3] = {
        {0.25f, 0.5f, 0.75f},
        {1, 0.5f, 0},
        {0.625f, 0.25f, 0.375f},
        {0.2f, 0.4f, 0.6f},
        {0.25f, 0.5f, 0.75f},
        {2, -1, 0.5f},
        {0.25f * 0.5f + 0.25f * 0.75f, 0.25f * 0.5f + 0.5f * 0.75f, 0.25f * 0.5f + 0.75f * 0.75f},
        {0.75f * 0.9f + 0.25f * 0.25f, 0.75f * 0.1f + 0.5f * 0.25f, 0.75f * 0.3f + 0.75f * 0.25f}};
    // With bounds 2 and 6 the depth is (z - 2) / 4, clamped to 0..1: 4 gives 0.5 and 3 gives 0.25,
    // while 1 and 8 fall outside and give 0 and 1. The NaN passes through to the quantiser on both
    // sides of the comparison.
    const float z[8] = {2, 6, 4, 1, 8, kNaN, 3, 5};
    const float z_out[8] = {0, 1, 0.5f, 0, 1, kNaN, 0.25f, 0.75f};
    const float n[8][3] = {{0, 0, 0}, {0, 0, 0.25f}, {0, 0, -0.5f},   {3, 0, 0},
                           {0, 1, 1}, {-1, 0, 0},    {0, 0, -0.125f}, {0, 0, 0}};
    // Through diag(2, 3, -4), normalised: -z is bright, any +z is 0.5.
    const float n_out[8][3] = {{0.25f, 0.5f, 0.75f},
                               {0.5f, 0.5f, 1.0f},
                               {0.5f, 0.5f, 0.5f},
                               {1.0f, 0.5f, 0.5f},
                               {0.5f, (3.0f / 5.0f + 1.0f) * 0.5f, 0.5f - 0.5f * (-4.0f / 5.0f)},
                               {0.0f, 0.5f, 0.5f},
                               {0.5f, 0.5f, 0.5f},
                               {0.25f, 0.5f, 0.75f}};

    Expected beauty, depth, normals;
    for (int i = 0; i < 8; ++i) {
      const int x = bx + i % w, y = by + i / w;
      const float srgb[3] = {Srgb(composite[i][0]), Srgb(composite[i][1]), Srgb(composite[i][2])};
      // Only the colour goes through the sRGB curve; alpha is quantised as it came. Depth and
      // normals skip the curve altogether and are sent opaque.
      beauty.Add(x, y, srgb, rgba[i][3], ch);
      const float d[3] = {z_out[i], z_out[i], z_out[i]};
      depth.Add(x, y, d, 1.0f, ch);
      normals.Add(x, y, n_out[i], 1.0f, ch);
    }

    render.host.WriteBucket(
        bx, by, w, h,
        {{"RGBA", AI_TYPE_RGBA, rgba}, {"Z", AI_TYPE_FLOAT, z}, {"N", AI_TYPE_VECTOR, n}});
    const auto calls = TakeCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].bytes, beauty.str());
    EXPECT_EQ(calls[1].bytes, depth.str());
    EXPECT_EQ(calls[2].bytes, normals.str());

    // The frame holds the streamed beauty bytes (all of them, the fourth
    // included) at the bucket's pixels, and nothing else.
    const uint8_t* frame = render.frame();
    ASSERT_NE(frame, nullptr);
    for (int y = 0; y < yres; ++y) {
      for (int x = 0; x < xres; ++x) {
        const bool inside = x >= bx && x < bx + w && y >= by && y < by + h;
        for (int c = 0; c < ch; ++c) {
          const uint8_t want =
              inside ? beauty.bytes[((y - by) * w + (x - bx)) * ch + c] : uint8_t{0};
          EXPECT_EQ(frame[(y * xres + x) * ch + c], want) << x << "," << y << " byte " << c;
        }
      }
    }

    // The context is read per bucket: with equal depth bounds, above gives
    // 1, below 0, and equal (0/0) is encoded as 0.
    render.node.Set("minDepth", "5");
    render.node.Set("maxDepth", "5");
    // The divisor is 5 - 5 = 0, so 6 gives +infinity, 4 gives -infinity and 5 gives NaN. The
    // infinities clamp to 1 and 0.
    const float z_equal[3] = {6, 4, 5};
    render.host.WriteBucket(0, 0, 3, 1, {{"Z", AI_TYPE_FLOAT, z_equal}});
    Expected equal;
    const float one[3] = {1, 1, 1}, zero[3] = {0, 0, 0};
    equal.Add(0, 0, one, 1.0f, ch);
    equal.Add(1, 0, zero, 1.0f, ch);
    equal.Add(2, 0, zero, 1.0f, ch);
    const auto equal_calls = TakeCalls();
    ASSERT_EQ(equal_calls.size(), 1u);
    EXPECT_EQ(equal_calls[0].bytes, equal.str());
  }
  // The matrices are set for the host as a whole and not for this render, so they are put back
  // once it has closed.
  standin::SetCameraMatrices(standin::IdentityMatrix(), standin::IdentityMatrix());
  ExpectNothingOutstanding();
}

INSTANTIATE_TEST_SUITE_P(AlphaModes, StreamingBytes,
                         ::testing::Values("none", "fromRGBA", "dichotomousImageSeg"));

TEST_F(Streaming, PixelsOutsideTheFrameAreSentButNeverWrittenIntoIt) {
  for (const char* alpha_mode : {"none", "fromRGBA"}) {
    SCOPED_TRACE(alpha_mode);
    const int xres = 4, yres = 3;
    const int ch = std::string(alpha_mode) == "none" ? 3 : 4;
    Render render;
    render.node.Set("alphaMode", alpha_mode);
    render.Start(xres, yres, 4);
    TakeCalls();
    struct Bucket {
      int x, y, w, h;
    };
    // Negative origins, and one reaching past the right and bottom edges.
    const Bucket buckets[] = {{-2, -1, 4, 3}, {2, 1, 4, 4}};
    std::vector<uint8_t> want(static_cast<std::size_t>(xres * yres * ch), 0);
    for (const Bucket& b : buckets) {
      std::vector<float> rgba(static_cast<std::size_t>(b.w * b.h * 4));
      for (int i = 0; i < b.w * b.h; ++i) {
        // A bucket has at most 16 pixels, so i / 16 stays below 1 and red and blue differ from
        // pixel to pixel. A row or column copied to the wrong place therefore shows up.
        rgba[i * 4 + 0] = static_cast<float>(i) / 16.0f;
        rgba[i * 4 + 1] = 0.5f;
        rgba[i * 4 + 2] = 1.0f - static_cast<float>(i) / 16.0f;
        rgba[i * 4 + 3] = 1.0f;
      }
      render.host.WriteBucket(b.x, b.y, b.w, b.h, {{"RGBA", AI_TYPE_RGBA, rgba.data()}});
      const auto calls = TakeCalls();
      ASSERT_EQ(calls.size(), 1u);
      // The module gets the full bucket, overhanging pixels included; clipping applies only to the
      // copy in the frame.
      ASSERT_EQ(calls[0].bytes.size(), static_cast<std::size_t>(b.w * b.h * ch));
      for (int y = b.y; y < b.y + b.h; ++y) {
        for (int x = b.x; x < b.x + b.w; ++x) {
          // The expected frame is built from the bytes the module received, so this checks that
          // the frame holds exactly those bytes and leaves their encoding to the test above.
          if (x < 0 || x >= xres || y < 0 || y >= yres) continue;
          for (int c = 0; c < ch; ++c) {
            want[(y * xres + x) * ch + c] =
                static_cast<uint8_t>(calls[0].bytes[((y - b.y) * b.w + (x - b.x)) * ch + c]);
          }
        }
      }
    }
    // Frame pixel (3, 0) lies in neither bucket and stays as initialised.
    EXPECT_EQ(std::vector<uint8_t>(render.frame(), render.frame() + want.size()), want);
  }
  ExpectNothingOutstanding();
}

TEST_F(Streaming, WithoutAModuleEveryHandOverIsLoggedAndTheRenderGoesOn) {
  const std::string import_error =
      streamtest::PythonErrorLine(controlnet::log::kStream, "Could not import module");
  Samples s(4);
  const std::vector<standin::BucketOutput> outputs = {{"RGBA", AI_TYPE_RGBA, s.rgba.data()},
                                                      {"N", AI_TYPE_VECTOR, s.n.data()},
                                                      {"Z", AI_TYPE_FLOAT, s.z.data()}};
  std::vector<uint8_t> frame_without, frame_with;
  {
    Render render;
    // Switched before Start, so that render_setup also meets the missing module: one import error
    // at open, with both info lines still written.
    UseModule("");
    streamtest::CapturedStderr quiet(false);
    render.Start(4, 2, 2);
    EXPECT_EQ(InfoLines(),
              (std::vector<std::string>{"[quillor_disp] Sending render start to python",
                                        "[quillor_disp] Render start sent to python"}));
    EXPECT_EQ(ErrorLines(), std::vector<std::string>{import_error});
    standin::ClearLog();
    render.host.WriteBucket(0, 0, 2, 2, outputs);
    render.host.WriteBucket(2, 0, 2, 2, outputs);
    // Two buckets with three outputs each make six hand-overs, and each fails and logs by itself.
    // The failure of one output does not stop the rest of the bucket.
    EXPECT_EQ(ErrorLines(), std::vector<std::string>(6, import_error));
    EXPECT_EQ(InfoLines(), std::vector<std::string>(2, "[quillor_disp] driver_write_bucket"));
    // Copied before the extra bucket below is written, so it holds what the two buckets left
    // without a module: 4 x 2 pixels of 3 bytes.
    frame_without.assign(render.frame(), render.frame() + 4 * 2 * 3);

    // The serial went on: the next bucket, with a module, is the third.
    UseModule("recorder");
    render.host.WriteBucket(0, 0, 2, 2, outputs);
    const auto calls = TakeCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(Arg(calls[0], 0), 2);
  }
  {
    Render render;
    render.Start(4, 2, 2);
    render.host.WriteBucket(0, 0, 2, 2, outputs);
    render.host.WriteBucket(2, 0, 2, 2, outputs);
    frame_with.assign(render.frame(), render.frame() + 4 * 2 * 3);
  }
  EXPECT_EQ(frame_without, frame_with);
  // Guards the comparison above: two frames that were never written would be equal as well.
  EXPECT_NE(frame_with, std::vector<uint8_t>(frame_with.size(), 0));
  ExpectNothingOutstanding();
}

TEST_F(Streaming, ABucketWithoutABufferSendsNothingAndStillCounts) {
  Samples s(16);
  {
    Render render;
    render.Start(8, 8, 4);
    TakeCalls();
    standin::ClearLog();
    // One byte short of the 48 that a 4 x 4 bucket of three channels needs. The limit is set after
    // Start, because the 192 bytes of the 8 x 8 frame would be refused under it too.
    standin::SetAllocationLimit(4 * 4 * 3 - 1);
    render.host.WriteBucket(0, 0, 4, 4, {{"RGBA", AI_TYPE_RGBA, s.rgba.data()}});
    standin::SetAllocationLimit(0);
    EXPECT_TRUE(TakeCalls().empty());
    EXPECT_EQ(ErrorLines(), std::vector<std::string>{
                                "[quillor_disp] Could not allocate 48 bytes for the bucket at "
                                "(0, 0); not sent"});
    EXPECT_EQ(InfoLines(), std::vector<std::string>{"[quillor_disp] driver_write_bucket"});
    // The beauty is encoded into the bucket's buffer first, so without that buffer the frame is
    // not touched either and stays at zero.
    EXPECT_EQ(std::vector<uint8_t>(render.frame(), render.frame() + 8 * 8 * 3),
              std::vector<uint8_t>(8 * 8 * 3, 0));

    render.host.WriteBucket(4, 0, 4, 4, {{"RGBA", AI_TYPE_RGBA, s.rgba.data()}});
    const auto calls = TakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    // The refused bucket used up serial 0, so the module sees a gap and not a renumbered sequence.
    EXPECT_EQ(Arg(calls[0], 0), 1);
  }
  ExpectNothingOutstanding();
}

TEST_F(Streaming, BadBucketsAndOutputsGetOneLineAndNoCrash) {
  Samples s(4);
  {
    Render render;
    render.node.Set("bgColor", "0.25,0.5,0.75");
    render.node.Set("alphaMode", "fromRGBA");
    render.Start(4, 4, 2);
    TakeCalls();
    standin::ClearLog();

    // Buckets without pixels: serials 0 and 1 are spent on them.
    render.host.WriteBucket(0, 0, 0, 2, {{"Z", AI_TYPE_FLOAT, s.z.data()}});
    // Zero and negative sizes are both caught before any output is looked at, and each logs one
    // line for the whole bucket.
    render.host.WriteBucket(0, 0, 2, -1, {{"Z", AI_TYPE_FLOAT, s.z.data()}});
    EXPECT_TRUE(TakeCalls().empty());
    EXPECT_EQ(ErrorLines(),
              (std::vector<std::string>{
                  "[quillor_disp] Bucket at (0, 0) of 0 x 2 pixels has no pixels to send",
                  "[quillor_disp] Bucket at (0, 0) of 2 x -1 pixels has no pixels to send"}));
    standin::ClearLog();

    // An output without samples is skipped with a line; one of a type the
    // driver does not take encodes as zeros, opaque.
    render.host.WriteBucket(2, 2, 2, 2,
                            {{"RGBA", AI_TYPE_RGBA, s.rgba.data()},
                             {"Z", AI_TYPE_FLOAT, nullptr},
                             {"N", 0x01, s.n.data()},
                             {"Z", 0x08, s.z.data()}});
    EXPECT_EQ(ErrorLines(), std::vector<std::string>{"[quillor_disp] Output Z of the bucket at "
                                                     "(2, 2) has no samples; not sent"});
    const auto calls = TakeCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(Arg(calls[0], 0), 2);
    EXPECT_EQ(Arg(calls[0], 6), 1);
    EXPECT_EQ(Arg(calls[1], 6), 2);
    EXPECT_EQ(Arg(calls[2], 6), 3);
    Expected normals, depth;
    const float bg[3] = {0.25f, 0.5f, 0.75f}, one[3] = {1, 1, 1};
    for (int i = 0; i < 4; ++i) {
      normals.Add(2 + i % 2, 2 + i / 2, bg, 1.0f, 4);  // a zero vector gives bgColor
      // With bounds 10 and 0 the depth runs backwards: (0 - 10) / (0 - 10) = 1, so a depth of 0
      // encodes as white.
      depth.Add(2 + i % 2, 2 + i / 2, one, 1.0f, 4);   // depth 0 with the defaults 10..0
    }
    EXPECT_EQ(calls[1].bytes, normals.str());
    EXPECT_EQ(calls[2].bytes, depth.str());
  }
  ExpectNothingOutstanding();
}

TEST_F(Streaming, ANullFrameStillSendsTheBeauty) {
  Samples s(4);
  testsupport::DriverNode node;
  testsupport::SetResolution(2, 2);
  // Calls the streaming functions directly instead of going through RenderHost, since a
  // host-driven render would bring its own frame. The render start is still sent first, as in a
  // normal render.
  controlnet::SendRenderStart(node, nullptr, AtBBox2(0, 0, 1, 1), AtBBox2(0, 0, 1, 1), 2);
  AtOutputIterator* iterator = standin::CreateOutputIterator();
  standin::SetOutputs(iterator, {{"RGBA", AI_TYPE_RGBA, s.rgba.data()}});
  controlnet::StreamBucket(node, iterator, nullptr, 0, 0, 2, 2, nullptr);
  // The iterator was made by hand and has to be destroyed by hand.
  standin::DestroyOutputIterator(iterator);
  const auto calls = BucketCalls(TakeCalls());
  ASSERT_EQ(calls.size(), 1u);
  // 2 x 2 pixels at three channels make 12 bytes, so the bucket is sent in full although there is
  // no frame to copy it into.
  EXPECT_EQ(calls[0].bytes.size(), 12u);
  ExpectNothingOutstanding();
}

TEST_F(Streaming, TheHostAsksBeforeItWrites) {
  Samples s(4);
  Render render;
  render.Start(2, 2, 2);
  TakeCalls();
  const std::vector<standin::BucketOutput> outputs = {{"Z", AI_TYPE_FLOAT, s.z.data()}};
  // RenderBucket asks the driver whether it wants the bucket and returns the answer; WriteBucket,
  // used by the tests above, skips the question. The switch is read at every bucket, so turning it
  // off takes effect in the middle of a render, and only the first bucket reaches the module.
  EXPECT_TRUE(render.host.RenderBucket(0, 0, 2, 2, outputs));
  render.node.Set("use3DRenderAsInput", "false");
  EXPECT_FALSE(render.host.RenderBucket(0, 0, 2, 2, outputs));
  EXPECT_EQ(BucketCalls(TakeCalls()).size(), 1u);
}

// ---- the beauty frame, made only when buckets are wanted -------------------------

// What one render of 16 x 8 in two buckets did, with use3DRenderAsInput as
// given at initialisation and open, for the buckets, and at close, and
// inputPass "canny": the module's calls, the frame as the buckets left it
// (empty: none) and the blocks taken from the renderer's allocator up to then.
struct SwitchedRender {
  std::vector<Call> calls;
  std::vector<uint8_t> frame;
  std::size_t allocations_before_close = 0;
};

// The switch is set at three points because the driver reads it at each: when opening, when asked
// for a bucket and when closing. Keeping them as separate arguments lets a caller change it
// between any two.
SwitchedRender RenderWithSwitch(const char* at_open, const char* for_buckets, const char* at_close,
                                bool render_buckets) {
  constexpr int kW = 16, kH = 8;
  SwitchedRender out;
  Render render;
  render.node.Set("inputPass", "canny");
  render.node.Set("use3DRenderAsInput", at_open);
  // total_allocations counts every block ever taken and does not fall when one is freed, so a
  // difference of zero means that nothing was allocated even for a moment. The count starts after
  // the node exists.
  const std::size_t allocations = standin::GetAllocStats().total_allocations;
  render.Start(kW, kH, 8);
  render.node.Set("use3DRenderAsInput", for_buckets);
  if (render_buckets) {
    // A bright square on the left bucket, so the Canny image is not blank.
    std::vector<float> left(8 * 8 * 4, 0.0f), right(8 * 8 * 4, 0.0f);
    for (int y = 2; y < 6; ++y) {
      for (int x = 2; x < 6; ++x) {
        for (int c = 0; c < 4; ++c) left[(y * 8 + x) * 4 + c] = 1.0f;
      }
    }
    // The host may refuse these buckets, depending on for_buckets; the return value is ignored
    // because the recorded calls and the frame show the outcome. Together the two buckets cover
    // the whole 16 x 8 frame.
    render.host.RenderBucket(0, 0, 8, kH, {{"RGBA", AI_TYPE_RGBA, left.data()}});
    render.host.RenderBucket(8, 0, 8, kH, {{"RGBA", AI_TYPE_RGBA, right.data()}});
  }
  // Copied before Close, because the frame is the driver's memory and the close may make one that
  // was not there until then.
  if (const uint8_t* frame = render.frame()) out.frame.assign(frame, frame + kW * kH * 3);
  out.allocations_before_close = standin::GetAllocStats().total_allocations - allocations;
  render.node.Set("use3DRenderAsInput", at_close);
  render.host.Close();
  // Closed by hand so that the calls made at close can be collected; clearing the flag keeps the
  // destructor from closing a second time.
  render.open = false;
  out.calls = TakeCalls();
  return out;
}

std::vector<std::string> Functions(const std::vector<Call>& calls) {
  std::vector<std::string> names;
  for (const Call& c : calls) names.push_back(c.function);
  return names;
}

TEST_F(Streaming, NoFrameIsMadeForARenderThatWantsNoBucket) {
  const SwitchedRender off = RenderWithSwitch("false", "false", "false", true);
  // Both buckets are offered but refused, so neither the frame nor a bucket buffer is ever
  // allocated, and the module hears only of the start and the end.
  EXPECT_EQ(off.allocations_before_close, 0u);
  EXPECT_TRUE(off.frame.empty());
  EXPECT_EQ(Functions(off.calls), (std::vector<std::string>{"render_setup", "render_finished"}));
  EXPECT_TRUE(ErrorLines().empty());
  ExpectNothingOutstanding();
}

// Turned on during the render, the switch gets what it always got: the
// buckets' beauty over a cleared frame, and the control images of that frame
// (of a cleared one when no bucket came).
TEST_F(Streaming, AFramePutOffIsMadeWhenABucketOrTheCloseNeedsIt) {
  const struct {
    const char* what;
    const char* for_buckets;
    bool render_buckets;
  } cases[] = {{"turned on before the buckets", "true", true},
               {"turned on at close, no bucket written", "false", true},
               {"turned on at close, no bucket at all", "false", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same render runs twice, differing only in the switch at open. The one that starts with
    // it on has its frame from the beginning and serves as the reference for the one that puts it
    // off.
    const SwitchedRender on = RenderWithSwitch("true", c.for_buckets, "true", c.render_buckets);
    const SwitchedRender put_off =
        RenderWithSwitch("false", c.for_buckets, "true", c.render_buckets);
    // In the last two cases no bucket was accepted, so the put-off frame does not exist until
    // Close and the copy is empty, while the reference already holds a cleared one.
    EXPECT_EQ(put_off.frame,
              std::string(c.for_buckets) == "true" ? on.frame : std::vector<uint8_t>());
    ASSERT_EQ(Functions(put_off.calls), Functions(on.calls));
    ASSERT_EQ(put_off.calls.size(), on.calls.size());
    for (std::size_t i = 0; i < on.calls.size(); ++i) {
      // EXPECT_TRUE on the comparison keeps a failure short; EXPECT_EQ would print both byte
      // strings.
      EXPECT_TRUE(put_off.calls[i].bytes == on.calls[i].bytes) << on.calls[i].function << " " << i;
    }
    EXPECT_TRUE(ErrorLines().empty());
    ExpectNothingOutstanding();
  }
}

}  // namespace
