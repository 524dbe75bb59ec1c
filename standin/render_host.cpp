/*
 * Drives one driver node through a render: update and open, then the buckets on a pool of threads,
 * then close. Each thread takes the next bucket from a shared counter, asks the driver whether it
 * wants it, has the job make the pixels and hands them to the process and write calls. One mutex
 * keeps prepare calls apart and, unless the job allows parallel writes, write calls too. Render
 * does not call Initialize, so the caller runs that first. The camera functions at the end stand
 * apart from the host and build matrices for row vectors.
 */
#include "standin/render_host.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <system_error>
#include <thread>

namespace standin {

// ---- the render threads ------------------------------------------------------------

// A fixed set of threads that each run the same work once per Run, kept
// between renders.
class RenderHost::Workers {
 public:
  explicit Workers(int count) {
    for (int t = 0; t < count; ++t) {
      try {
        threads_.emplace_back([this, t] { Loop(static_cast<uint16_t>(t)); });
      } catch (const std::system_error& e) {
        // A pool that comes up short still works: the threads that did start share all the
        // buckets, and with none Run uses the calling thread.
        std::fprintf(stderr, "standin: warning: could start only %d of %d render threads: %s\n", t,
                     count, e.what());
        break;
      }
    }
  }
  ~Workers() {
    {
      // Set under the mutex: a thread that has just tested its condition but is not yet asleep
      // would otherwise miss the wake-up, and the join would hang.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    start_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  int requested() const { return requested_; }
  void set_requested(int count) { requested_ = count; }

  // Runs work(tid) on every thread and returns when all are done, calling
  // tick() on the caller about every 100 ms meanwhile. Without threads the
  // caller does the work itself.
  void Run(const std::function<void(uint16_t)>& work, const std::function<void()>& tick) {
    if (threads_.empty()) {
      work(0);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Only the address is kept. It stays good because Run waits for every thread to finish before
    // it returns.
    work_ = &work;
    running_ = threads_.size();
    // The new number is what marks the work as new. Going from 0 to 1 wakes a thread whose last
    // seen number is 0; it notes the 1 and so runs this work once, however often it wakes.
    ++generation_;
    start_.notify_all();
    while (running_ > 0) {
      if (done_.wait_for(lock, std::chrono::milliseconds(100), [&] { return running_ == 0; })) {
        break;
      }
      // Unlocked during the tick, so threads that finish meanwhile can count themselves out.
      lock.unlock();
      tick();
      lock.lock();
    }
    work_ = nullptr;
  }

 private:
  void Loop(uint16_t tid) {
    // Equal to the first generation_, so a thread that gets going only after Run has begun still
    // sees a difference and joins in.
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      start_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      const std::function<void(uint16_t)>* work = work_;
      lock.unlock();
      (*work)(tid);
      lock.lock();
      if (--running_ == 0) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable start_, done_;
  const std::function<void(uint16_t)>* work_ = nullptr;
  uint64_t generation_ = 0;
  std::size_t running_ = 0;
  bool stop_ = false;
  // The count asked for, not the count started. Render compares against it, so a short pool is
  // kept instead of being rebuilt for each render.
  int requested_ = 0;
  std::vector<std::thread> threads_;
};

// ---- driver methods -------------------------------------------------------------

namespace {

struct IteratorDeleter {
  void operator()(AtOutputIterator* iterator) const { DestroyOutputIterator(iterator); }
};
using IteratorPtr = std::unique_ptr<AtOutputIterator, IteratorDeleter>;

IteratorPtr MakeIterator(const std::vector<BucketOutput>& outputs) {
  IteratorPtr iterator(CreateOutputIterator());
  SetOutputs(iterator.get(), outputs);
  return iterator;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Every driver call below is guarded by a test of driver_, so without a driver table the host does
// nothing and NeedsBucket answers false.
RenderHost::RenderHost(AtNode* driver) : node_(driver) {
  const NodeType* type = TypeOf(driver);
  if (type == nullptr || type->driver == nullptr) return;
  common_ = type->common;
  driver_ = type->driver;
}

// Defined here because destroying the pool needs the complete Workers type.
RenderHost::~RenderHost() = default;

void RenderHost::SetTrace(std::function<void(const std::string& line)> trace) {
  trace_ = std::move(trace);
}

// Lines are cut at 255 characters. Render threads call this too, some of them without holding
// lock_, so the trace function must cope with calls at the same time.
void RenderHost::Trace(const char* format, ...) {
  if (!trace_) return;
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  trace_(text);
}

void RenderHost::Initialize() {
  if (driver_ == nullptr || common_ == nullptr) return;
  Trace("node_initialize");
  if (common_->Initialize != nullptr) common_->Initialize(nullptr, node_);
}

void RenderHost::Open(const AtBBox2& display_window, const AtBBox2& data_window, int bucket_size,
                      const std::vector<OutputSpec>& outputs) {
  if (driver_ == nullptr) return;
  Trace("node_update");
  // Runs before every open, which gives the node a chance to take in parameters changed since the
  // last render.
  if (common_ != nullptr && common_->Update != nullptr) common_->Update(nullptr, node_);
  Trace("driver_open display=(%d,%d,%d,%d) data=(%d,%d,%d,%d) bucket_size=%d", display_window.minx,
        display_window.miny, display_window.maxx, display_window.maxy, data_window.minx,
        data_window.miny, data_window.maxx, data_window.maxy, bucket_size);
  if (driver_->DriverOpen == nullptr) return;
  // Names and types only: there are no pixels yet, so the data pointers are null.
  std::vector<BucketOutput> list;
  for (const OutputSpec& output : outputs)
    list.push_back({output.name, output.pixel_type, nullptr});
  const IteratorPtr iterator = MakeIterator(list);
  driver_->DriverOpen(node_, iterator.get(), display_window, data_window, bucket_size);
}

bool RenderHost::NeedsBucket(int x, int y, int width, int height, uint16_t tid) {
  if (driver_ == nullptr) return false;
  // A driver without this method takes every bucket. The threads ask without lock_, so calls can
  // overlap.
  const bool needed = driver_->DriverNeedsBucket == nullptr ||
                      driver_->DriverNeedsBucket(node_, x, y, width, height, tid);
  Trace("needs_bucket %d %d %d %d tid=%u -> %d", x, y, width, height, static_cast<unsigned>(tid),
        needed ? 1 : 0);
  return needed;
}

// The write call alone: nothing is asked, prepared or processed first, and lock_ is not taken.
void RenderHost::WriteBucket(int x, int y, int width, int height,
                             const std::vector<BucketOutput>& outputs) {
  if (driver_ == nullptr || driver_->DriverWriteBucket == nullptr) return;
  const IteratorPtr iterator = MakeIterator(outputs);
  Trace("write_bucket %d %d %d %d", x, y, width, height);
  driver_->DriverWriteBucket(node_, iterator.get(), nullptr, x, y, width, height);
}

bool RenderHost::Begin(const BucketRect& b, uint16_t tid) {
  if (!NeedsBucket(b.x, b.y, b.width, b.height, tid)) return false;
  if (driver_->DriverPrepareBucket != nullptr) {
    // The same mutex as for locked writes, so a prepare call overlaps neither another prepare nor
    // such a write.
    std::lock_guard<std::mutex> lock(lock_);
    Trace("prepare_bucket %d %d %d %d tid=%u", b.x, b.y, b.width, b.height,
          static_cast<unsigned>(tid));
    driver_->DriverPrepareBucket(node_, b.x, b.y, b.width, b.height, tid);
  }
  return true;
}

// One iterator for both calls, rewound for write_bucket: the same outputs.
void RenderHost::End(const BucketRect& b, AtOutputIterator* iterator, uint16_t tid, bool lock_write,
                     std::atomic<int64_t>* write_ns) {
  // Outside the lock, so buckets are processed in parallel even when their writes take turns.
  if (driver_->DriverProcessBucket != nullptr) {
    Trace("process_bucket %d %d %d %d tid=%u", b.x, b.y, b.width, b.height,
          static_cast<unsigned>(tid));
    driver_->DriverProcessBucket(node_, iterator, nullptr, b.x, b.y, b.width, b.height, tid);
  }
  if (driver_->DriverWriteBucket == nullptr) return;
  // Processing may have walked the iterator to its end, and the write would then find no outputs.
  ResetOutputIterator(iterator);
  std::unique_lock<std::mutex> lock(lock_, std::defer_lock);
  if (lock_write) lock.lock();
  Trace("write_bucket %d %d %d %d", b.x, b.y, b.width, b.height);
  // Started once the lock is held, so waiting for another thread's write is not counted as write
  // time.
  const auto start = std::chrono::steady_clock::now();
  driver_->DriverWriteBucket(node_, iterator, nullptr, b.x, b.y, b.width, b.height);
  if (write_ns != nullptr) {
    *write_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  }
}

// For pixels that exist already; the write is always locked. False means the driver is absent or
// refused the bucket, and nothing was written.
bool RenderHost::RenderBucket(int x, int y, int width, int height,
                              const std::vector<BucketOutput>& outputs, uint16_t tid) {
  const BucketRect b{x, y, width, height};
  if (driver_ == nullptr || !Begin(b, tid)) return false;
  const IteratorPtr iterator = MakeIterator(outputs);
  End(b, iterator.get(), tid, true, nullptr);
  return true;
}

void RenderHost::Close() {
  if (driver_ == nullptr) return;
  Trace("driver_close");
  if (driver_->DriverClose == nullptr) return;
  const IteratorPtr iterator = MakeIterator({});
  driver_->DriverClose(node_, iterator.get());
}

RenderStats RenderHost::Render(const RenderJob& job) {
  RenderStats stats;
  if (driver_ == nullptr) return stats;
  const auto start = std::chrono::steady_clock::now();
  Open(job.display_window, job.data_window, job.bucket_size, job.outputs);
  stats.buckets = job.buckets.size();

  std::atomic<std::size_t> next{0}, done{0}, skipped{0}, failures{0}, write_calls{0};
  std::atomic<int64_t> write_ns{0};
  std::atomic<bool> stopped{false};
  const std::function<void(uint16_t)> work = [&](uint16_t tid) {
    // One slot per output, in the job's order. What the job points them at must stay valid until
    // End returns for this bucket, so each thread needs buffers of its own.
    std::vector<const void*> data(job.outputs.size(), nullptr);
    std::vector<BucketOutput> list;
    for (const OutputSpec& output : job.outputs)
      list.push_back({output.name, output.pixel_type, nullptr});
    for (;;) {
      // Asked before an index is taken, so a bucket once taken is carried through and the rest
      // stay untouched.
      if (job.stop && job.stop()) {
        stopped = true;
        break;
      }
      const std::size_t index = next.fetch_add(1);
      if (index >= job.buckets.size()) break;
      const BucketRect& b = job.buckets[index];
      // A refused bucket is never rendered, but it still counts as done below, so progress can
      // reach the total.
      if (!Begin(b, tid)) {
        ++skipped;
      } else {
        bool rendered = true;
        try {
          if (job.render_bucket) job.render_bucket(b, tid, data);
        } catch (const std::exception& e) {
          // The bucket was prepared but is neither processed nor written, and the thread goes on
          // to the next one. The failed callback can run on several threads at once.
          rendered = false;
          ++failures;
          if (job.failed) job.failed(b, e.what());
        }
        if (rendered) {
          for (std::size_t i = 0; i < list.size(); ++i) list[i].data = data[i];
          const IteratorPtr iterator = MakeIterator(list);
          End(b, iterator.get(), tid, !job.parallel_write, &write_ns);
          ++write_calls;
        }
      }
      ++done;
    }
  };

  // Thread numbers are 16 bits wide: a request for 70000 gives 65535 threads, and 0 or less gives
  // one.
  const int threads = std::max(1, std::min(job.threads, 65535));
  if (!workers_ || workers_->requested() != threads) {
    // Joins the old threads before the new ones start; assigning alone would have both pools alive
    // for a moment.
    workers_.reset();
    workers_ = std::make_unique<Workers>(threads);
    workers_->set_requested(threads);
  }
  const auto buckets_start = std::chrono::steady_clock::now();
  workers_->Run(work, [&] {
    if (job.progress) job.progress(done.load());
  });
  stats.bucket_seconds = SecondsSince(buckets_start);
  // A render shorter than the first tick would otherwise report no progress at all. After a full
  // run this count equals the total, which the caller can take as the start of closing.
  if (job.progress) job.progress(done.load());

  const auto close_start = std::chrono::steady_clock::now();
  // Reached after a stop or failed buckets as well, so every open is paired with a close.
  Close();
  stats.close_seconds = SecondsSince(close_start);
  stats.skipped = skipped.load();
  stats.failures = failures.load();
  // A stop seen after the last bucket was finished cut nothing short: 40 of 40 done is not
  // stopped, 38 of 40 is.
  stats.stopped = stopped.load() && done.load() < job.buckets.size();
  stats.write_calls = write_calls.load();
  // Summed over the threads, so with parallel writes it can exceed the elapsed time: four threads
  // writing for one second each give 4.
  stats.write_seconds = static_cast<double>(write_ns.load()) * 1e-9;
  stats.seconds = SecondsSince(start);
  return stats;
}

// ---- camera -----------------------------------------------------------------------

namespace {

AtVector Sub(const AtVector& a, const AtVector& b) {
  return AtVector(a.x - b.x, a.y - b.y, a.z - b.z);
}
AtVector Cross(const AtVector& a, const AtVector& b) {
  return AtVector(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
float Dot(const AtVector& a, const AtVector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
AtVector Normalized(const AtVector& v) {
  const float length = std::sqrt(Dot(v, v));
  // A zero vector comes back as it is, which avoids dividing by zero.
  return length > 0.0f ? AtVector(v.x / length, v.y / length, v.z / length) : v;
}

// With row vectors the product applies a first, then b.
AtMatrix Multiply(const AtMatrix& a, const AtMatrix& b) {
  AtMatrix m;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += a[r][k] * b[k][c];
      m[r][c] = sum;
    }
  }
  return m;
}

}  // namespace

// The target must differ from the eye, and up must not be parallel to the view direction, or the
// cross product is zero and the x and y axes vanish. Up need not be perpendicular to the view.
CameraMatrices LookAtCamera(const AtVector& eye, const AtVector& target, const AtVector& up,
                            float horizontal_fov_degrees, float aspect) {
  const AtVector forward = Normalized(Sub(target, eye));
  const AtVector x_axis = Normalized(Cross(forward, up));
  // Already of unit length, being the cross product of two perpendicular unit vectors.
  const AtVector y_axis = Cross(x_axis, forward);
  const AtVector z_axis(-forward.x, -forward.y, -forward.z);

  // Row vectors: column j of the rotation is camera axis j.
  CameraMatrices result;
  AtMatrix& w2c = result.world_to_camera;
  const AtVector axes[3] = {x_axis, y_axis, z_axis};
  for (int j = 0; j < 3; ++j) {
    w2c[0][j] = axes[j].x;
    w2c[1][j] = axes[j].y;
    w2c[2][j] = axes[j].z;
    // Moves the eye to the origin. With the eye at (0, 0, 5) looking at the origin, the z entry is
    // -5, so the eye lands at z = 0 and the target at z = -5, in front of the camera.
    w2c[3][j] = -Dot(eye, axes[j]);
    w2c[j][3] = 0.0f;
  }
  w2c[3][3] = 1.0f;

  // Camera space to homogeneous screen space: w is the distance in front of
  // the camera, so x / w and y / w reach +-1 at the frame's edges.
  constexpr float kPi = 3.14159265358979323846f;
  // Dividing by 360 halves the angle as well as turning it into radians: 90 degrees gives tan(45
  // degrees) = 1, so sx is 1.
  const float sx = 1.0f / std::tan(horizontal_fov_degrees * kPi / 360.0f);
  // Aspect is width over height. At 2, y reaches the frame's edge at half the distance x does.
  const float sy = sx * aspect;
  AtMatrix projection = IdentityMatrix();
  projection[0][0] = sx;
  projection[1][1] = sy;
  // A point at z = -5 gets both z and w equal to 5, so z holds the distance before the divide and
  // is 1 after it.
  projection[2][2] = -1.0f;
  projection[2][3] = -1.0f;
  projection[3][3] = 0.0f;
  result.world_to_screen = Multiply(w2c, projection);
  return result;
}

}  // namespace standin
