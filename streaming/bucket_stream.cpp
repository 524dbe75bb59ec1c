#include "streaming/bucket_stream.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "host/log.h"
#include "host/renderer_memory.h"
#include "node/beauty_frame.h"
#include "node/depth_frame.h"
#include "node/parameters.h"
#include "streaming/callback_protocol.h"
#include "streaming/pass_encoder.h"
#include "streaming/python_callback.h"
#include "streaming/scene_data.h"

namespace controlnet {

namespace {

// The library-wide bucket serial. Render start stores 0; each StreamBucket
// takes its serial with one fetch-and-add, whose result serves all of that
// bucket's outputs, so concurrent write-bucket calls each get a distinct one.
// Only the count matters, not ordering with other memory: relaxed suffices.
std::atomic<uint32_t> g_bucket_serial{0};

const AtString& RgbaOutput() {
  static const AtString name("RGBA");
  return name;
}
const AtString& DepthOutput() {
  static const AtString name("Z");
  return name;
}
const AtString& NormalsOutput() {
  static const AtString name("N");
  return name;
}

// Whole, case-sensitive names only (AtString equality is interned identity).
bool KindForOutput(const AtString& name, PassKind* kind) {
  if (name == RgbaOutput()) {
    *kind = PassKind::Beauty;
  } else if (name == DepthOutput()) {
    *kind = PassKind::Depth;
  } else if (name == NormalsOutput()) {
    *kind = PassKind::Normals;
  } else {
    return false;
  }
  return true;
}

// Two's-complement 32-bit arithmetic, as the bucket count is defined, without
// signed overflow.
int32_t Add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t Sub32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
int32_t Mul32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// What the callback module is told as bucket_count. This is not the number
// of buckets the renderer makes (100 x 100 at 64 gives 3, not 4), but it is
// the value modules have always received, so it stays. Truncating 32-bit
// divisions, the first term in exactly this order. A bucket size below 1
// would divide by zero: it gives 0.
int32_t BucketCount(int32_t w, int32_t h, int32_t b) {
  if (b < 1) return 0;
  int32_t count = Mul32(w / b, h) / b;
  if (w % b != 0) count = Add32(count, h / b);
  if (h % b != 0) count = Add32(count, w / b);
  return count;
}

// Copies the encoded beauty rows that lie inside the frame. Pixels of a data
// window larger than the frame (or with negative origins) were sent, but
// have no place here. All channels are copied: with four, byte 3 is the
// encoded beauty alpha, the same byte that was streamed.
void CopyIntoFrame(const uint8_t* buffer, int bucket_x, int bucket_y, int width, int height,
                   int channels, uint8_t* frame, int xres, int yres) {
  const int64_t x0 = std::max<int64_t>(bucket_x, 0);
  const int64_t x1 = std::min<int64_t>(int64_t{bucket_x} + width, xres);
  const int64_t y0 = std::max<int64_t>(bucket_y, 0);
  const int64_t y1 = std::min<int64_t>(int64_t{bucket_y} + height, yres);
  if (x0 >= x1 || y0 >= y1) return;
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t run = static_cast<std::size_t>(x1 - x0) * ch;
  for (int64_t y = y0; y < y1; ++y) {
    const std::size_t from =
        (static_cast<std::size_t>(y - bucket_y) * static_cast<std::size_t>(width) +
         static_cast<std::size_t>(x0 - bucket_x)) *
        ch;
    const std::size_t to = (static_cast<std::size_t>(y) * static_cast<std::size_t>(xres) +
                            static_cast<std::size_t>(x0)) *
                           ch;
    std::memcpy(frame + to, buffer + from, run);
  }
}

// The bytes of one bucket's image: false when the bucket has no pixels the
// quantiser can name or its size overflows (logged only when `log`).
bool BucketBytes(int bucket_x, int bucket_y, int width, int height, int channels, bool log,
                 std::size_t* bytes) {
  // The quantiser takes pixel coordinates as int: a bucket whose last pixel
  // lies past INT_MAX has pixels it cannot name.
  constexpr int64_t kIntMax = std::numeric_limits<int>::max();
  if (width <= 0 || height <= 0 || int64_t{bucket_x} + width - 1 > kIntMax ||
      int64_t{bucket_y} + height - 1 > kIntMax) {
    if (log) {
      log::Error(log::kStream, "Bucket at (%d, %d) of %d x %d pixels has no pixels to send",
                 bucket_x, bucket_y, width, height);
    }
    return false;
  }
  // Counted in size_t and checked: a wrapped count would give a buffer
  // smaller than the pixels written into it.
  if (__builtin_mul_overflow(static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                             bytes) ||
      __builtin_mul_overflow(*bytes, static_cast<std::size_t>(channels), bytes)) {
    if (log) {
      log::Error(log::kStream, "Bucket at (%d, %d) of %d x %d pixels is too large; not sent",
                 bucket_x, bucket_y, width, height);
    }
    return false;
  }
  return true;
}

void LogNoSamples(const AtString& name, int bucket_x, int bucket_y) {
  log::Error(log::kStream, "Output %s of the bucket at (%d, %d) has no samples; not sent",
             name.c_str(), bucket_x, bucket_y);
}

// A float "Z" output's part in the depth range and the raw depth frame, and a
// vector "N" output's in the raw normals; the bucket's other outputs, and
// those of any other type, have none.
void TakeDepth(const AtNode* node, const EncoderContext& context, PassKind kind, int pixel_type,
               const void* samples, int bucket_x, int bucket_y, int width, int height,
               DepthTally* tally) {
  if (kind == PassKind::Normals && pixel_type == AI_TYPE_VECTOR) {
    KeepNormalBucket(node, static_cast<const AtVector*>(samples), bucket_x, bucket_y, width,
                     height);
    return;
  }
  if (kind != PassKind::Depth || pixel_type != AI_TYPE_FLOAT) return;
  const auto* z = static_cast<const float*>(samples);
  tally->Add(TallyDepth(z, static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
                        context.minDepth, context.maxDepth));
  KeepDepthBucket(node, z, bucket_x, bucket_y, width, height);
}

// ---- buckets encoded by process_bucket, waiting for their write -------------

// One of the bucket's outputs, in the iterator's order: its encoded pixels,
// or none when the output had no samples (its error line is written with
// the hand-overs, where it always came).
struct EncodedOutput {
  AtString name;
  PassKind kind = PassKind::Beauty;
  RendererBytes pixels;
};

struct EncodedBucket {
  int channels = 0;
  std::vector<EncodedOutput> outputs;
  DepthTally depth;  // of its float "Z" samples, added when it is written
};

// write_bucket is given no thread index: the renderer writes a bucket on the
// thread that processed it, so the thread's identity pairs the two calls. A
// write that finds nothing (made elsewhere, or with no process before it)
// encodes the bucket itself.
struct BucketKey {
  const AtNode* node;
  std::thread::id thread;
  int x, y, width, height;
  bool operator<(const BucketKey& o) const {
    return std::tie(node, thread, x, y, width, height) <
           std::tie(o.node, o.thread, o.x, o.y, o.width, o.height);
  }
};

struct EncodedBuckets {
  std::mutex mutex;  // held only to add, take or drop entries
  std::map<BucketKey, EncodedBucket> buckets;
};

EncodedBuckets& Encoded() {
  static auto* encoded = new EncodedBuckets();  // outlives every node
  return *encoded;
}

BucketKey KeyOf(const AtNode* node, int x, int y, int width, int height) {
  return {node, std::this_thread::get_id(), x, y, width, height};
}

// The entry is moved out under the lock and freed after it.
bool TakeEncodedBucket(const BucketKey& key, EncodedBucket* bucket) {
  EncodedBuckets& encoded = Encoded();
  std::lock_guard<std::mutex> lock(encoded.mutex);
  auto it = encoded.buckets.find(key);
  if (it == encoded.buckets.end()) return false;
  *bucket = std::move(it->second);
  encoded.buckets.erase(it);
  return true;
}

}  // namespace

void SendRenderStart(AtNode* node, AtOutputIterator*, AtBBox2, AtBBox2 data_window,
                     int bucket_size) {
  const FrameShape shape = CurrentFrameShape(node);
  g_bucket_serial.store(0, std::memory_order_relaxed);

  const AtNode* options = AiUniverseGetOptions(AiNodeGetUniverse(node));
  const auto* camera = static_cast<const AtNode*>(AiNodeGetPtr(options, param::camera()));
  const char* camera_name = camera != nullptr ? AiNodeGetName(camera) : nullptr;
  const char* node_name = AiNodeGetName(node);

  CheckPythonInProcess();
  ResetCallbackErrors();
  // Only a render that streams its passes uses these.
  if (AiNodeGetBool(node, param::use3DRenderAsInput())) ReportStreamSettings(node);
  const int32_t w = Add32(Sub32(data_window.maxx, data_window.minx), 1);
  const int32_t h = Add32(Sub32(data_window.maxy, data_window.miny), 1);
  RenderSetup setup{};
  setup.node_name = node_name != nullptr ? node_name : "";
  setup.camera_name = camera_name != nullptr ? camera_name : "";
  setup.xres = shape.width;
  setup.yres = shape.height;
  setup.channels = shape.channels;
  // Only the sizes are compared, not the window's origin.
  setup.is_region = w != shape.width || h != shape.height;
  setup.bucket_count = BucketCount(w, h, bucket_size);
  setup.data_window = data_window;
  SendRenderSetup(setup);

  // Asked once per render, now that render_setup has imported the module:
  // only a module that defines receive_scene_data makes the render keep its
  // raw depth, and it keeps it until close whatever the module does meanwhile.
  OpenDepthFrame(node, ModuleDefines(kSceneDataFunction));
}

void EncodeBucket(AtNode* node, AtOutputIterator* iterator, int bucket_x, int bucket_y, int width,
                  int height) {
  if (iterator == nullptr) return;
  const EncoderContext context = ReadEncoderContext(node);
  EncodedBucket bucket;
  bucket.channels = context.channels;
  std::size_t bytes = 0;
  if (!BucketBytes(bucket_x, bucket_y, width, height, bucket.channels, false, &bytes)) return;

  const PassEncoder encoder(context, RendererOperations());
  bool any_pixels = false;
  AtString name;
  int pixel_type = AI_TYPE_NONE;
  const void* samples = nullptr;
  while (AiOutputIteratorGetNext(iterator, &name, &pixel_type, &samples)) {
    EncodedOutput output;
    output.name = name;
    if (!KindForOutput(name, &output.kind)) continue;
    if (samples != nullptr) {
      output.pixels = AllocateRendererBytes(bytes);
      // The write then encodes as it would without this call, and says why.
      if (!output.pixels) return;
      encoder.EncodeBucket(output.kind, pixel_type, samples, bucket_x, bucket_y, width, height,
                           output.pixels.get());
      TakeDepth(node, context, output.kind, pixel_type, samples, bucket_x, bucket_y, width, height,
                &bucket.depth);
      any_pixels = true;
    }
    bucket.outputs.push_back(std::move(output));
  }
  // Nothing to encode: the write's own path costs no more than this one.
  if (!any_pixels) return;

  EncodedBucket replaced;  // a bucket processed twice keeps the second
  EncodedBuckets& encoded = Encoded();
  std::lock_guard<std::mutex> lock(encoded.mutex);
  EncodedBucket& slot = encoded.buckets[KeyOf(node, bucket_x, bucket_y, width, height)];
  replaced = std::move(slot);
  slot = std::move(bucket);
}

void StreamBucket(AtNode* node, AtOutputIterator* iterator, AtAOVSampleIterator*, int bucket_x,
                  int bucket_y, int width, int height, uint8_t* beauty_frame) {
  log::Info(log::kStream, "driver_write_bucket");
  // Taken first, so that a bucket that sends nothing still advances the count.
  const uint32_t serial = g_bucket_serial.fetch_add(1, std::memory_order_relaxed);

  EncodedBucket encoded;
  bool have_encoded = TakeEncodedBucket(KeyOf(node, bucket_x, bucket_y, width, height), &encoded);
  const FrameShape shape = CurrentFrameShape(node);
  const int channels = shape.channels;

  std::size_t bytes = 0;
  if (!BucketBytes(bucket_x, bucket_y, width, height, channels, true, &bytes)) return;
  // alphaMode changed since process_bucket: its pixels have the wrong width.
  if (have_encoded && encoded.channels != channels) have_encoded = false;
  // Without encoded pixels: one buffer for the whole bucket, reused by each
  // output in turn.
  RendererBytes buffer;
  if (!have_encoded) {
    buffer = AllocateRendererBytes(bytes);
    if (!buffer) {
      log::Error(log::kStream, "Could not allocate %zu bytes for the bucket at (%d, %d); not sent",
                 bytes, bucket_x, bucket_y);
      return;
    }
  }

  // A frame of another shape would be written past its end; the bucket is
  // still sent.
  if (BeautyFrameOfShape(beauty_frame, shape, log::kStream,
                         "; the bucket at (%d, %d) is not kept in it", bucket_x,
                         bucket_y) == nullptr) {
    beauty_frame = nullptr;
  }

  if (have_encoded) {
    for (const EncodedOutput& output : encoded.outputs) {
      if (!output.pixels) {
        LogNoSamples(output.name, bucket_x, bucket_y);
        continue;
      }
      if (output.kind == PassKind::Beauty && beauty_frame != nullptr) {
        CopyIntoFrame(output.pixels.get(), bucket_x, bucket_y, width, height, channels,
                      beauty_frame, shape.width, shape.height);
      }
      SendImage(
          {serial, bucket_x, bucket_y, width, height, channels, output.kind, output.pixels.get()},
          log::kStream);
    }
    AddDepthTally(node, encoded.depth);
    return;  // the encoded pixels are freed with `encoded`
  }

  const EncoderContext context = ReadEncoderContext(node);
  const PassEncoder encoder(context, RendererOperations());
  DepthTally depth;
  AtString name;
  int pixel_type = AI_TYPE_NONE;
  const void* samples = nullptr;
  while (iterator != nullptr && AiOutputIteratorGetNext(iterator, &name, &pixel_type, &samples)) {
    PassKind kind = PassKind::Beauty;
    if (!KindForOutput(name, &kind)) continue;  // other outputs are not ours
    if (samples == nullptr) {
      LogNoSamples(name, bucket_x, bucket_y);
      continue;
    }
    // A known name with a type the driver does not take encodes as the
    // "any other type" sample: zeros, opaque.
    encoder.EncodeBucket(kind, pixel_type, samples, bucket_x, bucket_y, width, height,
                         buffer.get());
    TakeDepth(node, context, kind, pixel_type, samples, bucket_x, bucket_y, width, height, &depth);
    if (kind == PassKind::Beauty && beauty_frame != nullptr) {
      CopyIntoFrame(buffer.get(), bucket_x, bucket_y, width, height, channels, beauty_frame,
                    shape.width, shape.height);
    }
    SendImage({serial, bucket_x, bucket_y, width, height, channels, kind, buffer.get()},
              log::kStream);
  }
  AddDepthTally(node, depth);
}

void ReleaseEncodedBuckets(const AtNode* node) {
  std::vector<EncodedBucket> left;  // freed after the lock
  EncodedBuckets& encoded = Encoded();
  std::lock_guard<std::mutex> lock(encoded.mutex);
  for (auto it = encoded.buckets.begin(); it != encoded.buckets.end();) {
    if (it->first.node == node) {
      left.push_back(std::move(it->second));
      it = encoded.buckets.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace controlnet
