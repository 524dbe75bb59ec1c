// Bad input, one whole render per row: initialise, open, buckets, close
// through the loaded plug-in and the stand-in host. Every row must end with
// nothing outstanding in the renderer's allocator, no local data, the
// render-finished notification made, and exactly the log lines the row lists.
// Besides, every bucket the module receives must hold the bytes a plain
// reference of the encoding rules gives for the samples sent, and the beauty
// frame the pixels of those buckets that lie inside it.
#include "host/log.h"
#include "streaming_support.h"  // first: Python.h precedes standard headers

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "control/skeleton_image.h"
#include "control_test_support.h"
#include "streaming/pass_encoder.h"
#include "support/plugin_fixture.h"
#include "support/reference_encoding.h"

namespace {

using streamtest::Call;
using streamtest::Rect;
using testsupport::Joint;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// ---- what a row is made of ------------------------------------------------------

enum class Phase { BeforeInit, AfterInit, AfterOpen, BeforeClose };

// A change made between two driver calls: a node parameter (text form), the
// options' "xres"/"yres", or the allocator's "limit" in bytes (0: none).
struct Change {
  // The phases are points in the row's render, in this order: before host.Initialize, between
  // Initialize and Open, between Open and the first bucket, and after the last bucket but before
  // Close. Row::params and Row::unchecked go in earlier still, before the BeforeInit changes.
  Phase when;
  // Anything other than "xres", "yres" and "limit" is taken as the name of a driver parameter and
  // goes to node.Set.
  std::string what;
  // Sweep::Apply parses the text with std::stoi for a resolution and std::stoull for the limit, so
  // those values must be numbers or the parse throws.
  std::string value;
};

// How SamplesFor fills an output's array. Gradient depends on the image pixel; Huge, Mixed and
// Cycle depend on the float's index in the bucket's array, so they start again at every bucket;
// the other three write one constant throughout.
enum class Fill { Gradient, NaN, PosInf, NegInf, Huge, Mixed, Cycle };

// One output as the host hands it to the driver. The name alone decides the pass kind (KindOf) and
// pixel_type alone the number of floats per pixel, so a row can pair a known name with a type that
// does not normally go with it.
struct OutputPlan {
  std::string name;
  int pixel_type;
  Fill fill = Fill::Gradient;
  // The host gets a null pointer in place of the samples. WantSends then expects no hand-over for
  // this output, while the bucket's other outputs are still expected.
  bool null_data = false;
  // Must hold at least one value when fill is Cycle: the index is taken modulo its size.
  std::vector<float> cycle = {};  // Fill::Cycle
};

// What the row claims of the frame after the last bucket. Kept compares with the frame worked out
// by Encode, Blank wants zeros in both that one and the driver's, and Missing wants no frame made
// at initialise or open to be left standing.
enum class Frame { Kept, Blank, Missing };  // at close: as the buckets say, all 0, none

// Which of the recording module's functions can record (the others are
// missing, refuse their arguments, or the module does not import).
enum Records : int { kNothing = 0, kSetup = 1, kBuckets = 2, kFinished = 4, kAll = 7 };

// Pixel puts a joint at world (x, y) on image pixel (x, y), which lets the skeleton rows name the
// pixels they expect. LookAt is a perspective view from kEye towards the origin, for joints at or
// behind the camera.
enum class Camera { Identity, Pixel, LookAt };

// What a row's own check sees after the render.
struct Outcome {
  // Copied in RenderBuckets, before the BeforeClose changes. It has the shape made at open, which
  // differs from the sizes below when a row changes the resolution or alphaMode later.
  std::vector<uint8_t> frame;                     // the beauty frame just before close
  // Keyed by pass kind, so the order of the images is not kept here; ExpectClose checks the order
  // separately.
  std::map<long long, std::string> close_images;  // pass kind -> bytes handed over at close
  std::vector<Call> bucket_calls;                 // receive_bucket before close
  std::string python_stderr;
  int xres = 0, yres = 0, channels = 0;  // as at close
};

// One row of the table, built by chained setters. Each setter uses the comma operator to assign
// and then yield *this as a Row&. Setters that take a list replace the earlier list, while Enum
// and At append, so those two can be called several times on one row.
struct Row {
  explicit Row(std::string n) : name(std::move(n)) {}
  Row& Size(int x, int y) { return xres = x, yres = y, *this; }
  // The corners are inclusive: (0, 0, 15, 11) is 16 x 12 pixels. has_window has to be set too,
  // since without it Prepare ignores the window and uses the whole frame.
  Row& Window(int x0, int y0, int x1, int y1) {
    return window = AtBBox2(x0, y0, x1, y1), has_window = true, *this;
  }
  // Goes to host.Open only. Prepare tiles the window by 8 whatever stands here, so a row can
  // announce size 0 or -8 and still send ordinary buckets.
  Row& BucketSize(int b) { return bucket_size = b, *this; }
  // Replaces the tiling by these rectangles, which may be empty, negative or out of range. An
  // empty list means the tiling, so it cannot ask for a render without buckets.
  Row& Buckets(std::vector<Rect> b) { return buckets = std::move(b), *this; }
  Row& Outputs(std::vector<OutputPlan> o) { return outputs = std::move(o), *this; }
  Row& Params(std::vector<std::pair<std::string, std::string>> p) {
    return params = std::move(p), *this;
  }
  // Sets an enumeration by its index with no check against its list. SetParams applies these after
  // the text parameters, so the index wins when a row gives both, as
  // Params(canny).Enum("inputPass", 7) does.
  Row& Enum(const std::string& param, int index) {
    return unchecked.emplace_back(param, index), *this;
  }
  Row& At(Phase when, const std::string& what, const std::string& value) {
    return changes.push_back({when, what, value}), *this;
  }
  // Sets three things at once, the last two falling back to their defaults. `rec` states which
  // functions can still record after `setup` has patched the module, and the checks hold in both
  // directions: a function not named there must have recorded nothing.
  Row& Module(std::string m, std::string setup = "", int rec = kAll) {
    return module = std::move(m), python_setup = std::move(setup), records = rec, *this;
  }
  Row& Scene(std::vector<standin::SceneNode> s, Camera c) {
    return scene = std::move(s), camera = c, *this;
  }
  // The full list of error lines with their counts. ExpectLog compares it as a whole, so an
  // unlisted error fails the row as surely as one that does not appear; the order of the lines
  // does not count.
  Row& Errors(std::vector<std::pair<std::string, int>> e) { return errors = std::move(e), *this; }
  // Each entry is a piece of text and how often it must occur, where 0 demands that it does not
  // occur. Without entries, Python's stderr must be empty.
  Row& Stderr(std::vector<std::pair<std::string, int>> s) {
    return stderr_has = std::move(s), *this;
  }
  Row& Warnings(std::vector<std::string> w) { return warnings = std::move(w), *this; }
  // The kinds in the order they are handed over at close. They are compared only when the row's
  // records include kBuckets, as they arrive through receive_bucket.
  Row& CloseKinds(std::vector<long long> k) { return close_kinds = std::move(k), *this; }
  Row& Expect(Frame f) { return frame = f, *this; }
  Row& BucketCount(long long c) { return bucket_count = c, *this; }
  // Runs last, after the common checks have passed without a fatal failure, so it can rely on a
  // filled Outcome.
  Row& Check(std::function<void(const Outcome&)> c) { return check = std::move(c), *this; }

  std::string name;
  int xres = 16, yres = 12;
  AtBBox2 window;
  bool has_window = false;  // else the whole frame
  int bucket_size = 8;
  std::vector<Rect> buckets;  // empty: the window tiled by 8 x 8
  std::vector<OutputPlan> outputs = {
      {"RGBA", AI_TYPE_RGBA}, {"Z", AI_TYPE_FLOAT}, {"N", AI_TYPE_VECTOR}};
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::pair<std::string, int>> unchecked;
  std::vector<Change> changes;
  std::string module = "recorder";  // under fixtures/python; "" for none
  std::string python_setup;         // run once the module is importable
  int records = kAll;
  std::vector<standin::SceneNode> scene;
  Camera camera = Camera::Identity;

