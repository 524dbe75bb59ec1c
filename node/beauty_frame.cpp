#include "node/beauty_frame.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "host/log.h"
#include "node/parameters.h"

namespace controlnet {
namespace {

// The shape of every live frame, keyed by its address. Looked up once per
// bucket and once at close.
struct FrameRecord {
  std::mutex mutex;
  std::unordered_map<const void*, FrameShape> shapes;
};

FrameRecord& Record() {
  static auto* record = new FrameRecord();  // outlives every node
  return *record;
}

}  // namespace

FrameShape CurrentFrameShape(const AtNode* node) {
  const AtNode* options = AiUniverseGetOptions(AiNodeGetUniverse(node));
  FrameShape shape;
  shape.width = AiNodeGetInt(options, param::xres());
  shape.height = AiNodeGetInt(options, param::yres());
  shape.channels = ChannelCount(node);
  return shape;
}

uint8_t* AllocateBeautyFrame(const FrameShape& shape) {
  if (shape.width <= 0 || shape.height <= 0) {
    log::Error(log::kDriver, "Cannot keep a beauty frame of %d x %d pixels", shape.width,
               shape.height);
    return nullptr;
  }
  // Counted in size_t, never wrapped to 32 bits: a wrapped count would give a
  // frame smaller than the pixels later written into it.
  const std::size_t bytes = shape.bytes();
  auto* frame = static_cast<uint8_t*>(AiMalloc(bytes));
  if (frame == nullptr) {
    log::Error(log::kDriver, "Could not allocate the beauty frame (%d x %d x %d = %zu bytes)",
               shape.width, shape.height, shape.channels, bytes);
    return nullptr;
  }
  // Cleared so that pixels no bucket writes (outside a render region) are
  // black rather than stale memory.
  std::memset(frame, 0, bytes);
  FrameRecord& record = Record();
  std::lock_guard<std::mutex> lock(record.mutex);
  record.shapes[frame] = shape;
  return frame;
}

bool BeautyFrameHasShape(const uint8_t* frame, const FrameShape& shape) {
  FrameRecord& record = Record();
  std::lock_guard<std::mutex> lock(record.mutex);
  auto it = record.shapes.find(frame);
  return it != record.shapes.end() && it->second == shape;
}

uint8_t* GetBeautyFrame(const AtNode* node) {
  return static_cast<uint8_t*>(AiNodeGetLocalData(node));
}

void AttachBeautyFrame(AtNode* node) {
  ReleaseBeautyFrame(node);
  uint8_t* frame = AllocateBeautyFrame(CurrentFrameShape(node));
  if (frame != nullptr) AiNodeSetLocalData(node, frame);
}

void PrepareBeautyFrame(AtNode* node) {
  const FrameShape shape = CurrentFrameShape(node);
  uint8_t* frame = GetBeautyFrame(node);
  if (frame != nullptr && BeautyFrameHasShape(frame, shape)) {
    // A render that never reached close may have left its pixels.
    std::memset(frame, 0, shape.bytes());
    return;
  }
  AttachBeautyFrame(node);
}

void ReleaseBeautyFrame(AtNode* node) {
  void* frame = AiNodeGetLocalData(node);
  if (frame == nullptr) return;
  {
    FrameRecord& record = Record();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.shapes.erase(frame);
  }
  AiFree(frame);
  AiNodeSetLocalData(node, nullptr);
}

}  // namespace controlnet
