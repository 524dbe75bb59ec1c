// Write-bucket calls from several threads at once, and whole renders whose
// threads process their buckets in parallel and write them under the lock:
// every bucket gets its own serial, shared by its outputs, and the frame ends
// up as the buckets say.
#include "host/log.h"
#include "streaming_support.h"  // first: Python.h precedes standard headers

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "streaming/callback_protocol.h"
#include "streaming/python_callback.h"
#include "support/plugin_fixture.h"

namespace {

TEST(StreamingConcurrency, EveryBucketGetsADistinctSerial) {
  // This makes 128 / 16 = 8 buckets a row and 64 in all. With three outputs each, one pass over
  // the frame gives 192 receive_bucket calls.
  constexpr int kRes = 128, kBucket = 16, kThreads = 8;
  constexpr int kPerRow = kRes / kBucket, kBuckets = kPerRow * kPerRow;
  streamtest::UseModule("recorder");
  streamtest::TakeCalls();
  // Taken before the node and the host exist. Both are destroyed at the end of the inner block, so
  // the comparison after it covers everything they allocated.
  const std::size_t blocks_before = standin::GetAllocStats().blocks_outstanding;
  {
    testsupport::DriverNode node;
    standin::RenderHost host(node.get());
    testsupport::SetResolution(kRes, kRes);
    host.Initialize();
    host.Open(AtBBox2(0, 0, kRes - 1, kRes - 1), AtBBox2(0, 0, kRes - 1, kRes - 1), kBucket);
    // Drops what was recorded while opening, so the first check starts with the writes alone.
    streamtest::TakeCalls();

    // Samples that differ from bucket to bucket, read-only and shared.
    std::vector<std::vector<float>> rgba(kBuckets);
    std::vector<float> z(kBucket * kBucket, 3.0f), n(kBucket * kBucket * 3, 0.5f);
    for (int b = 0; b < kBuckets; ++b) {
      rgba[b].assign(kBucket * kBucket * 4, 1.0f);
      for (int i = 0; i < kBucket * kBucket; ++i) {
        // Red is constant within a bucket and differs between buckets, b / 64, while green rises
        // from pixel to pixel, i / 256. A bucket written to the wrong place or with its rows mixed
        // up therefore changes the frame.
        rgba[b][i * 4 + 0] = static_cast<float>(b) / kBuckets;
        rgba[b][i * 4 + 1] = static_cast<float>(i) / (kBucket * kBucket);
      }
    }

    // Which bucket index a corner belongs to.
    const auto index_of = [&](int x, int y) { return (y / kBucket) * kPerRow + x / kBucket; };
    // Takes the recorded calls away as it reads them, so it can run once for each pass over the
    // buckets. It must run after the last write and before the frame is released.
    const auto check = [&](const char* how) {
      SCOPED_TRACE(how);
      std::vector<streamtest::Call> calls;
      for (streamtest::Call& c : streamtest::TakeCalls()) {
        if (c.function == "receive_bucket") calls.push_back(std::move(c));
      }
      ASSERT_EQ(calls.size(), static_cast<std::size_t>(kBuckets * 3));
      std::map<std::pair<long long, long long>, std::set<long long>> serials_of_bucket;
      std::map<long long, int> outputs_of_serial;
      std::vector<uint8_t> want(static_cast<std::size_t>(kRes * kRes * 3));
      for (const streamtest::Call& c : calls) {
        const long long serial = c.args[0].number, x = c.args[1].number, y = c.args[2].number;
        serials_of_bucket[{x, y}].insert(serial);
        ++outputs_of_serial[serial];
        // Only the output whose seventh argument is 1 ends up in the frame. The other two still
        // count towards the serials above.
        if (c.args[6].number != 1) continue;
        for (int row = 0; row < kBucket; ++row) {
          // A bucket row is 16 * 3 = 48 bytes but a frame row is 384, so rows are copied one by
          // one. Row 1 of the bucket at (16, 0) starts at byte (1 * 128 + 16) * 3 = 432.
          std::copy(c.bytes.begin() + row * kBucket * 3, c.bytes.begin() + (row + 1) * kBucket * 3,
                    want.begin() + ((y + row) * kRes + x) * 3);
        }
      }
      EXPECT_EQ(serials_of_bucket.size(), static_cast<std::size_t>(kBuckets));
      for (const auto& entry : serials_of_bucket) EXPECT_EQ(entry.second.size(), 1u);
      ASSERT_EQ(outputs_of_serial.size(), static_cast<std::size_t>(kBuckets));
      // With 64 different serials, a lowest of 0 and a highest of 63 leave no room for a gap. Both
      // passes expect this range, so numbering has to start again at 0 for the render.
      EXPECT_EQ(outputs_of_serial.begin()->first, 0);
      EXPECT_EQ(outputs_of_serial.rbegin()->first, kBuckets - 1);
      for (const auto& entry : outputs_of_serial) EXPECT_EQ(entry.second, 3);

      const auto* frame = static_cast<const uint8_t*>(AiNodeGetLocalData(node.get()));
      ASSERT_NE(frame, nullptr);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), frame));
    };

    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // The atomic increment gives each index to exactly one thread. Every thread stops at its
        // first index of 64 or more, so the counter may run past the end but no bucket is written
        // twice.
        for (int b = next++; b < kBuckets; b = next++) {
          host.WriteBucket((b % kPerRow) * kBucket, (b / kPerRow) * kBucket, kBucket, kBucket,
                           {{"RGBA", AI_TYPE_RGBA, rgba[b].data()},
                            {"Z", AI_TYPE_FLOAT, z.data()},
                            {"N", AI_TYPE_VECTOR, n.data()}});
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    check("writes alone, from many threads at once");
    host.Close();

    standin::RenderJob job;
    job.display_window = job.data_window = AtBBox2(0, 0, kRes - 1, kRes - 1);
    job.bucket_size = kBucket;
    for (int b = 0; b < kBuckets; ++b) {
      job.buckets.push_back({(b % kPerRow) * kBucket, (b / kPerRow) * kBucket, kBucket, kBucket});
    }
    job.outputs = {{"RGBA", AI_TYPE_RGBA}, {"Z", AI_TYPE_FLOAT}, {"N", AI_TYPE_VECTOR}};
    job.threads = kThreads;
    job.render_bucket = [&](const standin::BucketRect& b, uint16_t,
                            std::vector<const void*>& data) {
      // The pointers follow the order of job.outputs; swapping two of them would hand one output
      // the samples of another type.
      data = {rgba[index_of(b.x, b.y)].data(), z.data(), n.data()};
    };
    // Close would release the frame: its bytes are checked before, with the
    // calls of the render's buckets.
    bool checked = false;
    job.progress = [&](std::size_t done) {
      if (done == job.buckets.size() && !checked) {
        checked = true;
        check("a render: process in parallel, write under the lock");
      }
    };
    host.Render(job);
    // Without this the test would pass unnoticed if progress never reported the last bucket and
    // the check inside it never ran.
    EXPECT_TRUE(checked);
  }
  EXPECT_EQ(standin::GetAllocStats().blocks_outstanding, blocks_before);
  streamtest::TakeCalls();
  streamtest::UseModule("");
}