  std::vector<std::pair<std::string, int>> errors;      // each line and how often
  std::vector<std::pair<std::string, int>> stderr_has;  // Python's stderr: text, times
  std::vector<std::string> warnings;                    // shown by the scene
  std::vector<long long> close_kinds;                   // pass kinds handed over at close
  Frame frame = Frame::Kept;
  // -1 leaves render_setup's count unchecked; 0 is a real expectation, used by the rows with a
  // bucket size of 0 or less.
  long long bucket_count = -1;  // render_setup's, when the row says
  std::function<void(const Outcome&)> check;
};

// ---- the encoding context and operations the reference is given --------------

// Read from the row's settings here, not by the encoder's own reader; the
// stand-in's colour manager encodes "sRGB" with the sRGB curve.
controlnet::EncoderContext ContextOf(AtNode* node) {
  // Read afresh for each bucket, since a row may change alphaMode between open and the buckets:
  // the expected bytes then have the new channel count while the frame keeps the old one.
  controlnet::EncoderContext c;
  c.bgColor = AiNodeGetRGB(node, AtString("bgColor"));
  c.minDepth = AiNodeGetFlt(node, AtString("minDepth"));
  c.maxDepth = AiNodeGetFlt(node, AtString("maxDepth"));
  AtMatrix world_to_camera;
  AiDriverGetMatrices(world_to_camera, c.worldToScreen);
  c.colorSpace = AtString("sRGB");
  // Whatever index is not 0 means four channels, including indices outside the list: 3 and -1 both
  // give 4. ShapeNow uses the same rule, and the two must agree.
  c.channels = AiNodeGetInt(node, AtString("alphaMode")) != 0 ? 4 : 3;
  return c;
}

// The reference calls the renderer's own colour transform, matrix product and quantisation through
// these. A difference in the bytes therefore comes from the encoding rules around them.
const controlnet::RendererOps kRendererOps{AiColorManagerTransform, AiM4VectorByMatrixMult,
                                           AiQuantize8bit};

// The match is exact, including case and spaces: "rgba" and "RGBA " give 0, the value for an
// output that is not sent. Two outputs of the same name both get its kind and are both sent.
int KindOf(const std::string& name) {
  return name == "RGBA" ? 1 : name == "N" ? 2 : name == "Z" ? 3 : 0;
}

// Sample values for one output of one bucket: width x height elements of the
// output's type, varied by image pixel and component.
std::vector<float> SamplesFor(const OutputPlan& o, const Rect& b) {
  // SampleFloats gives the number of floats per pixel for the type, and 0 for a type the driver
  // does not take.
  const std::size_t floats = controlnet::SampleFloats(o.pixel_type);
  // A type the driver does not take, or a bucket without pixels, gets one
  // float: the driver must read none.
  if (floats == 0 || b.w <= 0 || b.h <= 0) return {0.0f};
  // The width is widened to size_t before the product, so the element count is not worked out in
  // int.
  std::vector<float> s(static_cast<std::size_t>(b.w) * b.h * floats);
  // Nine values taken in turn by float index. With one or four floats per pixel, each component
  // goes through all nine. With three, a component sees three of them: component 0 gets entries 0,
  // 3 and 6, which are NaN, FLT_MAX and -0.0.
  const float mixed[] = {kNaN, kInf, -kInf, FLT_MAX, -FLT_MAX, 1e30f, -0.0f, 1e-40f, 0.5f};
  for (int row = 0; row < b.h; ++row) {
    for (int col = 0; col < b.w; ++col) {
      // In 64 bits because one row has a bucket that starts at x = 2147483644 and is 8 wide. Its
      // samples are made like the others, and x + col would overflow an int from the fifth column
      // on.
      const int64_t x = int64_t{b.x} + col, y = int64_t{b.y} + row;
      for (std::size_t c = 0; c < floats; ++c) {
        const std::size_t i = (static_cast<std::size_t>(row) * b.w + col) * floats + c;
        switch (o.fill) {
          case Fill::Gradient:
            // Alpha stays within 0 to 1 in tenths for pixels in the frame; the other components
            // run from -0.2 to 1.2. Pixel (1, 2) has red (7 + 26) % 29 = 4, so 4 / 20 - 0.2 = 0,
            // and alpha (3 + 10) % 11 = 2, so 0.2. Overscan pixels go lower, since % keeps the
            // sign: (-4, -4) has red -80 % 29 = -22, so -1.3.
            s[i] = (o.pixel_type == AI_TYPE_RGBA && c == 3)
                       ? static_cast<float>((x * 3 + y * 5) % 11) / 10.0f
                       : static_cast<float>((x * 7 + y * 13 + static_cast<int64_t>(c) * 5) % 29) /
                                 20.0f -
                             0.2f;
            break;
          case Fill::NaN: s[i] = kNaN; break;
          case Fill::PosInf: s[i] = kInf; break;
          case Fill::NegInf: s[i] = -kInf; break;
          // Both values are finite floats near the limit. In RGBA, red and blue get the positive
          // one and green and alpha the negative one; in a one-float output the pixels alternate.
          case Fill::Huge: s[i] = (i % 2 == 0) ? FLT_MAX : -3e38f; break;
          case Fill::Mixed: s[i] = mixed[i % (sizeof mixed / sizeof mixed[0])]; break;
          case Fill::Cycle: s[i] = o.cycle[i % o.cycle.size()]; break;
        }
      }
    }
  }
  return s;
}

// ---- scenes and cameras for the skeleton rows -------------------------------------

const AtVector kEye(0.0f, 0.0f, 10.0f);

// Sets the matrices for a row, and with Identity puts them back in TearDown.
void SetCamera(Camera camera, int width, int height) {
  switch (camera) {
    case Camera::Identity:
      standin::SetCameraMatrices(standin::IdentityMatrix(), standin::IdentityMatrix());
      break;
    case Camera::Pixel:
      standin::SetCameraMatrices(standin::IdentityMatrix(),
                                 testsupport::PixelCamera(width, height));
      break;
    case Camera::LookAt: {
      // A height of 0 or less counts as 1 here, so the aspect ratio is not a division by zero.
      const standin::CameraMatrices m = standin::LookAtCamera(
          kEye, AtVector(0, 0, 0), AtVector(0, 1, 0), 60.0f,
          static_cast<float>(width) / static_cast<float>(height > 0 ? height : 1));
      standin::SetCameraMatrices(m.world_to_camera, m.world_to_screen);
      break;
    }
  }
}

// ---- running a row ------------------------------------------------------------------

void SetOptionsInt(const char* name, int value) {
  // Sets an integer on the options node rather than on the driver. A refusal is recorded with its
  // reason and the row goes on.
  std::string error;
  EXPECT_TRUE(standin::SetParam(standin::Options(), name, standin::ParamValue::Int(value), &error))
      << error;
}

using streamtest::Count;

// The width, height and channel count a frame was made for. The driver is expected to use its
// frame only while the current settings still give this shape.
struct FrameShape {
  int w = 0, h = 0, ch = 0;
  bool operator==(const FrameShape& o) const { return w == o.w && h == o.h && ch == o.ch; }
};

// Read from the live nodes and not from the Row, so it follows the changes made by Apply. Taking
// it at open, at each bucket and at close is what shows that the shape has changed in between.
FrameShape ShapeNow(AtNode* node) {
  return {AiNodeGetInt(standin::Options(), AtString("xres")),
          AiNodeGetInt(standin::Options(), AtString("yres")),
          AiNodeGetInt(node, AtString("alphaMode")) != 0 ? 4 : 3};
}

// One bucket output the module must receive.
struct Send {
  // Same order as the first seven arguments of receive_bucket, which ExpectSetupAndBuckets
  // compares one by one. WantSends fills the struct by position, so the order of the fields
  // matters there too.
  long long serial, x, y, w, h, channels, kind;
  std::string bytes;
};

// Runs one row. Beside each step of the real render it works out what the driver must do
// (want_sends_, want_frame_, buckets_written_), and the Expect methods compare that with what the
// module, the log and the allocator recorded. googletest makes a new object for each row, so the
// members start from their defaults.
class Sweep : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    testsupport::ControlNetType();
    standin::SetLogEcho(false);
  }
  // Also runs when an assertion has ended the row early, so the allocation limit, scene, camera,
  // module and hooks do not reach the next row.
  void TearDown() override {
    standin::SetAllocationLimit(0);
    standin::ClearScene();
    standin::ClearSceneWarnings();
    SetCamera(Camera::Identity, 1, 1);
    streamtest::UseModule("");
    // The rows share one interpreter, and some replace these hooks with ones that call sys.exit.
    // Python keeps the hooks it started with under the double-underscore names.
    streamtest::RunPython(
        "import sys\n"
        "sys.excepthook = sys.__excepthook__\n"
        "sys.unraisablehook = sys.__unraisablehook__\n");
  }

  void Run(const Row& row);

 private:
  // The steps of a row's render.
  void Prepare(const Row& row);
  void SetParams(const Row& row, testsupport::DriverNode& node);
  void InitializeAndOpen(const Row& row, testsupport::DriverNode& node, standin::RenderHost& host);
  void ExpectFrameMade(AtNode* node);
  void RenderBuckets(const Row& row, AtNode* node, standin::RenderHost& host);
  void WantSends(const Row& row, AtNode* node, const Rect& b,
                 const std::vector<std::vector<float>>& samples);
  void Encode(const controlnet::EncoderContext& e, const OutputPlan& o, const float* samples,
              const Rect& b, bool into_frame, Send* send);
  void CloseRender(const Row& row, testsupport::DriverNode& node, standin::RenderHost& host);
  // Makes the row's changes for one phase in the order the row lists them. The shapes and limits
  // worked out afterwards read the result, so each call has to come before the step it is meant to
  // affect.
  void Apply(Phase phase, const Row& row, testsupport::DriverNode& node) {
    for (const Change& c : row.changes) {
      if (c.when != phase) continue;
      if (c.what == "xres" || c.what == "yres") {
        SetOptionsInt(c.what.c_str(), std::stoi(c.value));
      } else if (c.what == "limit") {
        // The limit is kept here as well as set in the allocator, because ExpectFrameMade and
        // WantSends decide from limit_ which allocations must fail.
        limit_ = std::stoull(c.value);
        standin::SetAllocationLimit(limit_);
      } else {
        node.Set(c.what, c.value);
      }
    }
  }

  // The checks after it.
  void ExpectNothingLeft() const;
  void ExpectLog(const Row& row) const;
  void ExpectPythonStderr(const Row& row) const;
  void ExpectSetupAndBuckets(const Row& row);
  void ExpectFrameBeforeClose(const Row& row) const;
  void ExpectClose(const Row& row);

  std::size_t limit_ = 0;
  // Where the row renders, the allocator before it, and what it left.
  AtBBox2 window_;
  std::vector<Rect> buckets_;
  // Taken before the driver node exists and compared after it is destroyed. The checks are for
  // equality with this and not with zero.
  standin::AllocStats before_;
  Outcome outcome_;
  // TakeCalls is called once after the last bucket and once after Close, which splits the recorded
  // calls in two. Control images and buckets both arrive through receive_bucket, and this split is
  // what tells them apart.
  std::vector<Call> setup_and_buckets_, close_calls_;
  // The channel count render_setup must report: read after the AfterInit changes and just before
  // open, so a changed alphaMode has to show in it.
  int setup_channels_ = 0;
  // What the driver must have done, worked out as the render goes.
  std::vector<Send> want_sends_;
  // Starts as zeros at open and is filled by Encode, bucket by bucket, with the RGBA pixels inside
  // the frame.
  std::vector<uint8_t> want_frame_;
  // The shape seen at the latest initialise or open. Later changes do not touch it, and WantSends
  // compares it with ShapeNow.
  FrameShape frame_shape_;
  bool frame_made_ = false;
  // Counts the buckets given to the driver while use3DRenderAsInput is on, including those it must
  // refuse. It gives the serials and the number of "driver_write_bucket" lines.
  int buckets_written_ = 0;
};

