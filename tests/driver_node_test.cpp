// The plug-in entry, the method tables and the driver's own lifecycle methods,
// exercised through the built plug-in loaded by the stand-in renderer.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "support/plugin_fixture.h"

namespace {

using testsupport::Common;
using testsupport::Driver;
using testsupport::DriverNode;

// The records' real layout is the SDK's: the plug-in builds against its headers in check-sdk.sh.

using NodeLoaderFn = bool (*)(int, AtNodeLib*);

NodeLoaderFn PluginNodeLoader() {
  testsupport::ControlNetType();  // loaded once, so dlopen below only adds a reference
  // With RTLD_NOLOAD, dlopen yields a handle only if this path is already loaded, so no second
  // copy can appear, whose tables would have other addresses.
  void* handle = dlopen(CONTROLNET_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  return reinterpret_cast<NodeLoaderFn>(dlsym(handle, "NodeLoader"));
}

TEST(NodeLoader, IndexZeroDescribesTheControlNetDriver) {
  NodeLoaderFn loader = PluginNodeLoader();
  ASSERT_NE(loader, nullptr);
  AtNodeLib record;
  // A non-zero fill, so a field the loader forgets cannot pass as null or zero by luck.
  std::memset(&record, 0xAB, sizeof record);
  ASSERT_TRUE(loader(0, &record));
  EXPECT_EQ(record.node_type, 0x40);
  EXPECT_EQ(record.output_type, 0xFF);
  EXPECT_STREQ(record.name, "controlNet");
  EXPECT_STREQ(record.version, "7.1.4.4");
  ASSERT_NE(record.methods, nullptr);
  const auto* methods = static_cast<const AtNodeMethods*>(record.methods);
  // Compares addresses, not contents: the record must point to the very tables the fixture holds.
  EXPECT_EQ(methods->cmethods, testsupport::ControlNetType().common);
  EXPECT_EQ(methods->dmethods, testsupport::ControlNetType().driver);
}

TEST(NodeLoader, OtherIndicesAnswerFalseAndLeaveTheRecord) {
  NodeLoaderFn loader = PluginNodeLoader();
  ASSERT_NE(loader, nullptr);
  // Index 1 matters most, as a renderer counts up from 0 until the loader answers false.
  for (int index : {1, 2, -1, 1000}) {
    AtNodeLib record;
    std::memset(&record, 0x5A, sizeof record);
    // The copy lets the byte comparison catch a loader that writes some fields and then answers
    // false.
    AtNodeLib before = record;
    EXPECT_FALSE(loader(index, &record)) << index;
    EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0) << index;
  }
}

TEST(MethodTables, SlotsHoldTheDriverMethods) {
  const AtCommonMethods& common = Common();
  EXPECT_EQ(common.PluginInitialize, nullptr);
  EXPECT_EQ(common.PluginCleanup, nullptr);
  EXPECT_NE(common.Parameters, nullptr);
  EXPECT_NE(common.Initialize, nullptr);
  EXPECT_NE(common.Update, nullptr);
  EXPECT_NE(common.Finish, nullptr);
  const AtDriverNodeMethods& driver = Driver();
  // This slot is called, not just compared with null: it must be filled, and its function must
  // return null.
  EXPECT_EQ(driver.DriverExtension(), nullptr);
  for (const void* slot :
       {(const void*)driver.DriverSupportsPixelType, (const void*)driver.DriverOpen,
        (const void*)driver.DriverNeedsBucket, (const void*)driver.DriverPrepareBucket,
        (const void*)driver.DriverProcessBucket, (const void*)driver.DriverWriteBucket,
        (const void*)driver.DriverClose}) {
    EXPECT_NE(slot, nullptr);
  }
}

TEST(DriverMethods, AcceptsExactlyTheFourPixelTypes) {
  DriverNode node;
  // An int counter, because a uint8_t would wrap at 255 and never end the loop. The whole byte
  // range is tried, so the neighbours 3 and 8 must be refused.
  for (int code = 0; code < 256; ++code) {
    const bool want = code >= 4 && code <= 7;
    EXPECT_EQ(Driver().DriverSupportsPixelType(node, static_cast<uint8_t>(code)), want) << code;
  }
}

TEST(DriverMethods, NeedsBucketAnswersUse3DRenderAsInput) {
  DriverNode node;
  const int buckets[][4] = {{0, 0, 64, 64}, {64, 128, 32, 16}, {-8, -8, 1, 1}};
  for (const char* value : {"true", "false"}) {
    // Both values are set on one node, so an answer remembered from "true" would fail under
    // "false".
    node.Set("use3DRenderAsInput", value);
    for (const auto& b : buckets) {
      EXPECT_EQ(Driver().DriverNeedsBucket(node, b[0], b[1], b[2], b[3], 3),
                std::string(value) == "true");
    }
  }
}

// Takes a snapshot of the allocation counters before each test, so leaks are measured as
// differences and not against zero.
class Initialisation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loading comes first, so whatever it records, logs or allocates is cleared or falls inside
    // the snapshot.
    testsupport::ControlNetType();
    standin::ClearRecordedCalls();
    standin::ClearLog();
    before_ = standin::GetAllocStats();
  }
  // Call it last, once each frame has been closed or finished. Bad frees are compared as well as
  // the outstanding counts.
  void ExpectNothingOutstanding() {
    const standin::AllocStats now = standin::GetAllocStats();
    EXPECT_EQ(now.blocks_outstanding, before_.blocks_outstanding);
    EXPECT_EQ(now.bytes_outstanding, before_.bytes_outstanding);
    EXPECT_EQ(now.bad_frees, before_.bad_frees);
  }
  standin::AllocStats before_;
};

