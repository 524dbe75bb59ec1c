/*
 * Sets up the process a benchmark program runs in and the inputs its cases share. main starts
 * Python, selects the do-nothing callback module, and then either runs one registered child
 * function or hands over to Google Benchmark. The driver nodes load the plug-in on first use.
 * Resolution, camera and callback module are process-wide settings, so a case sets what it depends
 * on before it renders. Setup errors that the helpers detect end the process through Fail with
 * exit code 2, so callers get no error to handle.
 */
#include "bench_support.h"  // first: Python.h precedes standard headers

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace bench {

namespace {

// Never returns, so callers use their results without an error path. std::exit does not unwind the
// stack: automatic objects, such as main's interpreter, are not destroyed on this path.
[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "benchmark setup failed: %s\n", why.c_str());
  std::exit(2);
}

}  // namespace

const standin::NodeType& ControlNetType() {
  // The static's initializer runs once, at the first call, so later calls only return the pointer
  // it found.
  static const standin::NodeType* type = [] {
    std::string error;
    if (!standin::LoadPlugin(CONTROLNET_PLUGIN_PATH, &error)) Fail(error);
    const standin::NodeType* found = standin::FindNodeType("controlNet");
    if (found == nullptr || found->driver == nullptr) Fail("no controlNet driver in the plug-in");
    return found;
  }();
  return *type;
}

DriverNode::DriverNode() {
  // Called for its side effect: the plug-in has to be loaded before a node of its type can be
  // created.
  ControlNetType();
  // Shared by all instances and never reset, so nodes alive at the same time get different names:
  // bench_driver0, bench_driver1 and so on.
  static std::atomic<int> counter{0};
  std::string error;
  node_ = standin::CreateNode("controlNet", "bench_driver" + std::to_string(counter++), &error);
  if (node_ == nullptr) Fail(error);
}

DriverNode::~DriverNode() { standin::DestroyNode(node_); }

void DriverNode::Set(const std::string& name, const std::string& text) {
  std::string error;
  if (!standin::SetParamFromText(node_, name, text, &error)) Fail(error);
}

void SetResolution(int xres, int yres) {
  std::string error;
  if (!standin::SetParam(standin::Options(), "xres", standin::ParamValue::Int(xres), &error) ||
      !standin::SetParam(standin::Options(), "yres", standin::ParamValue::Int(yres), &error)) {
    Fail(error);
  }
}

std::string BenchSourceDir() { return CONTROLNET_BENCH_SOURCE_DIR; }

namespace {
// Constant-initialized, hence already null before any file's dynamic initializers run. A
// RegisterChild call made from such an initializer is therefore not overwritten later.
ChildMain g_child = nullptr;
}  // namespace

void RegisterChild(ChildMain child) { g_child = child; }

void UseModule(const std::string& name) {
  static std::string current;
  if (current == name) return;
  std::string error;
  // The old module is forgotten first because Python's import reuses a loaded module without
  // searching the path. The new directory goes to the front so that it wins over directories added
  // by earlier calls, which are not removed here.
  if (!standin::ForgetPythonModule("mtoa_callbacks", &error) ||
      !standin::PrependPythonPath(BenchSourceDir() + "/python/" + name, &error)) {
    Fail(error);
  }
  current = name;
}

std::vector<std::pair<int, std::string>> TakeKeptImages() {
  std::vector<std::pair<int, std::string>> images;
  // main runs the benchmarks with the interpreter lock given up, so it is taken here. It is
  // declared before `list` so that the reference is dropped while the lock is still held.
  controlnet::py::GilGuard gil;
  // A borrowed reference from the table of loaded modules. Nothing is imported here, so before the
  // driver's first import the result is simply empty.
  PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), "mtoa_callbacks");
  if (module == nullptr) return images;
  controlnet::py::Ref list(PyObject_GetAttrString(module, "images"));
  if (!list || !PyList_Check(list.get())) {
    // A module without `images` leaves an AttributeError set, which would otherwise surface in a
    // later, unrelated Python call.
    PyErr_Clear();
    return images;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(list.get(), i);
    PyObject* bytes = PyTuple_GetItem(item, 1);
    // The length is passed explicitly because image bytes may contain zeros, which would end a C
    // string early.
    images.emplace_back(
        static_cast<int>(PyLong_AsLong(PyTuple_GetItem(item, 0))),
        std::string(PyBytes_AsString(bytes), static_cast<std::size_t>(PyBytes_Size(bytes))));
  }
  // Empties the list in place, so the module keeps the same list object and the next take returns
  // only newer images.
  PyList_SetSlice(list.get(), 0, PyList_GET_SIZE(list.get()), nullptr);
  return images;
}

