// The driver's methods, in the renderer's own convention: each method macro
// expands to the method's static function header, and
// AI_DRIVER_NODE_EXPORT_METHODS declares them and builds the tables. The
// bodies only route to the layers below.
#include "plugin/driver.h"

#include <exception>

#include "control/close_pipeline.h"
#include "host/log.h"
#include "node/beauty_frame.h"
#include "node/depth_frame.h"
#include "node/parameters.h"
#include "streaming/bucket_stream.h"

AI_DRIVER_NODE_EXPORT_METHODS(ControlNetDriverMtd);

namespace {

// No exception may reach the renderer: each method that does real work runs
// its body through this guard, which logs and swallows.
template <typename Body>
void Guarded(const char* method, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    controlnet::log::Error(controlnet::log::kDriver, "%s failed: %s", method, e.what());
  } catch (...) {
    controlnet::log::Error(controlnet::log::kDriver, "%s failed with an unknown error", method);
  }
}

}  // namespace

// The macros name every parameter; a method that needs one of them does not
// need the rest.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wunused-parameter"
#endif

node_parameters { controlnet::DeclareParameters(params); }

// Once, when the scene is set up: the outputs the driver reads and a first
// beauty frame (put off when no bucket is wanted).
node_initialize {
  Guarded("node_initialize", [&] {
    AiAOVRegister("Z", AI_TYPE_FLOAT, AI_AOV_BLEND_NONE);
    AiAOVRegister("N", AI_TYPE_VECTOR, AI_AOV_BLEND_NONE);
    // "RGBA", "Z" and "N" are all routed to this one driver.
    AiDriverInitialize(node, true);
    controlnet::AttachBeautyFrame(node);
  });
}

node_update {}

// Frees a frame whose render never reached close, so it is not lost with the node.
node_finish {
  Guarded("node_finish", [&] {
    controlnet::ReleaseEncodedBuckets(node);
    controlnet::ReleaseBeautyFrame(node);
    controlnet::ReleaseDepthFrame(node);
  });
}

driver_supports_pixel_type {
  switch (pixel_type) {
    case AI_TYPE_FLOAT:
    case AI_TYPE_RGB:
    case AI_TYPE_RGBA:
    case AI_TYPE_VECTOR: return true;
    default: return false;
  }
}

driver_extension { return nullptr; }

// Every render (each progressive pass, re-render or frame) opens the driver
// again, after the previous close released its frame: it gets a frame here
// (put off when no bucket is wanted).
driver_open {
  Guarded("driver_open", [&] {
    controlnet::PrepareBeautyFrame(node);
    controlnet::SendRenderStart(node, iterator, display_window, data_window, bucket_size);
  });
}

driver_needs_bucket { return AiNodeGetBool(node, controlnet::param::use3DRenderAsInput()); }

driver_prepare_bucket {}

// The encoding, in parallel on the bucket's own thread, so that the locked
// write only hands over.
driver_process_bucket {
  Guarded("driver_process_bucket", [&] {
    controlnet::EncodeBucket(node, iterator, bucket_xo, bucket_yo, bucket_size_x, bucket_size_y);
  });
}

driver_write_bucket {
  Guarded("driver_write_bucket", [&] {
    controlnet::StreamBucket(node, iterator, sample_iterator, bucket_xo, bucket_yo, bucket_size_x,
                             bucket_size_y, controlnet::BeautyFrameForBucket(node));
  });
}

driver_close {
  Guarded("driver_close", [&] {
    controlnet::ReleaseEncodedBuckets(node);
    controlnet::CloseDriver(node);
  });
}
