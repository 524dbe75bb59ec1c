#include "node/beauty_frame.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "host/log.h"
#include "node/parameters.h"

namespace controlnet {
namespace {

struct FrameInfo {
  FrameShape shape;
  bool written = false;  // by a bucket since it was last cleared
};

// Every live frame by its address, and the frames put off by node. Looked up
// once per bucket and at open and close.
struct FrameRecord {
  std::mutex mutex;
  std::unordered_map<const void*, FrameInfo> frames;
  std::unordered_map<const AtNode*, FrameShape> put_off;
};

FrameRecord& Record() {
  static auto* record = new FrameRecord();  // outlives every node
  return *record;
}

bool BucketsWanted(const AtNode* node) { return AiNodeGetBool(node, param::use3DRenderAsInput()); }

// False, with one error line, for a shape no frame can have.
bool ShapeCanBeKept(const FrameShape& shape) {
  if (shape.width > 0 && shape.height > 0) return true;
  log::Error(log::kDriver, "Cannot keep a beauty frame of %d x %d pixels", shape.width,
             shape.height);
  return false;
}

// A cleared frame of `shape` from the renderer's allocator, not yet recorded;
// null (and one error line) when the shape is empty or the allocation fails.
uint8_t* NewFrame(const FrameShape& shape) {
  if (!ShapeCanBeKept(shape)) return nullptr;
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
  return frame;
}

// Attaches a fresh frame of `shape`, or puts it off when the node wants no
// buckets. The node has no frame.
void AttachOrPutOff(AtNode* node, const FrameShape& shape) {
  FrameRecord& record = Record();
  if (!BucketsWanted(node)) {
    if (!ShapeCanBeKept(shape)) return;
    std::lock_guard<std::mutex> lock(record.mutex);
    record.put_off[node] = shape;
    return;
  }
  uint8_t* frame = NewFrame(shape);
  if (frame == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(record.mutex);
    record.frames[frame] = {shape, false};
  }
  AiNodeSetLocalData(node, frame);
}

// The node's frame, made from the shape put off if it has none (with the
// record's lock held: concurrent writes of one node make one frame). Marks it
// written for a bucket.
uint8_t* FrameInUse(AtNode* node, bool for_bucket) {
  FrameRecord& record = Record();
  std::lock_guard<std::mutex> lock(record.mutex);
  auto* frame = static_cast<uint8_t*>(AiNodeGetLocalData(node));
  if (frame == nullptr) {
    const auto put_off = record.put_off.find(node);
    if (put_off == record.put_off.end()) return nullptr;
    const FrameShape shape = put_off->second;
    record.put_off.erase(put_off);  // made once, or logged once
    frame = NewFrame(shape);
    if (frame == nullptr) return nullptr;
    record.frames[frame] = {shape, false};
    AiNodeSetLocalData(node, frame);
  }
  if (for_bucket) {
    const auto info = record.frames.find(frame);
    if (info != record.frames.end()) info->second.written = true;
  }
  return frame;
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

const uint8_t* BeautyFrameOfShape(const uint8_t* frame, const FrameShape& shape, const char* tag,
                                  const char* consequence, ...) {
  if (frame == nullptr) return nullptr;
  {
    FrameRecord& record = Record();
    std::lock_guard<std::mutex> lock(record.mutex);
    auto it = record.frames.find(frame);
    if (it != record.frames.end() && it->second.shape == shape) return frame;
  }
  char what[256];
  va_list args;
  va_start(args, consequence);
  std::vsnprintf(what, sizeof what, consequence, args);
  va_end(args);
  log::Error(tag,
             "The beauty frame was not made for %d x %d x %d (the resolution or alphaMode changed "
             "during the render)%s",
             shape.width, shape.height, shape.channels, what);
  return nullptr;
}

void AttachBeautyFrame(AtNode* node) {
  ReleaseBeautyFrame(node);
  AttachOrPutOff(node, CurrentFrameShape(node));
}

void PrepareBeautyFrame(AtNode* node) {
  const FrameShape shape = CurrentFrameShape(node);
  auto* frame = static_cast<uint8_t*>(AiNodeGetLocalData(node));
  if (frame != nullptr && BucketsWanted(node)) {
    bool kept = false;
    bool clear = false;
    {
      FrameRecord& record = Record();
      std::lock_guard<std::mutex> lock(record.mutex);
      const auto info = record.frames.find(frame);
      if (info != record.frames.end() && info->second.shape == shape) {
        kept = true;
        // A render that never reached close may have left its pixels; a
        // frame no bucket wrote into is still clear.
        clear = info->second.written;
        info->second.written = false;
      }
    }
    if (kept) {
      if (clear) std::memset(frame, 0, shape.bytes());
      return;
    }
  }
  ReleaseBeautyFrame(node);
  AttachOrPutOff(node, shape);
}

uint8_t* BeautyFrameForBucket(AtNode* node) { return FrameInUse(node, true); }

const uint8_t* BeautyFrameForClose(AtNode* node) { return FrameInUse(node, false); }

void ReleaseBeautyFrame(AtNode* node) {
  void* frame = nullptr;
  {
    FrameRecord& record = Record();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.put_off.erase(node);
    frame = AiNodeGetLocalData(node);
    if (frame == nullptr) return;
    record.frames.erase(frame);
  }
  AiFree(frame);
  AiNodeSetLocalData(node, nullptr);
}

}  // namespace controlnet
