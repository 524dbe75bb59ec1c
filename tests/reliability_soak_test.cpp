// Hundreds of renders in one process, as a render farm node or an artist's
// session runs them: sizes, windows, bucket sizes, channel counts, outputs and
// control passes vary from render to render. Nothing may accumulate: the
// renderer's allocator is back where it was after every render, and after a
// warm-up neither Python's allocated blocks, nor its tracked objects, nor the
// process's resident memory grow.
#include "streaming_support.h"  // first: Python.h precedes standard headers

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/plugin_fixture.h"

namespace {

// The warm-up lets the interpreter's caches and the C heap reach their
// working size: resident memory levels off within about 50 renders. Python's
// block count still moves by some tens, in steps, however long the soak runs
// (+33 over 16000 renders): the interpreter's own, never one per call or per
// render.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers make every render slower and keep freed memory in quarantine:
// fewer renders, and resident memory is not a measure there.
constexpr int kRenders = 280;
constexpr int kWarmUp = 80;
constexpr bool kCheckResident = false;
#else
constexpr int kRenders = 400;
constexpr int kWarmUp = 100;
constexpr bool kCheckResident = true;
#endif

// CONTROLNET_SOAK_RENDERS sets another count, for a longer soak by hand.
int Renders() {
  const char* text = std::getenv("CONTROLNET_SOAK_RENDERS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > kWarmUp ? n : kRenders;
}

// After the warm-up the Python figures are sampled every kSampleEvery renders,
// each after a full collection. The interpreter's own growth comes in steps,
// some tens of blocks at once a few times a run (more often on a loaded
// machine), in any sample; a leak grows every sample. So the median of the
// samples' growth is held to a few blocks and objects: one block per render
// grows each sample by kSampleEvery (one per hand-over, hundreds per render,
// far more). The whole run's growth stays below a block a render, against a
// leak of many blocks at longer intervals. Resident memory moves with the C
// heap's layout and the system's paging, by megabytes over a run and by tens of
// KiB in a sample on a loaded machine: its median growth is held to
// kResidentMedianSlackBytes a sample (a leak above about 13 KiB per render
// exceeds it), the whole run's to kResidentSlackBytes.
constexpr int kSampleEvery = 10;
constexpr long kMedianGrowthSlack = 2;
constexpr long kResidentMedianSlackBytes = 128L << 10;
constexpr long kResidentSlackBytes = 16L << 20;

struct Usage {
  long python_blocks = 0;
  long python_objects = 0;
  long resident_bytes = 0;
};

Usage Measure() {
  Usage usage;
  usage.python_blocks = static_cast<long>(streamtest::PythonAllocatedBlocks());
  {
    streamtest::GilGuard gil;
    streamtest::Ref gc(PyImport_ImportModule("gc"));
    streamtest::Ref objects(gc ? PyObject_CallMethod(gc.get(), "get_objects", nullptr) : nullptr);
    usage.python_objects = objects ? static_cast<long>(PyList_Size(objects.get())) : -1;
    PyErr_Clear();
  }
  std::ifstream statm("/proc/self/statm");
  long total_pages = 0, resident_pages = 0;
  statm >> total_pages >> resident_pages;
  usage.resident_bytes = resident_pages * sysconf(_SC_PAGESIZE);
  return usage;
}

// One render's shape, varied with its number.
struct Variant {
  int xres, yres;
  const char* alpha_mode;
  int bucket;
  AtBBox2 window;
  const char* input_pass;
  const char* extra_pass;  // null: multipleConditioning off
  int outputs;             // how many of RGBA, Z, N, "diffuse"
};

Variant VariantFor(int i) {
  static const int kSizes[][2] = {{8, 8},    {33, 17},  {640, 360}, {100, 75},
                                  {128, 96}, {17, 130}, {1, 1},     {320, 240}};
  static const char* const kAlpha[] = {"none", "fromRGBA", "dichotomousImageSeg"};
  static const int kBuckets[] = {16, 8, 32, 64, 13};
  static const char* const kPasses[] = {"canny", "sobel",         "hough",  "openpose",
                                        "depth", "current_image", "normals"};
  Variant v;
  v.xres = kSizes[i % 8][0];
  v.yres = kSizes[i % 8][1];
  v.alpha_mode = kAlpha[i % 3];
  v.bucket = kBuckets[i % 5];
  switch (i % 4) {
    case 0: v.window = AtBBox2(0, 0, v.xres - 1, v.yres - 1); break;                    // the frame
    case 1: v.window = AtBBox2(v.xres / 4, v.yres / 4, v.xres / 2, v.yres / 2); break;  // crop
    case 2: v.window = AtBBox2(-3, -2, v.xres + 2, v.yres + 1); break;                  // overscan
    default: v.window = AtBBox2(0, 0, v.xres - 1, v.yres - 1); break;
  }
  v.input_pass = kPasses[i % 7];
  v.extra_pass = (i % 3 == 0) ? kPasses[(i / 7 + 3) % 7] : nullptr;
  v.outputs = 1 + i % 4;
  return v;
}

bool MakesImage(const char* pass) {
  const std::string p = pass;
  return p == "canny" || p == "sobel" || p == "hough" || p == "openpose";
}

std::vector<standin::SceneNode> Figure() {
  using testsupport::Joint;
  return {Joint("rig:Hips", -1, 0, 1),           Joint("rig:Spine3", 0, 0, 1.5),
          Joint("rig:Head", 1, 0, 1.9),          Joint("rig:LeftArm", 1, 0.3, 1.5),
          Joint("rig:LeftForeArm", 3, 0.5, 1.2), Joint("rig:RightArm", 1, -0.3, 1.5),
          Joint("rig:LeftUpLeg", 0, 0.15, 0.9),  Joint("rig:LeftLeg", 6, 0.2, 0.5),
          Joint("rig:RightUpLeg", 0, -0.15, 0.9)};
}

TEST(Soak, HundredsOfRendersLeaveNothingBehind) {
  testsupport::ControlNetType();
  standin::SetLogEcho(false);
  streamtest::UseModule("soak");
  std::string error;
  ASSERT_TRUE(standin::SetSceneNodes(Figure(), &error)) << error;

  // Samples for the largest bucket, shared read-only by every output; each
  // render starts at another offset so the bytes differ.
  std::vector<float> pool(64 * 64 * 4 + 128);
  uint32_t state = 12345u;
  for (float& f : pool) {
    state = state * 1664525u + 1013904223u;
    f = static_cast<float>(state >> 8) / 16777216.0f * 1.4f - 0.2f;
  }

  const int renders = Renders();
  const standin::AllocStats start = standin::GetAllocStats();
  std::vector<Usage> samples;  // at the warm-up's end, every kSampleEvery renders, at the end
  long long expected_buckets = 0, expected_finished = 0;
  for (int i = 0; i < renders; ++i) {
    SCOPED_TRACE("render " + std::to_string(i));
    if (i >= kWarmUp && (i - kWarmUp) % kSampleEvery == 0) samples.push_back(Measure());
    const Variant v = VariantFor(i);
    // The host's own records, which a long-running host would not keep.
    standin::ClearLog();
    standin::ClearRecordedCalls();
    testsupport::SetResolution(v.xres, v.yres);
    const standin::CameraMatrices camera =
        standin::LookAtCamera(AtVector(0, 1.2f, 5), AtVector(0, 1.2f, 0), AtVector(0, 1, 0), 40.0f,
                              static_cast<float>(v.xres) / static_cast<float>(v.yres));
    standin::SetCameraMatrices(camera.world_to_camera, camera.world_to_screen);
    {
      testsupport::DriverNode node;
      node.Set("alphaMode", v.alpha_mode);
      node.Set("inputPass", v.input_pass);
      if (v.extra_pass != nullptr) {
        node.Set("multipleConditioning", "true");
        node.Set("extraInputPass", v.extra_pass);
      }
      standin::RenderHost host(node.get());
      host.Initialize();
      host.Open(v.window, v.window, v.bucket);
      const float* s = pool.data() + i % 97;
      const std::vector<standin::BucketOutput> all = {{"RGBA", AI_TYPE_RGBA, s},
                                                      {"Z", AI_TYPE_FLOAT, s + 1},
                                                      {"N", AI_TYPE_VECTOR, s + 2},
                                                      {"diffuse", AI_TYPE_RGB, s + 3}};
      const std::vector<standin::BucketOutput> outputs(all.begin(), all.begin() + v.outputs);
      for (const streamtest::Rect& b : streamtest::Tiles(v.window, v.bucket)) {
        host.RenderBucket(b.x, b.y, b.w, b.h, outputs);
        expected_buckets += std::min(v.outputs, 3);
      }
      host.Close();
      expected_buckets += MakesImage(v.input_pass) ? 1 : 0;
      if (v.extra_pass != nullptr && std::string(v.extra_pass) != v.input_pass) {
        expected_buckets += MakesImage(v.extra_pass) ? 1 : 0;
      }
      ++expected_finished;
      EXPECT_EQ(AiNodeGetLocalData(node.get()), nullptr);
    }
    EXPECT_EQ(streamtest::ErrorLines(), std::vector<std::string>{});
    const standin::AllocStats now = standin::GetAllocStats();
    ASSERT_EQ(now.blocks_outstanding, start.blocks_outstanding);
    ASSERT_EQ(now.bytes_outstanding, start.bytes_outstanding);
    ASSERT_EQ(now.bad_frees, start.bad_frees);
  }
  samples.push_back(Measure());
  const Usage warm = samples.front();
  const Usage end = samples.back();

  EXPECT_EQ(streamtest::ModuleInt("counts['render_setup']"), renders);
  EXPECT_EQ(streamtest::ModuleInt("counts['receive_bucket']"), expected_buckets);
  EXPECT_EQ(streamtest::ModuleInt("counts['render_finished']"), expected_finished);
  EXPECT_FALSE(streamtest::PythonErrorPending());

  std::printf(
      "[ soak     ] %d renders, %lld bucket and control hand-overs; after the warm-up: "
      "Python blocks %+ld, objects %+ld, resident %+ld KiB\n",
      renders, expected_buckets, end.python_blocks - warm.python_blocks,
      end.python_objects - warm.python_objects, (end.resident_bytes - warm.resident_bytes) / 1024);
  const auto median_growth = [&](long Usage::*figure) {
    std::vector<long> growth;
    for (std::size_t k = 1; k < samples.size(); ++k) {
      growth.push_back(samples[k].*figure - samples[k - 1].*figure);
    }
    std::nth_element(growth.begin(), growth.begin() + growth.size() / 2, growth.end());
    return growth[growth.size() / 2];
  };
  std::printf(
      "[ soak     ] median growth every %d renders: Python blocks %+ld, objects %+ld, resident "
      "%+ld KiB\n",
      kSampleEvery, median_growth(&Usage::python_blocks), median_growth(&Usage::python_objects),
      median_growth(&Usage::resident_bytes) / 1024);
  EXPECT_LE(median_growth(&Usage::python_blocks), kMedianGrowthSlack);
  EXPECT_LE(median_growth(&Usage::python_objects), kMedianGrowthSlack);
  EXPECT_LT(end.python_blocks - warm.python_blocks, renders - kWarmUp);
  EXPECT_LT(end.python_objects - warm.python_objects, renders - kWarmUp);
  if (kCheckResident) {
    EXPECT_LE(median_growth(&Usage::resident_bytes), kResidentMedianSlackBytes);
    EXPECT_LE(end.resident_bytes - warm.resident_bytes, kResidentSlackBytes);
  }
  standin::ClearScene();
  streamtest::UseModule("");
}

}  // namespace
