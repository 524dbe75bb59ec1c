/*
 * Packs the values of a render event into a stack array of CallbackArg, in the hook's argument
 * order, and passes it to CallCallback with the hook's name. SendRenderSetup and
 * NotifyRenderFinished must be paired, since they start and stop the shared hook watch.
 */
#include "streaming/callback_protocol.h"

#include "host/log.h"
#include "streaming/hook_watch.h"
#include "streaming/python_callback.h"

namespace controlnet {

void SendRenderSetup(const RenderSetup& setup) {
  // Started before the first hook runs, so that a render_setup that hangs can be warned of too.
  StartHookWatch();  // ended after render_finished
  log::Info(log::kStream, "Sending render start to python");
  const CallbackArg args[] = {
      CallbackArg::Text(setup.node_name),
      CallbackArg::Text(setup.camera_name),
      CallbackArg::Signed(setup.xres),
      CallbackArg::Signed(setup.yres),
      CallbackArg::Signed(setup.channels),
      CallbackArg::Flag(setup.is_region),
      CallbackArg::Signed(setup.bucket_count),
      CallbackArg::Signed(setup.data_window.minx),
      CallbackArg::Signed(setup.data_window.miny),
      CallbackArg::Signed(setup.data_window.maxx),
      CallbackArg::Signed(setup.data_window.maxy),
  };
  CallCallback("render_setup", args, sizeof args / sizeof args[0], log::kStream);
  log::Info(log::kStream, "Render start sent to python");
}

void SendImage(const HandedImage& image, const char* tag) {
  const CallbackArg args[] = {
      CallbackArg::Unsigned(image.serial),
      CallbackArg::Signed(image.x),
      CallbackArg::Signed(image.y),
      CallbackArg::Signed(image.width),
      CallbackArg::Signed(image.height),
      CallbackArg::Unsigned(static_cast<uint32_t>(image.channels)),
      CallbackArg::Unsigned(static_cast<uint32_t>(image.kind)),
      CallbackArg::Address(image.pixels),
  };
  // The pixels go as a bare address: StreamBucket reuses or frees that memory afterwards, so it
  // holds this image only during the call.
  CallCallback("receive_bucket", args, sizeof args / sizeof args[0], tag);
}

void NotifyRenderFinished() {
  log::Info(log::kStream, "driver_close");
  CallCallback("render_finished", nullptr, 0, log::kStream);
  StopHookWatch();
  // Comes after render_finished so that an exception raised there is counted too.
  ReportRaisedCalls();
}

}  // namespace controlnet
