// The stand-in renderer library's own behaviour: plug-in loading, typed
// parameters, the allocator's accounting and interned strings.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/plugin_fixture.h"

namespace {

using standin::ParamValue;

// Each case pairs a path with a fragment of the message its refusal must give. LoadPlugin reports
// failure twice, through its false return and through the text it puts in error, and both are
// checked, so rewording a message in the loader means changing the fragment here too.
TEST(PluginLoading, RefusesLibrariesThatAreNotDriverPlugins) {
  const struct {
    const char* path;
    const char* why;
  } cases[] = {
      {FIXTURE_NO_LOADER, "has no NodeLoader"},
      {FIXTURE_UNKNOWN_KIND, "unknown kind"},
      {"/nonexistent/plugin.so", "cannot load plug-in"},
  };
  // The error string is made afresh for every case, so a message left by the case before cannot
  // satisfy the search.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(standin::LoadPlugin(c.path, &error)) << c.path;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
  // A refused library must leave nothing in the registry, so a lookup by name after the failed
  // loads still gives null.
  EXPECT_EQ(standin::FindNodeType("someShader"), nullptr);
}

// Calling ControlNetType() first guarantees that the type is registered by the time LoadPlugin
// runs below. That second load of the same path has to fail rather than add a duplicate entry or
// replace the one in use.
TEST(PluginLoading, RegistersTheDriverTypeOnce) {
  const standin::NodeType& type = testsupport::ControlNetType();
  EXPECT_EQ(type.node_type, AI_NODE_DRIVER);
  EXPECT_EQ(type.version, "7.1.4.4");
  std::string error;
  EXPECT_FALSE(standin::LoadPlugin(CONTROLNET_PLUGIN_PATH, &error));
  EXPECT_NE(error.find("already registered"), std::string::npos) << error;
}

// The plug-in's own file, beside the built library, read as it loads.
TEST(Metadata, TheLibrarysFileIsReadWithItAndReadBackThroughTheGetters) {
  const standin::NodeType& type = testsupport::ControlNetType();
  // A built-in type has none.
  const AtNodeEntry* entry = AiNodeGetNodeEntry(standin::Options());
  ASSERT_NE(entry, nullptr);
  AtString text;
  // AtString() as the parameter argument asks for entries of the node type itself; a parameter's
  // name asks for entries of that parameter, as the calls for inferenceSteps and jointOpacity do.
  EXPECT_FALSE(AiMetaDataGetStr(entry, AtString(), AtString("maya.translator"), &text));

  testsupport::DriverNode driver;
  entry = AiNodeGetNodeEntry(driver.get());
  ASSERT_TRUE(AiMetaDataGetStr(entry, AtString(), AtString("maya.translator"), &text));
  EXPECT_STREQ(text.c_str(), "controlNet");
  ASSERT_TRUE(AiMetaDataGetStr(entry, AtString(""), AtString("maya.attr_prefix"), &text));
  EXPECT_STREQ(text.c_str(), "");
  int steps = 0;
  EXPECT_TRUE(AiMetaDataGetInt(entry, AtString("inferenceSteps"), AtString("min"), &steps));
  EXPECT_EQ(steps, 1);
  float opacity = 0.0f;
  EXPECT_TRUE(AiMetaDataGetFlt(entry, AtString("jointOpacity"), AtString("max"), &opacity));
  EXPECT_EQ(opacity, 256.0f);
  // Another type than the entry's, or no such entry: nothing.
  EXPECT_FALSE(AiMetaDataGetFlt(entry, AtString("inferenceSteps"), AtString("min"), &opacity));
  // The getter's return value is what tells a missing entry from one that was found, so the tests
  // check it as well as the output variable.
  EXPECT_FALSE(AiMetaDataGetStr(entry, AtString("seed"), AtString("min"), &text));
  std::size_t described = 0;
  for (const standin::ParamDecl& decl : type.params) {
    // The bool result adds 1 for each parameter that has a desc entry and 0 for one without, so
    // the sum counts described parameters. Adding or removing a described parameter in the plug-in
    // changes the expected 57.
    described += AiMetaDataGetStr(entry, AtString(decl.name.c_str()), AtString("desc"), &text);
  }
  EXPECT_EQ(described, 57u);
}

// A line that does not read is reported with its file and line, and left
// out; everything else in the file still counts.
TEST(Metadata, AMalformedLineIsReportedWithItsLineNumberAndLeftOut) {
  // The type has to be registered before the file is read, because sections are checked against
  // known node types; otherwise [node controlNet] would itself be reported, as [node noSuchType]
  // is.
  testsupport::ControlNetType();
  const std::string path = std::string(CONTROLNET_TEST_BINARY_DIR) + "/malformed.mtd";
  {
    // The stream lives in its own block so that its destructor flushes and closes the file before
    // LoadMetadataFile opens it.
    std::ofstream file(path);
    file << "# a test file\n"                                           // 1
            "[node controlNet]\n"                                       // 2
            "test.kept STRING \"a # in a \\\"string\\\"\" # comment\n"  // 3
            "test.hex INT 0x00116404\n"                                 // 4
            "test.no_value STRING\n"                                    // 5
            "test.unquoted STRING controlNet\n"                         // 6
            "test.type WORD 1\n"                                        // 7
            "[attr minDepth]\n"                                         // 8
            "test.flag BOOL TRUE\n"                                     // 9
            "test.colour RGB 1 0.5\n"                                   // 10
            "test.number FLOAT 1.5x\n"                                  // 11
            "[attr noSuchParam]\n"                                      // 12
            "test.lost INT 3\n"                                         // 13
            "[attr minDepth\n"                                          // 14
            "[node noSuchType]\n"                                       // 15
            "test.elsewhere INT 4\n"                                    // 16
            "[node controlNet]\n"                                       // 17
            "test.point POINT2 1 2\n";                                  // 18
  }
  standin::ClearLog();
  std::string error;
  // Malformed lines do not make the load fail: it returns true and the problems appear only as
  // warnings in the log. A file that cannot be read is different and returns false, as the end of
  // the test shows.
  ASSERT_TRUE(standin::LoadMetadataFile(path, &error)) << error;
  const std::string at = "[standin] " + path + ":";
  const std::string out = "; the line is left out";
  EXPECT_EQ(
      standin::LogTexts(standin::LogLevel::Warning),
      (std::vector<std::string>{
          at + "5: an entry is \"key TYPE value\"" + out,
          at + "6: a STRING value is one text in double quotes (write a quote in it as \\\")" + out,
          at + "7: unknown type 'WORD' (STRING, INT, FLOAT, BOOL, RGB or POINT2)" + out,
          at + "10: an RGB value is three finite numbers" + out,
          at + "11: a FLOAT value is one finite number" + out,
          at + "12: node type 'controlNet' has no parameter 'noSuchParam'" + out,
          at + "14: a section is [node NAME] or [attr NAME]" + out,
          at + "15: there is no node type 'noSuchType'" + out,
      }));

  testsupport::DriverNode driver;
  const AtNodeEntry* entry = AiNodeGetNodeEntry(driver.get());
  AtString text;
  ASSERT_TRUE(AiMetaDataGetStr(entry, AtString(), AtString("test.kept"), &text));
  EXPECT_STREQ(text.c_str(), "a # in a \"string\"");
  int hex = 0;
  EXPECT_TRUE(AiMetaDataGetInt(entry, AtString(), AtString("test.hex"), &hex));
  EXPECT_EQ(hex, 0x00116404);
  bool flag = false;
  EXPECT_TRUE(AiMetaDataGetBool(entry, AtString("minDepth"), AtString("test.flag"), &flag));
  EXPECT_TRUE(flag);
  int lost = 0;
  EXPECT_FALSE(AiMetaDataGetInt(entry, AtString("noSuchParam"), AtString("test.lost"), &lost));
  EXPECT_FALSE(AiMetaDataGetInt(entry, AtString(), AtString("test.elsewhere"), &lost));
  bool point = false;
  // The point is found by walking the stored entries and comparing both components. It stands
  // under the second [node controlNet] section, so finding it also shows that reading recovers
  // after the refused sections before it.
  for (const standin::MetadataEntry& e : standin::NodeMetadata("controlNet")) {
    point = point || (e.name == "test.point" && e.f[0] == 1.0f && e.f[1] == 2.0f);
  }
  EXPECT_TRUE(point);
  EXPECT_FALSE(standin::LoadMetadataFile(path + ".missing", &error));
  EXPECT_NE(error.find("cannot read the metadata file"), std::string::npos) << error;
}

// The refusals come first and the accepted values after them. Enumerations are checked at both
// ends, since -1 and 7 are each refused by index, and a value of the wrong type is refused rather
// than converted: a float does not go into the int parameter seed.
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
  // Choice names are matched with their case, so "Canny" is refused and the message offers
  // "canny".
  EXPECT_FALSE(standin::SetParamFromText(node, "inputPass", "Canny", &error));
  EXPECT_NE(error.find("\"canny\""), std::string::npos) << "lists the choices: " << error;
  // The whole text has to parse: "12abc" is not read as 12, and a colour with two components is
  // not filled up with a default.
  EXPECT_FALSE(standin::SetParamFromText(node, "houghThreshold", "12abc", &error));
  EXPECT_FALSE(standin::SetParamFromText(node, "bgColor", "1,2", &error));

