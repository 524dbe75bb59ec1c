// Write-bucket calls from many threads at once, as a renderer that writes
// buckets in parallel makes them: frames of several sizes and channel counts,
// edge buckets and overscan, a module that gives up the interpreter lock
// while it works, and control images at close. Every bucket must get its own
// serial, shared by its outputs in the renderer's order; the frame must hold
// exactly the buckets' pixels; close must find it whole.
#include "streaming_support.h"  // first: Python.h precedes standard headers

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control_test_support.h"  // under ThreadSanitizer, OpenCV on the calling thread
#include "support/plugin_fixture.h"

namespace {

struct Case {
  const char* what;
  int xres, yres;
  const char* alpha_mode;
  int bucket;
  int threads;
  AtBBox2 window;
  bool module_sleeps;  // receive_bucket sleeps, giving up the interpreter lock
};

struct Bucket {
  int x, y, w, h;
  std::vector<float> rgba, z, n;
};

std::vector<Bucket> Buckets(const AtBBox2& window, int size) {
  std::vector<Bucket> buckets;
  for (const streamtest::Rect& t : streamtest::Tiles(window, size)) {
    Bucket b{t.x, t.y, t.w, t.h, {}, {}, {}};
    const std::size_t pixels = static_cast<std::size_t>(b.w) * b.h;
    b.rgba.resize(pixels * 4);
    b.z.resize(pixels);
    b.n.resize(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) {
      const float u = static_cast<float>((t.x * 31 + t.y * 17 + static_cast<int>(i) * 7) % 101);
      b.rgba[i * 4 + 0] = u / 100.0f;
      b.rgba[i * 4 + 1] = static_cast<float>(i % 13) / 12.0f;
      b.rgba[i * 4 + 2] = static_cast<float>(buckets.size() % 9) / 8.0f;
      b.rgba[i * 4 + 3] = static_cast<float>(i % 5) / 4.0f;
      b.z[i] = u / 10.0f;
      b.n[i * 3 + 0] = u / 50.0f - 1.0f, b.n[i * 3 + 1] = 0.3f, b.n[i * 3 + 2] = -0.5f;
    }
    buckets.push_back(std::move(b));
  }
  return buckets;
}

TEST(ReliabilityConcurrency, ManyThreadsWriteBucketsAtOnce) {
  testsupport::ControlNetType();
  standin::SetLogEcho(false);
  standin::ClearScene();
  const Case cases[] = {
      {"16 threads, 8-pixel buckets, three channels", 200, 120, "none", 8, 16,
       AtBBox2(0, 0, 199, 119), false},
      {"12 threads, four channels, edge buckets", 97, 61, "fromRGBA", 16, 12, AtBBox2(0, 0, 96, 60),
       false},
      {"16 threads, overscan window", 120, 80, "dichotomousImageSeg", 16, 16,
       AtBBox2(-9, -7, 130, 90), false},
      {"16 threads, a module that sleeps in receive_bucket", 64, 48, "none", 8, 16,
       AtBBox2(0, 0, 63, 47), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    streamtest::UseModule("recorder");
    if (c.module_sleeps) {
      streamtest::RunPython(
          "import mtoa_callbacks as m, time\n"
          "_record = m.receive_bucket\n"
          "def _slow(*a):\n"
          "    time.sleep(0.002)\n"
          "    _record(*a)\n"
          "m.receive_bucket = _slow\n");
    }
    standin::ClearLog();
    testsupport::SetResolution(c.xres, c.yres);
    const std::size_t blocks_before = standin::GetAllocStats().blocks_outstanding;
    const std::vector<Bucket> buckets = Buckets(c.window, c.bucket);
    const int channels = std::string(c.alpha_mode) == "none" ? 3 : 4;
    std::vector<streamtest::Call> calls, close_calls;
    std::vector<uint8_t> frame;
    {
      testsupport::DriverNode node;
      node.Set("alphaMode", c.alpha_mode);
      node.Set("inputPass", "openpose");
      node.Set("multipleConditioning", "true");
      node.Set("extraInputPass", "canny");
      standin::RenderHost host(node.get());
      host.Initialize();
      host.Open(c.window, c.window, c.bucket);

      std::atomic<std::size_t> next{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < c.threads; ++t) {
        threads.emplace_back([&] {
          for (std::size_t i = next++; i < buckets.size(); i = next++) {
            const Bucket& b = buckets[i];
            host.WriteBucket(b.x, b.y, b.w, b.h,
                             {{"RGBA", AI_TYPE_RGBA, b.rgba.data()},
                              {"Z", AI_TYPE_FLOAT, b.z.data()},
                              {"N", AI_TYPE_VECTOR, b.n.data()}});
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
      calls = streamtest::TakeCalls();
      const auto* attached = static_cast<const uint8_t*>(AiNodeGetLocalData(node.get()));
      ASSERT_NE(attached, nullptr);
      frame.assign(attached, attached + static_cast<std::size_t>(c.xres) * c.yres * channels);
      host.Close();
      close_calls = streamtest::TakeCalls();
      EXPECT_EQ(AiNodeGetLocalData(node.get()), nullptr);
    }
    EXPECT_EQ(standin::GetAllocStats().blocks_outstanding, blocks_before);
    EXPECT_EQ(streamtest::ErrorLines(), std::vector<std::string>{});

    // Each bucket: one serial for its three outputs, which come in the
    // renderer's order; the serials are 0 to n - 1.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().function, "render_setup");
    std::map<long long, std::vector<long long>> kinds_of_serial;
    std::map<long long, std::set<std::pair<long long, long long>>> origin_of_serial;
    std::vector<uint8_t> want(frame.size(), 0);
    for (std::size_t i = 1; i < calls.size(); ++i) {
      const streamtest::Call& call = calls[i];
      ASSERT_EQ(call.function, "receive_bucket");
      const long long serial = call.args[0].number, x = call.args[1].number,
                      y = call.args[2].number, w = call.args[3].number, h = call.args[4].number;
      EXPECT_EQ(call.args[5].number, channels);
      kinds_of_serial[serial].push_back(call.args[6].number);
      origin_of_serial[serial].insert({x, y});
      if (call.args[6].number != 1) continue;
      ASSERT_EQ(call.bytes.size(), static_cast<std::size_t>(w * h * channels));
      for (long long row = 0; row < h; ++row) {
        for (long long col = 0; col < w; ++col) {
          const long long fx = x + col, fy = y + row;
          if (fx < 0 || fy < 0 || fx >= c.xres || fy >= c.yres) continue;
          std::copy_n(call.bytes.begin() + (row * w + col) * channels, channels,
                      want.begin() + (fy * c.xres + fx) * channels);
        }
      }
    }
    ASSERT_EQ(kinds_of_serial.size(), buckets.size());
    EXPECT_EQ(kinds_of_serial.begin()->first, 0);
    EXPECT_EQ(kinds_of_serial.rbegin()->first, static_cast<long long>(buckets.size()) - 1);
    for (const auto& entry : kinds_of_serial) {
      EXPECT_EQ(entry.second, (std::vector<long long>{1, 3, 2})) << "serial " << entry.first;
      EXPECT_EQ(origin_of_serial[entry.first].size(), 1u) << "serial " << entry.first;
    }
    EXPECT_TRUE(frame == want);

    // Close found the frame whole: the openpose image without a skeleton is
    // the frame itself, then Canny, then render_finished.
    ASSERT_EQ(close_calls.size(), 3u);
    EXPECT_EQ(close_calls[0].args[6].number, 7);
    EXPECT_TRUE(close_calls[0].bytes == std::string(frame.begin(), frame.end()));
    EXPECT_EQ(close_calls[1].args[6].number, 4);
    EXPECT_EQ(close_calls[2].function, "render_finished");
  }
  standin::ClearSceneWarnings();
  streamtest::UseModule("");
}

}  // namespace
