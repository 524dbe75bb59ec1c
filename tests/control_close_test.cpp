// The driver's close, through the loaded plug-in: which control images are
// handed to Python and how, what failures cost, and that every close ends with
// both buffers released, no local data and render_finished.
#include "host/log.h"
#include "streaming_support.h"  // first: Python.h precedes standard headers

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "control/generator.h"
#include "control_test_support.h"
#include "standin/render_host.h"
#include "support/plugin_fixture.h"

namespace {

using streamtest::Call;
using testsupport::DriverNode;

// 72 is a multiple of neither 16 nor 32, so the bottom row of buckets is only 8 pixels high. The
// sides differ, so a swapped width and height shows. A frame has 6912 pixels: 20736 bytes with
// three channels, 27648 with four.
constexpr int kXres = 96;
constexpr int kYres = 72;

class Close : public ::testing::Test {
 protected:
  // The block count is read last, so whatever the steps before it allocate belongs to the baseline
  // and is not charged to the test.
  void SetUp() override {
    streamtest::UseModule("recorder");
    testsupport::ControlNetType();
    testsupport::SetResolution(kXres, kYres);
    standin::ClearScene();
    standin::ClearSceneWarnings();
    standin::ClearLog();
    outstanding_before_ = standin::GetAllocStats().blocks_outstanding;
  }
  // The allocation limit and the resolution outlast a test, so they are put back here too: a
  // failed ASSERT leaves a test before its own restoring lines run.
  void TearDown() override {
    standin::SetAllocationLimit(0);
    testsupport::SetResolution(kXres, kYres);
    streamtest::UseModule("");
  }

  // Initialises the node (which attaches the beauty frame when buckets are
  // wanted) and fills the frame as the buckets would have.
  std::vector<uint8_t> Begin(DriverNode& node, int channels = 3) {
    testsupport::Common().Initialize(nullptr, node);
    // The channel count has to match the node's alphaMode, 4 for fromRGBA, because the copy below
    // writes the synthetic frame's full size into the buffer the driver attached.
    std::vector<uint8_t> frame = controltest::SyntheticFrame(kXres, kYres, channels);
    auto* attached = static_cast<uint8_t*>(AiNodeGetLocalData(node));
    // The frame must be there exactly when use3DRenderAsInput is on; tests that switch it off pass
    // through here with a null pointer and skip the copy.
    EXPECT_EQ(attached != nullptr, AiNodeGetBool(node, AtString("use3DRenderAsInput")));
    if (attached != nullptr) std::memcpy(attached, frame.data(), frame.size());
    // Lines logged by initialising are dropped, so the checks after the close see only what the
    // close logged.
    standin::ClearLog();
    return frame;
  }

  void CloseNode(DriverNode& node) { testsupport::Driver().DriverClose(node, nullptr); }

  // What every close must leave, whatever happened before.
  void ExpectCleanEnd(DriverNode& node, const std::vector<Call>& calls) {
    EXPECT_EQ(AiNodeGetLocalData(node), nullptr);
    // Compared while the node is still alive: the frame and the control image must be given back
    // by the close itself, not later when the node is finished.
    EXPECT_EQ(standin::GetAllocStats().blocks_outstanding, outstanding_before_);
    EXPECT_EQ(standin::GetAllocStats().bad_frees, 0u);
    const std::vector<std::string> info = standin::LogTexts(standin::LogLevel::Info);
    EXPECT_NE(std::find(info.begin(), info.end(), "[quillor_disp] driver_close"), info.end());
    // An ASSERT leaves only this helper, not the calling test; it is here because back() needs at
    // least one call.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().function, "render_finished");
    EXPECT_TRUE(calls.back().args.empty());
    // All calls before the last must be hand-overs, so this helper suits only records that start
    // at the close and a module that is not sent receive_scene_data. Writing i + 1 < size keeps
    // the unsigned bound from wrapping.
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
      EXPECT_EQ(calls[i].function, "receive_bucket") << i;
    }
  }

  // The result points into the given vector, which must therefore outlive it: callers keep the
  // calls in a named variable rather than passing a temporary.
  static std::vector<const Call*> HandOvers(const std::vector<Call>& calls) {
    std::vector<const Call*> out;
    for (const Call& call : calls) {
      if (call.function == "receive_bucket") out.push_back(&call);
    }
    return out;
  }