  // An enumeration can be set from text by name or by index. "hough" is stored as index 5, and the
  // digits "3" are taken as index 3; AiNodeGetInt reads both back as the index.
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
  // Each of the five bad reads above logs exactly one error, so the count is 5. The first has an
  // unknown name and the other four ask for a type the parameter does not have.
  EXPECT_EQ(standin::LogTexts(standin::LogLevel::Error).size(), 5u);
}

TEST(Strings, EqualTextsShareOnePointer) {
  // Joining the text at run time gives it a buffer of its own, apart from the literal's, so the
  // equality below cannot come from comparing the caller's character pointers.
  const std::string built = std::string("RG") + "BA";
  EXPECT_EQ(AtString("RGBA"), AtString(built.c_str()));
  EXPECT_NE(AtString("RGBA"), AtString("rgba"));
  EXPECT_TRUE(AtString().empty());
}

// The counters are shared by the whole process, so everything is compared with the snapshot taken
// first and not with absolute values. The two blocks of 100 and 28 bytes add 2 to the blocks and
// 128 to the bytes, and both fall back after the frees.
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
  // The address of a local never came from AiMalloc, so it is counted as a bad free and leaves the
  // outstanding totals alone. Freeing null is allowed and not counted, which is why bad_frees
  // rises by 1 and not by 2.
  AiFree(&local);
  AiFree(nullptr);
  const standin::AllocStats after = standin::GetAllocStats();
  EXPECT_EQ(after.blocks_outstanding, before.blocks_outstanding);
  EXPECT_EQ(after.bytes_outstanding, before.bytes_outstanding);
  EXPECT_EQ(after.bad_frees, before.bad_frees + 1);

  // With the limit at 64, a request for 65 bytes gives null and counts as one failed allocation.
  // Setting 0 lifts the limit again; without that, later tests in the process would be refused
  // memory.
  standin::SetAllocationLimit(64);
  EXPECT_EQ(AiMalloc(65), nullptr);
  standin::SetAllocationLimit(0);
  EXPECT_EQ(standin::GetAllocStats().failed_allocations, before.failed_allocations + 1);
}

TEST(Options, HoldsResolutionCameraAndColourManager) {
  const AtNode* options = AiUniverseGetOptions(AiNodeGetUniverse(nullptr));
  ASSERT_EQ(options, standin::Options());
  // The two sizes differ so that swapping xres and yres would be noticed.
  testsupport::SetResolution(33, 44);
  EXPECT_EQ(AiNodeGetInt(options, AtString("xres")), 33);
  EXPECT_EQ(AiNodeGetInt(options, AtString("yres")), 44);
  EXPECT_EQ(AiNodeGetPtr(options, AtString("camera")), nullptr);
  EXPECT_EQ(AiNodeGetPtr(options, AtString("color_manager")), standin::DefaultColorManager());
}

}  // namespace
