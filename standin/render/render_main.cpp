// standin-render: the command-line stand-in renderer. Loads the controlNet
// plug-in, builds its node from a scene file, starts Python as the host
// application would, ray-casts the scene in buckets on several threads and
// calls the driver's methods in the real renderer's order and with its
// locking: initialize, open; per bucket needs, prepare (locked), process (in
// parallel), write (locked); close once; finish.
//
// Exit status: 0 the render completed and the renderer log holds no error
// line from it; 1 it completed but the log holds errors (for example the
// driver could not import mtoa_callbacks) or the renderer itself failed;
// 2 nothing was rendered: a bad command line, scene file, parameter or plug-in.
// Python threads a module leaves running (no daemons) get two seconds after
// the render; then a warning names them and the program exits without them.
#include "host/python_guard.h"  // first: Python.h precedes standard headers

#include <limits.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(CONTROLNET_OPENCV_ON_CALLING_THREAD)
#include <opencv2/core/utility.hpp>
#endif

#include "standin/render/raycast.h"
#include "standin/render/scene.h"
#include "standin/render_host.h"
#include "standin/standin.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRenderErrors = 1;
constexpr int kExitRefused = 2;

// How long a module's threads get to end after the render before the
// program exits without them.
constexpr std::chrono::milliseconds kPythonThreadPatience{2000};

struct Settings {
  std::string scene_path;
  std::string plugin_path;
  std::vector<std::string> sets;
  std::vector<std::string> python_paths;
  std::string output_dir;
  int threads = 0;
  int bucket_size = 64;
  bool parallel_write = false;
  bool stats = false;
  bool quiet = false;
  bool verbose = false;
  bool trace = false;
};

// One message line on stderr: "standin-render: <kind>: <text>".
void PrintMessage(const char* kind, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
void PrintMessage(const char* kind, const char* format, va_list args) {
  std::fprintf(stderr, "standin-render: %s: ", kind);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

void Error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintMessage("error", format, args);
  va_end(args);
}

void Warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Warn(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintMessage("warning", format, args);
  va_end(args);
}

// The folder of this executable, from /proc/self/exe, so that the built
// plug-in next to it is found wherever the program is started from.
std::string ExecutableDir() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  buffer[n] = '\0';
  return std::filesystem::path(buffer).parent_path().string();
}

// One line per driver method call, with --trace; lines of several threads
// never interleave.
class Tracer {
 public:
  explicit Tracer(bool on) : on_(on) {}
  void operator()(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (!on_) return;
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(stderr, "[trace] %s\n", text);
  }

 private:
  bool on_;
  std::mutex mutex_;
};

// `front` goes before everything (so a user's own mtoa_callbacks wins),
// PYTHONPATH stays where the interpreter put it (next), and the reference
// module's folder comes last.
void SetUpPythonPath(const std::vector<std::string>& front, const std::string& module_dir) {
  controlnet::py::GilGuard gil;
  PyObject* path = PySys_GetObject("path");  // borrowed
  if (path == nullptr || !PyList_Check(path)) return;
  Py_ssize_t at = 0;
  for (const std::string& dir : front) {
    controlnet::py::Ref item(PyUnicode_DecodeFSDefault(dir.c_str()));
    if (!item) {
      PyErr_Clear();
      continue;
    }
    PyList_Insert(path, at++, item.get());
  }
  controlnet::py::Ref item(PyUnicode_DecodeFSDefault(module_dir.c_str()));
  if (item) PyList_Append(path, item.get());
  PyErr_Clear();
}

// Where `import mtoa_callbacks` would load from, without importing it; ""
// when it cannot be found.
std::string FindCallbackModule() {
  controlnet::py::GilGuard gil;
  std::string origin;
  controlnet::py::Ref util(PyImport_ImportModule("importlib.util"));
  controlnet::py::Ref module_spec(
      util ? PyObject_CallMethod(util.get(), "find_spec", "s", "mtoa_callbacks") : nullptr);
  if (module_spec && module_spec.get() != Py_None) {
    controlnet::py::Ref where(PyObject_GetAttrString(module_spec.get(), "origin"));
    const char* text =
        where && PyUnicode_Check(where.get()) ? PyUnicode_AsUTF8(where.get()) : nullptr;
    origin = text != nullptr ? text : "(a module without a file)";
  }
  PyErr_Clear();
  return origin;
}

