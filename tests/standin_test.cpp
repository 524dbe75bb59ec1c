// The stand-in renderer library's own behaviour: plug-in loading, typed
// parameters, the allocator's accounting and interned strings.
#include <gtest/gtest.h>

#include <string>

#include "support/plugin_fixture.h"

namespace {

using standin::ParamValue;

TEST(PluginLoading, RefusesLibrariesThatAreNotDriverPlugins) {
  const struct {
    const char* path;
    const char* why;
  } cases[] = {
      {FIXTURE_NO_LOADER, "has no NodeLoader"},
      {FIXTURE_UNKNOWN_KIND, "unknown kind"},
      {"/nonexistent/plugin.so", "cannot load plug-in"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(standin::LoadPlugin(c.path, &error)) << c.path;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
  EXPECT_EQ(standin::FindNodeType("someShader"), nullptr);
}

TEST(PluginLoading, RegistersTheDriverTypeOnce) {
  const standin::NodeType& type = testsupport::ControlNetType();
  EXPECT_EQ(type.node_type, AI_NODE_DRIVER);
  EXPECT_EQ(type.version, "7.1.4.4");
  std::string error;
  EXPECT_FALSE(standin::LoadPlugin(CONTROLNET_PLUGIN_PATH, &error));
  EXPECT_NE(error.find("already registered"), std::string::npos) << error;
}

TEST(Parameters, SetRefusesUnknownNamesWrongTypesAndBadEnumerations) {
  testsupport::DriverNode node;
  const struct {
    const char* name;
    ParamValue value;
    const char* why;
  } refused[] = {
      {"noSuchParam", ParamValue::Int(1), "has no parameter"},
      {"seed", ParamValue::Float(1.0f), "is of type int"},
      {"inputPass", ParamValue::Enum(7), "has no index 7"},
      {"inputPass", ParamValue::Enum(-1), "has no index -1"},
  };
  for (const auto& c : refused) {
    std::string error;
    EXPECT_FALSE(standin::SetParam(node, c.name, c.value, &error)) << c.name;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
  std::string error;
  EXPECT_FALSE(standin::SetParamFromText(node, "inputPass", "Canny", &error));
  EXPECT_NE(error.find("\"canny\""), std::string::npos) << "lists the choices: " << error;
  EXPECT_FALSE(standin::SetParamFromText(node, "houghThreshold", "12abc", &error));
  EXPECT_FALSE(standin::SetParamFromText(node, "bgColor", "1,2", &error));

  ASSERT_TRUE(standin::SetParamFromText(node, "inputPass", "hough", &error)) << error;
  EXPECT_EQ(AiNodeGetInt(node, AtString("inputPass")), 5);
  ASSERT_TRUE(standin::SetParamFromText(node, "inputPass", "3", &error)) << error;
  EXPECT_EQ(AiNodeGetInt(node, AtString("inputPass")), 3);
  ASSERT_TRUE(standin::SetParamFromText(node, "bgColor", "0.25, 0.5,1", &error)) << error;
  const AtRGB bg = AiNodeGetRGB(node, AtString("bgColor"));
  EXPECT_EQ(bg.r, 0.25f);
  EXPECT_EQ(bg.g, 0.5f);
  EXPECT_EQ(bg.b, 1.0f);
}

TEST(Parameters, ReadingAnUnknownNameOrWrongTypeLogsAndGivesZero) {
  testsupport::DriverNode node;
  standin::ClearLog();
  EXPECT_EQ(AiNodeGetInt(node, AtString("noSuchParam")), 0);
  EXPECT_EQ(AiNodeGetFlt(node, AtString("seed")), 0.0f);
  EXPECT_FALSE(AiNodeGetBool(node, AtString("prompt")));
  EXPECT_EQ(AiNodeGetPtr(node, AtString("bgColor")), nullptr);
  EXPECT_TRUE(AiNodeGetStr(node, AtString("guidance")).empty());
  EXPECT_EQ(standin::LogTexts(standin::LogLevel::Error).size(), 5u);
}

TEST(Strings, EqualTextsShareOnePointer) {
  const std::string built = std::string("RG") + "BA";
  EXPECT_EQ(AtString("RGBA"), AtString(built.c_str()));
  EXPECT_NE(AtString("RGBA"), AtString("rgba"));
  EXPECT_TRUE(AtString().empty());
}

TEST(Allocator, CountsOutstandingBlocksAndRefusesForeignFrees) {
  const standin::AllocStats before = standin::GetAllocStats();
  void* a = AiMalloc(100);
  void* b = AiMalloc(28);
  standin::AllocStats mid = standin::GetAllocStats();
  EXPECT_EQ(mid.blocks_outstanding, before.blocks_outstanding + 2);
  EXPECT_EQ(mid.bytes_outstanding, before.bytes_outstanding + 128);
  EXPECT_GE(mid.peak_bytes, mid.bytes_outstanding);
  AiFree(a);
  AiFree(b);
  int local = 0;
  AiFree(&local);
  AiFree(nullptr);
  const standin::AllocStats after = standin::GetAllocStats();
  EXPECT_EQ(after.blocks_outstanding, before.blocks_outstanding);
  EXPECT_EQ(after.bytes_outstanding, before.bytes_outstanding);
  EXPECT_EQ(after.bad_frees, before.bad_frees + 1);

  standin::SetAllocationLimit(64);
  EXPECT_EQ(AiMalloc(65), nullptr);
  standin::SetAllocationLimit(0);
  EXPECT_EQ(standin::GetAllocStats().failed_allocations, before.failed_allocations + 1);
}

TEST(Options, HoldsResolutionCameraAndColourManager) {
  const AtNode* options = AiUniverseGetOptions(AiNodeGetUniverse(nullptr));
  ASSERT_EQ(options, standin::Options());
  testsupport::SetResolution(33, 44);
  EXPECT_EQ(AiNodeGetInt(options, AtString("xres")), 33);
  EXPECT_EQ(AiNodeGetInt(options, AtString("yres")), 44);
  EXPECT_EQ(AiNodeGetPtr(options, AtString("camera")), nullptr);
  EXPECT_EQ(AiNodeGetPtr(options, AtString("color_manager")), standin::DefaultColorManager());
}

}  // namespace