  // Every argument a plain int (not bool, not str).
  static bool AllInts(const Call& call) {
    // True for a call without arguments as well, so the argument count is asserted separately.
    return std::all_of(call.args.begin(), call.args.end(),
                       [](const streamtest::Value& v) { return v.type == "int"; });
  }
  static std::vector<long long> Numbers(const Call& call) {
    std::vector<long long> numbers;
    for (const streamtest::Value& v : call.args) numbers.push_back(v.number);
    return numbers;
  }

  // Blocks in use at the end of SetUp; a close, or a finished node, has to bring the count back to
  // exactly this.
  std::size_t outstanding_before_ = 0;
};

// What each pass kind must carry, made by the generators from the same frame
// with the node's default settings.
std::string Expected(int kind, const std::vector<uint8_t>& frame, int channels) {
  // The generators are called directly on the same input, so the comparison tests what the driver
  // feeds them and hands over, not whether the filters themselves are right.
  std::vector<uint8_t> out(frame.size());
  const controlnet::SourceFrame source{frame.data(), kXres, kYres, channels};
  const controlnet::ControlFrame destination{out.data(), kXres, kYres, channels};
  switch (kind) {
    case 4: controlnet::MakeCannyImage(source, destination, {100, 200, 3}); break;
    case 5: controlnet::MakeSobelImage(source, destination, {3}); break;
    case 6: controlnet::MakeHoughImage(source, destination, controltest::kDefaultHough); break;
    case 7:
      out = frame;  // an empty scene: no root, the beauty unchanged
      break;
    // The failure is recorded but the function goes on and returns an all-zero image, so the
    // caller's comparison still has something to work on.
    default: ADD_FAILURE() << "kind " << kind;
  }
  return std::string(out.begin(), out.end());
}

// Each case names the node settings and the kinds expected, in hand-over order. The extra pass
// counts only with multipleConditioning, a pass equal to the first is sent once, a pass without a
// generator sends nothing, and without a beauty frame nothing is sent. None of these is an error,
// so the error log must stay empty in every case.
TEST_F(Close, PassListDecidesWhatIsHandedOver) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> params;
    std::vector<long long> kinds;
  } cases[] = {
      {"defaults", {}, {}},
      {"multiple with the default passes", {{"multipleConditioning", "true"}}, {7}},
      {"canny then sobel",
       {{"multipleConditioning", "true"}, {"inputPass", "canny"}, {"extraInputPass", "sobel"}},
       {4, 5}},
      // One grey image and one edge map serve both passes: the same bytes.
      {"canny then hough",
       {{"multipleConditioning", "true"}, {"inputPass", "canny"}, {"extraInputPass", "hough"}},
       {4, 6}},
      {"hough then canny",
       {{"multipleConditioning", "true"}, {"inputPass", "hough"}, {"extraInputPass", "canny"}},
       {6, 4}},
      {"sobel then hough",
       {{"multipleConditioning", "true"}, {"inputPass", "sobel"}, {"extraInputPass", "hough"}},
       {5, 6}},
      {"hough then openpose",
       {{"multipleConditioning", "true"}, {"inputPass", "hough"}, {"extraInputPass", "openpose"}},
       {6, 7}},
      {"equal passes",
       {{"multipleConditioning", "true"}, {"inputPass", "sobel"}, {"extraInputPass", "sobel"}},
       {5}},
      {"multiple off ignores the extra pass",
       {{"inputPass", "canny"}, {"extraInputPass", "hough"}},
       {4}},
      {"passes without a generator",
       {{"multipleConditioning", "true"},
        {"inputPass", "current_image"},
        {"extraInputPass", "normals"}},
       {}},
      {"use3DRenderAsInput off",
       {{"use3DRenderAsInput", "false"},
        {"multipleConditioning", "true"},
        {"inputPass", "canny"},
        {"extraInputPass", "sobel"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    streamtest::UseModule("recorder");  // a new record per case
    standin::ClearSceneWarnings();
    // A new node per case starts from the default settings again, so a case lists only what it
    // changes.
    DriverNode node;
    for (const auto& [name, value] : c.params) node.Set(name, value);
    const std::vector<uint8_t> frame = Begin(node);
    CloseNode(node);

    const std::vector<Call> calls = streamtest::TakeCalls();
    ExpectCleanEnd(node, calls);
    const std::vector<const Call*> handed = HandOvers(calls);
    std::vector<long long> kinds;
    for (const Call* call : handed) {
      const std::vector<long long> args = Numbers(*call);
      // Asserted first because the lines below index up to args[7] and take the first six as a
      // range.
      ASSERT_EQ(args.size(), 8u);
      EXPECT_TRUE(AllInts(*call));
      // serial, x, y, width, height, channels, kind, address
      EXPECT_EQ(std::vector<long long>(args.begin(), args.begin() + 6),
                (std::vector<long long>{0, 0, 0, kXres, kYres, 3}));
      // Every pass is written into the same buffer, one after the other. The pixels compared below
      // can therefore only be a copy taken during each call: afterwards the buffer holds the next
      // pass, and after the close it is gone.
      EXPECT_EQ(args[7], handed[0]->args[7].number) << "one ControlImage for every pass";
      EXPECT_NE(args[7], 0);
      kinds.push_back(args[6]);
      ASSERT_FALSE(call->bytes.empty());
      EXPECT_TRUE(call->bytes == Expected(static_cast<int>(args[6]), frame, 3))
          << "pixels of kind " << args[6];
    }
    // Compares order and number at once, so a missing, repeated or swapped pass fails here even
    // when the pixels of each hand-over were right.
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_TRUE(standin::LogTexts(standin::LogLevel::Error).empty());
  }
}

// The channel count has to reach the module in the sixth argument and in the amount of data alike:
// 96 x 72 x 4 = 27648 bytes. A driver that dropped alpha would send 20736.
TEST_F(Close, FourChannelsAreSentAsFour) {
  DriverNode node;
  node.Set("alphaMode", "fromRGBA");
  node.Set("inputPass", "canny");
  const std::vector<uint8_t> frame = Begin(node, 4);
  CloseNode(node);
  const std::vector<Call> calls = streamtest::TakeCalls();
  ExpectCleanEnd(node, calls);
  const auto handed = HandOvers(calls);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0]->args[5].number, 4);
  EXPECT_EQ(handed[0]->bytes.size(), static_cast<std::size_t>(kXres) * kYres * 4);
  EXPECT_TRUE(handed[0]->bytes == Expected(4, frame, 4));
}

