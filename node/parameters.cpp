/*
 * Declares the node's parameters with their defaults and turns raw values into ones the driver can
 * use. Enumeration parameters hold an index into the lists below, which KernelSizeForIndex and
 * ChannelCount translate. ReadStreamSettings quietly replaces non-finite depth bounds and
 * background colours, and ReportStreamSettings applies the same tests to log what was replaced, so
 * the two must change together. Values are read from the node on each call and not cached; the
 * param accessors keep just the interned names, whose spelling must match the declared strings.
 */
#include "node/parameters.h"

#include <cmath>
#include <cstdio>

#include "host/log.h"

namespace controlnet {
namespace {

// Enumeration lists, null-terminated, in index order.
const char* const kPassList[] = {"current_image", "normals", "depth",    "canny",
                                 "sobel",         "hough",   "openpose", nullptr};
// Entries pair by position with kKernelSizeTable: index 1 is "5x5" here and 5 there. Change both
// together.
const char* const kKernelSizeList[] = {"3x3", "5x5", "7x7", nullptr};
// "none" has to stay first, because ChannelCount takes index 0 to mean no alpha.
const char* const kAlphaList[] = {"none", "fromRGBA", "dichotomousImageSeg", nullptr};
const char* const kUpscalerList[] = {"none", "latent2x", "RealESRGAN", nullptr};
const char* const kExtensionList[] = {"png", "tga", "jpeg", "tiff", "sgi", nullptr};

}  // namespace

// The bound comes from the table's own size, so a longer table needs no change here. Index 2 gives
// 7, while -1 and 3 both give 3.
int32_t KernelSizeForIndex(int index) {
  if (index < 0 ||
      index >= static_cast<int>(sizeof kKernelSizeTable / sizeof kKernelSizeTable[0])) {
    return kKernelSizeTable[0];
  }
  return kKernelSizeTable[index];
}

// Two calls can disagree if alphaMode changes between them, so code that sizes a buffer with this
// count should keep the count beside it, as FrameShape does.
int ChannelCount(const AtNode* node) { return AiNodeGetInt(node, param::alphaMode()) != 0 ? 4 : 3; }

namespace {

// The renderer only reads the lists; its declaration call takes them unqualified.
AtEnum List(const char* const* list) { return const_cast<AtEnum>(list); }

}  // namespace

// Enumeration defaults are list indices, not texts. A parameter that the library reads back also
// needs an accessor of the same spelling in namespace param.
void DeclareParameters(AtList* params) {
  // Generation.
  AiNodeParamBool(params, -1, "enableInference", true);
  AiNodeParamStr(params, -1, "modelId", "runwayml/stable-diffusion-v1-5");
  AiNodeParamStr(params, -1, "prompt", "A painting of zandrik as a cat.");
  AiNodeParamStr(params, -1, "negativePrompt", "");
  AiNodeParamInt(params, -1, "inferenceSteps", 25);
  AiNodeParamFlt(params, -1, "guidance", 7.5f);
  AiNodeParamFlt(params, -1, "eta", 0.0f);
  AiNodeParamInt(params, -1, "seed", 0);
  AiNodeParamBool(params, -1, "useLora", false);
  AiNodeParamStr(params, -1, "loraModelId", "");
  AiNodeParamFlt(params, -1, "loraWeight", 0.75f);
  AiNodeParamBool(params, -1, "useExtraLora", false);
  AiNodeParamStr(params, -1, "extraLoraModelId", "");
  AiNodeParamFlt(params, -1, "extraLoraWeight", 0.25f);
  AiNodeParamBool(params, -1, "useTextualInversion", false);
  AiNodeParamStr(params, -1, "textualInversionModelId", "");
  AiNodeParamStr(params, -1, "color_space", "linear");
  AiNodeParamStr(params, -1, "inpaintingModelId", "runwayml/stable-diffusion-inpainting");

  // Upscaling.
  AiNodeParamEnum(params, -1, "upscaler", 0, List(kUpscalerList));
  AiNodeParamInt(params, -1, "upscaleInferenceSteps", 50);
  AiNodeParamInt(params, -1, "upscaleSeed", 0);
  AiNodeParamStr(params, -1, "latentUpscalerModelId", "stabilityai/sd-x2-latent-upscaler");
  AiNodeParamStr(params, -1, "ESRGanModelId", "RealESRGAN_x2plus");

  // ControlNet and control images.
  AiNodeParamBool(params, -1, "use3DRenderAsInput", true);
  AiNodeParamStr(params, -1, "controlNetModelId", "vostrel/sd-controlnet-depth");
  AiNodeParamFlt(params, -1, "controlNetFactor", 1.0f);
  // kPassDepth is 2 and selects "depth", so kPassList must keep the order of PassValue.
  AiNodeParamEnum(params, -1, "inputPass", kPassDepth, List(kPassList));
  AiNodeParamBool(params, -1, "multipleConditioning", false);
  AiNodeParamStr(params, -1, "extraControlNetModelId", "vostrel/sd-controlnet-openpose");
  AiNodeParamEnum(params, -1, "extraInputPass", kPassOpenpose, List(kPassList));
  AiNodeParamFlt(params, -1, "extraControlNetFactor", 1.0f);
  // The defaults run from 10 down to 0, so minDepth may be the larger of the two; TallyDepth sorts
  // the pair before it tests a sample.
  AiNodeParamFlt(params, -1, "minDepth", kDefaultMinDepth);
  AiNodeParamFlt(params, -1, "maxDepth", kDefaultMaxDepth);
  AiNodeParamFlt(params, -1, "jointRadius", 5.0f);
  AiNodeParamFlt(params, -1, "jointOpacity", 0.6f);
  AiNodeParamRGB(params, -1, "bgColor", 0.0f, 0.0f, 0.0f);
  AiNodeParamFlt(params, -1, "cannyThreshold1", 100.0f);
  AiNodeParamFlt(params, -1, "cannyThreshold2", 200.0f);
  // Index 0 is "3x3", the same size KernelSizeForIndex falls back on.
  AiNodeParamEnum(params, -1, "sobelKernelSize", 0, List(kKernelSizeList));
  AiNodeParamFlt(params, -1, "houghRho", 1.0f);
  // An angle in radians: the default is one degree.
  AiNodeParamFlt(params, -1, "houghTheta", 0.017453292f);  // pi / 180
  AiNodeParamInt(params, -1, "houghThreshold", 50);
  AiNodeParamFlt(params, -1, "houghMinLineLen", 50.0f);
  AiNodeParamFlt(params, -1, "houghMaxLineGap", 10.0f);

  // Alpha and auxiliary models.
  AiNodeParamEnum(params, -1, "alphaMode", 0, List(kAlphaList));
  AiNodeParamStr(params, -1, "imageSegModelId", "isnet");
  AiNodeParamBool(params, -1, "generateNormals", false);
  AiNodeParamStr(params, -1, "normalsModelId", "deepbump256");
  AiNodeParamBool(params, -1, "generateDepth", false);
  AiNodeParamStr(params, -1, "depthModelId", "Intel/dpt-large");
  AiNodeParamBool(params, -1, "enhanceFaces", false);
  AiNodeParamStr(params, -1, "GPFGanModelId", "GFPGANv1.3");

  // Saving.
  AiNodeParamEnum(params, -1, "extension", 0, List(kExtensionList));
  AiNodeParamBool(params, -1, "saveOutputImage", false);
  AiNodeParamBool(params, -1, "saveLatents", false);
  AiNodeParamBool(params, -1, "savePasses", false);
  AiNodeParamBool(params, -1, "saveSettings", false);
}

namespace {

// Call it only with a value that is not finite: a finite 5 would come out as "inf". NaN is tested
// first because it fails every comparison and would otherwise end up as "-inf".
const char* NonFiniteValue(float value) {
  return std::isnan(value) ? "nan" : value > 0.0f ? "inf" : "-inf";
}

bool Finite(const AtRGB& c) {
  return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b);
}

const AtRGB kDefaultBgColor(0.0f, 0.0f, 0.0f);

}  // namespace

