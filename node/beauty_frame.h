// The BeautyFrame: the render's full-frame 8-bit beauty, the node's local data.
// This file is its one owner: attached, read and released only through it.
//
// A frame is made only for a render that wants buckets (use3DRenderAsInput
// on, as initialisation or open sees it). Otherwise nothing is allocated or
// cleared; the shape the frame would have had is kept aside, and a frame of
// that shape is made only if a bucket is written after all or close needs
// one (the switch turned on during the render), so that such a render gets
// what it always got: the buckets' pixels over a cleared frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/renderer.h"

namespace controlnet {

// The size a frame was made for: xres x yres pixels of `channels` bytes.
struct FrameShape {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::size_t bytes() const {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
           static_cast<std::size_t>(channels);
  }
  bool operator==(const FrameShape& o) const {
    return width == o.width && height == o.height && channels == o.channels;
  }
};

// The shape the node's options and alphaMode give now.
FrameShape CurrentFrameShape(const AtNode* node);

// `frame` when it was made for `shape` (CurrentFrameShape); null when it is
// null or was made for another shape, the latter with one error line: "<tag>
// The beauty frame was not made for W x H x C (the resolution or alphaMode
// changed during the render)" and the printf-formatted `consequence`. Readers
// and writers go through this, since xres, yres or alphaMode may change
// between initialisation and the buckets or close, and a frame is never read
// or written past its own size.
const uint8_t* BeautyFrameOfShape(const uint8_t* frame, const FrameShape& shape, const char* tag,
                                  const char* consequence, ...)
    __attribute__((format(printf, 4, 5)));

// node_initialize: releases the node's frame, if any, and attaches a fresh,
// cleared one of the current shape, or puts it off (above). A frame that
// cannot be made is logged, and every reader handles "no frame".
void AttachBeautyFrame(AtNode* node);

// driver_open, at the start of each render: keeps a frame made for the
// current shape (cleared again only if a bucket wrote into it) and
// otherwise attaches a fresh one, or puts it off. The renderer initialises a
// node once and renders it many times, and each close releases the frame.
void PrepareBeautyFrame(AtNode* node);

// driver_write_bucket: the frame the bucket's beauty goes into, made now if
// it was put off; null when there is none.
uint8_t* BeautyFrameForBucket(AtNode* node);

// Close: the frame the control images are made from, made now (cleared) if
// it was put off; null when there is none.
const uint8_t* BeautyFrameForClose(AtNode* node);

// Frees the node's frame, if any, clears the local data and forgets a frame
// put off.
void ReleaseBeautyFrame(AtNode* node);

}  // namespace controlnet
