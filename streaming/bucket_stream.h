// Render start and bucket streaming: what the driver does between open and close.
#pragma once

#include <cstdint>

#include "host/renderer.h"

namespace controlnet {

// From driver_open: resets the bucket serial and sends render_setup.
void SendRenderStart(AtNode* node, AtOutputIterator* iterator, AtBBox2 display_window,
                     AtBBox2 data_window, int bucket_size);

// From driver_write_bucket: encodes the bucket's "RGBA", "N" and "Z" outputs,
// hands each to receive_bucket, and copies the beauty into `beauty_frame`
// (may be null).
void StreamBucket(AtNode* node, AtOutputIterator* iterator, AtAOVSampleIterator* sample_iterator,
                  int bucket_x, int bucket_y, int width, int height, uint8_t* beauty_frame);

}  // namespace controlnet
