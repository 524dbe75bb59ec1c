// libFuzzer over render start, bucket streaming and encoding, through the
// loaded plug-in and the stand-in host: each input is one whole render, with
// its frame size, parameters, data window, buckets (positions, sizes), outputs
// (names, pixel types, null arrays) and sample bytes all taken from the input.
// Besides the sanitizers' own checks, every render must end with nothing
// outstanding in the renderer's allocator, no local data, render_finished
// called once, and exactly the bucket hand-overs the input calls for.
#include "api/python_guard.h"  // first: Python.h precedes standard headers

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "standin/python_host.h"
#include "standin/render_host.h"
#include "standin/standin.h"
#include "streaming/pass_encoder.h"

namespace {

// Reads the input front to back; past its end every read gives 0.
class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  // lo..hi inclusive, from one byte when the span fits in one, else two.
  int Int(int lo, int hi) {
    const unsigned span = static_cast<unsigned>(hi - lo) + 1u;
    const unsigned v = span <= 256u ? Byte() : U16();
    return lo + static_cast<int>(v % span);
  }
  float Float() {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(Byte()) << (8 * i);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  // What is left: the pool that sample arrays are filled from.
  const uint8_t* rest() const { return data_ + at_; }
  std::size_t rest_size() const { return size_ - at_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Known names, near misses and others; a fixed set, as renderer strings are
// interned for the life of the process.
const char* const kNames[] = {"RGBA",  "Z",  "N", "rgba",    "z",
                              "RGBA ", "NN", "",  "diffuse", "Zdepth"};
constexpr int kNameCount = sizeof kNames / sizeof kNames[0];
const int kTypes[] = {AI_TYPE_FLOAT, AI_TYPE_RGB, AI_TYPE_RGBA, AI_TYPE_VECTOR};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_bucket_stream: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// A call count of the counting module; 0 before its first import.
long ModuleCount(const char* name) {
  controlnet::py::GilGuard gil;
  PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), "mtoa_callbacks");
  if (module == nullptr) return 0;
  controlnet::py::Ref value(PyObject_GetAttrString(module, name));
  const long count = value ? PyLong_AsLong(value.get()) : -2;
  PyErr_Clear();
  return count;
}

void Set(AtNode* node, const char* name, const standin::ParamValue& value) {
  std::string error;
  if (!standin::SetParam(node, name, value, &error)) Fail(error.c_str());
}
void SetEnum(AtNode* node, const char* name, int index) {
  std::string error;
  if (!standin::SetEnumIndexUnchecked(node, name, index, &error)) Fail(error.c_str());
}

int Channels(AtNode* node) { return AiNodeGetInt(node, AtString("alphaMode")) != 0 ? 4 : 3; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  standin::SetLogEcho(false);
  std::string error;
  if (!standin::LoadPlugin(CONTROLNET_PLUGIN_PATH, &error)) Fail(error.c_str());
  // The host's interpreter, started once, with the counting module first on
  // the path; the lock is given up so the driver takes it as on any thread.
  Py_InitializeEx(0);
  PyRun_SimpleString("import sys\nsys.dont_write_bytecode = True\n");
  PyEval_SaveThread();
  if (!standin::PrependPythonPath(CONTROLNET_FUZZ_PYTHON, &error)) Fail(error.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Reader in(data, size);
  // The host's own records would otherwise grow with every input.
  standin::ClearLog();
  standin::ClearRecordedCalls();
  standin::ClearSceneWarnings();
  standin::SetAllocationLimit(0);

  // -- the scene and the node
  const uint8_t flags = in.Byte();
  const int xres = in.Int(-2, 300);
  const int yres = in.Int(-2, 300);
  Set(standin::Options(), "xres", standin::ParamValue::Int(xres));
  Set(standin::Options(), "yres", standin::ParamValue::Int(yres));
  std::string error;

  AtNode* node = standin::CreateNode("controlNet", "fuzzDriver", &error);
  if (node == nullptr) Fail(error.c_str());
  SetEnum(node, "alphaMode", in.Int(-1, 3));
  SetEnum(node, "inputPass", in.Int(-1, 7));
  SetEnum(node, "extraInputPass", in.Int(-1, 7));
  SetEnum(node, "sobelKernelSize", in.Int(-1, 3));
  const bool use_3d_render = (flags & 0x01) == 0;
  Set(node, "use3DRenderAsInput", standin::ParamValue::Bool(use_3d_render));
  Set(node, "multipleConditioning", standin::ParamValue::Bool((flags & 0x02) != 0));
  Set(node, "minDepth", standin::ParamValue::Float(in.Float()));
  Set(node, "maxDepth", standin::ParamValue::Float(in.Float()));
  {
    const float r = in.Float(), g = in.Float(), b = in.Float();
    Set(node, "bgColor", standin::ParamValue::RGB(r, g, b));
  }
  Set(node, "cannyThreshold1", standin::ParamValue::Float(in.Float()));
  Set(node, "cannyThreshold2", standin::ParamValue::Float(in.Float()));
  Set(node, "jointRadius", standin::ParamValue::Float(in.Float()));
  Set(node, "jointOpacity", standin::ParamValue::Float(in.Float()));
  AtMatrix world_to_screen = standin::IdentityMatrix();
  if (flags & 0x04) {
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) world_to_screen[r][c] = in.Float();
    }
  }
  standin::SetCameraMatrices(standin::IdentityMatrix(), world_to_screen);
  std::size_t limit = (flags & 0x08) ? static_cast<std::size_t>(in.Int(1, 65535)) * 4 : 0;

