#include "plugin/driver.h"

#include <exception>

#include "control/close_pipeline.h"
#include "plugin/beauty_frame.h"
#include "plugin/parameters.h"
#include "streaming/bucket_stream.h"

namespace controlnet {

namespace {

// No exception may reach the renderer: each method that does real work runs
// its body through this guard, which logs and swallows.
template <typename Body>
void Guarded(const char* method, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    AiMsgError("[controlNet] %s failed: %s", method, e.what());
  } catch (...) {
    AiMsgError("[controlNet] %s failed with an unknown error", method);
  }
}

}  // namespace

int ChannelCount(const AtNode* node) { return AiNodeGetInt(node, param::alphaMode()) != 0 ? 4 : 3; }

void node_parameters(AtList* params, AtNodeEntry*) { DeclareParameters(params); }

void node_initialize(AtRenderSession*, AtNode* node) {
  Guarded("node_initialize", [&] {
    AiAOVRegister("Z", AI_TYPE_FLOAT, AI_AOV_BLEND_NONE);
    AiAOVRegister("N", AI_TYPE_VECTOR, AI_AOV_BLEND_NONE);
    AiDriverInitialize(node, false);

    // A frame left by a render that never closed would otherwise be lost.
    ReleaseBeautyFrame(node);
    uint8_t* frame = AllocateBeautyFrame(CurrentFrameShape(node));
    if (frame == nullptr) return;  // logged; everything downstream handles "no frame"
    AiNodeSetLocalData(node, frame);
  });
}

void node_update(AtRenderSession*, AtNode*) {}

// Frees a frame whose render never reached close, so it is not lost with the node.
void node_finish(AtNode* node) {
  Guarded("node_finish", [&] { ReleaseBeautyFrame(node); });
}

bool driver_supports_pixel_type(const AtNode*, uint8_t pixel_type) {
  switch (pixel_type) {
    case AI_TYPE_FLOAT:
    case AI_TYPE_RGB:
    case AI_TYPE_RGBA:
    case AI_TYPE_VECTOR:
      return true;
    default:
      return false;
  }
}

const char** driver_extension() { return nullptr; }

void driver_open(AtNode* node, AtOutputIterator* iterator, AtBBox2 display_window,
                 AtBBox2 data_window, int bucket_size) {
  Guarded("driver_open",
          [&] { SendRenderStart(node, iterator, display_window, data_window, bucket_size); });
}

bool driver_needs_bucket(AtNode* node, int, int, int, int, uint16_t) {
  return AiNodeGetBool(node, param::use3DRenderAsInput());
}

void driver_prepare_bucket(AtNode*, int, int, int, int, uint16_t) {}

void driver_process_bucket(AtNode*, AtOutputIterator*, AtAOVSampleIterator*, int, int, int, int,
                           uint16_t) {}

void driver_write_bucket(AtNode* node, AtOutputIterator* iterator,
                         AtAOVSampleIterator* sample_iterator, int bucket_xo, int bucket_yo,
                         int bucket_size_x, int bucket_size_y) {
  Guarded("driver_write_bucket", [&] {
    auto* frame = static_cast<uint8_t*>(AiNodeGetLocalData(node));
    StreamBucket(node, iterator, sample_iterator, bucket_xo, bucket_yo, bucket_size_x,
                 bucket_size_y, frame);
  });
}

void driver_close(AtNode* node, AtOutputIterator*) {
  Guarded("driver_close", [&] { CloseDriver(node); });
}

namespace {

const AtCommonMethods kCommonMethods = {
    nullptr,  // plug-in initialise
    nullptr,  // plug-in clean-up
    node_parameters, node_initialize, node_update, node_finish,
};

const AtDriverNodeMethods kDriverMethods = {
    driver_supports_pixel_type, driver_extension,      driver_open,
    driver_needs_bucket,        driver_prepare_bucket, driver_process_bucket,
    driver_write_bucket,        driver_close,
};

}  // namespace

const AtNodeMethods kDriverNodeMethods = {&kCommonMethods, &kDriverMethods};

}  // namespace controlnet