// A row's render step by step, then its checks; a failed assertion ends the
// row.
void Sweep::Run(const Row& row) {
  SCOPED_TRACE(row.name);
  Prepare(row);
  // A failed ASSERT returns only from the function it stands in, so Run has to ask after each step
  // that contains one.
  if (HasFatalFailure()) return;
  {
    // Declared before the node and the host, so it outlives both. Take is called after Close, so
    // the text covers the whole render.
    streamtest::CapturedStderr python_stderr;
    testsupport::DriverNode node;
    SetParams(row, node);
    if (HasFatalFailure()) return;
    standin::RenderHost host(node.get());
    InitializeAndOpen(row, node, host);
    RenderBuckets(row, node, host);
    CloseRender(row, node, host);
    outcome_.python_stderr = python_stderr.Take();
  }

  // Checked outside the block: the node and the host must be gone before the allocator can be back
  // where it was.
  ExpectNothingLeft();
  ExpectLog(row);
  ExpectPythonStderr(row);
  ExpectSetupAndBuckets(row);
  if (HasFatalFailure()) return;
  ExpectFrameBeforeClose(row);
  if (HasFatalFailure()) return;
  ExpectClose(row);
  if (HasFatalFailure()) return;
  // The order above matters for this: ExpectSetupAndBuckets fills bucket_calls and ExpectClose
  // fills close_images, and the rows' checks read both.
  if (row.check) row.check(outcome_);
}

// The row's scene, camera, module and resolution; the allocator and the log
// as they are before the render; the window and its buckets.
void Sweep::Prepare(const Row& row) {
  // No limit may hold while the row is set up. A row that wants one sets it through a Change
  // during the render.
  limit_ = 0;
  standin::SetAllocationLimit(0);
  std::string error;
  ASSERT_TRUE(standin::SetSceneNodes(row.scene, &error)) << error;
  standin::ClearSceneWarnings();
  SetCamera(row.camera, row.xres, row.yres);
  streamtest::UseModule(row.module);
  // Runs after UseModule because most setups import mtoa_callbacks and patch it.
  if (!row.python_setup.empty()) streamtest::RunPython(row.python_setup);
  testsupport::SetResolution(row.xres, row.yres);
  // Taken as late as possible, after the scene, module and resolution are in place, so that memory
  // they use does not count as left over by the render.
  before_ = standin::GetAllocStats();
  standin::ClearLog();

  // The maximum corner is inclusive, hence the - 1: a 16 x 12 frame gives (0, 0) to (15, 11).
  window_ = row.has_window ? row.window : AtBBox2(0, 0, row.xres - 1, row.yres - 1);
  buckets_ = row.buckets.empty() ? streamtest::Tiles(window_, 8) : row.buckets;
}

void Sweep::SetParams(const Row& row, testsupport::DriverNode& node) {
  // Text values first, then the unchecked indices, so that an index set by Row::Enum is not
  // overwritten by a text value for the same parameter.
  for (const auto& p : row.params) node.Set(p.first, p.second);
  for (const auto& e : row.unchecked) {
    std::string error;
    ASSERT_TRUE(standin::SetEnumIndexUnchecked(node, e.first, e.second, &error)) << error;
  }
}

void Sweep::InitializeAndOpen(const Row& row, testsupport::DriverNode& node,
                              standin::RenderHost& host) {
  Apply(Phase::BeforeInit, row, node);
  host.Initialize();
  // Checked after initialise and again after open. The second call also starts want_frame_ afresh,
  // because the buckets go into the frame that open made.
  ExpectFrameMade(node);

  Apply(Phase::AfterInit, row, node);
  setup_channels_ = ShapeNow(node).ch;
  host.Open(window_, window_, row.bucket_size);
  ExpectFrameMade(node);
  // Comes after the last ExpectFrameMade on purpose: frame_shape_ keeps the shape made at open,
  // and a change here shows up as a mismatch at the buckets and at close.
  Apply(Phase::AfterOpen, row, node);
}

// Initialise and open each make a frame of the shape they see, when buckets
// are wanted.
void Sweep::ExpectFrameMade(AtNode* node) {
  frame_shape_ = ShapeNow(node);
  // Negative sizes count as 0 before the conversion to size_t, which would turn them into huge
  // numbers. The product is in size_t, so 40000 x 40000 x 3 gives 4800000000 and does not wrap at
  // 2^32.
  const std::size_t frame_bytes = static_cast<std::size_t>(std::max(frame_shape_.w, 0)) *
                                  std::max(frame_shape_.h, 0) * frame_shape_.ch;
  // The limit itself is still allowed: 16 x 12 x 3 = 576 bytes pass at 576 and fail at the 575 one
  // row sets.
  frame_made_ = AiNodeGetBool(node, AtString("use3DRenderAsInput")) && frame_shape_.w > 0 &&
                frame_shape_.h > 0 && (limit_ == 0 || frame_bytes <= limit_);
  want_frame_.assign(frame_made_ ? frame_bytes : 0, 0);
  // The driver keeps its frame as the node's local data, so a null pointer there means that no
  // frame was made.
  EXPECT_EQ(AiNodeGetLocalData(node) != nullptr, frame_made_);
}

// Every bucket with the row's samples; then what the module received so far
// and the frame as the buckets left it.
void Sweep::RenderBuckets(const Row& row, AtNode* node, standin::RenderHost& host) {
  for (const Rect& b : buckets_) {
    std::vector<std::vector<float>> samples;
    std::vector<standin::BucketOutput> outputs;
    for (const OutputPlan& o : row.outputs) {
      // The outputs hold raw pointers into these arrays, so `samples` has to live until
      // RenderBucket returns. Growing the outer vector moves the inner ones, which keep their
      // buffers, so the pointers taken earlier stay valid.
      samples.push_back(SamplesFor(o, b));
      outputs.push_back({o.name, o.pixel_type, o.null_data ? nullptr : samples.back().data()});
    }
    // With use3DRenderAsInput off, nothing is worked out for the bucket: no serial, no hand-over
    // and no progress line is then expected.
    if (AiNodeGetBool(node, AtString("use3DRenderAsInput"))) WantSends(row, node, b, samples);
    host.RenderBucket(b.x, b.y, b.w, b.h, outputs);
  }
  setup_and_buckets_ = streamtest::TakeCalls();
  // The copy has to be made here because Close takes the local data away. Its size is that of the
  // frame worked out at open, and when there is no frame the outcome's stays empty.
  if (const auto* frame = static_cast<const uint8_t*>(AiNodeGetLocalData(node))) {
    outcome_.frame.assign(frame, frame + want_frame_.size());
  }
}

// What the driver must send for this bucket, worked out before it runs.
void Sweep::WantSends(const Row& row, AtNode* node, const Rect& b,
                      const std::vector<std::vector<float>>& samples) {
  // The serial is taken before the bucket is judged, so a refused bucket uses one up: after three
  // empty buckets the next carries serial 3.
  const long long serial = buckets_written_++;
  const controlnet::EncoderContext e = ContextOf(node);
  const FrameShape now = ShapeNow(node);
  const std::size_t bytes =
      static_cast<std::size_t>(std::max(b.w, 0)) * std::max(b.h, 0) * e.channels;
  // A bucket can be sent when both sides are positive, its last pixel has int coordinates and the
  // bytes for one output fit the limit. Width and height are tested separately because -8 x -4
  // gives a positive product. A bucket at x = 2147483644 of width 8 would end at 2147483651, past
  // 2147483647, and is refused.
  const bool sendable =
      b.w > 0 && b.h > 0 && int64_t{b.x} + b.w - 1 <= std::numeric_limits<int>::max() &&
      int64_t{b.y} + b.h - 1 <= std::numeric_limits<int>::max() && (limit_ == 0 || bytes <= limit_);
  for (std::size_t i = 0; sendable && i < row.outputs.size(); ++i) {
    const OutputPlan& o = row.outputs[i];
    const int kind = KindOf(o.name);
    // An unknown name or null samples drop this output alone; the loop goes on with the rest of
    // the bucket.
    if (kind == 0 || o.null_data) continue;
    Send send{serial, b.x, b.y, b.w, b.h, e.channels, kind, std::string(bytes, '\0')};
    // Only RGBA goes into the frame, and only while the shape is still the one made at open. After
    // a change the bucket is still sent, in the current channel count, but the frame must stay as
    // it was.
    Encode(e, o, samples[i].data(), b, kind == 1 && frame_made_ && now == frame_shape_, &send);
    want_sends_.push_back(std::move(send));
  }
}

// The send's bytes by the reference encoding; with `into_frame`, the pixels
// that lie inside the frame go into the frame wanted before close too.
void Sweep::Encode(const controlnet::EncoderContext& e, const OutputPlan& o, const float* samples,
                   const Rect& b, bool into_frame, Send* send) {
  const std::size_t floats = controlnet::SampleFloats(o.pixel_type);
  for (int row_i = 0; row_i < b.h; ++row_i) {
    for (int col = 0; col < b.w; ++col) {
      const std::size_t p = static_cast<std::size_t>(row_i) * b.w + col;
      auto* out = reinterpret_cast<uint8_t*>(&send->bytes[p * e.channels]);
      // The reference gets the pixel's image coordinates, not its place in the bucket. The sums
      // stay within int because WantSends calls Encode only for buckets whose last pixel does.
      testsupport::ReferenceEncodePixel(e, kRendererOps,
                                        static_cast<controlnet::PassKind>(send->kind), o.pixel_type,
                                        samples + p * floats, b.x + col, b.y + row_i, out);
      const int fx = b.x + col, fy = b.y + row_i;
      // Overscan pixels are sent to the module but have no place in the frame: with a window
      // starting at (-4, -4), the first bucket adds only its pixels from (0, 0) on. When two
      // outputs are named RGBA, the later one overwrites the earlier.
      if (into_frame && fx >= 0 && fy >= 0 && fx < frame_shape_.w && fy < frame_shape_.h) {
        std::memcpy(
            &want_frame_[(static_cast<std::size_t>(fy) * frame_shape_.w + fx) * frame_shape_.ch],
            out, static_cast<std::size_t>(frame_shape_.ch));
      }
    }
  }
}

void Sweep::CloseRender(const Row& row, testsupport::DriverNode& node, standin::RenderHost& host) {
  // The changes come before the shape is read, since the control images are checked against the
  // settings as they are at close.
  Apply(Phase::BeforeClose, row, node);
  const FrameShape at_close = ShapeNow(node);
  outcome_.xres = at_close.w, outcome_.yres = at_close.h, outcome_.channels = at_close.ch;
  host.Close();
  close_calls_ = streamtest::TakeCalls();
  EXPECT_EQ(AiNodeGetLocalData(node), nullptr);
  // Lifts the row's limit once Close has run under it, before the node is destroyed and the checks
  // begin.
  standin::SetAllocationLimit(0);
}