  const standin::AllocStats before = standin::GetAllocStats();
  const long setups_before = ModuleCount("setups");
  const long buckets_before = ModuleCount("buckets");
  const long finished_before = ModuleCount("finished");

  standin::RenderHost host(node);
  standin::SetAllocationLimit(limit);
  host.Initialize();
  if (flags & 0x10) SetEnum(node, "alphaMode", in.Int(-1, 3));  // changed before the buckets

  // -- the render
  const int minx = in.Int(-320, 320), miny = in.Int(-320, 320);
  const AtBBox2 window(minx, miny, minx + in.Int(-2, 320), miny + in.Int(-2, 320));
  host.Open(window, window, in.Int(-4, 64));

  long want_buckets = 0;
  const int bucket_count = in.Int(0, 8);
  std::vector<std::vector<float>> samples;
  for (int b = 0; b < bucket_count; ++b) {
    int x = in.Int(-96, 96) + window.minx, y = in.Int(-96, 96) + window.miny;
    const int w = in.Int(-2, 64), h = in.Int(-2, 64);
    if (flags & 0x20) x = std::numeric_limits<int>::max() - in.Int(0, 70);
    const int output_count = in.Int(0, 5);
    std::vector<standin::BucketOutput> outputs;
    samples.clear();
    samples.reserve(static_cast<std::size_t>(output_count));
    const int channels = Channels(node);
    const std::size_t bytes = static_cast<std::size_t>(w > 0 ? w : 0) * (h > 0 ? h : 0) * channels;
    const bool sendable = w > 0 && h > 0 && int64_t{x} + w - 1 <= std::numeric_limits<int>::max() &&
                          int64_t{y} + h - 1 <= std::numeric_limits<int>::max() &&
                          (limit == 0 || bytes <= limit);
    for (int o = 0; o < output_count; ++o) {
      const uint8_t choice = in.Byte();
      const int name = choice % kNameCount;
      const uint8_t type_byte = in.Byte();
      // Mostly the four types the driver takes, sometimes any code at all.
      const int type = (type_byte & 0x80) ? type_byte & 0x7F : kTypes[type_byte % 4];
      const bool null_data = (choice & 0xC0) == 0xC0;
      // Exactly the renderer's array for the type (one float for a type the
      // driver must not read), filled from the rest of the input.
      const std::size_t floats = controlnet::SampleFloats(type) *
                                 static_cast<std::size_t>(w > 0 ? w : 0) *
                                 static_cast<std::size_t>(h > 0 ? h : 0);
      samples.emplace_back(floats > 0 ? floats : 1, 0.0f);
      std::vector<float>& s = samples.back();
      if (in.rest_size() >= sizeof(float)) {
        const std::size_t pool = in.rest_size() / sizeof(float) * sizeof(float);
        auto* bytes_out = reinterpret_cast<uint8_t*>(s.data());
        const std::size_t total = s.size() * sizeof(float);
        for (std::size_t i = 0; i < total; i += pool) {
          std::memcpy(bytes_out + i, in.rest(), std::min(pool, total - i));
        }
      }
      outputs.push_back({kNames[name], type, null_data ? nullptr : s.data()});
      if (use_3d_render && sendable && name < 3 && !null_data) ++want_buckets;
    }
    host.RenderBucket(x, y, w, h, outputs);
  }
  const long bucket_calls = ModuleCount("buckets") - buckets_before;

  if (flags & 0x40) SetEnum(node, "alphaMode", in.Int(-1, 3));  // changed before close
  if (flags & 0x80) Set(standin::Options(), "xres", standin::ParamValue::Int(in.Int(-2, 300)));
  host.Close();
  standin::SetAllocationLimit(0);

  // -- what every render must leave
  Check(AiNodeGetLocalData(node) == nullptr, "local data left after close");
  standin::DestroyNode(node);
  const standin::AllocStats after = standin::GetAllocStats();
  Check(after.blocks_outstanding == before.blocks_outstanding, "renderer blocks outstanding");
  Check(after.bytes_outstanding == before.bytes_outstanding, "renderer bytes outstanding");
  Check(after.bad_frees == before.bad_frees, "a block freed that the renderer does not hold");
  Check(ModuleCount("setups") == setups_before + 1, "render_setup not called once");
  Check(ModuleCount("finished") == finished_before + 1, "render_finished not called once");
  if (bucket_calls != want_buckets) {
    std::fprintf(stderr, "receive_bucket calls: %ld, expected %ld\n", bucket_calls, want_buckets);
    Fail("bucket hand-overs differ from the input's");
  }
  {
    controlnet::py::GilGuard gil;
    Check(PyErr_Occurred() == nullptr, "a Python error left pending");
  }
  return 0;
}