// The threads a module started that still run and are no daemons, by name,
// once they have had `patience` to end: the interpreter's finalisation waits
// for such threads, for ever if they never end. When some are left, Python's
// own stdout and stderr are flushed, since the process then ends without
// finalising.
std::vector<std::string> PythonThreadsLeft(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    std::vector<std::string> names;
    {
      controlnet::py::GilGuard gil;
      controlnet::py::Ref globals(PyDict_New());
      controlnet::py::Ref done(
          globals && PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) == 0
              ? PyRun_String("import sys\n"
                             "t = sys.modules.get('threading')\n"
                             "names = [] if t is None else [x.name for x in t.enumerate()\n"
                             "    if x is not t.main_thread() and not x.daemon and x.is_alive()]\n",
                             Py_file_input, globals.get(), globals.get())
              : nullptr);
      PyObject* list = done ? PyDict_GetItemString(globals.get(), "names") : nullptr;  // borrowed
      for (Py_ssize_t i = 0; list != nullptr && PyList_Check(list) && i < PyList_GET_SIZE(list);
           ++i) {
        const char* name = PyUnicode_Check(PyList_GET_ITEM(list, i))
                               ? PyUnicode_AsUTF8(PyList_GET_ITEM(list, i))
                               : nullptr;
        names.push_back(name != nullptr ? name : "(unnamed)");
      }
      PyErr_Clear();
      if (!names.empty() && std::chrono::steady_clock::now() >= deadline) {
        controlnet::py::Ref flushed(PyRun_String(
            "for s in (sys.stdout, sys.stderr):\n"
            "    try:\n"
            "        s.flush()\n"
            "    except Exception:\n"
            "        pass\n",
            Py_file_input, globals.get(), globals.get()));
        PyErr_Clear();
        return names;
      }
    }
    if (names.empty()) return names;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

struct IteratorDeleter {
  void operator()(AtOutputIterator* iterator) const { standin::DestroyOutputIterator(iterator); }
};
using IteratorPtr = std::unique_ptr<AtOutputIterator, IteratorDeleter>;

struct Output {
  const char* name;
  int pixel_type;
};
// The renderer's output order for every bucket.
constexpr Output kOutputs[] = {{"RGBA", AI_TYPE_RGBA}, {"Z", AI_TYPE_FLOAT}, {"N", AI_TYPE_VECTOR}};

struct Bucket {
  int x, y, width, height;
};

// Scanline order over the data window; the last row and column are cut to it.
std::vector<Bucket> MakeBuckets(const standin_render::Scene& scene, int size) {
  std::vector<Bucket> buckets;
  for (int y = scene.min_y; y <= scene.max_y; y += size) {
    for (int x = scene.min_x; x <= scene.max_x; x += size) {
      buckets.push_back({x, y, std::min(size, scene.max_x - x + 1), std::min(size, scene.max_y - y + 1)});
    }
  }
  return buckets;
}

class Progress {
 public:
  Progress(bool on, std::size_t total) : on_(on), total_(total), start_(Clock::now()) {}

  void Draw(std::size_t done) {
    if (!on_) return;
    constexpr int kWidth = 30;
    const double elapsed = Seconds();
    const int filled = total_ == 0 ? kWidth : static_cast<int>(kWidth * done / total_);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    if (done > 0 && done < total_) {
      const double left = elapsed / static_cast<double>(done) * static_cast<double>(total_ - done);
      std::fprintf(stderr, "\r[%s] %zu/%zu buckets  %.1f s elapsed, about %.1f s left ", bar, done,
                   total_, elapsed, left);
    } else {
      std::fprintf(stderr, "\r[%s] %zu/%zu buckets  %.1f s elapsed                  ", bar, done,
                   total_, elapsed);
    }
    std::fflush(stderr);
  }
  void Finish() {
    if (on_) std::fputc('\n', stderr);
  }
  double Seconds() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool on_;
  std::size_t total_;
  Clock::time_point start_;
};

struct RenderResult {
  std::size_t buckets = 0;
  std::size_t skipped = 0;
  std::size_t failures = 0;  // buckets the renderer itself could not finish
  double seconds = 0.0;
  // For --stats: the bucket phase (first bucket taken to last thread done),
  // the time spent inside write_bucket calls (under the lock unless
  // --parallel-write) and in driver_close.
  double bucket_seconds = 0.0;
  double write_seconds = 0.0;
  std::size_t write_calls = 0;
  double close_seconds = 0.0;
};

