// What a render keeps of its "Z" output: a tally of the hits for the depth
// range told at close, always, and the raw depth frame for
// receive_scene_data, only when the callback module defined it at open.
// This file is the record's one owner, keyed by node like the beauty frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "host/renderer.h"

namespace controlnet {

// A depth sample at or beyond this is no surface: the renderer's convention
// for "infinite" (AI_INFINITE), which the stand-in writes on the background.
// NaN and minus infinity are no surface either.
constexpr float kNoSurfaceDepth = 1.0e30f;

inline bool IsDepthHit(float z) {
  return z < kNoSurfaceDepth && z >= -std::numeric_limits<float>::max();
}

// Hits by depth, in bins an eighth of an octave wide from 2^-24 to 2^40
// scene units (nearer and farther hits counted in the end bins): enough to
// suggest a depth range to within a few percent.
constexpr int kDepthBinsPerOctave = 8;
constexpr int kDepthBinCount = 64 * kDepthBinsPerOctave;

// The hits among depth samples: how many, how many lie inside the range the
// depth pass maps (between minDepth and maxDepth, whichever is larger), the
// nearest and farthest, and how they spread.
struct DepthTally {
  uint64_t samples = 0;
  uint64_t hits = 0;
  uint64_t inside = 0;
  float nearest = std::numeric_limits<float>::infinity();
  float farthest = -std::numeric_limits<float>::infinity();
  // kDepthBinCount counts once there are hits, else none: a tally without
  // hits costs nothing to keep, move or add.
  std::vector<uint64_t> bins;

  void Add(const DepthTally& other);
};

// One pass over `count` samples.
DepthTally TallyDepth(const float* z, std::size_t count, float min_depth, float max_depth);

// The depth within which `share` (0 to 1) of the hits lie, to the width of a
// bin: the bin's far edge with `far_edge`, else its near edge, limited to the
// nearest and farthest hit. Needs hits.
float DepthAtShare(const DepthTally& tally, double share, bool far_edge);

struct RendererFloatsFree {
  void operator()(float* block) const { AiFree(block); }
};
using RendererFloats = std::unique_ptr<float, RendererFloatsFree>;

// The render's depth, as close takes it.
struct RenderDepth {
  bool scene_data = false;  // receive_scene_data was defined at open
  DepthTally tally;
  // width x height floats, rows top down, +infinity where no surface (and
  // where no bucket wrote); null when not kept or no "Z" bucket came.
  RendererFloats raw;
  // width x height world-space normals, three floats each, zero where no
  // surface or no "N" bucket came; kept with `raw`, null without it.
  RendererFloats normals;
  int width = 0;
  int height = 0;
};

// At open, before the first bucket: forgets what an earlier render left and
// starts this one's tally. With `scene_data`, a raw frame of xres x yres
// floats is kept too, and one of normals (the allocation failing is logged, and the module then
// gets no depth).
void OpenDepthFrame(const AtNode* node, bool scene_data);

// One bucket of float "Z" samples (width x height, rows top down): copied
// into the raw frame if one is kept, clipped to it, no-surface samples as
// +infinity. Called where the bucket is encoded: process_bucket, in
// parallel (buckets do not overlap, so each call writes its own pixels), or
// the write of a bucket that was not processed.
void KeepDepthBucket(const AtNode* node, const float* z, int bucket_x, int bucket_y, int width,
                     int height);

// One bucket of vector "N" samples, kept like the depth's: for the normal
// map in the normal models' convention (camera space), made at close.
void KeepNormalBucket(const AtNode* node, const AtVector* n, int bucket_x, int bucket_y, int width,
                      int height);

// A written bucket's tally, added once per bucket.
void AddDepthTally(const AtNode* node, const DepthTally& tally);

// At close: the render's depth, handed over to the caller and forgotten by
// the node.
RenderDepth TakeRenderDepth(const AtNode* node);

// Frees whatever the node still holds (a render that never reached close).
void ReleaseDepthFrame(const AtNode* node);

}  // namespace controlnet
