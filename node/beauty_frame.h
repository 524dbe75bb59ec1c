// The BeautyFrame: the render's full-frame 8-bit beauty, the node's local data.
// This file is its one owner: attached, read and released only through it.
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

// A cleared frame of that shape from the renderer's allocator, or null (and
// one error line) when the shape is empty or the allocation fails.
uint8_t* AllocateBeautyFrame(const FrameShape& shape);

// Whether `frame` was made for `shape`. Readers and writers check this, since
// xres, yres or alphaMode may change between initialisation and the buckets
// or close, and a frame is never read or written past its own size.
bool BeautyFrameHasShape(const uint8_t* frame, const FrameShape& shape);

// The node's frame, or null when it has none.
uint8_t* GetBeautyFrame(const AtNode* node);

// Releases the node's frame, if any, and attaches a fresh one of the current
// shape (none when it cannot be made: logged, and every reader handles "no
// frame").
void AttachBeautyFrame(AtNode* node);

// At the start of each render: keeps a frame made for the current shape,
// cleared, and otherwise attaches a fresh one. The renderer initialises a
// node once and renders it many times, and each close releases the frame.
void PrepareBeautyFrame(AtNode* node);

// Frees the node's frame, if any, and clears the local data.
void ReleaseBeautyFrame(AtNode* node);

}  // namespace controlnet