// Renders every bucket and drives the node through one render.
RenderResult RenderScene(const standin_render::Scene& scene, const standin_render::Camera& camera,
                         AtNode* node, const Settings& settings, Tracer& trace) {
  const standin::NodeType* type = standin::TypeOf(node);
  const AtCommonMethods* common = type->common;
  const AtDriverNodeMethods* driver = type->driver;

  std::vector<Output> outputs;
  for (const Output& output : kOutputs) {
    if (driver->DriverSupportsPixelType != nullptr &&
        !driver->DriverSupportsPixelType(node, static_cast<uint8_t>(output.pixel_type))) {
      Warn("the driver does not take output \"%s\" (type %d); it is not sent", output.name,
           output.pixel_type);
      continue;
    }
    outputs.push_back(output);
  }
  const auto make_iterator = [&](const void* const* data) {
    IteratorPtr iterator(standin::CreateOutputIterator());
    std::vector<standin::BucketOutput> list;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      list.push_back({outputs[i].name, outputs[i].pixel_type, data ? data[i] : nullptr});
    }
    standin::SetOutputs(iterator.get(), list);
    return iterator;
  };

  trace("node_initialize");
  if (common->Init != nullptr) common->Init(nullptr, node);
  trace("node_update");
  if (common->Update != nullptr) common->Update(nullptr, node);

  const AtBBox2 display(0, 0, scene.width - 1, scene.height - 1);
  const AtBBox2 data(scene.min_x, scene.min_y, scene.max_x, scene.max_y);
  trace("driver_open display=(%d,%d,%d,%d) data=(%d,%d,%d,%d) bucket_size=%d", display.minx,
        display.miny, display.maxx, display.maxy, data.minx, data.miny, data.maxx, data.maxy,
        settings.bucket_size);
  if (driver->DriverOpen != nullptr) {
    IteratorPtr iterator = make_iterator(nullptr);
    driver->DriverOpen(node, iterator.get(), display, data, settings.bucket_size);
  }

  const std::vector<Bucket> buckets = MakeBuckets(scene, settings.bucket_size);
  RenderResult result;
  result.buckets = buckets.size();
  Progress progress(!settings.quiet && isatty(STDERR_FILENO), buckets.size());

  std::atomic<std::size_t> next{0}, done{0}, skipped{0}, failures{0}, write_calls{0};
  std::atomic<int64_t> write_ns{0};
  std::mutex bucket_lock;  // the renderer's lock around prepare and write
  std::mutex wake_mutex;
  std::condition_variable wake;

  const auto work = [&](uint16_t tid) {
    std::vector<AtRGBA> rgba;
    std::vector<float> depth;
    std::vector<AtVector> normal;
    for (;;) {
      const std::size_t index = next.fetch_add(1);
      if (index >= buckets.size()) break;
      const Bucket& b = buckets[index];
      try {
        const bool needed = driver->DriverNeedsBucket == nullptr ||
                            driver->DriverNeedsBucket(node, b.x, b.y, b.width, b.height, tid);
        trace("needs_bucket %d %d %d %d tid=%u -> %d", b.x, b.y, b.width, b.height,
              static_cast<unsigned>(tid), needed ? 1 : 0);
        if (!needed) {
          ++skipped;
        } else {
          if (driver->DriverPrepareBucket != nullptr) {
            std::lock_guard<std::mutex> lock(bucket_lock);
            trace("prepare_bucket %d %d %d %d tid=%u", b.x, b.y, b.width, b.height,
                  static_cast<unsigned>(tid));
            driver->DriverPrepareBucket(node, b.x, b.y, b.width, b.height, tid);
          }
          const std::size_t count = static_cast<std::size_t>(b.width) * b.height;
          rgba.resize(count);
          depth.resize(count);
          normal.resize(count);
          for (int y = 0; y < b.height; ++y) {
            for (int x = 0; x < b.width; ++x) {
              const standin_render::PixelResult pixel =
                  standin_render::RenderPixel(scene.world, camera, b.x + x, b.y + y, scene.aa_samples);
              const std::size_t at = static_cast<std::size_t>(y) * b.width + x;
              rgba[at] = pixel.rgba;
              depth[at] = pixel.depth;
              normal[at] = pixel.normal;
            }
          }
          // Indexed like kOutputs, filtered like `outputs`.
          std::vector<const void*> arrays;
          for (const Output& output : outputs) {
            arrays.push_back(output.pixel_type == AI_TYPE_RGBA    ? static_cast<const void*>(rgba.data())
                             : output.pixel_type == AI_TYPE_FLOAT ? static_cast<const void*>(depth.data())
                                                                  : static_cast<const void*>(normal.data()));
          }
          // One iterator for both calls, rewound for write_bucket: the same
          // outputs, without interning their names a second time.
          const IteratorPtr iterator = make_iterator(arrays.data());
          if (driver->DriverProcessBucket != nullptr) {
            trace("process_bucket %d %d %d %d tid=%u", b.x, b.y, b.width, b.height,
                  static_cast<unsigned>(tid));
            driver->DriverProcessBucket(node, iterator.get(), nullptr, b.x, b.y, b.width, b.height, tid);
          }
          if (driver->DriverWriteBucket != nullptr) {
            standin::ResetOutputIterator(iterator.get());
            std::unique_lock<std::mutex> lock(bucket_lock, std::defer_lock);
            if (!settings.parallel_write) lock.lock();
            trace("write_bucket %d %d %d %d", b.x, b.y, b.width, b.height);
            const auto write_start = std::chrono::steady_clock::now();
            driver->DriverWriteBucket(node, iterator.get(), nullptr, b.x, b.y, b.width, b.height);
            write_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now() - write_start)
                            .count();
            ++write_calls;
          }
        }
      } catch (const std::exception& e) {
        ++failures;
        Error("bucket at (%d, %d): %s", b.x, b.y, e.what());
      }
      ++done;
      wake.notify_one();
    }
  };

  const auto buckets_start = std::chrono::steady_clock::now();
  const int thread_count = std::max(1, std::min<int>(settings.threads, 65535));
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    try {
      threads.emplace_back(work, static_cast<uint16_t>(t));
    } catch (const std::system_error& e) {
      Warn("could start only %d of %d threads: %s", t, thread_count, e.what());
      break;
    }
  }
  if (threads.empty()) work(0);
  {
    std::unique_lock<std::mutex> lock(wake_mutex);
    while (done.load() < buckets.size()) {
      progress.Draw(done.load());
      wake.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
  for (std::thread& thread : threads) thread.join();
  result.bucket_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - buckets_start).count();
  progress.Draw(done.load());
  progress.Finish();

  trace("driver_close");
  const auto close_start = std::chrono::steady_clock::now();
  if (driver->DriverClose != nullptr) {
    IteratorPtr iterator = make_iterator(nullptr);
    driver->DriverClose(node, iterator.get());
  }
  result.close_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - close_start).count();
  result.write_seconds = static_cast<double>(write_ns.load()) * 1e-9;
  result.write_calls = write_calls.load();
  result.skipped = skipped.load();
  result.failures = failures.load();
  result.seconds = progress.Seconds();
  return result;
}

