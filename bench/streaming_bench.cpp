// Bucket streaming through the built plug-in's write-bucket method, with a
// callback module whose functions do nothing:
//  - one 64 x 64 bucket with "RGBA", "Z" and "N": the whole StreamBucket
//    against its floor (the renderer calls the encoding rules require, and
//    three calls of a function looked up once), and split into its encoding
//    and its hand-over;
//  - CallCallback per call against calling the same Python function through
//    a function object looked up once (the cost of importing at every call);
//  - the bucket and hand-over benchmarks again from a fresh thread, as the
//    renderer's pool threads call the driver, the hand-over against the same
//    hand-over from a thread that holds a state of its own;
//  - the time inside the renderer's lock per bucket: write_bucket after
//    process_bucket against write_bucket alone (which encodes, as every
//    write did before process_bucket did the encoding);
//  - streaming cost per pixel over whole frames of 512 x 512, 1920 x 1080 and
//    3840 x 2160;
//  - the driver's peak extra memory during a whole render, from the renderer
//    allocator's high-water mark (and OpenCV's, counted apart), against what
//    the design needs;
//  - wall time of a frame against the number of render threads, with the
//    write-bucket calls under one lock as the renderer makes them, and the
//    share of the wall time that lock is held.
#include "bench_support.h"  // first: Python.h precedes standard headers

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cv_allocation_counter.h"
#include "required_calls.h"
#include "streaming/python_callback.h"

namespace {

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

using bench::BucketGeometry;
using bench::PassKind;
using controlnet::CallbackArg;
using controlnet::py::GilGuard;
using controlnet::py::Ref;

constexpr int kBucket = 64;

// The three outputs of a render's bucket, full 64 x 64 arrays reused by every
// bucket (a smaller edge bucket reads the first width x height elements).
struct BucketSamples {
  std::vector<float> rgba = bench::RenderLikeSamples(AI_TYPE_RGBA, kBucket* kBucket, 1);
  std::vector<float> z = bench::RenderLikeSamples(AI_TYPE_FLOAT, kBucket* kBucket, 2);
  std::vector<float> n = bench::RenderLikeSamples(AI_TYPE_VECTOR, kBucket* kBucket, 3);

  std::vector<standin::BucketOutput> Outputs() const {
    return {{"RGBA", AI_TYPE_RGBA, rgba.data()},
            {"Z", AI_TYPE_FLOAT, z.data()},
            {"N", AI_TYPE_VECTOR, n.data()}};
  }
};

// A driver node initialised and opened for a render of width x height.
class OpenRender {
 public:
  OpenRender(int width, int height) : host_(node_.get()) {
    bench::UseModule("noop");
    bench::SetResolution(width, height);
    bench::SetCamera(width, height);
    host_.Initialize();
    host_.Open(AtBBox2(0, 0, width - 1, height - 1), AtBBox2(0, 0, width - 1, height - 1), kBucket);
    iterator_ = standin::CreateOutputIterator();
  }
  ~OpenRender() {
    standin::DestroyOutputIterator(iterator_);
    host_.Close();
    standin::ClearLog();
  }
  OpenRender(const OpenRender&) = delete;
  OpenRender& operator=(const OpenRender&) = delete;

  AtNode* node() const { return node_.get(); }

  // The renderer's write-bucket call, the iterator made once.
  void SetOutputs(const std::vector<standin::BucketOutput>& outputs) {
    standin::SetOutputs(iterator_, outputs);
  }
  void Write(int x, int y, int width, int height) {
    standin::ResetOutputIterator(iterator_);
    bench::ControlNetType().driver->DriverWriteBucket(node_.get(), iterator_, nullptr, x, y, width,
                                                      height);
  }
  // The renderer's process-bucket call, which encodes the bucket for the
  // write that follows on the same thread.
  void Process(int x, int y, int width, int height) {
    standin::ResetOutputIterator(iterator_);
    bench::ControlNetType().driver->DriverProcessBucket(node_.get(), iterator_, nullptr, x, y,
                                                        width, height, 0);
  }

