#include "plugin/driver.h"

#include <cstring>
#include <exception>

#include "control/close_pipeline.h"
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

void ReleaseFrame(AtNode* node) {
  void* frame = AiNodeGetLocalData(node);
  if (frame != nullptr) {
    AiFree(frame);
    AiNodeSetLocalData(node, nullptr);
  }
}

}  // namespace

int ChannelCount(const AtNode* node) { return AiNodeGetInt(node, param::alphaMode()) != 0 ? 4 : 3; }

void node_parameters(AtList* params, AtNodeEntry*) { DeclareParameters(params); }

void node_initialize(AtRenderSession*, AtNode* node) {
  Guarded("node_initialize", [&] {
    const int channels = ChannelCount(node);
    AiAOVRegister("Z", AI_TYPE_FLOAT, AI_AOV_BLEND_NONE);
    AiAOVRegister("N", AI_TYPE_VECTOR, AI_AOV_BLEND_NONE);
    AiDriverInitialize(node, false);

    const AtNode* options = AiUniverseGetOptions(AiNodeGetUniverse(node));
    const int xres = AiNodeGetInt(options, param::xres());
    const int yres = AiNodeGetInt(options, param::yres());

    // A frame left by a render that never closed would otherwise be lost.
    ReleaseFrame(node);

    if (xres <= 0 || yres <= 0) {
      AiMsgError("[controlNet] Cannot keep a beauty frame of %d x %d pixels", xres, yres);
      return;
    }
    // Counted in size_t, never wrapped to 32 bits: a wrapped count would give a
    // frame smaller than the pixels later written into it.
    const std::size_t bytes =
        static_cast<std::size_t>(xres) * static_cast<std::size_t>(yres) * static_cast<std::size_t>(channels);
    void* frame = AiMalloc(bytes);
    if (frame == nullptr) {
      AiMsgError("[controlNet] Could not allocate the beauty frame (%d x %d x %d = %zu bytes)", xres,
                 yres, channels, bytes);
      return;
    }
    // Cleared so that pixels no bucket writes (outside a render region) are
    // black rather than stale memory.
    std::memset(frame, 0, bytes);
    AiNodeSetLocalData(node, frame);
  });
}

void node_update(AtRenderSession*, AtNode*) {}

// Frees a frame whose render never reached close, so it is not lost with the node.
void node_finish(AtNode* node) {
  Guarded("node_finish", [&] { ReleaseFrame(node); });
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
