#include "node/depth_frame.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "host/log.h"
#include "node/beauty_frame.h"
#include "node/parameters.h"

namespace controlnet {
namespace {

struct DepthRecord {
  bool scene_data = false;
  DepthTally tally;
  RendererFloats raw;
  RendererFloats normals;
  int width = 0;
  int height = 0;
  bool raw_written = false;      // a bucket reached the raw frame
  bool normals_written = false;  // and the normals frame
};

struct DepthRecords {
  std::mutex mutex;  // held to find, add to or take a record; never while copying pixels
  std::unordered_map<const AtNode*, DepthRecord> by_node;
};

DepthRecords& Records() {
  static auto* records = new DepthRecords();  // outlives every node
  return *records;
}

// A width x height frame of `channels` floats a pixel, each `empty` until a bucket writes it;
// null (and said so) when the allocator has no room: receive_scene_data then goes without it.
RendererFloats AllocateRawFrame(int width, int height, int channels, float empty,
                                const char* what) {
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                            static_cast<std::size_t>(channels);
  RendererFloats raw(static_cast<float*>(AiMalloc(count * sizeof(float))));
  if (!raw) {
    const std::size_t bytes = count * sizeof(float);
    if (channels == 1) {
      log::Error(log::kDriver,
                 "Could not allocate the raw %s frame (%d x %d floats = %zu bytes): "
                 "receive_scene_data gets no %s",
                 what, width, height, bytes, what);
    } else {
      log::Error(log::kDriver,
                 "Could not allocate the raw %s frame (%d x %d x %d floats = %zu bytes): "
                 "receive_scene_data gets no %s",
                 what, width, height, channels, bytes, what);
    }
    return raw;
  }
  std::fill(raw.get(), raw.get() + count, empty);
  return raw;
}

// A positive float's exponent and top three mantissa bits count eighths of
// an octave: its bits shifted right by 20. Bin 0 starts at 2^-24.
constexpr uint32_t kFirstBinBits = (127u - 24u) << 3;

// For 10.0 (1.25 x 2^3) the shifted bits are 130 * 8 + 2 = 1042, less 824 gives bin 218. Zero and
// negative hits go to bin 0, since a sign bit would spoil the shift.
int DepthBin(float d) {
  if (!(d > 0.0f)) return 0;
  uint32_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  const uint32_t eighths = bits >> 20;
  if (eighths < kFirstBinBits) return 0;
  return static_cast<int>(std::min<uint32_t>(eighths - kFirstBinBits, kDepthBinCount - 1));
}

// The inverse of DepthBin: bin 218 starts at 10 and bin 219 at 11. Passing kDepthBinCount is valid
// and gives 2^40, the far edge of the last bin.
float DepthBinEdge(int bin) {
  const uint32_t bits = (static_cast<uint32_t>(bin) + kFirstBinBits) << 20;
  float edge;
  std::memcpy(&edge, &bits, sizeof edge);
  return edge;
}

}  // namespace

// Relies on other.bins being full-sized whenever other.hits is not zero, as TallyDepth leaves it.
// Samples are added even without hits, so background still counts.
void DepthTally::Add(const DepthTally& other) {
  samples += other.samples;
  if (other.hits == 0) return;
  hits += other.hits;
  inside += other.inside;
  nearest = std::min(nearest, other.nearest);
  farthest = std::max(farthest, other.farthest);
  if (bins.empty()) bins.assign(kDepthBinCount, 0);
  // Only the bins between the other's nearest and farthest hit can count.
  for (int b = DepthBin(other.nearest); b <= DepthBin(other.farthest); ++b) {
    bins[static_cast<std::size_t>(b)] += other.bins[static_cast<std::size_t>(b)];
  }
}

// Walks the bins until the running count reaches the wanted one: with 200 hits and a share of
// 0.05, the bin holding the 10th hit. A share of 0 stops at bin 0, and the final clamp lifts that
// edge to the nearest hit.
float DepthAtShare(const DepthTally& tally, double share, bool far_edge) {
  if (tally.bins.empty()) return tally.nearest;
  const double wanted = share * static_cast<double>(tally.hits);
  uint64_t below = 0;
  int bin = kDepthBinCount - 1;
  for (int b = 0; b < kDepthBinCount; ++b) {
    below += tally.bins[static_cast<std::size_t>(b)];
    if (static_cast<double>(below) >= wanted) {
      bin = b;
      break;
    }
  }
  const float edge = DepthBinEdge(far_edge ? bin + 1 : bin);
  return std::min(std::max(edge, tally.nearest), tally.farthest);
}

DepthTally TallyDepth(const float* z, std::size_t count, float min_depth, float max_depth) {
  // The depth pass maps [low, high] onto distinct greys and clamps the rest
  // to black or white. NaN bounds leave nothing inside.
  const float low = std::min(min_depth, max_depth);
  const float high = std::max(min_depth, max_depth);
  DepthTally tally;
  tally.samples = count;
  if (count > 0) tally.bins.assign(kDepthBinCount, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const float d = z[i];
    if (!IsDepthHit(d)) continue;
    ++tally.hits;
    ++tally.bins[static_cast<std::size_t>(DepthBin(d))];
    tally.inside += (d >= low && d <= high) ? 1u : 0u;
    tally.nearest = std::min(tally.nearest, d);
    tally.farthest = std::max(tally.farthest, d);
  }
  // Assigning a new vector gives the memory back, which clear() would not do.
  if (tally.hits == 0) tally.bins = std::vector<uint64_t>();
  return tally;
}

void OpenDepthFrame(const AtNode* node, bool scene_data) {
  DepthRecord record;
  record.scene_data = scene_data;
  // Without use3DRenderAsInput the driver asks for no bucket: nothing to keep.
  if (scene_data && AiNodeGetBool(node, param::use3DRenderAsInput())) {
    const FrameShape shape = CurrentFrameShape(node);
    if (shape.width > 0 && shape.height > 0) {
      // No surface: infinitely far, and a zero normal.
      record.raw = AllocateRawFrame(shape.width, shape.height, 1,
                                    std::numeric_limits<float>::infinity(), "depth");
      if (record.raw)
        record.normals = AllocateRawFrame(shape.width, shape.height, 3, 0.0f, "normals");
      record.width = shape.width;
      record.height = shape.height;
    }
  }
  DepthRecord left;  // an earlier render's, freed after the lock
  DepthRecords& records = Records();
  std::lock_guard<std::mutex> lock(records.mutex);
  DepthRecord& slot = records.by_node[node];
  left = std::move(slot);
  slot = std::move(record);
}

namespace {

// Where a bucket of `node` lands in one of its kept frames (the frame marked written), and the
// bucket's rows and columns inside the frame: a data window may reach beyond it. No frame when
// the node keeps none.
struct BucketSpan {
  float* frame = nullptr;
  int64_t xres = 0;
  int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

BucketSpan FindSpan(const AtNode* node, RendererFloats DepthRecord::*buffer,
                    bool DepthRecord::*written, int bucket_x, int bucket_y, int width, int height) {
  BucketSpan span;
  int yres = 0;
  {
    DepthRecords& records = Records();
    std::lock_guard<std::mutex> lock(records.mutex);
    auto it = records.by_node.find(node);
    if (it == records.by_node.end() || !(it->second.*buffer)) return span;
    it->second.*written = true;
    span.frame = (it->second.*buffer).get();
    span.xres = it->second.width;
    yres = it->second.height;
  }
  span.x0 = std::max<int64_t>(bucket_x, 0);
  span.x1 = std::min<int64_t>(int64_t{bucket_x} + width, span.xres);
  span.y0 = std::max<int64_t>(bucket_y, 0);
  span.y1 = std::min<int64_t>(int64_t{bucket_y} + height, yres);
  return span;
}

}  // namespace

void KeepDepthBucket(const AtNode* node, const float* z, int bucket_x, int bucket_y, int width,
                     int height) {
  const BucketSpan span = FindSpan(node, &DepthRecord::raw, &DepthRecord::raw_written, bucket_x,
                                   bucket_y, width, height);
  if (span.frame == nullptr) return;
  const float none = std::numeric_limits<float>::infinity();
  for (int64_t y = span.y0; y < span.y1; ++y) {
    const float* from = z + (y - bucket_y) * int64_t{width} + (span.x0 - bucket_x);
    float* to = span.frame + y * span.xres + span.x0;
    for (int64_t x = span.x0; x < span.x1; ++x) {
      const float d = *from++;
      *to++ = IsDepthHit(d) ? d : none;
    }
  }
}

void KeepNormalBucket(const AtNode* node, const AtVector* n, int bucket_x, int bucket_y, int width,
                      int height) {
  const BucketSpan span = FindSpan(node, &DepthRecord::normals, &DepthRecord::normals_written,
                                   bucket_x, bucket_y, width, height);
  if (span.frame == nullptr) return;
  for (int64_t y = span.y0; y < span.y1; ++y) {
    const AtVector* from = n + (y - bucket_y) * int64_t{width} + (span.x0 - bucket_x);
    float* to = span.frame + (y * span.xres + span.x0) * 3;
    for (int64_t x = span.x0; x < span.x1; ++x, ++from) {
      *to++ = from->x;
      *to++ = from->y;
      *to++ = from->z;
    }
  }
}

// Creates a record if the node has none, so a tally is kept even without an open.
void AddDepthTally(const AtNode* node, const DepthTally& tally) {
  if (tally.samples == 0) return;
  DepthRecords& records = Records();
  std::lock_guard<std::mutex> lock(records.mutex);
  records.by_node[node].tally.Add(tally);
}

RenderDepth TakeRenderDepth(const AtNode* node) {
  DepthRecord record;
  {
    DepthRecords& records = Records();
    std::lock_guard<std::mutex> lock(records.mutex);
    auto it = records.by_node.find(node);
    if (it == records.by_node.end()) return RenderDepth();
    record = std::move(it->second);
    records.by_node.erase(it);
  }
  RenderDepth depth;
  depth.scene_data = record.scene_data;
  depth.tally = record.tally;
  if (record.raw_written) {
    depth.raw = std::move(record.raw);
    depth.width = record.width;
    depth.height = record.height;
    if (record.normals_written) depth.normals = std::move(record.normals);
  }
  return depth;
}

// The discarded result frees the raw frame as it goes out of scope.
void ReleaseDepthFrame(const AtNode* node) { TakeRenderDepth(node); }

}  // namespace controlnet