// Callbacks that raise on many renderer threads at once: every raise is
// counted, each kind shown once.
TEST(StreamingConcurrency, CallsThatRaiseOnManyThreadsAreAllCounted) {
  constexpr int kThreads = 8, kCallsEach = 50;
  streamtest::UseModule("raising_always");
  standin::SetLogEcho(false);
  standin::ClearLog();
  controlnet::ResetCallbackErrors();
  streamtest::CapturedStderr err;
  uint8_t pixel[3] = {0, 0, 0};
  // One array is shared by all threads, which only read it. It and the pixel live until after the
  // join, so the address stays valid for every call.
  const controlnet::CallbackArg args[] = {
      controlnet::CallbackArg::Unsigned(0), controlnet::CallbackArg::Signed(0),
      controlnet::CallbackArg::Signed(0),   controlnet::CallbackArg::Signed(1),
      controlnet::CallbackArg::Signed(1),   controlnet::CallbackArg::Unsigned(3),
      controlnet::CallbackArg::Unsigned(1), controlnet::CallbackArg::Address(pixel)};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i) {
        controlnet::CallCallback("receive_bucket", args, 8, controlnet::log::kStream);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  controlnet::NotifyRenderFinished();
  const std::string printed = err.Take();
  // The leading newline asks for the error on a line of its own below other output, as at the foot
  // of a traceback. One match means that a single thread won the right to print it.
  EXPECT_EQ(streamtest::Count(printed, "\nValueError: no room for this bucket\n"), 1u);
  // The total is 8 * 50 = 400 calls from the threads plus the render_finished made at close, which
  // raises too. A count lost between threads would make it smaller.
  EXPECT_EQ(streamtest::ErrorLines(),
            std::vector<std::string>{
                "[controlNet] The callback module raised in 401 calls during this render; the "
                "first: ValueError: no room for this bucket"});
  streamtest::UseModule("");
}

}  // namespace