 private:
  bench::DriverNode node_;
  standin::RenderHost host_;
  AtOutputIterator* iterator_ = nullptr;
};

// receive_bucket called the cheapest way the embedding API allows: the
// function looked up once, then per call the lock, the same eight argument
// objects and tuple CallCallback makes, the call and the releases.
class LookedUpOnce {
 public:
  explicit LookedUpOnce(const char* function_name) {
    GilGuard gil;
    Ref module(PyImport_ImportModule("mtoa_callbacks"));
    if (module) function_ = PyObject_GetAttrString(module.get(), function_name);
    if (function_ == nullptr) PyErr_Clear();
  }
  ~LookedUpOnce() {
    GilGuard gil;
    Py_XDECREF(function_);
  }
  LookedUpOnce(const LookedUpOnce&) = delete;
  LookedUpOnce& operator=(const LookedUpOnce&) = delete;
  bool valid() const { return function_ != nullptr; }

  void ReceiveBucket(uint32_t serial, int x, int y, int width, int height, uint32_t channels,
                     uint32_t kind, const void* address) const {
    GilGuard gil;
    Ref tuple(PyTuple_New(8));
    PyTuple_SET_ITEM(tuple.get(), 0, PyLong_FromUnsignedLong(serial));
    PyTuple_SET_ITEM(tuple.get(), 1, PyLong_FromLong(x));
    PyTuple_SET_ITEM(tuple.get(), 2, PyLong_FromLong(y));
    PyTuple_SET_ITEM(tuple.get(), 3, PyLong_FromLong(width));
    PyTuple_SET_ITEM(tuple.get(), 4, PyLong_FromLong(height));
    PyTuple_SET_ITEM(tuple.get(), 5, PyLong_FromUnsignedLong(channels));
    PyTuple_SET_ITEM(tuple.get(), 6, PyLong_FromUnsignedLong(kind));
    PyTuple_SET_ITEM(tuple.get(), 7, PyLong_FromVoidPtr(const_cast<void*>(address)));
    Ref result(PyObject_CallObject(function_, tuple.get()));
    if (!result) PyErr_Clear();
  }

