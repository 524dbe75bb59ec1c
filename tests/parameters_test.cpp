// The controlNet node's declared parameters, against a table written by hand
// from the node's documented interface.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "node/parameters.h"
#include "support/plugin_fixture.h"

namespace {

using standin::ParamType;

// Compares the declared parameters with the expected table, row by row, then checks that a new
// node gives the same defaults through the renderer's getters. Each row keeps its default as text,
// which the first test converts according to the row's type before comparing. Enumerations are
// stored as indices into their item lists, so the order of items is part of what is checked. The
// last test follows one such index from the text set on the node to the kernel size it selects.
struct Expected {
  const char* name;
  ParamType type;
  const char* default_text;  // ints, floats as written; bools true/false; RGB "r g b"
  // Filled for Enum rows only. It is compared for the other types too, which must therefore
  // declare no items.
  std::vector<std::string> items;
};

// Position is the stored value: 2 is "depth", the default of inputPass, and 6 is "openpose", the
// default of extraInputPass. Reordering the names changes what both defaults mean.
const std::vector<std::string> kPasses = {"current_image", "normals", "depth",   "canny",
                                          "sobel",         "hough",   "openpose"};

// Rows stand in declaration order, because the test pairs them with the declared parameters by
// index. The table is built on the first call and shared afterwards.
const std::vector<Expected>& ExpectedParameters() {
  static const std::vector<Expected> table = {
      {"enableInference", ParamType::Bool, "true", {}},
      {"modelId", ParamType::String, "runwayml/stable-diffusion-v1-5", {}},
      {"prompt", ParamType::String, "A painting of zandrik as a cat.", {}},
      {"negativePrompt", ParamType::String, "", {}},
      {"inferenceSteps", ParamType::Int, "25", {}},
      {"guidance", ParamType::Float, "7.5", {}},
      {"eta", ParamType::Float, "0.0", {}},
      {"seed", ParamType::Int, "0", {}},
      {"useLora", ParamType::Bool, "false", {}},
      {"loraModelId", ParamType::String, "", {}},
      {"loraWeight", ParamType::Float, "0.75", {}},
      {"useExtraLora", ParamType::Bool, "false", {}},
      {"extraLoraModelId", ParamType::String, "", {}},
      {"extraLoraWeight", ParamType::Float, "0.25", {}},
      {"useTextualInversion", ParamType::Bool, "false", {}},
      {"textualInversionModelId", ParamType::String, "", {}},
      {"color_space", ParamType::String, "linear", {}},
      {"inpaintingModelId", ParamType::String, "runwayml/stable-diffusion-inpainting", {}},
      {"upscaler", ParamType::Enum, "0", {"none", "latent2x", "RealESRGAN"}},
      {"upscaleInferenceSteps", ParamType::Int, "50", {}},
      {"upscaleSeed", ParamType::Int, "0", {}},
      {"latentUpscalerModelId", ParamType::String, "stabilityai/sd-x2-latent-upscaler", {}},
      {"ESRGanModelId", ParamType::String, "RealESRGAN_x2plus", {}},
      {"use3DRenderAsInput", ParamType::Bool, "true", {}},
      {"controlNetModelId", ParamType::String, "vostrel/sd-controlnet-depth", {}},
      {"controlNetFactor", ParamType::Float, "1.0", {}},
      {"inputPass", ParamType::Enum, "2", kPasses},
      {"multipleConditioning", ParamType::Bool, "false", {}},
      {"extraControlNetModelId", ParamType::String, "vostrel/sd-controlnet-openpose", {}},
      {"extraInputPass", ParamType::Enum, "6", kPasses},
      {"extraControlNetFactor", ParamType::Float, "1.0", {}},
      {"minDepth", ParamType::Float, "10.0", {}},
      {"maxDepth", ParamType::Float, "0.0", {}},
      {"jointRadius", ParamType::Float, "5.0", {}},
      {"jointOpacity", ParamType::Float, "0.6", {}},
      {"bgColor", ParamType::RGB, "0 0 0", {}},
      {"cannyThreshold1", ParamType::Float, "100.0", {}},
      {"cannyThreshold2", ParamType::Float, "200.0", {}},
      {"sobelKernelSize", ParamType::Enum, "0", {"3x3", "5x5", "7x7"}},
      {"houghRho", ParamType::Float, "1.0", {}},
      {"houghTheta", ParamType::Float, "0.0174532925199", {}},
      {"houghThreshold", ParamType::Int, "50", {}},
      {"houghMinLineLen", ParamType::Float, "50.0", {}},
      {"houghMaxLineGap", ParamType::Float, "10.0", {}},
      {"alphaMode", ParamType::Enum, "0", {"none", "fromRGBA", "dichotomousImageSeg"}},
      {"imageSegModelId", ParamType::String, "isnet", {}},
      {"generateNormals", ParamType::Bool, "false", {}},
      {"normalsModelId", ParamType::String, "deepbump256", {}},
      {"generateDepth", ParamType::Bool, "false", {}},
      {"depthModelId", ParamType::String, "Intel/dpt-large", {}},
      {"enhanceFaces", ParamType::Bool, "false", {}},
      {"GPFGanModelId", ParamType::String, "GFPGANv1.3", {}},
      {"extension", ParamType::Enum, "0", {"png", "tga", "jpeg", "tiff", "sgi"}},
      {"saveOutputImage", ParamType::Bool, "false", {}},
      {"saveLatents", ParamType::Bool, "false", {}},
      {"savePasses", ParamType::Bool, "false", {}},
      {"saveSettings", ParamType::Bool, "false", {}},
  };
  return table;
}

TEST(Parameters, DeclaresAll57InOrderWithTypesDefaultsAndLists) {
  const auto& declared = testsupport::ControlNetType().params;
  const auto& expected = ExpectedParameters();
  // Checks the table itself, so dropping a parameter from both the node and the table still fails.
  ASSERT_EQ(expected.size(), 57u);
  // Must stop the test on a mismatch, since the loop uses the same index for both lists.
  ASSERT_EQ(declared.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Expected& want = expected[i];
    const standin::ParamDecl& got = declared[i];
    // Counts from 1, so the first row is reported as #1. When a parameter is inserted or moved,
    // the first number reported shows where the order breaks.
    SCOPED_TRACE("parameter #" + std::to_string(i + 1) + " " + want.name);
    EXPECT_EQ(got.name, want.name);
    // Stops the test here, because the switch reads the member of the default value that belongs
    // to the expected type, which says nothing if the declared type differs.
    ASSERT_EQ(got.type, want.type) << standin::ParamTypeName(got.type);
    const standin::ParamValue& d = got.default_value;
    switch (want.type) {
      // Any text but "true" counts as false, so a misspelt row would expect false.
      case ParamType::Bool: EXPECT_EQ(d.b, std::string(want.default_text) == "true"); break;
      case ParamType::Int:
      // An Enum default is written as its index, not its item text: "2" for inputPass stands for
      // "depth".
      case ParamType::Enum: EXPECT_EQ(d.i, std::stoi(want.default_text)); break;
      // The expected side is narrowed to float before the exact comparison: 0.6 as a double is not
      // equal to 0.6f.
      case ParamType::Float:
        // The nearest single-precision value to the written decimal.
        EXPECT_EQ(d.f, static_cast<float>(std::stod(want.default_text)));
        break;
      case ParamType::String: EXPECT_EQ(d.s, want.default_text); break;
      // The row's text is not parsed here: black is expected outright, which fits bgColor, the one
      // RGB row. An RGB row with another default needs its own comparison.
      case ParamType::RGB:
        EXPECT_EQ(d.rgb.r, 0.0f);
        EXPECT_EQ(d.rgb.g, 0.0f);
        EXPECT_EQ(d.rgb.b, 0.0f);
        break;
      // No row has this type, so this is reached only if one is added to the table, and then it
      // fails.
      case ParamType::Pointer: ADD_FAILURE() << "no pointer parameters are declared"; break;
    }
    EXPECT_EQ(got.enum_items, want.items);
  }
}

// The previous test reads the declarations; this one reads a node on which nothing was set, so it
// also covers how defaults reach the getters.
TEST(Parameters, FreshNodeReadsDefaultsThroughTheGetters) {
  testsupport::DriverNode node;
  EXPECT_EQ(AiNodeGetInt(node, AtString("inputPass")), 2);
  EXPECT_EQ(AiNodeGetInt(node, AtString("extraInputPass")), 6);
  // Index 0 is the first item of each list: "3x3", "none", "none" and "png".
  for (const char* name : {"sobelKernelSize", "alphaMode", "upscaler", "extension"}) {
    EXPECT_EQ(AiNodeGetInt(node, AtString(name)), 0) << name;
  }
  EXPECT_TRUE(AiNodeGetBool(node, AtString("use3DRenderAsInput")));
  EXPECT_EQ(AiNodeGetFlt(node, AtString("jointOpacity")), 0.6f);
  // The table writes this default as a rounded decimal, 0.0174532925199. Both it and pi / 180
  // round to the same float, so exact equality holds.
  EXPECT_EQ(AiNodeGetFlt(node, AtString("houghTheta")), static_cast<float>(M_PI / 180.0));
  EXPECT_STREQ(AiNodeGetStr(node, AtString("GPFGanModelId")).c_str(), "GFPGANv1.3");
}

TEST(Parameters, KernelSizeTableFollowsTheEnumeration) {
  testsupport::DriverNode node;
  // Sizes are written out by hand, so reordering the enumeration without the size table, or the
  // reverse, fails.
  const struct {
    const char* text;
    int size;
  } cases[] = {{"3x3", 3}, {"5x5", 5}, {"7x7", 7}};
  for (const auto& c : cases) {
    // Set by text but read back as an index: "5x5" becomes 1, which must give 5.
    node.Set("sobelKernelSize", c.text);
    EXPECT_EQ(controlnet::KernelSizeForIndex(AiNodeGetInt(node, AtString("sobelKernelSize"))),
              c.size)
        << c.text;
  }
  // A damaged index never reads past the table.
  EXPECT_EQ(controlnet::KernelSizeForIndex(3), 3);
  // Below the range gives the same answer as above it: 3, the size for index 0.
  EXPECT_EQ(controlnet::KernelSizeForIndex(-1), 3);
}

}  // namespace