// Nothing outstanding, nothing freed twice, no Python error left behind.
void Sweep::ExpectNothingLeft() const {
  const standin::AllocStats after = standin::GetAllocStats();
  EXPECT_EQ(after.blocks_outstanding, before_.blocks_outstanding);
  EXPECT_EQ(after.bytes_outstanding, before_.bytes_outstanding);
  EXPECT_EQ(after.bad_frees, before_.bad_frees);
  EXPECT_FALSE(streamtest::PythonErrorPending());
}

// The log: the row's error lines exactly, and the driver's progress lines
// in order, render-finished last.
void Sweep::ExpectLog(const Row& row) const {
  // Compared as line and count, so a repeated or unexpected error shows in the failure as a
  // difference between two maps, whatever the order of the lines.
  std::map<std::string, int> want_errors, got_errors;
  for (const auto& e : row.errors) want_errors[e.first] += e.second;
  for (const std::string& line : streamtest::ErrorLines()) ++got_errors[line];
  EXPECT_EQ(got_errors, want_errors);
  std::vector<std::string> progress,
      want_progress = {"[quillor_disp] Sending render start to python",
                       "[quillor_disp] Render start sent to python"};
  // One line per bucket given to the driver, including refused ones. The start lines and the close
  // line are expected in every row, even where the module cannot be imported or its functions
  // raise.
  want_progress.insert(want_progress.end(), static_cast<std::size_t>(buckets_written_),
                       "[quillor_disp] driver_write_bucket");
  want_progress.push_back("[quillor_disp] driver_close");
  // Keeps the lines that begin with the stream prefix, which is what rfind from position 0 tests;
  // info lines with other prefixes are left out of the comparison.
  for (const std::string& line : streamtest::InfoLines()) {
    if (line.rfind(controlnet::log::kStream, 0) == 0) progress.push_back(line);
  }
  EXPECT_EQ(progress, want_progress);
  EXPECT_EQ(standin::SceneWarnings(), row.warnings);
}

// Python's own report of what went wrong in the module.
void Sweep::ExpectPythonStderr(const Row& row) const {
  for (const auto& s : row.stderr_has) {
    EXPECT_EQ(Count(outcome_.python_stderr, s.first), static_cast<std::size_t>(s.second))
        << s.first << " in:\n"
        << outcome_.python_stderr;
  }
  // A row that lists nothing claims silence, so an unexpected traceback fails it.
  if (row.stderr_has.empty()) {
    EXPECT_EQ(outcome_.python_stderr, "");
  }
}

// render_setup, then the buckets as worked out while rendering.
void Sweep::ExpectSetupAndBuckets(const Row& row) {
  std::vector<Call> bucket_calls;
  bool setup_seen = false;
  for (const Call& c : setup_and_buckets_) {
    if (c.function == "render_setup") {
      EXPECT_FALSE(setup_seen);
      setup_seen = true;
      // Without the eleven arguments there is nothing to compare, but the call still counts as
      // seen.
      if (c.args.size() != 11) continue;  // a module that records no arguments
      // In 64 bits, because the difference between two int corners may not fit an int.
      const long long w = int64_t{window_.maxx} - window_.minx + 1;
      const long long h = int64_t{window_.maxy} - window_.miny + 1;
      EXPECT_EQ(c.args[2].number, row.xres);
      EXPECT_EQ(c.args[3].number, row.yres);
      EXPECT_EQ(c.args[4].number, setup_channels_);
      // The flag tells whether the window's size differs from the frame's; the position does not
      // matter. The window (-5, -3) to (10, 8) is 16 x 12 like the frame, so it gives 0 although
      // it is shifted; (-4, -4) to (19, 15) is 24 x 16 and gives 1.
      EXPECT_EQ(c.args[5].number, (w != row.xres || h != row.yres) ? 1 : 0);
      if (row.bucket_count >= 0) {
        EXPECT_EQ(c.args[6].number, row.bucket_count);
      }
      EXPECT_EQ(c.args[7].number, window_.minx);
      EXPECT_EQ(c.args[10].number, window_.maxy);
    } else {
      EXPECT_EQ(c.function, "receive_bucket");
      bucket_calls.push_back(c);
    }
  }
  EXPECT_EQ(setup_seen, (row.records & kSetup) != 0);
  if (row.records & kBuckets) {
    // Has to be fatal: the loop below uses one index for both lists.
    ASSERT_EQ(bucket_calls.size(), want_sends_.size());
    for (std::size_t i = 0; i < want_sends_.size(); ++i) {
      SCOPED_TRACE("bucket output " + std::to_string(i));
      const Send& s = want_sends_[i];
      const Call& c = bucket_calls[i];
      ASSERT_EQ(c.args.size(), 8u);
      const long long got[] = {c.args[0].number, c.args[1].number, c.args[2].number,
                               c.args[3].number, c.args[4].number, c.args[5].number,
                               c.args[6].number};
      const long long want[] = {s.serial, s.x, s.y, s.w, s.h, s.channels, s.kind};
      EXPECT_TRUE(std::equal(got, got + 7, want));
      // Compared inside EXPECT_TRUE, so a mismatch does not print the raw pixel bytes; the trace
      // above says which bucket output it was.
      EXPECT_TRUE(c.bytes == s.bytes);
    }
  } else {
    EXPECT_TRUE(bucket_calls.empty());
  }
  // Kept for the rows that look at single bucket calls in their own check.
  outcome_.bucket_calls = bucket_calls;
}

void Sweep::ExpectFrameBeforeClose(const Row& row) const {
  switch (row.frame) {
    case Frame::Missing: EXPECT_FALSE(frame_made_); break;
    case Frame::Blank:
      // Blank needs a frame that exists and holds zeros. The worked-out frame must be zero too, so
      // the row also states that none of its buckets puts visible pixels into the frame.
      ASSERT_TRUE(frame_made_);
      EXPECT_TRUE(outcome_.frame == std::vector<uint8_t>(want_frame_.size(), 0));
      EXPECT_TRUE(want_frame_ == outcome_.frame);
      break;
    case Frame::Kept:
      ASSERT_TRUE(frame_made_);
      EXPECT_TRUE(outcome_.frame == want_frame_);
      break;
  }
}

// Close: the control images, then render_finished with no arguments.
void Sweep::ExpectClose(const Row& row) {
  std::vector<long long> kinds;
  for (std::size_t i = 0; i < close_calls_.size(); ++i) {
    const Call& c = close_calls_[i];
    // This call may stand only at the end of the list, so an image handed over after it fails the
    // row.
    if (c.function == "render_finished") {
      EXPECT_EQ(i + 1, close_calls_.size()) << "render_finished comes last";
      EXPECT_TRUE(c.args.empty());
      continue;
    }
    ASSERT_EQ(c.function, "receive_bucket");
    ASSERT_EQ(c.args.size(), 8u);
    // Control images carry serial 0 and the whole frame's size, as read at close after the last
    // changes.
    EXPECT_EQ(c.args[0].number, 0);
    EXPECT_EQ(c.args[3].number, outcome_.xres);
    EXPECT_EQ(c.args[4].number, outcome_.yres);
    EXPECT_EQ(c.args[5].number, outcome_.channels);
    kinds.push_back(c.args[6].number);
    outcome_.close_images[c.args[6].number] = c.bytes;
  }
  // Where receive_bucket cannot record, no images are seen here and the list would say nothing.
  if (row.records & kBuckets) {
    EXPECT_EQ(kinds, row.close_kinds);
  }
  const bool finished_seen =
      !close_calls_.empty() && close_calls_.back().function == "render_finished";
  // Holds both ways: a row that removes or breaks render_finished must not have it recorded.
  EXPECT_EQ(finished_seen, (row.records & kFinished) != 0);
  if (finished_seen) {
    const std::vector<std::string> info = streamtest::InfoLines();
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.back(), "[test] render_finished called");  // after "driver_close"
  }
}

// ---- helpers for the rows' own checks -------------------------------------------------

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The openpose image must be the frame untouched: no figure was drawn.
void ExpectOpenposeIsTheFrame(const Outcome& o) {
  // Kind 7 is the openpose image. The count is asserted first because at() throws when the image
  // was not handed over.
  ASSERT_EQ(o.close_images.count(7), 1u);
  EXPECT_TRUE(o.close_images.at(7) == Bytes(o.frame));
}

// Works from the frame before close with the sizes at close, so it suits rows that do not change
// the shape in between. SobelOf has the same condition.
std::string CannyOf(const Outcome& o, double t1, double t2, int aperture) {
  return Bytes(controltest::ReferenceCanny(o.frame, o.xres, o.yres, o.channels, t1, t2, aperture));
}

std::string SobelOf(const Outcome& o, int kernel) {
  return Bytes(controltest::ReferenceSobel(o.frame, o.xres, o.yres, o.channels, kernel));
}

// The frame with channel 0 of each head pixel raised by the head colour's
// 255 x jointOpacity 0.6 (= 153), limited to 255. With `whole`, every other
// byte is the frame's (discs of radius 0 are one pixel); else only the head
// pixels and the image's first row are checked.
void ExpectHeadsAt(const Outcome& o, const std::vector<std::pair<int, int>>& heads,
                   bool whole = true) {
  ASSERT_EQ(o.close_images.count(7), 1u);
  const std::string& got = o.close_images.at(7);
  std::string want = Bytes(o.frame);
  for (const auto& h : heads) {
    // Row by row from the top left: in a 16-pixel-wide frame of three channels, pixel (5, 4)
    // starts at byte (4 * 16 + 5) * 3 = 207.
    const std::size_t at = (static_cast<std::size_t>(h.second) * o.xres + h.first) * o.channels;
    // The byte goes through uint8_t because char may be signed. A byte of 200 becomes min(255,
    // 353) = 255, one of 60 becomes 213. A pixel listed twice would be raised twice, so the heads
    // must differ.
    want[at] = static_cast<char>(std::min(255, static_cast<uint8_t>(want[at]) + 153));
    if (!whole) {
      EXPECT_EQ(got.substr(at, 3), want.substr(at, 3)) << h.first << ", " << h.second;
    }
  }
  if (whole) {
    EXPECT_TRUE(got == want);
  } else {
    // The image's first row stands for the untouched background. The caller that passes `whole` as
    // false has its heads from y = 2 down with radius 1, so row 0 stays clear of them.
    const std::size_t row = static_cast<std::size_t>(o.xres) * o.channels;
    EXPECT_EQ(got.substr(0, row), want.substr(0, row));
  }
}