 private:
  PyObject* function_ = nullptr;
};

void ReceiveBucketArgs(CallbackArg (&args)[8], PassKind kind, const void* address) {
  args[0] = CallbackArg::Unsigned(7);
  args[1] = CallbackArg::Signed(640);
  args[2] = CallbackArg::Signed(384);
  args[3] = CallbackArg::Signed(kBucket);
  args[4] = CallbackArg::Signed(kBucket);
  args[5] = CallbackArg::Unsigned(3);
  args[6] = CallbackArg::Unsigned(static_cast<uint32_t>(kind));
  args[7] = CallbackArg::Address(address);
}

// Where a benchmark's loop runs: the main thread, which started the
// interpreter and holds its first thread state, or a fresh thread the
// interpreter has never seen, as a renderer's render thread is.
enum class On { MainThread, RenderThread };

void RunOn(benchmark::State& state, On on, void (*body)(benchmark::State&)) {
  if (on == On::MainThread) {
    body(state);
  } else {
    std::thread([&] { body(state); }).join();
  }
}

// ---- one bucket -------------------------------------------------------------------

const BucketGeometry kOneBucket{640, 384, kBucket, kBucket};

// The renderer's two calls for one bucket: process (the encoding), then write.
void StreamBucketOurs(benchmark::State& state) {
  OpenRender render(1920, 1080);
  const BucketSamples samples;
  render.SetOutputs(samples.Outputs());
  for (auto _ : state) {
    render.Process(kOneBucket.x, kOneBucket.y, kOneBucket.width, kOneBucket.height);
    render.Write(kOneBucket.x, kOneBucket.y, kOneBucket.width, kOneBucket.height);
    bench::TrimLog(state);
  }
  state.SetLabel("bucket");
}

// What the renderer's lock covers per bucket: write_bucket after process_bucket
// (ours), against write_bucket alone, which encodes the bucket as every write
// did before (baseline).
void LockedWrite(benchmark::State& state, bool processed) {
  OpenRender render(1920, 1080);
  const BucketSamples samples;
  render.SetOutputs(samples.Outputs());
  for (auto _ : state) {
    if (processed) {
      state.PauseTiming();
      render.Process(kOneBucket.x, kOneBucket.y, kOneBucket.width, kOneBucket.height);
      state.ResumeTiming();
    }
    render.Write(kOneBucket.x, kOneBucket.y, kOneBucket.width, kOneBucket.height);
    bench::TrimLog(state);
  }
  state.SetLabel("bucket");
}
void LockedWriteOurs(benchmark::State& state) { LockedWrite(state, true); }
void LockedWriteBaseline(benchmark::State& state) { LockedWrite(state, false); }

// The floor of one bucket: for each output the required renderer calls with
// the arguments the encoder gives them, then one looked-up-once call.
void StreamBucketBaseline(benchmark::State& state) {
  OpenRender render(1920, 1080);
  const BucketSamples samples;
  const bench::EncoderContext context = controlnet::ReadEncoderContext(render.node());
  struct Output {
    bench::PassKind kind;
    bench::Recording recording;
    std::vector<uint8_t> encoded;
  };
  std::vector<Output> outputs(3);
  outputs[0].kind = bench::PassKind::Beauty;
  outputs[0].recording = bench::Record(context, bench::PassKind::Beauty, AI_TYPE_RGBA,
                                       samples.rgba.data(), kOneBucket, &outputs[0].encoded);
  outputs[1].kind = bench::PassKind::Depth;
  outputs[1].recording = bench::Record(context, bench::PassKind::Depth, AI_TYPE_FLOAT,
                                       samples.z.data(), kOneBucket, &outputs[1].encoded);
  outputs[2].kind = bench::PassKind::Normals;
  outputs[2].recording = bench::Record(context, bench::PassKind::Normals, AI_TYPE_VECTOR,
                                       samples.n.data(), kOneBucket, &outputs[2].encoded);
  for (const Output& o : outputs) {
    if (!bench::RequiredCallsMatch(o.recording, context, o.encoded)) {
      state.SkipWithError("the required calls do not give the encoder's bytes");
      return;
    }
  }
  const LookedUpOnce receive_bucket("receive_bucket");
  if (!receive_bucket.valid()) {
    state.SkipWithError("receive_bucket not found");
    return;
  }
  const bench::RendererOps ops = controlnet::RendererOperations();
  std::vector<uint8_t> buffer(static_cast<std::size_t>(kOneBucket.pixels() * 3));
  for (auto _ : state) {
    for (const Output& o : outputs) {
      bench::RequiredCalls(o.recording, ops, context, buffer.data());
      receive_bucket.ReceiveBucket(7, kOneBucket.x, kOneBucket.y, kOneBucket.width,
                                   kOneBucket.height, 3, static_cast<uint32_t>(o.kind),
                                   buffer.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetLabel("bucket");
}

// StreamBucket's encoding alone: the context read from the node, then the
// three outputs encoded into one buffer.
void StreamBucketEncoding(benchmark::State& state) {
  OpenRender render(1920, 1080);
  const BucketSamples samples;
  std::vector<uint8_t> buffer(static_cast<std::size_t>(kOneBucket.pixels() * 3));
  for (auto _ : state) {
    const bench::EncoderContext context = controlnet::ReadEncoderContext(render.node());
    const bench::PassEncoder encoder(context, controlnet::RendererOperations());
    const struct {
      bench::PassKind kind;
      int type;
      const float* data;
    } outputs[] = {{bench::PassKind::Beauty, AI_TYPE_RGBA, samples.rgba.data()},
                   {bench::PassKind::Depth, AI_TYPE_FLOAT, samples.z.data()},
                   {bench::PassKind::Normals, AI_TYPE_VECTOR, samples.n.data()}};
    for (const auto& o : outputs) {
      encoder.EncodeBucket(o.kind, o.type, o.data, kOneBucket.x, kOneBucket.y, kOneBucket.width,
                           kOneBucket.height, buffer.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetLabel("bucket");
}

// StreamBucket's hand-over alone: three receive_bucket calls.
void StreamBucketHandOver(benchmark::State& state) {
  bench::UseModule("noop");
  std::vector<uint8_t> buffer(static_cast<std::size_t>(kOneBucket.pixels() * 3));
  CallbackArg args[8];
  for (auto _ : state) {
    for (PassKind kind : {PassKind::Beauty, PassKind::Depth, PassKind::Normals}) {
      ReceiveBucketArgs(args, kind, buffer.data());
      controlnet::CallCallback("receive_bucket", args, 8, "[quillor_disp]");
    }
  }
  state.SetLabel("bucket");
}

// ---- one Python call --------------------------------------------------------------

void CallCallbackOurs(benchmark::State& state) {
  bench::UseModule("noop");
  std::vector<uint8_t> buffer(16);
  CallbackArg args[8];
  ReceiveBucketArgs(args, PassKind::Beauty, buffer.data());
  for (auto _ : state) controlnet::CallCallback("receive_bucket", args, 8, "[quillor_disp]");
  state.SetLabel("call");
}

void CallCallbackBaseline(benchmark::State& state) {
  bench::UseModule("noop");
  const LookedUpOnce receive_bucket("receive_bucket");
  if (!receive_bucket.valid()) {
    state.SkipWithError("receive_bucket not found");
    return;
  }
  std::vector<uint8_t> buffer(16);
  for (auto _ : state) {
    receive_bucket.ReceiveBucket(7, 640, 384, kBucket, kBucket, 3,
                                 static_cast<uint32_t>(PassKind::Beauty), buffer.data());
  }
  state.SetLabel("call");
}

// The baseline of a render thread's hand-over: the same call from a thread
// that holds a thread state of its own for the whole run (as a host's own
// Python-aware threads do).
void CallCallbackOwnState(benchmark::State& state) {
  const PyGILState_STATE own = PyGILState_Ensure();
  PyThreadState* saved = PyEval_SaveThread();
  CallCallbackOurs(state);
  PyEval_RestoreThread(saved);
  PyGILState_Release(own);
}

// How every hand-over from a render thread went before threads kept their
// state: a state made and destroyed around each call.
void CallCallbackStatePerCall(benchmark::State& state) {
  bench::UseModule("noop");
  std::vector<uint8_t> buffer(16);
  CallbackArg args[8];
  ReceiveBucketArgs(args, PassKind::Beauty, buffer.data());
  for (auto _ : state) {
    const PyGILState_STATE made = PyGILState_Ensure();
    PyThreadState* saved = PyEval_SaveThread();
    controlnet::CallCallback("receive_bucket", args, 8, "[quillor_disp]");
    PyEval_RestoreThread(saved);
    PyGILState_Release(made);
  }
  state.SetLabel("call");
}

// ---- whole frames -------------------------------------------------------------------

std::vector<BucketGeometry> Buckets(int width, int height) {
  std::vector<BucketGeometry> buckets;
  for (int y = 0; y < height; y += kBucket) {
    for (int x = 0; x < width; x += kBucket) {
      buckets.push_back({x, y, std::min(kBucket, width - x), std::min(kBucket, height - y)});
    }
  }
  return buckets;
}

// Every bucket of a frame through write-bucket; the time per pixel should not
// depend on the frame's size.
void StreamFrame(benchmark::State& state, int width, int height) {
  OpenRender render(width, height);
  const BucketSamples samples;
  render.SetOutputs(samples.Outputs());
  const std::vector<BucketGeometry> buckets = Buckets(width, height);
  for (auto _ : state) {
    for (const BucketGeometry& b : buckets) render.Write(b.x, b.y, b.width, b.height);
    bench::TrimLog(state, 1);
  }
  state.SetItemsProcessed(state.iterations() * int64_t{width} * height);
  state.SetLabel("pixel");
}

// ---- peak memory of a render -----------------------------------------------------------

// A whole render of 1920 x 1080 with the given control passes: initialise,
// open, every bucket from `threads` render threads (process, then write under
// one lock; or, with `parallel_write`, write alone without the lock), close. Reports the driver's
// high-water marks above what was outstanding before, and what the design needs.
void PeakMemory(benchmark::State& state, const char* input_pass, const char* extra_pass,
                int threads, bool parallel_write) {
  constexpr int kWidth = 1920, kHeight = 1080;
  bench::UseModule("noop");
  std::string error;
  standin::SetSceneNodes(bench::TwoFigureScene(), &error);
  bench::SetResolution(kWidth, kHeight);
  bench::SetFigureCamera(kWidth, kHeight);
  const BucketSamples samples;
  const std::vector<standin::BucketOutput> outputs = samples.Outputs();
  const std::vector<BucketGeometry> buckets = Buckets(kWidth, kHeight);
  bench::CvAllocationCounter cv_counter;
  std::size_t peak = 0, cv_peak = 0;
  for (auto _ : state) {
    bench::DriverNode node;
    node.Set("inputPass", input_pass);
    if (extra_pass != nullptr) {
      node.Set("multipleConditioning", "true");
      node.Set("extraInputPass", extra_pass);
    }
    standin::RenderHost host(node.get());
    const std::size_t before = standin::GetAllocStats().bytes_outstanding;
    standin::ResetAllocPeak();
    cv_counter.ResetPeak();
    const std::size_t cv_before = cv_counter.bytes_now();

    host.Initialize();
    host.Open(AtBBox2(0, 0, kWidth - 1, kHeight - 1), AtBBox2(0, 0, kWidth - 1, kHeight - 1),
              kBucket);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (std::size_t i = next++; i < buckets.size(); i = next++) {
          const BucketGeometry& b = buckets[i];
          if (parallel_write) {
            host.WriteBucket(b.x, b.y, b.width, b.height, outputs);
          } else {
            host.RenderBucket(b.x, b.y, b.width, b.height, outputs, static_cast<uint16_t>(t));
          }
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    host.Close();

    peak = standin::GetAllocStats().peak_bytes - before;
    cv_peak = cv_counter.peak_bytes() - cv_before;
    standin::ClearLog();
  }
  const double frame = double{kWidth} * kHeight * 3;
  const double bucket = double{kBucket} * kBucket * 3;
  // Locked: every thread may hold a processed bucket's three buffers; in
  // parallel: each write encodes into one buffer of its own.
  const double buckets_held = parallel_write ? threads : 3.0 * threads;
  const bool skeleton = std::string(input_pass) == "openpose" ||
                        (extra_pass != nullptr && std::string(extra_pass) == "openpose");
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["need_bytes"] = 2 * frame + buckets_held * bucket;
  state.counters["cv_peak_bytes"] = static_cast<double>(cv_peak);
  // The skeleton's two layers. The edge images' temporaries (grey, edges and
  // what cv::Canny allocates inside) are the library's own: no bound here.
  if (skeleton) state.counters["cv_need_bytes"] = 2 * frame;
  standin::ClearScene();
}

// ---- render threads -----------------------------------------------------------------------

// A stand-in for a renderer's per-bucket work, about `ns_per_pixel` of
// arithmetic per pixel filling the bucket's sample arrays.
void RenderBucketSamples(const BucketGeometry& b, int ns_per_pixel, BucketSamples* out) {
  const int rounds = std::max(1, ns_per_pixel / 5);
  for (int i = 0; i < b.width * b.height; ++i) {
    float v = static_cast<float>(b.x + i % b.width) * 0.001f + static_cast<float>(b.y) * 0.002f;
    for (int r = 0; r < rounds; ++r) v = std::sqrt(v * v + 0.25f) * 0.75f;
    out->rgba[4 * i] = out->rgba[4 * i + 1] = out->rgba[4 * i + 2] = v;
    out->rgba[4 * i + 3] = 1.0f;
    out->z[i] = v * 10.0f;
    out->n[3 * i] = v;
    out->n[3 * i + 1] = 1.0f - v;
    out->n[3 * i + 2] = 0.5f;
  }
}

// One 1920 x 1080 frame on `threads` render threads: each renders a bucket
// (its own samples) and processes it outside the lock, then writes it under
// the one lock, as the renderer does. write_share is the part of the wall time the lock is
// held by write-bucket calls: as it nears 1, more threads cannot help.
void RenderThreads(benchmark::State& state, int threads, int ns_per_pixel) {
  constexpr int kWidth = 1920, kHeight = 1080;
  OpenRender render(kWidth, kHeight);
  const std::vector<BucketGeometry> buckets = Buckets(kWidth, kHeight);
  double locked_seconds = 0.0, wall_seconds = 0.0;
  for (auto _ : state) {
    std::atomic<std::size_t> next{0};
    std::mutex write_lock;
    std::atomic<int64_t> locked_ns{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        BucketSamples samples;
        AtOutputIterator* iterator = standin::CreateOutputIterator();
        standin::SetOutputs(iterator, samples.Outputs());
        for (std::size_t i = next++; i < buckets.size(); i = next++) {
          const BucketGeometry& b = buckets[i];
          RenderBucketSamples(b, ns_per_pixel, &samples);
          standin::ResetOutputIterator(iterator);
          bench::ControlNetType().driver->DriverProcessBucket(render.node(), iterator, nullptr, b.x,
                                                              b.y, b.width, b.height, 0);
          std::lock_guard<std::mutex> lock(write_lock);
          const auto in = std::chrono::steady_clock::now();
          standin::ResetOutputIterator(iterator);
          bench::ControlNetType().driver->DriverWriteBucket(render.node(), iterator, nullptr, b.x,
                                                            b.y, b.width, b.height);
          locked_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - in)
                           .count();
        }
        standin::DestroyOutputIterator(iterator);
      });
    }
    for (std::thread& worker : workers) worker.join();
    wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    locked_seconds += static_cast<double>(locked_ns.load()) * 1e-9;
    bench::TrimLog(state, 1);
  }
  state.counters["write_share"] = wall_seconds > 0.0 ? locked_seconds / wall_seconds : 0.0;
  state.counters["render_threads"] = threads;
  state.SetLabel("frame");
}

const bool kRegistered = [] {
  // Each on the main thread and on a fresh render thread.
  const struct {
    const char* name;
    void (*body)(benchmark::State&);
  } per_thread[] = {
      {"stream_bucket_64x64_rgba_z_n/ours", StreamBucketOurs},
      {"stream_bucket_64x64_rgba_z_n/baseline", StreamBucketBaseline},
      {"stream_bucket_64x64_rgba_z_n/encoding", StreamBucketEncoding},
      {"stream_bucket_64x64_rgba_z_n/hand-over", StreamBucketHandOver},
      {"locked_write_64x64_rgba_z_n/ours", LockedWriteOurs},
      {"locked_write_64x64_rgba_z_n/baseline", LockedWriteBaseline},
      {"callcallback_receive_bucket/ours", CallCallbackOurs},
      {"callcallback_receive_bucket/baseline", CallCallbackBaseline},
  };
  for (On on : {On::MainThread, On::RenderThread}) {
    for (const auto& b : per_thread) {
      std::string name = b.name;
      if (on == On::RenderThread) name.insert(name.find('/'), "_render_thread");
      benchmark::RegisterBenchmark(name.c_str(), RunOn, on, b.body)
          ->UseRealTime()
          ->ComputeStatistics("min", Min);
    }
  }
  benchmark::RegisterBenchmark("handover_render_thread/ours", RunOn, On::RenderThread,
                               CallCallbackOurs)
      ->UseRealTime()
      ->ComputeStatistics("min", Min);
  benchmark::RegisterBenchmark("handover_render_thread/baseline", RunOn, On::RenderThread,
                               CallCallbackOwnState)
      ->UseRealTime()
      ->ComputeStatistics("min", Min);
  benchmark::RegisterBenchmark("handover_render_thread/state-per-call", RunOn, On::RenderThread,
                               CallCallbackStatePerCall)
      ->UseRealTime()
      ->ComputeStatistics("min", Min);
  const struct {
    const char* label;
    int width, height;
  } sizes[] = {{"512x512", 512, 512}, {"1920x1080", 1920, 1080}, {"3840x2160", 3840, 2160}};
  for (const auto& s : sizes) {
    benchmark::RegisterBenchmark((std::string("stream_frame_per_pixel/size:") + s.label).c_str(),
                                 StreamFrame, s.width, s.height)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
  }
  benchmark::RegisterBenchmark("peak_memory/openpose/locked_write", PeakMemory, "openpose", nullptr,
                               4, false)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("peak_memory/canny+hough/locked_write", PeakMemory, "canny", "hough",
                               4, false)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("peak_memory/openpose/4_parallel_writes", PeakMemory, "openpose",
                               nullptr, 4, true)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts;
  for (int t = 1; t < cores; t *= 2) counts.push_back(t);
  counts.push_back(cores);
  for (int t : counts) {
    benchmark::RegisterBenchmark(
        ("render_threads_1920x1080_500ns_per_pixel/" + std::to_string(t) + "_threads").c_str(),
        RenderThreads, t, 500)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(0.5);
  }
  return true;
}();

}  // namespace
