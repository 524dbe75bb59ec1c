// The calls the driver makes to the mtoa_callbacks module, in a render's
// order: render_setup once, receive_bucket for each image (the buckets as
// they are written, then the control images at close), receive_scene_data
// when the module defines it, and render_finished last. Streaming and close
// both hand over through here, so every image reaches Python in one shape.
#pragma once

#include <cstdint>

#include "host/renderer.h"
#include "streaming/pass_kind.h"
#include "streaming/scene_data.h"

namespace controlnet {

// render_setup's arguments, in their order.
struct RenderSetup {
  const char* node_name;    // "" when the node has none
  const char* camera_name;  // "" without a camera
  int32_t xres;
  int32_t yres;
  int32_t channels;
  bool is_region;
  int32_t bucket_count;
  AtBBox2 data_window;
};

// Logs "Sending render start to python", calls render_setup, then logs
// "Render start sent to python" (tag log::kStream).
void SendRenderSetup(const RenderSetup& setup);

// One image for receive_bucket: a bucket of the frame, or a whole control
// image (serial 0 at (0, 0)). `pixels` holds width x height x channels bytes.
struct HandedImage {
  uint32_t serial;
  int x;
  int y;
  int width;
  int height;
  int channels;
  PassKind kind;
  const uint8_t* pixels;
};

// receive_bucket(serial, x, y, width, height, channels, pass_kind, address);
// a failure is logged with `tag` (log::kStream for buckets, log::kDriver at
// close).
void SendImage(const HandedImage& image, const char* tag);

// receive_scene_data(dict) (streaming/scene_data.h): a failure is logged with
// the "[controlNet]" tag and goes no further. The depth is copied into a
// Python object for the call, so what a module keeps from it never points
// into the driver's memory. Defined beside the dict it builds
// (scene_data_call.cpp).
void SendSceneData(const SceneData& data);

// Logs "[quillor_disp] driver_close", then calls render_finished(); then, if
// any callback raised during this render, one error line: "[controlNet] The
// callback module raised in N calls during this render; the first: Type: text".
void NotifyRenderFinished();

}  // namespace controlnet