// With no module to import, all three calls of the close fail: the two hand-overs under the
// driver's tag, then render_finished under the stream's. The log line comes once per failed call,
// although the traceback of one kind of error is shown only once per render.
TEST_F(Close, MissingModuleLogsEachHandOverThenTheNotification) {
  streamtest::UseModule("");
  DriverNode node;
  node.Set("multipleConditioning", "true");
  node.Set("inputPass", "canny");
  node.Set("extraInputPass", "sobel");
  Begin(node);
  CloseNode(node);
  const std::string control =
      streamtest::PythonErrorLine(controlnet::log::kDriver, "Could not import module");
  const std::string quillor =
      streamtest::PythonErrorLine(controlnet::log::kStream, "Could not import module");
  EXPECT_EQ(standin::LogTexts(standin::LogLevel::Error),
            (std::vector<std::string>{control, control, quillor}));
  // ExpectCleanEnd cannot be used, since no module recorded any call, so the checks on buffers are
  // repeated here.
  EXPECT_EQ(AiNodeGetLocalData(node), nullptr);
  EXPECT_EQ(standin::GetAllocStats().blocks_outstanding, outstanding_before_);
}

// A refused Hough setting costs the Hough pass alone.
TEST_F(Close, FailingGeneratorSkipsItsPassOnly) {
  DriverNode node;
  node.Set("multipleConditioning", "true");
  // The failing pass is put first, so the sobel image can only arrive if the close carries on
  // after the failure.
  node.Set("inputPass", "hough");
  node.Set("extraInputPass", "sobel");
  node.Set("houghRho", "0");
  const std::vector<uint8_t> frame = Begin(node);
  CloseNode(node);
  const std::vector<Call> calls = streamtest::TakeCalls();
  ExpectCleanEnd(node, calls);
  EXPECT_EQ(standin::LogTexts(standin::LogLevel::Error),
            std::vector<std::string>{
                "[controlNet] Could not make the hough image: rho, theta and threshold must be "
                "positive"});
  // One hand-over of kind 5 is left, and its pixels must match a sobel image made on its own: the
  // failed pass may leave no trace in the shared buffer.
  const auto handed = HandOvers(calls);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0]->args[6].number, 5);
  EXPECT_TRUE(handed[0]->bytes == Expected(5, frame, 3));
}

