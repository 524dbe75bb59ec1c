// The driver's close: control images from the finished frame, then the
// render-finished notification.
#pragma once

#include "host/renderer.h"

namespace controlnet {

// Runs the chosen control passes over the node's beauty frame, hands each
// image to Python, releases both buffers, clears the local data and notifies
// render_finished.
void CloseDriver(AtNode* node);

}  // namespace controlnet
