// Blocks of the renderer's allocator that are given back to it however the
// scope that holds them ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/renderer.h"

namespace controlnet {

struct RendererFree {
  void operator()(uint8_t* block) const { AiFree(block); }
};
using RendererBytes = std::unique_ptr<uint8_t, RendererFree>;

// Null when the allocator has no such block to give.
inline RendererBytes AllocateRendererBytes(std::size_t bytes) {
  return RendererBytes(static_cast<uint8_t*>(AiMalloc(bytes)));
}

}  // namespace controlnet