// No frame, no room for the control image, or no pixels: one line, no image,
// and the close still ends cleanly.
TEST_F(Close, MissingBuffersOrSizesMakeNoImageButStillFinish) {
  struct Case {
    const char* name;
    bool attach_frame;
    // 0 lifts the limit. The second case allows 20735 bytes, one fewer than the 20736 the control
    // image needs, so the refusal is tested at its exact edge.
    std::size_t allocation_limit;
    int xres_at_close;
    const char* error;
  } cases[] = {
      {"no frame", false, 0, kXres,
       "[controlNet] No beauty frame at close: no control image is made"},
      {"no control image", true, static_cast<std::size_t>(kXres) * kYres * 3 - 1, kXres,
       "[controlNet] Could not allocate the control image (96 x 72 x 3 = 20736 bytes)"},
      {"no pixels", true, 0, 0, "[controlNet] Cannot make control images of 0 x 72 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    streamtest::UseModule("recorder");
    DriverNode node;
    node.Set("inputPass", "canny");
    // Skipped for the first case, so that node reaches its close with no frame attached.
    if (c.attach_frame) Begin(node);
    standin::ClearLog();
    // Set only after Begin, so the beauty frame gets its memory and just the control image is
    // refused. The resolution changes at the same point, as if between the render and its close.
    standin::SetAllocationLimit(c.allocation_limit);
    testsupport::SetResolution(c.xres_at_close, kYres);
    CloseNode(node);
    // Restored before the checks, so that neither the next case nor its Begin works under this
    // case's limit or width.
    standin::SetAllocationLimit(0);
    testsupport::SetResolution(kXres, kYres);

    const std::vector<Call> calls = streamtest::TakeCalls();
    ExpectCleanEnd(node, calls);
    EXPECT_TRUE(HandOvers(calls).empty());
    // The whole list is compared: a second line about the same cause would fail as surely as a
    // missing one.
    EXPECT_EQ(standin::LogTexts(standin::LogLevel::Error), std::vector<std::string>{c.error});
  }
}

// A render that never reached close (the renderer opened the driver again)
// leaves nothing of its frame in the next one: a close with no buckets hands
// over the Canny image of an empty frame, as a fresh node's close does.
TEST_F(Close, AnOpenAfterARenderThatNeverClosedStartsFromAnEmptyFrame) {
  // The window's far corner is inclusive, so 95 and 71 span the full 96 x 72 frame.
  const AtBBox2 window(0, 0, kXres - 1, kYres - 1);
  const std::vector<float> bright(16 * 16 * 4, 1.0f);
  // Runs one node from start to close and returns its Canny images. Node and host live inside the
  // lambda, so the two runs share neither and differ only in the interrupted render.
  const auto canny_at_close = [&](bool interrupted_render_before) {
    DriverNode node;
    node.Set("inputPass", "canny");
    standin::RenderHost host(node.get());
    host.Initialize();
    if (interrupted_render_before) {
      host.Open(window, window, 16);
      host.WriteBucket(16, 16, 16, 16, {{"RGBA", AI_TYPE_RGBA, bright.data()}});
      const auto* frame = static_cast<const uint8_t*>(AiNodeGetLocalData(node));
      // Guards the test itself: pixel (20, 20) lies in the bucket that covers 16 to 31 both ways,
      // at byte (20 * 96 + 20) * 3 = 5820, and must be 255. Had the bucket not been kept, the
      // second run would match the first without proving anything.
      EXPECT_TRUE(frame != nullptr && frame[(20 * kXres + 20) * 3] == 255) << "bucket not kept";
    }
    // In the interrupted run this is a second Open with no Close between, which is the situation
    // under test; in the other run it is the first.
    host.Open(window, window, 16);
    // Earlier calls are discarded, so the loop below sees only what the close sends.
    streamtest::TakeCalls();
    host.Close();
    std::vector<std::string> canny;
    for (const Call& call : streamtest::TakeCalls()) {
      if (call.function == "receive_bucket" && call.args[6].number == 4)
        canny.push_back(call.bytes);
    }
    return canny;
  };
  const std::vector<std::string> fresh = canny_at_close(false);
  // Without this, two runs that both sent no image would compare equal and pass.
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(canny_at_close(true) == fresh);  // EXPECT_EQ would print every byte
}

}  // namespace

