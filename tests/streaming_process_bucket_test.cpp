// process_bucket encodes a bucket outside the renderer's lock and its write
// only hands the buffers over: the module, the log and the frame see exactly
// what a write alone gives; buffers a bucket leaves are freed at close or
// when the node goes.
#include "streaming_support.h"  // first: Python.h precedes standard headers

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/plugin_fixture.h"

namespace {

using streamtest::Call;
using streamtest::TakeCalls;

struct Outcome {
  std::vector<std::string> calls;  // function, arguments but the address, bytes
  std::vector<std::string> log;    // level and text, in order
  std::vector<uint8_t> frame;
};

std::string Describe(const Call& call) {
  std::string text = call.function;
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    if (i == 7) continue;  // the buffer's address differs from run to run
    text += " " + call.args[i].type + ":" + std::to_string(call.args[i].number);
  }
  return text + " bytes:" + call.bytes;
}

struct Samples {
  std::vector<float> rgba, z, n;
  explicit Samples(int pixels) : rgba(pixels * 4), z(pixels), n(pixels * 3) {
    for (int i = 0; i < pixels; ++i) {
      rgba[i * 4 + 0] = static_cast<float>(i % 7) / 6.0f;
      rgba[i * 4 + 1] = static_cast<float>(i % 5) / 4.0f;
      rgba[i * 4 + 2] = 0.3f;
      rgba[i * 4 + 3] = i % 3 == 0 ? 0.5f : 1.0f;
      z[i] = static_cast<float>(i % 11) * 0.1f;
      n[i * 3 + i % 3] = i % 4 == 0 ? 0.0f : 1.0f;
    }
  }
};

class ProcessBucket : public ::testing::Test {
 protected:
  void SetUp() override {
    blocks_before_ = standin::GetAllocStats().blocks_outstanding;
    standin::SetLogEcho(false);
    streamtest::UseModule("recorder");
    TakeCalls();
  }
  void TearDown() override {
    standin::SetAllocationLimit(0);
    TakeCalls();
    streamtest::UseModule("");
    EXPECT_EQ(standin::GetAllocStats().blocks_outstanding, blocks_before_);
  }
  std::size_t blocks_before_ = 0;
};

constexpr int kRes = 16;

struct Case {
  const char* what;
  const char* alpha_mode;
  standin::BucketRect bucket;
  // The outputs; the samples are the test's.
  std::function<std::vector<standin::BucketOutput>(const Samples&)> outputs;
  std::function<void()> after_open;  // a change between open and the bucket
};

Outcome RunBucket(const Case& c, bool with_process) {
  Outcome outcome;
  const Samples s(c.bucket.width * c.bucket.height);
  testsupport::DriverNode node;
  node.Set("alphaMode", c.alpha_mode);
  standin::RenderHost host(node.get());
  testsupport::SetResolution(kRes, kRes);
  host.Initialize();
  host.Open(AtBBox2(0, 0, kRes - 1, kRes - 1), AtBBox2(0, 0, kRes - 1, kRes - 1), 8);
  if (c.after_open) c.after_open();
  TakeCalls();
  standin::ClearLog();
  const auto& b = c.bucket;
  if (with_process) {
    EXPECT_TRUE(host.RenderBucket(b.x, b.y, b.width, b.height, c.outputs(s), 3));
  } else {
    host.WriteBucket(b.x, b.y, b.width, b.height, c.outputs(s));
  }
  for (const Call& call : TakeCalls()) outcome.calls.push_back(Describe(call));
  for (const standin::LogLine& line : standin::LogLines()) {
    outcome.log.push_back(std::to_string(static_cast<int>(line.level)) + " " + line.text);
  }
  standin::SetAllocationLimit(0);
  testsupport::SetResolution(kRes, kRes);
  const auto* frame = static_cast<const uint8_t*>(AiNodeGetLocalData(node.get()));
  if (frame != nullptr)
    outcome.frame.assign(frame, frame + kRes * kRes * (c.alpha_mode[0] == 'n' ? 3 : 4));
  host.Close();
  return outcome;
}

