// Render start and bucket streaming: what the driver does between open and close.
#pragma once

#include <cstdint>

#include "host/renderer.h"

namespace controlnet {

// From driver_open: resets the bucket serial and sends render_setup.
void SendRenderStart(AtNode* node, AtOutputIterator* iterator, AtBBox2 display_window,
                     AtBBox2 data_window, int bucket_size);

// From driver_process_bucket, which the renderer calls in parallel: encodes
// the bucket's "RGBA", "N" and "Z" outputs into buffers kept for the write of
// the same bucket on the same thread. Logs nothing: what the write would say
// about the bucket, it still says.
void EncodeBucket(AtNode* node, AtOutputIterator* iterator, int bucket_x, int bucket_y, int width,
                  int height);

// From driver_write_bucket, which the renderer calls one at a time: takes the
// bucket's serial, hands each output to receive_bucket, copies the beauty
// into `beauty_frame` (may be null) and frees the buffers. A bucket that
// EncodeBucket did not encode (no process before, or its buffers could not be
// made) is encoded here.
void StreamBucket(AtNode* node, AtOutputIterator* iterator, AtAOVSampleIterator* sample_iterator,
                  int bucket_x, int bucket_y, int width, int height, uint8_t* beauty_frame);

// Frees the buffers of buckets of `node` that were encoded but never written.
void ReleaseEncodedBuckets(const AtNode* node);

}  // namespace controlnet