// Gives, for example, "minDepth is nan, not a finite number". Callers append what is used instead.
std::string NotFiniteText(const AtString& name, float value) {
  return std::string(name.c_str()) + " is " + NonFiniteValue(value) + ", not a finite number";
}

// Logs nothing, so it can be called repeatedly without repeating the error lines. The initialiser
// follows the field order of StreamSettings. Each depth bound is replaced on its own: a NaN
// minDepth becomes 10 while a finite maxDepth is kept.
StreamSettings ReadStreamSettings(const AtNode* node) {
  StreamSettings settings{AiNodeGetFlt(node, param::minDepth()),
                          AiNodeGetFlt(node, param::maxDepth()),
                          AiNodeGetRGB(node, param::bgColor())};
  if (!std::isfinite(settings.min_depth)) settings.min_depth = kDefaultMinDepth;
  if (!std::isfinite(settings.max_depth)) settings.max_depth = kDefaultMaxDepth;
  // The colour is replaced as a whole: (0.5, nan, 0.2) becomes black, rather than a mix of chosen
  // and default channels.
  if (!Finite(settings.bg_color)) settings.bg_color = kDefaultBgColor;
  return settings;
}

// Reads the raw parameters rather than calling ReadStreamSettings, whose result no longer shows
// which values were refused. With three finite settings it logs nothing.
void ReportStreamSettings(const AtNode* node) {
  const float min_depth = AiNodeGetFlt(node, param::minDepth());
  const float max_depth = AiNodeGetFlt(node, param::maxDepth());
  const AtRGB bg = AiNodeGetRGB(node, param::bgColor());
  if (!std::isfinite(min_depth)) {
    log::Error(log::kDriver, "%s: the depth pass uses the default %g instead",
               NotFiniteText(param::minDepth(), min_depth).c_str(), kDefaultMinDepth);
  }
  if (!std::isfinite(max_depth)) {
    log::Error(log::kDriver, "%s: the depth pass uses the default %g instead",
               NotFiniteText(param::maxDepth(), max_depth).c_str(), kDefaultMaxDepth);
  }
  if (!Finite(bg)) {
    std::string channels;
    // Lists all three channels, finite or not, so the line shows which one is wrong: (0.5, nan, 1)
    // gives "0.5, nan, 1".
    for (const float c : {bg.r, bg.g, bg.b}) {
      char text[32];
      if (std::isfinite(c)) {
        std::snprintf(text, sizeof text, "%g", c);
      } else {
        std::snprintf(text, sizeof text, "%s", NonFiniteValue(c));
      }
      channels += (channels.empty() ? "" : ", ") + std::string(text);
    }
    log::Error(log::kDriver,
               "bgColor is %s, not three finite numbers: the beauty and normals passes use the "
               "default %g, %g, %g instead",
               channels.c_str(), kDefaultBgColor.r, kDefaultBgColor.g, kDefaultBgColor.b);
  }
}