TEST_F(ProcessBucket, ProcessThenWriteSendsAndLogsWhatAWriteAloneDoes) {
  using Outputs = std::vector<standin::BucketOutput>;
  const auto all = [](const Samples& s) {
    return Outputs{{"RGBA", AI_TYPE_RGBA, s.rgba.data()},
                   {"Z", AI_TYPE_FLOAT, s.z.data()},
                   {"N", AI_TYPE_VECTOR, s.n.data()}};
  };
  const Case cases[] = {
      {"three outputs", "none", {8, 0, 8, 8}, all, nullptr},
      {"four channels", "fromRGBA", {0, 8, 8, 8}, all, nullptr},
      {"an output without samples between two",
       "none",
       {0, 0, 8, 8},
       [](const Samples& s) {
         return Outputs{{"RGBA", AI_TYPE_RGBA, s.rgba.data()},
                        {"N", AI_TYPE_VECTOR, nullptr},
                        {"Z", AI_TYPE_FLOAT, s.z.data()}};
       },
       nullptr},
      {"only outputs without samples",
       "none",
       {0, 0, 8, 8},
       [](const Samples&) {
         return Outputs{{"RGBA", AI_TYPE_RGBA, nullptr}, {"Z", AI_TYPE_FLOAT, nullptr}};
       },
       nullptr},
      {"other outputs and other types",
       "fromRGBA",
       {4, 4, 8, 8},
       [](const Samples& s) {
         return Outputs{{"P", AI_TYPE_RGB, s.n.data()},
                        {"Z", AI_TYPE_VECTOR, s.n.data()},
                        {"RGBA", AI_TYPE_RGB, s.n.data()},
                        {"N", AI_TYPE_NONE, s.z.data()}};
       },
       nullptr},
      {"partly outside the frame", "none", {12, 10, 8, 8}, all, nullptr},
      {"a frame made for another size",
       "none",
       {0, 0, 8, 8},
       all,
       [] { testsupport::SetResolution(kRes + 4, kRes); }},
      {"no buffer for the bucket",
       "none",
       {0, 0, 8, 8},
       all,
       [] { standin::SetAllocationLimit(8 * 8 * 3 - 1); }},
      {"no pixels", "none", {0, 0, 0, 8}, all, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome alone = RunBucket(c, false);
    const Outcome processed = RunBucket(c, true);
    EXPECT_EQ(processed.calls, alone.calls);
    EXPECT_EQ(processed.log, alone.log);
    EXPECT_EQ(processed.frame, alone.frame);
    EXPECT_FALSE(alone.log.empty());
  }
}

// The encoding happens in process_bucket (its buffers are out when it
// returns); a write on another thread finds none of them and encodes the
// bucket itself; what was never written goes at close, or with the node.
TEST_F(ProcessBucket, BuffersAreMadeByProcessAndFreedByWriteCloseOrFinish) {
  const Samples s(8 * 8);
  const std::vector<standin::BucketOutput> outputs = {{"RGBA", AI_TYPE_RGBA, s.rgba.data()},
                                                      {"Z", AI_TYPE_FLOAT, s.z.data()},
                                                      {"N", AI_TYPE_VECTOR, s.n.data()}};
  AtOutputIterator* iterator = standin::CreateOutputIterator();
  standin::SetOutputs(iterator, outputs);
  const auto& driver = testsupport::Driver();
  testsupport::SetResolution(kRes, kRes);
  for (int ending = 0; ending < 3; ++ending) {
    SCOPED_TRACE(ending);
    testsupport::DriverNode node;
    standin::RenderHost host(node.get());
    host.Initialize();
    host.Open(AtBBox2(0, 0, kRes - 1, kRes - 1), AtBBox2(0, 0, kRes - 1, kRes - 1), 8);
    const std::size_t open_blocks = standin::GetAllocStats().blocks_outstanding;
    TakeCalls();
    standin::ResetOutputIterator(iterator);
    driver.DriverProcessBucket(node, iterator, nullptr, 0, 0, 8, 8, 0);
    EXPECT_EQ(standin::GetAllocStats().blocks_outstanding, open_blocks + 3);
    EXPECT_TRUE(TakeCalls().empty()) << "nothing is handed over before the write";
    if (ending == 0) {
      std::thread([&] {
        standin::ResetOutputIterator(iterator);
        driver.DriverWriteBucket(node, iterator, nullptr, 0, 0, 8, 8);
      }).join();
      EXPECT_EQ(TakeCalls().size(), 3u);
      EXPECT_EQ(standin::GetAllocStats().blocks_outstanding, open_blocks + 3);
      standin::ResetOutputIterator(iterator);
      driver.DriverProcessBucket(node, iterator, nullptr, 8, 8, 8, 8, 0);
      standin::ResetOutputIterator(iterator);
      driver.DriverWriteBucket(node, iterator, nullptr, 8, 8, 8, 8);
      EXPECT_EQ(TakeCalls().size(), 3u);
      EXPECT_EQ(standin::GetAllocStats().blocks_outstanding, open_blocks + 3);
    }
    if (ending < 2) {
      host.Close();
    } else {
      testsupport::Common().Finish(node);
    }
    EXPECT_EQ(standin::GetAllocStats().blocks_outstanding, blocks_before_);
  }
  standin::DestroyOutputIterator(iterator);
}

// The write takes the buffers its process made out of the table: freed by the
// write itself, also for an edge bucket wider than it is high, and a later
// write of the same bucket with no process encodes it again.
TEST_F(ProcessBucket, AWriteTakesItsProcessedBucketOutOfTheTable) {
  constexpr int kX = 8, kY = 12, kWidth = 8, kHeight = 4;  // the frame's bottom edge
  const Samples s(kWidth * kHeight);
  const std::vector<standin::BucketOutput> outputs = {{"RGBA", AI_TYPE_RGBA, s.rgba.data()},
                                                      {"Z", AI_TYPE_FLOAT, s.z.data()},
                                                      {"N", AI_TYPE_VECTOR, s.n.data()}};
  // The serial counts writes; the rest of each hand-over is the bucket's.
  const auto handed_over = [] {
    std::vector<std::string> calls;
    for (Call& call : TakeCalls()) {
      call.args[0].number = 0;
      calls.push_back(Describe(call));
    }
    return calls;
  };
  testsupport::SetResolution(kRes, kRes);
  testsupport::DriverNode node;
  standin::RenderHost host(node.get());
  host.Initialize();
  host.Open(AtBBox2(0, 0, kRes - 1, kRes - 1), AtBBox2(0, 0, kRes - 1, kRes - 1), 8);
  TakeCalls();
  const std::size_t blocks = standin::GetAllocStats().blocks_outstanding;
  ASSERT_TRUE(host.RenderBucket(kX, kY, kWidth, kHeight, outputs));
  EXPECT_EQ(standin::GetAllocStats().blocks_outstanding, blocks);
  const std::vector<std::string> processed = handed_over();
  EXPECT_EQ(processed.size(), 3u);
  host.WriteBucket(kX, kY, kWidth, kHeight, outputs);
  EXPECT_EQ(handed_over(), processed);
  host.Close();
}

}  // namespace