TEST_F(Initialisation, FrameSizeFollowsAlphaMode) {
  testsupport::SetResolution(640, 480);
  // 640 * 480 * 3 = 921600 bytes without alpha, and 640 * 480 * 4 = 1228800 in both alpha modes.
  const struct {
    const char* alpha;
    std::size_t bytes;
  } cases[] = {{"none", 921600}, {"fromRGBA", 1228800}, {"dichotomousImageSeg", 1228800}};
  for (const auto& c : cases) {
    DriverNode node;
    node.Set("alphaMode", c.alpha);
    // Taken after the node is set up, so the difference holds only what Initialize allocates.
    const std::size_t before = standin::GetAllocStats().bytes_outstanding;
    Common().Initialize(nullptr, node);
    ASSERT_NE(AiNodeGetLocalData(node), nullptr) << c.alpha;
    EXPECT_EQ(standin::GetAllocStats().bytes_outstanding - before, c.bytes) << c.alpha;
    // Cleared, so pixels no bucket writes read as black.
    const auto* frame = static_cast<const uint8_t*>(AiNodeGetLocalData(node));
    EXPECT_EQ(std::count(frame, frame + c.bytes, 0), static_cast<long>(c.bytes));
    Driver().DriverClose(node, nullptr);
    // Close must also clear the pointer, or a later Finish would find a released frame.
    EXPECT_EQ(AiNodeGetLocalData(node), nullptr);
  }
  ExpectNothingOutstanding();
}

TEST_F(Initialisation, RegistersZThenNBeforeInitialisingTheDriver) {
  testsupport::SetResolution(8, 4);
  DriverNode node;
  Common().Initialize(nullptr, node);
  // The whole list is compared, so an extra, missing or reordered call fails.
  const std::vector<std::string> want = {
      "AiAOVRegister Z 4 0", "AiAOVRegister N 7 0",
      "AiDriverInitialize " + std::string(AiNodeGetName(node)) + " 1"};
  EXPECT_EQ(standin::RecordedCalls(), want);
  Driver().DriverClose(node, nullptr);
  ExpectNothingOutstanding();
}

TEST_F(Initialisation, EachRenderAttachesAFreshFrameAndCloseReleasesIt) {
  testsupport::SetResolution(16, 16);
  DriverNode node;
  for (int render = 0; render < 3; ++render) {
    const std::size_t allocations = standin::GetAllocStats().total_allocations;
    Common().Initialize(nullptr, node);
    EXPECT_NE(AiNodeGetLocalData(node), nullptr);
    // The total counts allocations made, not those still held: reusing the old frame would add 0,
    // and a second buffer would add 2.
    EXPECT_EQ(standin::GetAllocStats().total_allocations, allocations + 1);
    Driver().DriverClose(node, nullptr);
    EXPECT_EQ(AiNodeGetLocalData(node), nullptr);
  }
  // Two initialisations without a close, then the node goes away: nothing is lost.
  Common().Initialize(nullptr, node);
  Common().Initialize(nullptr, node);
  // One block more than the snapshot, not two: the second Initialize must release the frame left
  // by the first.
  EXPECT_EQ(standin::GetAllocStats().blocks_outstanding, before_.blocks_outstanding + 1);
  Common().Finish(node);
  EXPECT_EQ(AiNodeGetLocalData(node), nullptr);
  ExpectNothingOutstanding();
}

TEST_F(Initialisation, FrameThatCannotBeHadAttachesNullAndSaysSo) {
  // An empty size, a negative width, and a valid size whose 921600 bytes exceed the limit of 1000.
  // A limit of 0 means none.
  const struct {
    int xres, yres;
    std::size_t limit;
  } cases[] = {{0, 0, 0}, {-4, 10, 0}, {640, 480, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.xres) + "x" + std::to_string(c.yres));
    standin::ClearLog();
    testsupport::SetResolution(c.xres, c.yres);
    standin::SetAllocationLimit(c.limit);
    DriverNode node;
    Common().Initialize(nullptr, node);
    // Lifted before the checks, because a failing ASSERT leaves the test at once and would carry
    // the limit into later ones.
    standin::SetAllocationLimit(0);
    EXPECT_EQ(AiNodeGetLocalData(node), nullptr);
    const auto errors = standin::LogTexts(standin::LogLevel::Error);
    ASSERT_EQ(errors.size(), 1u);
    // Searching back from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(errors[0].rfind("[controlNet] ", 0), 0u) << errors[0];
    // Close must also accept a node whose frame is null.
    Driver().DriverClose(node, nullptr);
  }
  ExpectNothingOutstanding();
}

}  // namespace
