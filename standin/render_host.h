// Running a render programmatically: the driver methods of one node called as
// the renderer calls them, and the embedded interpreter a host provides.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "standin/standin.h"

namespace standin {

// One bucket of a render: its corner and size in pixels.
struct BucketRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// An output connected to the driver, in the renderer's order.
struct OutputSpec {
  std::string name;
  int pixel_type = AI_TYPE_NONE;
};

// One render of a node, as RenderHost::Render runs it.
struct RenderJob {
  AtBBox2 display_window{0, 0, -1, -1};
  AtBBox2 data_window{0, 0, -1, -1};
  int bucket_size = 64;
  std::vector<BucketRect> buckets;  // handed out in this order
  std::vector<OutputSpec> outputs;
  int threads = 1;
  bool parallel_write = false;  // write_bucket without the lock, to stress the driver
  // Fills one bucket's samples: `data` gets one array per output, in the
  // outputs' order, each valid until the same thread's next call. May throw:
  // the bucket then counts as failed and is not handed to the driver.
  std::function<void(const BucketRect& bucket, uint16_t tid, std::vector<const void*>& data)>
      render_bucket;
  // Called now and then with the buckets done so far, from Render's caller.
  std::function<void(std::size_t done)> progress;
  // A bucket that render_bucket could not finish.
  std::function<void(const BucketRect& bucket, const char* why)> failed;
  // Asked by every render thread before it takes its next bucket: true ends
  // the render there, as the renderer's abort does (the buckets in progress
  // are written, the rest are not; the driver is closed as after any render).
  std::function<bool()> stop;
};

// What one render took.
struct RenderStats {
  std::size_t buckets = 0;
  std::size_t skipped = 0;   // declined by needs_bucket
  std::size_t failures = 0;  // render_bucket threw
  bool stopped = false;      // the job's stop ended it before its last bucket
  std::size_t write_calls = 0;
  double bucket_seconds = 0.0;  // first bucket taken to the last thread done
  double write_seconds = 0.0;   // inside write_bucket (under the lock unless parallel_write)
  double close_seconds = 0.0;
  double seconds = 0.0;  // update to the end of close
};

// The stand-in's one call sequencer: drives a driver node through its life as
// the renderer does. Initialise once; then every render (a progressive pass,
// a re-render, a frame) updates, opens, hands out buckets (needs; prepare
// under the renderer's lock; process in parallel; write under the lock) and
// closes; node_finish comes when the node is destroyed. Each call goes to the
// method table of the node's type. Render threads are started at the first
// Render and kept for the next ones, as the renderer keeps its own.
class RenderHost {
 public:
  explicit RenderHost(AtNode* driver);
  ~RenderHost();
  RenderHost(const RenderHost&) = delete;
  RenderHost& operator=(const RenderHost&) = delete;

  // False when the node is not of a driver type; every call is then a no-op.
  bool valid() const { return driver_ != nullptr; }
  AtNode* node() const { return node_; }

  // One line per driver method call (without a line feed), from any thread.
  void SetTrace(std::function<void(const std::string& line)> trace);

  void Initialize();  // node_initialize
  // The start of every render: node_update, then driver_open with the
  // outputs (without samples) on its iterator.
  void Open(const AtBBox2& display_window, const AtBBox2& data_window, int bucket_size,
            const std::vector<OutputSpec>& outputs = {});
  bool NeedsBucket(int x, int y, int width, int height, uint16_t tid = 0);
  // write_bucket alone, with the outputs (in this order) on an iterator of
  // its own and without the renderer's lock, so calls from several threads
  // at once are the driver's concern.
  void WriteBucket(int x, int y, int width, int height, const std::vector<BucketOutput>& outputs);
  // The renderer's sequence for one bucket: needs; prepare (locked), process
  // and write (locked) only when needed. Returns whether it was written.
  bool RenderBucket(int x, int y, int width, int height, const std::vector<BucketOutput>& outputs,
                    uint16_t tid = 0);
  void Close();

  // One whole render: Open, every bucket of the job on its threads, Close.
  RenderStats Render(const RenderJob& job);

 private:
  class Workers;
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // needs, then prepare under the lock; whether the bucket is needed.
  bool Begin(const BucketRect& b, uint16_t tid);
  // process, then write (under the lock when `lock_write`), for a bucket
  // whose samples are on `iterator`; the time inside write_bucket is added
  // to `write_ns` (may be null).
  void End(const BucketRect& b, AtOutputIterator* iterator, uint16_t tid, bool lock_write,
           std::atomic<int64_t>* write_ns);

  AtNode* node_ = nullptr;
  const AtCommonMethods* common_ = nullptr;
  const AtDriverNodeMethods* driver_ = nullptr;
  std::mutex lock_;  // the renderer's lock around prepare_bucket and write_bucket
  std::function<void(const std::string&)> trace_;
  std::unique_ptr<Workers> workers_;
};

// A perspective render camera at `eye` looking at `target`, looking down its
// own -z with +y up, as the renderer's cameras do. Under world_to_screen (then
// division by w) the visible frame spans -1 to 1 in both axes: x across
// `horizontal_fov_degrees`, y across the same field scaled by
// `aspect` = width / height. Screen z grows away from the camera.
struct CameraMatrices {
  AtMatrix world_to_camera;
  AtMatrix world_to_screen;
};
CameraMatrices LookAtCamera(const AtVector& eye, const AtVector& target, const AtVector& up,
                            float horizontal_fov_degrees, float aspect);

}  // namespace standin