std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

}  // namespace

// CPython keeps some allocations of imported modules until the process ends;
// a sanitized build's leak checker is told to leave them alone. Only the
// sanitizer runtime calls these.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpython3\nleak:/lib-dynload/\nleak:/dist-packages/\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

int main(int argc, char** argv) {
#if defined(CONTROLNET_OPENCV_ON_CALLING_THREAD)
  // ThreadSanitizer cannot see the hand-offs of OpenCV's thread pool (the
  // library is not instrumented): in that build the plug-in's OpenCV works on
  // the calling thread, as in the test programs. Results are the same.
  cv::setNumThreads(0);
#endif
  Settings settings;
  settings.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  settings.plugin_path = ExecutableDir() + "/controlNet.so";

  CLI::App app{"Renders a scene file through the controlNet driver plug-in, as the real renderer "
               "would call it.",
               "standin-render"};
  app.add_option("scene", settings.scene_path, "Scene file (JSON; see standin/render/SCENE_FORMAT.md)")
      ->required();
  app.add_option("--plugin", settings.plugin_path, "Driver plug-in library (default: controlNet.so next to this program)");
  app.add_option("--set", settings.sets, "Set a driver parameter after the scene's own, typed by its declaration; enumerations by text or index (repeatable)")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false);
  app.add_option("--python-path", settings.python_paths, "Put DIR before everything on Python's path, so that its mtoa_callbacks wins (repeatable)")
      ->type_name("DIR")
      ->allow_extra_args(false);
  app.add_option("-o,--output", settings.output_dir, "Output folder for the callback module (sets CONTROLNET_OUTPUT_DIR)")
      ->type_name("DIR");
  app.add_option("--threads", settings.threads, "Rendering threads (default: all cores)")
      ->check(CLI::Range(1, 1024));
  app.add_option("--bucket-size", settings.bucket_size, "Bucket size in pixels")
      ->capture_default_str()
      ->check(CLI::Range(1, 4096));
  app.add_flag("--parallel-write", settings.parallel_write, "Call write_bucket without the renderer's lock, to stress the driver");
  app.add_flag("-q,--quiet", settings.quiet, "No progress bar and no summary");
  app.add_flag("--stats", settings.stats,
               "Print one line of timings: the bucket phase, the time inside write_bucket calls "
               "and its share of the bucket phase, and driver_close");
  app.add_flag("-v,--verbose", settings.verbose, "Echo every renderer log line, the per-bucket ones too");
  app.add_flag("--trace", settings.trace, "Print every driver method call");
  app.footer(
      "Exit status: 0 rendered, no error in the renderer log; 1 rendered, but the log holds errors\n"
      "(e.g. mtoa_callbacks could not be imported) or the renderer failed; 2 refused before\n"
      "rendering (command line, scene file, parameter or plug-in).");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? kExitOk : kExitRefused;
  }

  standin::SetLogEchoLevel(settings.verbose ? standin::LogLevel::Info : standin::LogLevel::Warning);

  standin_render::Scene scene;
  std::string error;
  if (!standin_render::LoadSceneFile(settings.scene_path, &scene, &error)) {
    Error("%s", error.c_str());
    return kExitRefused;
  }

  if (!standin::LoadPlugin(settings.plugin_path, &error)) {
    Error("%s", error.c_str());
    return kExitRefused;
  }
  if (standin::FindNodeType("controlNet") == nullptr) {
    Error("plug-in '%s' offers no node type named controlNet", settings.plugin_path.c_str());
    return kExitRefused;
  }

  standin::SetParam(standin::Options(), "xres", standin::ParamValue::Int(scene.width), nullptr);
  standin::SetParam(standin::Options(), "yres", standin::ParamValue::Int(scene.height), nullptr);
  AtNode* camera_node = standin::CreateCamera(scene.camera_name, &error);
  if (camera_node == nullptr) {
    Error("%s: camera.name: %s", settings.scene_path.c_str(), error.c_str());
    return kExitRefused;
  }
  standin::SetParam(standin::Options(), "camera", standin::ParamValue::Pointer(camera_node), nullptr);
  const standin_render::Camera camera(scene.camera, scene.width, scene.height);
  standin::SetCameraMatrices(camera.WorldToCamera(), camera.WorldToScreen());

  AtNode* node = standin::CreateNode("controlNet", scene.driver_name, &error);
  if (node == nullptr) {
    Error("%s: driver.name: %s", settings.scene_path.c_str(), error.c_str());
    return kExitRefused;
  }
  for (const standin_render::DriverParam& param : scene.driver_params) {
    if (!standin_render::SetDriverParam(node, param, &error)) {
      Error("%s: %s: %s", settings.scene_path.c_str(), param.path.c_str(), error.c_str());
      return kExitRefused;
    }
  }
  for (const std::string& set : settings.sets) {
    const auto equals = set.find('=');
    if (equals == std::string::npos || equals == 0) {
      Error("--set %s: needs NAME=VALUE", set.c_str());
      return kExitRefused;
    }
    if (!standin::SetParamFromText(node, set.substr(0, equals), set.substr(equals + 1), &error)) {
      Error("--set %s: %s", set.c_str(), error.c_str());
      return kExitRefused;
    }
  }
  if (!standin::SetSceneNodes(scene.scene_nodes, &error)) {
    Error("%s: figures: %s", settings.scene_path.c_str(), error.c_str());
    return kExitRefused;
  }

  // Python reads its environment once, at start.
  if (!settings.output_dir.empty()) setenv("CONTROLNET_OUTPUT_DIR", settings.output_dir.c_str(), 1);
  const char* output_env = std::getenv("CONTROLNET_OUTPUT_DIR");
  const std::string output_dir = AbsolutePath(output_env && *output_env ? output_env : "controlnet_output");
  const char* module_env = std::getenv("CONTROLNET_MODULE_DIR");
  const std::string module_dir = module_env && *module_env ? module_env : CONTROLNET_DEFAULT_MODULE_DIR;

  int status = kExitOk;
  RenderResult result;
  std::vector<std::string> left_threads;
  std::size_t errors_before = standin::LogTexts(standin::LogLevel::Error).size();
  {
    // Started as the host application starts it; its lock is free while the
    // renderer's threads work, and it is finalised when this block ends
    // (unless a module's threads would hold that up: see below).
    auto python = std::make_unique<standin::PythonInterpreter>();
    SetUpPythonPath(settings.python_paths, module_dir);
    const std::string module = FindCallbackModule();
    if (module.empty()) {
      Warn("no module mtoa_callbacks on Python's path (reference module folder: %s); the driver "
           "will log an error for every hand-over",
           module_dir.c_str());
    } else if (settings.verbose) {
      std::fprintf(stderr, "standin-render: mtoa_callbacks from %s\n", module.c_str());
    }
    Tracer trace(settings.trace);
    try {
      result = RenderScene(scene, camera, node, settings, trace);
    } catch (const std::exception& e) {
      Error("render failed: %s", e.what());
      status = kExitRenderErrors;
    }
    trace("node_finish");
    standin::DestroyNode(node);
    left_threads = PythonThreadsLeft(kPythonThreadPatience);
    if (!left_threads.empty()) {
      std::string list;
      for (const std::string& name : left_threads) list += (list.empty() ? "" : ", ") + name;
      Warn("Python thread(s) still running %lld s after the render: %s; exiting without waiting "
           "for them",
           static_cast<long long>(kPythonThreadPatience.count() / 1000), list.c_str());
      // Not finalised: that would wait for them. The process ends with
      // _exit below, before anything else is torn down under their feet.
      python.release();
    }
  }

  const std::size_t errors = standin::LogTexts(standin::LogLevel::Error).size() - errors_before;
  const standin::AllocStats alloc = standin::GetAllocStats();
  if (alloc.blocks_outstanding != 0) {
    Warn("the driver left %zu block(s), %zu bytes, allocated", alloc.blocks_outstanding,
         alloc.bytes_outstanding);
  }
  if (!settings.quiet) {
    std::string region;
    if (scene.has_region) {
      region = " region (" + std::to_string(scene.min_x) + "," + std::to_string(scene.min_y) + ")-(" +
               std::to_string(scene.max_x) + "," + std::to_string(scene.max_y) + ")";
    }
    std::printf("standin-render: %dx%d%s, %zu buckets of %d px (%zu declined by the driver) on %d "
                "threads in %.2f s; output folder %s\n",
                scene.width, scene.height, region.c_str(), result.buckets, settings.bucket_size,
                result.skipped, settings.threads, result.seconds, output_dir.c_str());
    std::fflush(stdout);
  }
  if (settings.stats) {
    // One line, key=value, for scripts (bench/scaling_threads.py). With the
    // renderer's lock, write_share is the part of the bucket phase during
    // which the lock was held by write_bucket calls.
    std::printf("standin-render: stats: threads=%d buckets=%zu render_s=%.6f write_bucket_s=%.6f "
                "write_bucket_calls=%zu write_share=%.4f close_s=%.6f\n",
                settings.threads, result.buckets, result.bucket_seconds, result.write_seconds,
                result.write_calls,
                result.bucket_seconds > 0.0 ? result.write_seconds / result.bucket_seconds : 0.0,
                result.close_seconds);
    std::fflush(stdout);
  }
  if (errors > 0) {
    std::fprintf(stderr, "standin-render: the renderer log holds %zu error line(s) from this render\n",
                 errors);
    status = kExitRenderErrors;
  }
  if (result.failures > 0) status = kExitRenderErrors;
  if (!left_threads.empty()) {
    std::fflush(nullptr);
    _exit(status);
  }
  return status;
}