// The renderer initialises a node once and renders it many times (progressive
// passes, re-renders, frames). Every render through the one call sequencer
// must get its own frame and its own Canny image of it, render_finished last.
TEST_F(Close, EveryRenderOfOneNodeHandsOverTheCannyImageOfItsOwnFrame) {
  // Three and four channels take turns, because the frame's size and the stride of every copied
  // row depend on alphaMode.
  for (const char* alpha : {"none", "fromRGBA"}) {
    SCOPED_TRACE(alpha);
    {
      // The node and host live in a block of their own, so both are gone before the block count
      // after it is compared with the baseline.
      DriverNode node;
      node.Set("inputPass", "canny");
      node.Set("alphaMode", alpha);
      standin::RenderHost host(node.get());

      standin::RenderJob job;
      job.display_window = job.data_window = AtBBox2(0, 0, kXres - 1, kYres - 1);
      job.bucket_size = 16;
      // Six columns by five rows, 30 buckets; the last row starts at y = 64 and is 8 high.
      for (int y = 0; y < kYres; y += 16) {
        for (int x = 0; x < kXres; x += 16)
          job.buckets.push_back({x, y, 16, std::min(16, kYres - y)});
      }
      job.outputs = {{"RGBA", AI_TYPE_RGBA}, {"Z", AI_TYPE_FLOAT}, {"N", AI_TYPE_VECTOR}};
      job.threads = 3;
      // A bright square that moves from render to render, over a dim ground.
      int render = 0;
      // One buffer per render thread, indexed by tid, so the three threads never write to the same
      // one. The size must keep up with job.threads. The pointers handed back hold until the same
      // thread's next bucket refills its buffer.
      std::vector<std::vector<float>> rgba(3), depth(3), normal(3);
      // Captures by reference, so it reads the current value of render, which is why that counter
      // is declared outside the loop below.
      job.render_bucket = [&](const standin::BucketRect& b, uint16_t tid,
                              std::vector<const void*>& data) {
        const std::size_t n = static_cast<std::size_t>(b.width) * b.height;
        rgba[tid].assign(n * 4, 1.0f);
        depth[tid].assign(n, 3.0f);
        normal[tid].assign(n * 3, 0.5f);
        for (int y = 0; y < b.height; ++y) {
          for (int x = 0; x < b.width; ++x) {
            // Subtracting the shift moves the square right and down: x 10 to 39, y 8 to 29 in
            // render 0, then x 22 to 51, y 16 to 37 in render 1, and x 34 to 63, y 24 to 45 in
            // render 2. It stays inside the frame, so each render has a different edge image.
            const int px = b.x + x - 12 * render, py = b.y + y - 8 * render;
            const float v = px >= 10 && px < 40 && py >= 8 && py < 30 ? 0.9f : 0.05f;
            for (int c = 0; c < 3; ++c) rgba[tid][(y * b.width + x) * 4 + c] = v;
          }
        }
        // The order must follow job.outputs: RGBA, Z, N.
        data = {rgba[tid].data(), depth[tid].data(), normal[tid].data()};
      };

      // Initialised once for all three renders; a frame attached only here would be missing from
      // the second render on, since each close takes it away.
      host.Initialize();
      streamtest::TakeCalls();
      std::string previous_canny;
      for (render = 0; render < 3; ++render) {
        SCOPED_TRACE("render " + std::to_string(render));
        const standin::RenderStats stats = host.Render(job);
        EXPECT_EQ(stats.write_calls, job.buckets.size());
        const std::vector<Call> calls = streamtest::TakeCalls();
        // Makes front() and back() usable and demands something between render_setup and
        // render_finished.
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls.front().function, "render_setup");
        EXPECT_EQ(calls.back().function, "render_finished");

        // The frame as the beauty buckets carried it, and the one Canny image.
        const int channels = std::string(alpha) == "none" ? 3 : 4;
        // The frame is put together again from what the module received. Each bucket is placed by
        // its own x and y, so the order in which three threads deliver them does not matter.
        std::vector<uint8_t> frame(static_cast<std::size_t>(kXres) * kYres * channels);
        std::vector<std::string> canny;
        std::set<long long> serials;
        for (const Call& c : calls) {
          if (c.function != "receive_bucket") continue;
          const long long kind = c.args[6].number;
          if (kind == 4) canny.push_back(c.bytes);
          if (kind != 1) continue;
          serials.insert(c.args[0].number);
          const int bx = static_cast<int>(c.args[1].number),
                    by = static_cast<int>(c.args[2].number);
          const int bw = static_cast<int>(c.args[3].number),
                    bh = static_cast<int>(c.args[4].number);
          for (int row = 0; row < bh; ++row) {
            // Row by row, because a bucket is packed tightly while the frame is 96 pixels wide.
            // With three channels, the bucket at (16, 64) starts at byte (64 * 96 + 16) * 3 =
            // 18480 and its next row 288 bytes further on.
            std::memcpy(&frame[((by + row) * kXres + bx) * channels], &c.bytes[row * bw * channels],
                        static_cast<std::size_t>(bw) * channels);
          }
        }
        // Serials restart with every render.
        ASSERT_FALSE(serials.empty());
        // The set is sorted, so its ends are the lowest and highest serial: 0 and 29 in every
        // render, where a serial that ran on would start the second render at 30.
        EXPECT_EQ(*serials.begin(), 0);
        EXPECT_EQ(*serials.rbegin(), static_cast<long long>(job.buckets.size()) - 1);
        ASSERT_EQ(canny.size(), 1u);
        // The reference is computed from the reassembled buckets, so the frame the driver kept for
        // its close must equal what it streamed.
        const std::vector<uint8_t> want =
            controltest::ReferenceCanny(frame, kXres, kYres, channels, 100, 200, 3);
        EXPECT_EQ(canny[0], std::string(want.begin(), want.end()));
        // Trivially true in the first render, where the previous image is empty; from the second
        // on it catches a close that worked on the last render's frame.
        EXPECT_NE(canny[0], previous_canny);  // made from this render's frame
        previous_canny = canny[0];
        EXPECT_EQ(AiNodeGetLocalData(node), nullptr);
      }
    }  // node_finish
    EXPECT_EQ(standin::GetAllocStats().blocks_outstanding, outstanding_before_);
    EXPECT_EQ(standin::GetAllocStats().bad_frees, 0u);
  }
}