std::vector<uint8_t> SyntheticFrame(int width, int height, int channels) {
  std::vector<uint8_t> frame(static_cast<std::size_t>(width) * height * channels);
  uint32_t state = 12345u;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Sky-to-floor gradient with a soft texture.
      int c[4] = {40 + y * 120 / height, 60 + (x + y) % 97, 90 + x * 100 / width, 255};
      // Boxes with long straight borders.
      if (x > width / 10 && x < width * 4 / 10 && y > height / 4 && y < height * 3 / 4) {
        // Later shapes overwrite earlier ones, so their order is part of the picture. At 1920 x
        // 1080 this box covers x 193 to 767 and y 271 to 809.
        c[0] = 200, c[1] = 60, c[2] = 40;
      }
      if (x > width / 2 && x < width * 9 / 10 && y > height / 3 && y < height * 2 / 3) {
        c[0] = 30, c[1] = 180, c[2] = 220;
      }
      if (y > height * 4 / 5) c[0] = c[1] = c[2] = 110;                     // the floor
      // At height 1080 the band follows x = 2y - 540. Row 300 gives x = 60, so pixels 57 to 63 are
      // dark.
      if (std::abs((x - 2 * y) + height / 2) < 4) c[0] = c[1] = c[2] = 10;  // a diagonal band
      // Checker patch: many short edges.
      if (x > width * 6 / 10 && x < width * 8 / 10 && y > height * 7 / 10 && y < height * 8 / 10 &&
          ((x / 24 + y / 24) % 2 == 0)) {
        c[0] = c[1] = c[2] = 240;
      }
      state = state * 1664525u + 1013904223u;
      // The top byte modulo 7 gives 0 to 6, so the noise is -3 to 3. One value serves all three
      // colours of a pixel, and the state advances once per pixel whatever the channel count, so
      // three- and four-channel frames agree in colour.
      const int noise = static_cast<int>((state >> 24) % 7) - 3;
      uint8_t* p = &frame[(static_cast<std::size_t>(y) * width + x) * channels];
      for (int i = 0; i < channels; ++i) {
        const int v = c[i] + (i < 3 ? noise : 0);
        p[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  return frame;
}

std::vector<standin::SceneNode> TwoFigureScene() {
  // Parents are row numbers, so inserting or moving a row means renumbering the parents that refer
  // to rows after it.
  struct Bone {
    const char* name;
    int parent;  // index within the figure, -1 for the root
    double x, y, z;
  };
  // A rig's joints: the keypoint joints and the ones between them.
  static const Bone kFigure[] = {
      {"Hips", -1, 0.0, 1.00, 0.0},
      {"Spine", 0, 0.0, 1.10, 0.0},
      {"Spine1", 1, 0.0, 1.20, 0.0},
      {"Spine2", 2, 0.0, 1.30, 0.0},
      {"Spine3", 3, 0.0, 1.42, 0.0},
      {"Neck", 4, 0.0, 1.55, 0.0},
      {"Head", 5, 0.0, 1.68, 0.0},
      {"RightEye", 6, -0.04, 1.72, 0.08},
      {"LeftEye", 6, 0.04, 1.72, 0.08},
      {"RightEar", 6, -0.09, 1.69, 0.0},
      {"LeftEar", 6, 0.09, 1.69, 0.0},
      {"RightShoulder", 4, -0.08, 1.45, 0.0},
      {"RightArm", 11, -0.20, 1.44, 0.0},
      {"RightForeArm", 12, -0.42, 1.22, 0.05},
      {"RightHand", 13, -0.58, 1.02, 0.10},
      {"RightHandIndex1", 14, -0.62, 0.96, 0.10},
      {"LeftShoulder", 4, 0.08, 1.45, 0.0},
      {"LeftArm", 16, 0.20, 1.44, 0.0},
      {"LeftForeArm", 17, 0.40, 1.20, 0.0},
      {"LeftHand", 18, 0.52, 0.98, 0.05},
      {"LeftHandIndex1", 19, 0.55, 0.92, 0.05},
      {"RightUpLeg", 0, -0.10, 0.95, 0.0},
      {"RightLeg", 21, -0.12, 0.52, 0.02},
      {"RightFoot", 22, -0.13, 0.08, 0.0},
      {"RightToeBase", 23, -0.13, 0.02, 0.12},
      {"LeftUpLeg", 0, 0.10, 0.95, 0.0},
      {"LeftLeg", 25, 0.14, 0.52, 0.0},
      {"LeftFoot", 26, 0.16, 0.08, 0.0},
      {"LeftToeBase", 27, 0.16, 0.02, 0.12},
  };
  std::vector<standin::SceneNode> nodes;
  standin::SceneNode group;
  group.name = "characters";
  group.is_joint = false;
  // The group has to be node 0, because both figures' roots name index 0 as their parent.
  nodes.push_back(group);
  const struct {
    const char* ns;
    double offset;
  } figures[] = {{"dancerA:", -0.8}, {"dancerB:", 0.8}};
  for (const auto& figure : figures) {
    const int base = static_cast<int>(nodes.size());
    for (const Bone& bone : kFigure) {
      standin::SceneNode node;
      node.name = std::string(figure.ns) + bone.name;
      // Turns a row number into a scene index. With 29 rows, base is 1 for the first figure and 30
      // for the second, so the second figure's Head, whose parent is row 5, gets parent 35, its
      // own Neck.
      node.parent = bone.parent < 0 ? 0 : base + bone.parent;
      // Positions are in world space, not relative to the parent, so every joint needs the offset,
      // not just the root.
      node.world_translation[0] = bone.x + figure.offset;
      node.world_translation[1] = bone.y;
      node.world_translation[2] = bone.z;
      nodes.push_back(node);
    }
  }
  return nodes;
}

void SetFigureCamera(int width, int height) {
  const standin::CameraMatrices m = standin::LookAtCamera(
      AtVector(0.0f, 0.9f, 3.2f), AtVector(0.0f, 0.9f, 0.0f), AtVector(0.0f, 1.0f, 0.0f), 60.0f,
      static_cast<float>(width) / static_cast<float>(height));
  standin::SetCameraMatrices(m.world_to_camera, m.world_to_screen);
}

void SetCamera(int width, int height) {
  const standin::CameraMatrices m = standin::LookAtCamera(
      AtVector(1.0f, 2.0f, 6.0f), AtVector(0.0f, 0.5f, 0.0f), AtVector(0.0f, 1.0f, 0.0f), 54.0f,
      static_cast<float>(width) / static_cast<float>(height));
  standin::SetCameraMatrices(m.world_to_camera, m.world_to_screen);
}

void TrimLog(benchmark::State& state, int64_t every) {
  // `every` is a divisor and must not be zero.
  if (state.iterations() % every != 0) return;
  state.PauseTiming();
  standin::ClearLog();
  state.ResumeTiming();
}

}  // namespace bench

// Every benchmark program runs inside a host that has started Python and
// given up the interpreter lock, with the do-nothing module importable.
int main(int argc, char** argv) {
  // Handled before Google Benchmark sees the arguments, since it would report --child as
  // unrecognized. The child function's result becomes the exit status, which the parent process
  // can check.
  if (argc == 3 && std::string(argv[1]) == "--child" && bench::g_child != nullptr) {
    standin::SetLogEchoLevel(standin::LogLevel::Error);
    standin::PythonInterpreter python;
    bench::UseModule("noop");
    return bench::g_child(argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  standin::SetLogEchoLevel(standin::LogLevel::Error);
  // Must come before UseModule, which works on the running interpreter, and must live until the
  // last benchmark has finished.
  standin::PythonInterpreter python;
  bench::UseModule("noop");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