// A root and its head at the same point; the second argument of Joint is the parent's index in the
// list, -1 for none.
std::vector<standin::SceneNode> OneHead(double x, double y, double z = 0) {
  return {Joint("Hips", -1, x, y, z), Joint("Head", 0, x, y, z)};
}

const std::vector<std::pair<std::string, std::string>> kOpenpose = {{"inputPass", "openpose"}};
const std::string kNoRoot = controlnet::kNoSkeletonRootWarning;

using streamtest::PythonErrorLine;
// The same failure is logged under two prefixes: this one for render_setup, the buckets and
// render_finished, and the Ctl one below for a control image at close. The rows count them
// separately.
const std::string kNoImport = PythonErrorLine(controlnet::log::kStream, "Could not import module");
const std::string kNoImportCtl =
    PythonErrorLine(controlnet::log::kDriver, "Could not import module");
const std::string kNoFunction =
    PythonErrorLine(controlnet::log::kStream, "Could not find function");
const std::string kNoFunctionCtl =
    PythonErrorLine(controlnet::log::kDriver, "Could not find function");
const std::string kNoFrame = "[controlNet] No beauty frame at close: no control image is made";

// Also the text for a bucket whose far edge passes the largest coordinate, not only for sizes of 0
// or less.
std::string EmptyBucket(int x, int y, int w, int h) {
  return "[quillor_disp] Bucket at (" + std::to_string(x) + ", " + std::to_string(y) + ") of " +
         std::to_string(w) + " x " + std::to_string(h) + " pixels has no pixels to send";
}
// The sizes and channels are those in force when the bucket arrives, not those the frame was made
// for: a three-channel frame with alphaMode changed to four gives "16 x 12 x 4".
std::string ShapeChangedBucket(int w, int h, int ch, int x, int y) {
  return "[quillor_disp] The beauty frame was not made for " + std::to_string(w) + " x " +
         std::to_string(h) + " x " + std::to_string(ch) +
         " (the resolution or alphaMode changed during the render); the bucket at (" +
         std::to_string(x) + ", " + std::to_string(y) + ") is not kept in it";
}
std::string ShapeChangedClose(int w, int h, int ch) {
  return "[controlNet] The beauty frame was not made for " + std::to_string(w) + " x " +
         std::to_string(h) + " x " + std::to_string(ch) +
         " (the resolution or alphaMode changed during the render): no control image is made";
}

// ---- the table ---------------------------------------------------------------------------