namespace param {

// The # operator turns the accessor's own name into the parameter string, so the two cannot drift
// apart. The function-local static is built on the first call, once even when several threads
// arrive together, and later calls return the same reference.
#define CONTROLNET_PARAM_NAME(name)        \
  const AtString& name() {                 \
    static const AtString interned(#name); \
    return interned;                       \
  }

// A new accessor needs a line here and a declaration in the header. A misspelt name still compiles
// if both agree, but then names a parameter that was not declared.
CONTROLNET_PARAM_NAME(use3DRenderAsInput)
CONTROLNET_PARAM_NAME(inputPass)
CONTROLNET_PARAM_NAME(multipleConditioning)
CONTROLNET_PARAM_NAME(extraInputPass)
CONTROLNET_PARAM_NAME(minDepth)
CONTROLNET_PARAM_NAME(maxDepth)
CONTROLNET_PARAM_NAME(jointRadius)
CONTROLNET_PARAM_NAME(jointOpacity)
CONTROLNET_PARAM_NAME(bgColor)
CONTROLNET_PARAM_NAME(cannyThreshold1)
CONTROLNET_PARAM_NAME(cannyThreshold2)
CONTROLNET_PARAM_NAME(sobelKernelSize)
CONTROLNET_PARAM_NAME(houghRho)
CONTROLNET_PARAM_NAME(houghTheta)
CONTROLNET_PARAM_NAME(houghThreshold)
CONTROLNET_PARAM_NAME(houghMinLineLen)
CONTROLNET_PARAM_NAME(houghMaxLineGap)
CONTROLNET_PARAM_NAME(alphaMode)
CONTROLNET_PARAM_NAME(xres)
CONTROLNET_PARAM_NAME(yres)
CONTROLNET_PARAM_NAME(camera)
CONTROLNET_PARAM_NAME(color_manager)

#undef CONTROLNET_PARAM_NAME

}  // namespace param

}  // namespace controlnet