// The frame's depth range, told at close from the "Z" samples of its buckets:
// one line with the nearest and farthest hit, and a warning with the range
// to set when more than 99% of the hits lie outside minDepth..maxDepth.
TEST_F(Close, DepthRangeIsToldAndAFlatDepthPassWarned) {
  constexpr int kPixels = kXres * kYres;  // 6912
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::map<std::string, std::string> params;
    // Evaluated for the whole frame before any bucket is cut from it, so a case describes its
    // depth without regard to the tiles.
    std::function<float(int)> z;  // by pixel index, rows top down
    std::string info;             // empty: no line
    bool warned;
  } cases[] = {
      {"hits inside the defaults",
       {},
       [](int i) { return 1.0f + static_cast<float>(i % 9); },
       "[controlNet] Depth of the frame: nearest hit 1, farthest hit 9 (scene units)",
       false},
      {"no surface",
       {},
       [inf](int i) { return i % 3 == 0 ? 1.0e30f : (i % 3 == 1 ? inf : std::nanf("")); },
       "[controlNet] Depth of the frame: no surface was hit",
       false},
      {"no surface values beside hits",
       {},
       [inf](int i) { return i % 2 == 0 ? 2.0f + static_cast<float>(i % 5) * 0.25f : inf; },
       "[controlNet] Depth of the frame: nearest hit 2, farthest hit 3 (scene units)",
       false},
      // 6912 hits: 70 inside leave 6842 outside (98.99%), 69 leave 6843 (99.002%).
      {"99% outside",
       {},
       [](int i) { return i < 70 ? 5.0f : 50.0f; },
       "[controlNet] Depth of the frame: nearest hit 5, farthest hit 50 (scene units)",
       false},
      {"just over 99% outside",
       {},
       [](int i) { return i < 69 ? 5.0f : 50.0f; },
       "[controlNet] Depth of the frame: nearest hit 5, farthest hit 50 (scene units)",
       true},
      {"a centimetre scene",
       {},
       [](int i) { return 300.0f + static_cast<float>(i % 700); },
       "[controlNet] Depth of the frame: nearest hit 300, farthest hit 999 (scene units)",
       true},
      {"a centimetre scene, near black",
       {{"minDepth", "0"}, {"maxDepth", "10"}},
       [](int i) { return 300.0f + static_cast<float>(i % 700); },
       "[controlNet] Depth of the frame: nearest hit 300, farthest hit 999 (scene units)",
       true},
      {"use3DRenderAsInput off: no bucket",
       {{"use3DRenderAsInput", "false"}},
       [](int) { return 500.0f; },
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    streamtest::UseModule("recorder");
    DriverNode node;
    for (const auto& [name, value] : c.params) node.Set(name, value);
    std::vector<float> z(kPixels);
    for (int i = 0; i < kPixels; ++i) z[static_cast<std::size_t>(i)] = c.z(i);

    standin::RenderHost host(node.get());
    host.Initialize();
    const AtBBox2 window(0, 0, kXres - 1, kYres - 1);
    // Only a Z output is opened, so the range comes from depth samples alone, with no beauty
    // bucket involved.
    host.Open(window, window, 32, {{"Z", AI_TYPE_FLOAT}});
    for (const streamtest::Rect& b : streamtest::Tiles(window, 32)) {
      std::vector<float> samples;
      for (int y = b.y; y < b.y + b.h; ++y) {
        // Cuts the tile's part out of each full-width row: the samples of a bucket lie packed, b.w
        // to a row, while z has 96 to a row.
        samples.insert(samples.end(), z.begin() + y * kXres + b.x,
                       z.begin() + y * kXres + b.x + b.w);
      }
      host.RenderBucket(b.x, b.y, b.w, b.h, {{"Z", AI_TYPE_FLOAT, samples.data()}}, 0);
    }
    // Cleared right before the close, because the driver_close line that ExpectCleanEnd looks for
    // must come after it, and no older line may count as told or as a warning.
    standin::ClearLog();
    streamtest::TakeCalls();
    host.Close();
    ExpectCleanEnd(node, streamtest::TakeCalls());

    std::vector<std::string> told;
    for (const std::string& line : streamtest::InfoLines()) {
      if (line.rfind("[controlNet] Depth", 0) == 0) told.push_back(line);
    }
    EXPECT_EQ(told, c.info.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.info});
    const std::vector<std::string> warnings = standin::LogTexts(standin::LogLevel::Warning);
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (!c.warned) continue;
    // The values to set: the hits' 2nd and 85th percentiles, to within the
    // tally's eighth of an octave and three digits, rounded outward, and in
    // the node's own way round (near white when minDepth > maxDepth).
    double percent = 0, min_set = 0, max_set = 0;
    float min_depth = 0, max_depth = 0;
    // Parsing doubles as a check of the wording: all five numbers are found only if the text
    // between them matches. Text after the last number is not covered, so the remark about 2% and
    // 15% is looked up separately.
    ASSERT_EQ(std::sscanf(warnings[0].c_str(),
                          "[controlNet] %lf%% of the hit pixels lie outside the depth range "
                          "(minDepth %f, maxDepth %f), so the depth pass is nearly flat: set "
                          "minDepth to %lf and maxDepth to %lf",
                          &percent, &min_depth, &max_depth, &min_set, &max_set),
              5)
        << warnings[0];
    EXPECT_NE(warnings[0].find("(about 2% of the hits lie nearer, 15% farther)"),
              std::string::npos);
    std::vector<float> hits;
    for (float d : z) {
      // Leaves out 1e30 and infinity, and also NaN, for which the comparison is false.
      if (d < 1.0e30f) hits.push_back(d);
    }
    std::sort(hits.begin(), hits.end());
    // Indices into the sorted hits: of 6912, number 138 and number 5875. In the centimetre scene,
    // where depths 300 to 999 repeat, these are 313 and 887.
    const double p2 = hits[hits.size() * 2 / 100];
    const double p85 = hits[hits.size() * 85 / 100];
    const bool near_white = min_depth > max_depth;
    // For a node that runs near white, maxDepth holds the near end of the range and minDepth the
    // far end, so the two suggested values change places before they are compared.
    const double near_set = near_white ? max_set : min_set;
    const double far_set = near_white ? min_set : max_set;
    // About 1.101: one eighth of an octave, 1.0905, with 1% added for rounding to three digits.
    // For a 2nd percentile of 313 the near value may lie between about 284.2 and 313, and for 887
    // the far one between 887 and about 977.
    const double bin = std::pow(2.0, 1.0 / 8.0) * 1.01;
    EXPECT_LE(near_set, p2);
    EXPECT_GE(near_set, p2 / bin);
    EXPECT_GE(far_set, p85);
    EXPECT_LE(far_set, p85 * bin);
    EXPECT_GE(percent, 99.0);
  }
}