// The 16 x 12 default frame tiled by 8: buckets at (0, 0), (8, 0), (0, 8),
// (8, 8), three outputs each, so 12 bucket hand-overs per render.
std::vector<Row> Rows() {
  // A render makes 15 calls into the module when one control image is made: render_setup, 12
  // buckets, the image and render_finished. The counts in the rows about the Python module follow
  // from this.
  std::vector<Row> rows;
  const std::vector<std::pair<std::string, std::string>> canny = {{"inputPass", "canny"}};

  // -- data windows and buckets
  rows.push_back(Row("data window larger than the frame on every side").Window(-4, -4, 19, 15));
  // Same size as the frame but shifted: the columns 8 to 15 and rows 6 to 11 fall inside and must
  // be kept, the rest is only sent.
  rows.push_back(Row("data window partly outside, right and below").Window(8, 6, 23, 17));
  rows.push_back(Row("data window partly outside, negative origin").Window(-5, -3, 10, 8));
  // The buckets are still sent in full; only the frame has nothing to keep.
  rows.push_back(Row("data window wholly outside, beyond the frame")
                     .Window(100, 100, 115, 111)
                     .Expect(Frame::Blank));
  rows.push_back(Row("data window wholly outside, negative coordinates")
                     .Window(-40, -30, -25, -19)
                     .Expect(Frame::Blank));
  rows.push_back(Row("bucket size 0 at open: bucket_count 0, buckets still sent")
                     .BucketSize(0)
                     .BucketCount(0));
  rows.push_back(Row("negative bucket size at open").BucketSize(-8).BucketCount(0));
  // The third bucket has two negative sides, whose product, 32, is positive, so a test of the area
  // alone would let it through.
  rows.push_back(Row("buckets of width 0 and of negative sizes")
                     .Buckets({{0, 0, 0, 8}, {8, 0, 8, -1}, {0, 8, -8, -4}, {8, 8, 8, 4}})
                     .Errors({{EmptyBucket(0, 0, 0, 8), 1},
                              {EmptyBucket(8, 0, 8, -1), 1},
                              {EmptyBucket(0, 8, -8, -4), 1}})
                     .Check([](const Outcome& o) {
                       // The one good bucket carries serial 3: the empty ones counted.
                       ASSERT_EQ(o.bucket_calls.size(), 3u);
                       // Three calls remain, one for each output of the 8 x 4 bucket.
                       EXPECT_EQ(o.bucket_calls[0].args[0].number, 3);
                     }));
  // The first bucket would end at 2147483651. The second is ordinary and must still be sent, with
  // serial 1.
  rows.push_back(Row("bucket reaching past the largest coordinate")
                     .Buckets({{std::numeric_limits<int>::max() - 3, 0, 8, 8}, {0, 0, 8, 8}})
                     .Errors({{EmptyBucket(2147483644, 0, 8, 8), 1}}));
  // A frame that cannot be made is reported by initialise and again by open,
  // which tries afresh for its render.
  rows.push_back(
      Row("0 x 0 frame")
          .Size(0, 0)
          .Window(0, 0, -1, -1)
          .Expect(Frame::Missing)
          .BucketCount(0)
          .Errors({{"[controlNet] Cannot keep a beauty frame of 0 x 0 pixels", 2}, {kNoFrame, 1}}));
  rows.push_back(Row("negative resolution")
                     .Size(-16, 12)
                     .Window(0, 0, 15, 11)
                     .Expect(Frame::Missing)
                     .Errors({{"[controlNet] Cannot keep a beauty frame of -16 x 12 pixels", 2},
                              {kNoFrame, 1}}));
  rows.push_back(Row("1 x 1 frame")
                     .Size(1, 1)
                     .Params(kOpenpose)
                     .CloseKinds({7})
                     .Warnings({kNoRoot})
                     .Check(ExpectOpenposeIsTheFrame));
  // One byte less than the 576 the frame needs. The buckets need at most 8 x 8 x 3 = 192 bytes and
  // are still sent.
  rows.push_back(Row("frame too large to allocate")
                     .At(Phase::BeforeInit, "limit", std::to_string(16 * 12 * 3 - 1))
                     .Expect(Frame::Missing)
                     .Errors({{"[controlNet] Could not allocate the beauty frame (16 x 12 x 3 = "
                               "576 bytes)",
                               2},
                              {kNoFrame, 1}}));
  // The limit of 1 MiB makes the request fail without using gigabytes. Two corner buckets are
  // given by hand because tiling this frame by 8 would make 25 million of them.
  rows.push_back(Row("frame past 2^32 bytes")
                     .Size(40000, 40000)
                     .Buckets({{0, 0, 8, 8}, {39992, 39992, 8, 8}})
                     .At(Phase::BeforeInit, "limit", "1048576")
                     .Expect(Frame::Missing)
                     .Errors({{"[controlNet] Could not allocate the beauty frame (40000 x 40000 x "
                               "3 = 4800000000 bytes)",
                               2},
                              {kNoFrame, 1}}));
  // The frame exists before the limit falls to 100. The upper buckets need 192 bytes for each
  // output and are refused, while the lower ones are 8 x 4 and need 96, so they are sent and kept.
  // That is why two buckets are reported and the frame is not blank. The 576 bytes for the control
  // image do not fit either.
  rows.push_back(Row("out of memory after initialisation: 8 x 8 buckets and the control image")
                     .Params(canny)
                     .At(Phase::AfterOpen, "limit", "100")
                     .Expect(Frame::Kept)
                     .Errors({{"[quillor_disp] Could not allocate 192 bytes for the bucket at "
                               "(0, 0); not sent",
                               1},
                              {"[quillor_disp] Could not allocate 192 bytes for the bucket at "
                               "(8, 0); not sent",
                               1},
                              {"[controlNet] Could not allocate the control image (16 x 12 x 3 = "
                               "576 bytes)",
                               1}}));

  // -- samples
  for (const auto& f : std::vector<std::pair<const char*, Fill>>{
           {"NaN", Fill::NaN},
           {"+infinite", Fill::PosInf},
           {"-infinite", Fill::NegInf},
           {"huge", Fill::Huge},
           {"mixed NaN, infinite, huge, denormal", Fill::Mixed}}) {
    // Five fills with two channel counts make ten rows. They list no errors, so such samples must
    // be encoded without complaint and match the reference byte for byte.
    for (const char* alpha : {"none", "fromRGBA"}) {
      rows.push_back(Row(std::string(f.first) + " samples in every output, alphaMode " + alpha)
                         .Params({{"alphaMode", alpha}, {"bgColor", "0.2,0.4,0.6"}})
                         .Outputs({{"RGBA", AI_TYPE_RGBA, f.second},
                                   {"Z", AI_TYPE_FLOAT, f.second},
                                   {"N", AI_TYPE_VECTOR, f.second}}));
    }
  }
  // The type sets how many floats are read for each pixel, the name which rule encodes them. Both
  // RGBA outputs are sent, and the frame ends up with the second one's pixels, as it is written
  // last.
  rows.push_back(Row("known names with one another's types")
                     .Outputs({{"RGBA", AI_TYPE_FLOAT},
                               {"Z", AI_TYPE_RGBA},
                               {"N", AI_TYPE_RGB},
                               {"RGBA", AI_TYPE_VECTOR}}));
  rows.push_back(Row("unsupported pixel types on known names: zeros, opaque")
                     .Params({{"alphaMode", "fromRGBA"}, {"bgColor", "0.25,0.5,0.75"}})
                     .Outputs({{"RGBA", AI_TYPE_NONE}, {"Z", 0x01}, {"N", 0x08}, {"RGBA", 0}}));
  // Only the last output has a known name. No error is listed for the others, and with no output
  // called exactly RGBA the frame stays blank.
  rows.push_back(Row("unknown output names are skipped silently")
                     .Outputs({{"rgba", AI_TYPE_RGBA},
                               {"RGBA ", AI_TYPE_RGBA},
                               {"Zdepth", AI_TYPE_FLOAT},
                               {"", AI_TYPE_FLOAT},
                               {"N2", AI_TYPE_VECTOR},
                               {"diffuse", AI_TYPE_RGB},
                               {"Z", AI_TYPE_FLOAT}})
                     .Expect(Frame::Blank));
  // A null array is reported for the two known names but not for "other", which is skipped by its
  // name. Z has samples and must still arrive.
  rows.push_back(Row("null sample arrays")
                     .Buckets({{0, 0, 8, 8}})
                     .Outputs({{"RGBA", AI_TYPE_RGBA, Fill::Gradient, true},
                               {"Z", AI_TYPE_FLOAT},
                               {"N", AI_TYPE_VECTOR, Fill::Gradient, true},
                               {"other", AI_TYPE_RGB, Fill::Gradient, true}})
                     .Expect(Frame::Blank)
                     .Errors({{"[quillor_disp] Output RGBA of the bucket at (0, 0) has no "
                               "samples; not sent",
                               1},
                              {"[quillor_disp] Output N of the bucket at (0, 0) has no samples; "
                               "not sent",
                               1}}));
  // With no range to divide by, the depth acts as a step: 4 and 5 give 0, and 6, beyond maxDepth,
  // gives 255.
  rows.push_back(Row("minDepth equal to maxDepth: above 1, at and below 0")
                     .Params({{"minDepth", "5"}, {"maxDepth", "5"}})
                     .Outputs({{"Z", AI_TYPE_FLOAT, Fill::Cycle, false, {4.0f, 5.0f, 6.0f}}})
                     .Expect(Frame::Blank)
                     .Check([](const Outcome& o) {
                       ASSERT_FALSE(o.bucket_calls.empty());
                       const std::string& z = o.bucket_calls[0].bytes;
                       // The first three pixels at three channels each: depths 4, 5 and 6 become
                       // 0, 0 and 255, repeated in each channel.
                       const uint8_t want[9] = {0, 0, 0, 0, 0, 0, 255, 255, 255};
                       EXPECT_EQ(z.substr(0, 9), std::string(want, want + 9));
                     }));

  // -- alphaMode and resolution during the render
  rows.push_back(Row("alphaMode changed between initialise and open: open makes a new frame")
                     .Params(canny)
                     .At(Phase::AfterInit, "alphaMode", "fromRGBA")
                     .CloseKinds({4}));
  // The frame was made with three channels and the buckets now have four. They are all sent, none
  // is kept, and close refuses the frame for the same reason: four lines from the buckets and one
  // from close.
  rows.push_back(Row("alphaMode changed between open and the buckets")
                     .Params(canny)
                     .At(Phase::AfterOpen, "alphaMode", "fromRGBA")
                     .Expect(Frame::Blank)
                     .Errors({{ShapeChangedBucket(16, 12, 4, 0, 0), 1},
                              {ShapeChangedBucket(16, 12, 4, 8, 0), 1},
                              {ShapeChangedBucket(16, 12, 4, 0, 8), 1},
                              {ShapeChangedBucket(16, 12, 4, 8, 8), 1},
                              {ShapeChangedClose(16, 12, 4), 1}}));
  // The buckets ran before the change, so the frame is complete; only close finds the shape
  // different and makes no image.
  rows.push_back(Row("alphaMode changed between open and close")
                     .Params({{"inputPass", "canny"}, {"alphaMode", "dichotomousImageSeg"}})
                     .At(Phase::BeforeClose, "alphaMode", "none")
                     .Errors({{ShapeChangedClose(16, 12, 3), 1}}));
  rows.push_back(Row("resolution grown between open and the buckets")
                     .Params(canny)
                     .At(Phase::AfterOpen, "xres", "32")
                     .Expect(Frame::Blank)
                     .Errors({{ShapeChangedBucket(32, 12, 3, 0, 0), 1},
                              {ShapeChangedBucket(32, 12, 3, 8, 0), 1},
                              {ShapeChangedBucket(32, 12, 3, 0, 8), 1},
                              {ShapeChangedBucket(32, 12, 3, 8, 8), 1},
                              {ShapeChangedClose(32, 12, 3), 1}}));
  // An unusable size has its own message, and the line about a changed shape is not expected
  // beside it.
  rows.push_back(Row("resolution set to 0 before close")
                     .Params(canny)
                     .At(Phase::BeforeClose, "yres", "0")
                     .Errors({{"[controlNet] Cannot make control images of 16 x 0 pixels", 1}}));
  // No error is listed: having no frame is what the setting asks for, so close must not report it.
  rows.push_back(Row("use3DRenderAsInput off: no frame, no bucket, no control image")
                     .Params({{"use3DRenderAsInput", "false"}, {"inputPass", "canny"}})
                     .Expect(Frame::Missing));

  // -- enumerations outside their lists
  rows.push_back(
      Row("inputPass past its list: no control image").Params(canny).Enum("inputPass", 7));
  rows.push_back(Row("inputPass negative: no control image").Enum("inputPass", -1));
  // multipleConditioning has to be on, or the second pass would not be looked at and the bad index
  // would go untested.
  rows.push_back(Row("extraInputPass past its list: the first pass only")
                     .Params({{"inputPass", "sobel"}, {"multipleConditioning", "true"}})
                     .Enum("extraInputPass", 42)
                     .CloseKinds({5}));
  rows.push_back(
      Row("sobelKernelSize past its list: kernel 3")
          .Params({{"inputPass", "sobel"}})
          .Enum("sobelKernelSize", 3)
          .CloseKinds({5})
          .Check([](const Outcome& o) { EXPECT_TRUE(o.close_images.at(5) == SobelOf(o, 3)); }));
  // Canny takes its aperture from the same parameter. The row sets no thresholds, so 100 and 200
  // are the values the node has by default.
  rows.push_back(Row("sobelKernelSize negative: kernel 3 for Canny too")
                     .Params(canny)
                     .Enum("sobelKernelSize", std::numeric_limits<int>::min())
                     .CloseKinds({4})
                     .Check([](const Outcome& o) {
                       EXPECT_TRUE(o.close_images.at(4) == CannyOf(o, 100, 200, 3));
                     }));
  rows.push_back(Row("alphaMode past its list: four channels throughout")
                     .Params(kOpenpose)
                     .Enum("alphaMode", 3)
                     .CloseKinds({7})
                     .Warnings({kNoRoot})
                     .Check(ExpectOpenposeIsTheFrame));
  rows.push_back(Row("alphaMode negative: four channels throughout").Enum("alphaMode", -1));
  rows.push_back(Row("upscaler and extension outside their lists: not the driver's")
                     .Enum("upscaler", 9)
                     .Enum("extension", -3));

  // -- edge and line settings
  const auto hough = [](const char* name, const char* value) {
    // Adds Canny as the second pass, so a row shows both that the Hough image is not made and that
    // this does not stop the next pass: the only kind left is 4.
    return std::vector<std::pair<std::string, std::string>>{{"inputPass", "hough"},
                                                            {"multipleConditioning", "true"},
                                                            {"extraInputPass", "canny"},
                                                            {name, value}};
  };
  const std::string not_positive =
      "[controlNet] Could not make the hough image: rho, theta and threshold must be positive";
  rows.push_back(Row("houghRho 0: no Hough image, the Canny pass still runs")
                     .Params(hough("houghRho", "0"))
                     .CloseKinds({4})
                     .Errors({{not_positive, 1}}));
  rows.push_back(Row("houghTheta negative")
                     .Params(hough("houghTheta", "-0.5"))
                     .CloseKinds({4})
                     .Errors({{not_positive, 1}}));
  rows.push_back(Row("houghThreshold 0")
                     .Params(hough("houghThreshold", "0"))
                     .CloseKinds({4})
                     .Errors({{not_positive, 1}}));
  rows.push_back(Row("houghThreshold negative")
                     .Params(hough("houghThreshold", "-50"))
                     .CloseKinds({4})
                     .Errors({{not_positive, 1}}));
  // NaN needs its own test, as a comparison such as rho <= 0 is false for it. The message differs
  // from the one for values that are not positive.
  rows.push_back(Row("houghRho NaN")
                     .Params(hough("houghRho", "nan"))
                     .CloseKinds({4})
                     .Errors({{"[controlNet] Could not make the hough image: houghRho is nan, "
                               "not a finite number",
                               1}}));
  // The accumulator: 2^13 angles and 2^25 cells at most (16 x 12: 57 / rho
  // distance steps).
  const std::string no_hough = "[controlNet] Could not make the hough image: ";
  // Pi / 1.5e-5 is about 209000 angles, far above 8192.
  rows.push_back(Row("houghTheta past 2^13 angle steps: refused")
                     .Params(hough("houghTheta", "1.5e-5"))
                     .CloseKinds({4})
                     .Errors({{no_hough + "theta is too fine (the Hough accumulator would exceed "
                                          "2^13 angles)",
                               1}}));
  // With rho 50 there is about one distance step (57 / 50), so the 314000 or so angles make far
  // fewer than 2^25 cells. Only the limit on angles can refuse this one.
  rows.push_back(Row("houghTheta past 2^13 angle steps with a coarse houghRho (few cells)")
                     .Params({{"inputPass", "hough"}, {"houghRho", "50"}, {"houghTheta", "1e-5"}})
                     .Errors({{no_hough + "theta is too fine (the Hough accumulator would exceed "
                                          "2^13 angles)",
                               1}}));
  // 57 / 1e-4 is 570000 distance steps, so 59 angles are enough to pass the 33554432 cells
  // allowed.
  rows.push_back(Row("houghRho past 2^25 accumulator cells: refused")
                     .Params(hough("houghRho", "1e-4"))
                     .CloseKinds({4})
                     .Errors({{no_hough + "rho and theta are too fine for this image (the Hough "
                                          "accumulator would exceed 2^25 cells)",
                               1}}));
  // 57 / 1000 rounds to 0 distance steps, which leaves an accumulator without cells.
  rows.push_back(Row("houghRho coarser than the image: refused")
                     .Params(hough("houghRho", "1000"))
                     .CloseKinds({4})
                     .Errors({{no_hough + "rho is too coarse for this image (the Hough "
                                          "accumulator would have no distance step)",
                               1}}));
  // Exactly at both limits: pi / 3.83495197e-4 is 8192 angles and 57 / 0.013916015625 is 4096
  // distance steps, together 2^13 x 2^12 = 2^25 cells. The bounds are inclusive, so the image must
  // be made.
  rows.push_back(Row("houghTheta at 2^13 angle steps, houghRho at 2^25 cells: the image is made")
                     .Params({{"inputPass", "hough"},
                              {"houghTheta", "3.83495197e-4"},
                              {"houghRho", "0.013916015625"}})
                     .CloseKinds({6}));
  rows.push_back(
      Row("houghMinLineLen and houghMaxLineGap negative: the image is made")
          .Params({{"inputPass", "hough"}, {"houghMinLineLen", "-5"}, {"houghMaxLineGap", "-1"}})
          .CloseKinds({6}));
  rows.push_back(
      Row("cannyThreshold1 above cannyThreshold2: as if in order")
          .Params({{"inputPass", "canny"}, {"cannyThreshold1", "200"}, {"cannyThreshold2", "100"}})
          .CloseKinds({4})
          .Check([](const Outcome& o) {
            EXPECT_TRUE(o.close_images.at(4) == CannyOf(o, 100, 200, 3));
          }));

  // -- skeleton settings and joints
  const auto pose = [](std::vector<std::pair<std::string, std::string>> extra) {
    // Takes the list by value and puts the pass in front, so a row names only the settings it is
    // about.
    extra.insert(extra.begin(), {"inputPass", "openpose"});
    return extra;
  };
  rows.push_back(Row("jointRadius negative: drawn as radius 0")
                     .Params(pose({{"jointRadius", "-3"}}))
                     .Scene(OneHead(5, 4), Camera::Pixel)
                     .CloseKinds({7})
                     .Check([](const Outcome& o) {
                       // The row leaves jointOpacity at its default, which is the 0.6 that
                       // ExpectHeadsAt reckons with.
                       ExpectHeadsAt(o, {{5, 4}});
                     }));
  // Only the figure is dropped: the image is still handed over and must equal the frame.
  rows.push_back(Row("jointRadius NaN: the figure is left out")
                     .Params(pose({{"jointRadius", "nan"}}))
                     .Scene(OneHead(5, 4), Camera::Pixel)
                     .CloseKinds({7})
                     .Errors({{"[controlNet] jointRadius is nan, not a finite number: the "
                               "skeleton is left out of the openpose image",
                               1}})
                     .Check(ExpectOpenposeIsTheFrame));
  rows.push_back(Row("jointOpacity NaN: the figure is left out")
                     .Params(pose({{"jointOpacity", "nan"}, {"jointRadius", "0"}}))
                     .Scene(OneHead(5, 4), Camera::Pixel)
                     .CloseKinds({7})
                     .Errors({{"[controlNet] jointOpacity is nan, not a finite number: the "
                               "skeleton is left out of the openpose image",
                               1}})
                     .Check(ExpectOpenposeIsTheFrame));
  rows.push_back(Row("jointOpacity infinite: the figure is left out")
                     .Params(pose({{"jointOpacity", "inf"}, {"jointRadius", "0"}}))
                     .Scene(OneHead(5, 4), Camera::Pixel)
                     .CloseKinds({7})
                     .Errors({{"[controlNet] jointOpacity is inf, not a finite number: the "
                               "skeleton is left out of the openpose image",
                               1}})
                     .Check(ExpectOpenposeIsTheFrame));
  // Large but finite, so it is accepted, unlike the infinite value above. Channel 0 of the head
  // pixel reaches 255, and its other channels must not change even with this factor.
  rows.push_back(Row("jointOpacity huge: covered pixels saturate, the rest stays")
                     .Params(pose({{"jointOpacity", "1e20"}, {"jointRadius", "0"}}))
                     .Scene(OneHead(5, 4), Camera::Pixel)
                     .CloseKinds({7})
                     .Check([](const Outcome& o) {
                       std::string want = Bytes(o.frame);
                       want[(4 * 16 + 5) * 3] = static_cast<char>(255);
                       EXPECT_TRUE(o.close_images.at(7) == want);
                     }));
  // The camera stands at z = 10 and looks towards the origin. The head is at the camera itself,
  // the spine 15 units behind it and the arm half a unit behind. The hips are in view, but with no
  // other joint to go with them the image must still be the bare frame.
  rows.push_back(Row("joints at the camera position and behind it are left out")
                     .Params(pose({}))
                     .Scene({Joint("Hips", -1, 0, 0, 0), Joint("Head", 0, kEye.x, kEye.y, kEye.z),
                             Joint("Spine3", 0, 0, 0, 25), Joint("LeftArm", 0, 1, 1, 10.5)},
                            Camera::LookAt)
                     .CloseKinds({7})
                     .Check(ExpectOpenposeIsTheFrame));
  rows.push_back(Row("joints on the camera plane of the pixel camera")
                     .Params(pose({}))
                     .Scene(OneHead(5, 4, -1), Camera::Pixel)
                     .CloseKinds({7})
                     .Check(ExpectOpenposeIsTheFrame));
  const double dnan = std::numeric_limits<double>::quiet_NaN();
  const double dinf = std::numeric_limits<double>::infinity();
  // 1e300 is a finite double but too large for a float, and 1e9 fits a float but lies far outside
  // the image. All of them must be left out without an error line, since none is listed.
  rows.push_back(
      Row("joints with non-finite or out-of-range positions are left out")
          .Params(pose({}))
          .Scene({Joint("Hips", -1, 0, 0), Joint("Head", 0, dnan, 4), Joint("Spine3", 0, 5, dinf),
                  Joint("RightArm", 0, -dinf, 1), Joint("LeftArm", 0, 1e300, 1),
                  Joint("LeftForeArm", 0, 3, 3, -1e300), Joint("LeftHand", 0, 1e9, 1e9)},
                 Camera::Pixel)
          .CloseKinds({7})
          .Check(ExpectOpenposeIsTheFrame));
  {
    std::vector<standin::SceneNode> scene;
    std::vector<std::pair<int, int>> heads;
    // A grid of 20 x 15 heads, 3 pixels apart from (2, 2) to (59, 44), inside the 64 x 48 frame.
    // At radius 1 the discs cover one pixel to each side and do not meet.
    for (int j = 0; j < 15; ++j) {
      for (int i = 0; i < 20; ++i) {
        const int x = 2 + 3 * i, y = 2 + 3 * j;
        scene.push_back(Joint("s" + std::to_string(heads.size()) + ":Hips", -1, x, y));
        // The parent is the root pushed just before, so its index is the current size less one: 0
        // for the first head, 2 for the second.
        scene.push_back(Joint("s" + std::to_string(heads.size()) + ":Head",
                              static_cast<int>(scene.size()) - 1, x, y));
        heads.emplace_back(x, y);
      }
    }
    // The heads are captured by value because the check runs long after this block's vectors are
    // gone. Radius 1 also colours the neighbours of each head, so the whole image is not compared.
    rows.push_back(Row("300 skeleton roots side by side")
                       .Size(64, 48)
                       .Params(pose({{"jointRadius", "1"}}))
                       .Scene(scene, Camera::Pixel)
                       .CloseKinds({7})
                       .Check([heads](const Outcome& o) { ExpectHeadsAt(o, heads, false); }));
  }
  {
    std::vector<standin::SceneNode> chain;
    // Each root is the child of the one before, and the first has parent -1. The head below hangs
    // on the last of them, index 299.
    for (int i = 0; i < 300; ++i) chain.push_back(Joint("Hips", i - 1, 7, 6));
    chain.push_back(Joint("Head", 299, 7, 6));
    rows.push_back(Row("300 roots nested in one chain, one head")
                       .Params(pose({{"jointRadius", "0"}}))
                       .Scene(chain, Camera::Pixel)
                       .CloseKinds({7})
                       .Check([](const Outcome& o) {
                         // The head can be reached from all 300 roots but must be drawn once: the
                         // pixel rises by 153 a single time.
                         ExpectHeadsAt(o, {{7, 6}});
                       }));
  }

  // -- the Python module. The canny pass adds one hand-over at close.
  const std::string patch = "import mtoa_callbacks as m\n";
  // Of the 14 stream errors one is for render_setup, 12 are for the buckets and one is for
  // render_finished; the fifteenth, with the other prefix, is for the Canny image. The traceback
  // is shown for the first of them only.
  rows.push_back(Row("no module at all")
                     .Module("", "", kNothing)
                     .Params(canny)
                     .CloseKinds({4})
                     .Errors({{kNoImport, 14}, {kNoImportCtl, 1}})
                     // One traceback per render for each kind of error.
                     .Stderr({{"ModuleNotFoundError: No module named 'mtoa_callbacks'", 1}}));
  rows.push_back(Row("module without render_setup")
                     .Module("recorder", patch + "del m.render_setup\n", kBuckets | kFinished)
                     .Params(canny)
                     .CloseKinds({4})
                     .Errors({{kNoFunction, 1}})
                     .Stderr({{"has no attribute 'render_setup'", 1}}));
  // Twelve bucket hand-overs fail under the stream prefix and the Canny image under the other, but
  // Python's traceback for them is shown once.
  rows.push_back(Row("module without receive_bucket")
                     .Module("recorder", patch + "del m.receive_bucket\n", kSetup | kFinished)
                     .Params(canny)
                     .Errors({{kNoFunction, 12}, {kNoFunctionCtl, 1}})
                     .Stderr({{"has no attribute 'receive_bucket'", 1}}));
  rows.push_back(Row("module without render_finished")
                     .Module("recorder", patch + "del m.render_finished\n", kSetup | kBuckets)
                     .Params(canny)
                     .CloseKinds({4})
                     .Errors({{kNoFunction, 1}})
                     .Stderr({{"has no attribute 'render_finished'", 1}}));
  // Each function records, runs `inside` (lines indented by 8), then raises
  // `error`; `before` runs first, at module level.
  const auto raising = [&patch](const std::string& error, const std::string& before = "",
                                const std::string& inside = "") {
    // Builds the Python text that wraps the three functions. The real function runs first, so the
    // calls are recorded and `records` stays kAll although each one ends in an exception. Wrapping
    // inside _raising gives each g its own f, which a closure made directly in the loop would not.
    return patch + "import sys\n" + before +
           "def _raising(f):\n"
           "    def g(*a):\n"
           "        f(*a)\n" +
           inside + "        raise " + error +
           "\n"
           "    return g\n"
           "for n in ('render_setup', 'receive_bucket', 'render_finished'):\n"
           "    setattr(m, n, _raising(getattr(m, n)))\n";
  };
  const std::string failed = "RuntimeError('failed on purpose')";
  // What the callbacks raised, at close: every call of the render raised.
  const auto raised = [](const std::string& first) {
    // All 15 calls are counted, but the log gets one summary line at close that quotes the first
    // error.
    return std::vector<std::pair<std::string, int>>{
        {"[controlNet] The callback module raised in 15 calls during this render; the first: " +
             first,
         1}};
  };
  const std::string raised_failed = "RuntimeError: failed on purpose";
  rows.push_back(Row("functions that raise after recording")
                     .Module("recorder", raising(failed))
                     .Params(canny)
                     .CloseKinds({4})
                     .Errors(raised(raised_failed))
                     .Stderr({{"RuntimeError: failed on purpose", 1}, {"Traceback", 1}}));
  // Python refuses these calls before a body runs, so nothing is recorded. The three TypeErrors
  // have different texts and each is shown once, while the summary quotes render_setup's, the
  // first.
  rows.push_back(Row("functions that take the wrong number of arguments")
                     .Module("recorder",
                             patch + "m.render_setup = lambda: None\n"
                                     "m.receive_bucket = lambda a, b, c: None\n"
                                     "m.render_finished = lambda x: None\n",
                             kNothing)
                     .Params(canny)
                     .Errors(raised("TypeError: <lambda>() takes 0 positional arguments but 11 "
                                    "were given"))
                     .Stderr({{"TypeError", 3},
                              {"takes 0 positional arguments but 11 were given", 1},
                              {"takes 3 positional arguments but 8 were given", 1},
                              {"missing 1 required positional argument: 'x'", 1}}));
  rows.push_back(Row("names that are not callable")
                     .Module("recorder",
                             patch + "m.render_setup = 'text'\nm.receive_bucket = 42\n"
                                     "m.render_finished = None\n",
                             kNothing)
                     .Params(canny)
                     .Errors(raised("TypeError: 'str' object is not callable"))
                     .Stderr({{"TypeError: 'str' object is not callable", 1},
                              {"TypeError: 'int' object is not callable", 1},
                              {"TypeError: 'NoneType' object is not callable", 1}}));
  // At 0.05 s a call the row takes about three quarters of a second. Nothing but the time may
  // differ from an ordinary render.
  rows.push_back(Row("functions that block briefly")
                     .Module("recorder", patch + "import time\n"
                                                 "def _slow(f):\n"
                                                 "    def g(*a):\n"
                                                 "        time.sleep(0.05)\n"
                                                 "        return f(*a)\n"
                                                 "    return g\n"
                                                 "for n in ('render_setup', 'receive_bucket', "
                                                 "'render_finished'):\n"
                                                 "    setattr(m, n, _slow(getattr(m, n)))\n")
                     .Params(canny)
                     .CloseKinds({4}));
  // The count of 14 and 1 shows that the import fails anew at each call, while the syntax error is
  // displayed once.
  rows.push_back(Row("module that fails halfway through its import (a syntax error)")
                     .Module("sweep_syntax_error", "", kNothing)
                     .Params(canny)
                     .Errors({{kNoImport, 14}, {kNoImportCtl, 1}})
                     .Stderr({{"SyntaxError: expected ':'", 1}})
                     .Check([](const Outcome&) {
                       // Nothing half-imported stays behind.
                       streamtest::GilGuard gil;
                       // The C API may be used only with the interpreter lock held, hence the
                       // guard above. The result is a borrowed reference, so there is nothing to
                       // release.
                       EXPECT_EQ(PyDict_GetItemString(PyImport_GetModuleDict(), "mtoa_callbacks"),
                                 nullptr);
                     }));

  // -- Python code the driver reaches while it reports a module's error: the
  // module's hooks, sys.stderr and the exception's own text. None of it may
  // end the renderer or leave an error pending.
  const std::string exiting_hook = "import sys\nsys.excepthook = lambda *a: sys.exit(7)\n";
  // sys.exit raises SystemExit inside the hook. It must end up as text on stderr, together with
  // the original error, and the render must go on to its last call.
  rows.push_back(Row("sys.excepthook that exits, functions that raise")
                     .Module("recorder", raising(failed, exiting_hook))
                     .Params(canny)
                     .CloseKinds({4})
                     .Errors(raised(raised_failed))
                     .Stderr({{"Error in sys.excepthook:", 1},
                              {"SystemExit: 7", 1},
                              {"Original exception was:", 1},
                              {"RuntimeError: failed on purpose", 1}}));
  // The setup does not import mtoa_callbacks, so it works although there is no such module; it
  // only installs the hook that the import error then meets.
  rows.push_back(Row("sys.excepthook that exits, no module to import")
                     .Module("", exiting_hook, kNothing)
                     .Params(canny)
                     .CloseKinds({4})
                     .Errors({{kNoImport, 14}, {kNoImportCtl, 1}})
                     .Stderr({{"Error in sys.excepthook:", 1},
                              {"SystemExit: 7", 1},
                              {"ModuleNotFoundError: No module named 'mtoa_callbacks'", 1}}));
  // The hook's one line replaces Python's own display, which is why no "Traceback" may appear.
  rows.push_back(
      Row("the module's own sys.excepthook shows its errors")
          .Module("recorder", raising(failed,
                                      "sys.excepthook = lambda t, v, tb: "
                                      "sys.stderr.write('hooked: %s\\n' % t.__name__)\n"))
          .Params(canny)
          .CloseKinds({4})
          .Errors(raised(raised_failed))
          .Stderr({{"hooked: RuntimeError\n", 1}, {"Traceback", 0}}));
  // A "log and quit" hook that formats with the traceback module; the
  // exception's str() fails inside it and inside the driver's own display.
  const std::string formatting_hook =
      "import traceback\n"
      "def _hook(t, v, tb):\n"
      "    sys.stderr.write(''.join(traceback.format_exception(t, v, tb)))\n"
      "    sys.exit(7)\n"
      "sys.excepthook = _hook\n";
  for (const auto& text : std::vector<std::pair<std::string, std::string>>{
           {"raises", "raise ValueError('no text')"}, {"exits", "sys.exit(5)"}}) {
    // The failed text is expected twice on stderr, once from the hook and once from the driver's
    // display after the hook has exited. The summary line has to cope with the same exception and
    // uses the same substitute text.
    rows.push_back(Row("an exception whose str() " + text.first + ", shown by a hook that exits")
                       .Module("recorder", raising("_NoText()", formatting_hook +
                                                                    "class _NoText(Exception):\n"
                                                                    "    def __str__(self):\n"
                                                                    "        " +
                                                                    text.second + "\n"))
                       .Params(canny)
                       .CloseKinds({4})
                       .Errors(raised("_NoText: <exception str() failed>"))
                       .Stderr({{"Error in sys.excepthook:", 1},
                                {"SystemExit: 7", 1},
                                {"_NoText: <exception str() failed>", 2}}));
  }
  // `keep` is a local of the raising function, so the traceback holds it until the error is
  // released; __del__ then raises and the hook exits. This happens in each of the 15 calls, while
  // the RuntimeError itself is shown once.
  rows.push_back(Row("sys.unraisablehook that exits, called as the error is released")
                     .Module("recorder", raising(failed,
                                                 "class _Noisy:\n"
                                                 "    def __del__(self):\n"
                                                 "        raise ValueError('from __del__')\n"
                                                 "sys.unraisablehook = lambda u: sys.exit(9)\n",
                                                 "        keep = _Noisy()\n"))
                     .Params(canny)
                     .CloseKinds({4})
                     .Errors(raised(raised_failed))
                     .Stderr({{"RuntimeError: failed on purpose", 1},
                              {"Exception ignored in sys.unraisablehook", 15}}));
  // The broken object is put in place inside the call, after Run has begun its capture. Nothing
  // readable can then be written, so the row lists no stderr text and the capture must be empty.
  rows.push_back(Row("sys.stderr whose write exits, functions that raise")
                     .Module("recorder", raising(failed,
                                                 "class _Broken:\n"
                                                 "    def write(self, *text):\n"
                                                 "        sys.exit(4)\n"
                                                 "    flush = write\n"
                                                 "_broken = _Broken()\n",
                                                 "        sys.stderr = _broken\n"))
                     .Params(canny)
                     .CloseKinds({4})
                     .Errors(raised(raised_failed)));
  return rows;
}

TEST_P(Sweep, RenderEndsCleanlyAndAsTheRowSays) { Run(GetParam()); }

// googletest finds this by argument-dependent lookup, so it has to stay in Row's namespace.
// Failures then show the row's name instead of a dump of the object's bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << '"' << row.name << '"'; }

// Test names may hold only letters, digits and underscores. The index in front keeps them unique:
// "+infinite samples" and "-infinite samples" turn into the same text otherwise.
std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  std::string name = std::to_string(info.index) + "_";
  for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// Rows() runs while the tests are being registered, before any SetUp, so it should do no more than
// build data. A new row in the middle shifts the numbers in the names of those after it.
INSTANTIATE_TEST_SUITE_P(BadInput, Sweep, ::testing::ValuesIn(Rows()), RowName);

}  // namespace