// receive_scene_data still goes out when the render could not keep its raw
// depth (no memory for it, or a frame made for another resolution), with
// depth None; and not at all for a render that opened without it.
TEST_F(Close, SceneDataGoesOutWithoutTheDepthItCouldNotKeep) {
  struct Case {
    const char* name;
    // 27000 lies between the 20736 bytes of the beauty frame and the 27648 of the raw depth, so
    // the depth is what does not fit.
    std::size_t allocation_limit;  // from open on
    int yres_at_close;
    std::string depth;  // what the module saw
    std::vector<std::string> errors;
  } cases[] = {
      {"kept", 0, kYres, "(72, 96)", {}},
      {"no memory for it",
       27000,
       kYres,
       "None",
       {"[controlNet] Could not allocate the raw depth frame (96 x 72 floats = 27648 bytes): "
        "receive_scene_data gets no depth"}},
      {"the resolution changed",
       0,
       kYres / 2,
       "None",
       {"[controlNet] The beauty frame was not made for 96 x 36 x 3 (the resolution or alphaMode "
        "changed during the render): no control image is made"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    streamtest::UseModule("scene_data");
    standin::ClearScene();
    DriverNode node;
    standin::RenderHost host(node.get());
    host.Initialize();
    // Cleared before the open, not before the close, because the raw depth is refused while the
    // limit is on and that line must still be in the log at the end.
    standin::ClearLog();
    standin::SetAllocationLimit(c.allocation_limit);
    const AtBBox2 window(0, 0, kXres - 1, kYres - 1);
    host.Open(window, window, 32, {{"Z", AI_TYPE_FLOAT}});
    // One buffer serves all tiles, as each sample is 4 and no tile is larger than 32 x 32; it also
    // makes the expected range exactly (4.0, 4.0).
    std::vector<float> z(32 * 32, 4.0f);
    for (const streamtest::Rect& b : streamtest::Tiles(window, 32)) {
      host.RenderBucket(b.x, b.y, b.w, b.h, {{"Z", AI_TYPE_FLOAT, z.data()}}, 0);
    }
    // Lifted before the close, so only allocations made from the open to the last bucket can be
    // refused. The resolution is changed here for the opposite reason: only the close is to see
    // it.
    standin::SetAllocationLimit(0);
    testsupport::SetResolution(kXres, c.yres_at_close);
    host.Close();
    testsupport::SetResolution(kXres, kYres);

    std::vector<std::string> functions;
    for (const Call& call : streamtest::TakeCalls()) functions.push_back(call.function);
    // Just the last two calls are compared, since what comes before them is not this test's
    // subject; the scene data has to arrive ahead of render_finished.
    const std::vector<std::string> tail(functions.end() - 2, functions.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"receive_scene_data", "render_finished"}));
    EXPECT_EQ(streamtest::ModuleInt("len(scenes)"), 1);
    EXPECT_EQ(streamtest::ModuleInt("int(str(scenes[0]['depth']) == '" + c.depth + "')"), 1);
    // The range is expected in all three cases, also where the depth is None: it does not depend
    // on the raw frame having been kept.
    EXPECT_EQ(streamtest::ModuleInt("int(scenes[0]['depth_range'] == (4.0, 4.0))"), 1);
    EXPECT_EQ(streamtest::ModuleInt("scenes[0]['skeletons']"), 0);
    EXPECT_EQ(streamtest::ErrorLines(), c.errors);
  }
}
