// standin-render: the command-line stand-in renderer. Loads the controlNet
// plug-in, builds its node from a scene file, starts Python as the host
// application would, ray-casts the scene in buckets on several threads and
// calls the driver's methods in the real renderer's order and with its
// locking: initialise once; then for every render (one, or --renders N, each
// a series of passes with --progressive, for every frame of --frames A-B)
// update, open, per bucket needs, prepare (locked), process (in parallel),
// write (locked), close; finish.
//
// Exit status: 0 the render completed and the renderer log holds no error
// line from it; 1 it completed but the log holds errors (for example the
// driver could not import mtoa_callbacks; in a shot, errors in any frame) or
// the renderer itself failed; 2 nothing was rendered: a bad command line,
// scene file (any of its frames), parameter or plug-in.
// Python threads a module leaves running (no daemons) get two seconds after
// the render; then a warning names them and the program exits without them.
#include "host/python_guard.h"  // first: Python.h precedes standard headers

#include <limits.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(CONTROLNET_OPENCV_ON_CALLING_THREAD)
#include <opencv2/core/utility.hpp>
#endif

#include "standin/python_host.h"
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
  bool progressive = false;
  int renders = 1;
  std::string frames;  // --frames A-B
  int frame = 0;       // --frame N
  bool frames_given = false;
  bool frame_given = false;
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
  void operator()(const std::string& line) {
    if (!on_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(stderr, "[trace] %s\n", line.c_str());
  }

 private:
  bool on_;
  std::mutex mutex_;
};

// `front` goes before everything (so a user's own mtoa_callbacks wins), then
// the stand-in's `arnold` package (ahead of any other on PYTHONPATH, which
// would load another renderer), PYTHONPATH stays where the interpreter put
// it, and the reference module's folder comes last.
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
  controlnet::py::Ref arnold(PyUnicode_DecodeFSDefault(CONTROLNET_STANDIN_PYTHON_DIR));
  if (arnold) PyList_Insert(path, at, arnold.get());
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
        controlnet::py::Ref flushed(
            PyRun_String("for s in (sys.stdout, sys.stderr):\n"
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

struct Output {
  const char* name;
  int pixel_type;
};
// The renderer's output order for every bucket.
constexpr Output kOutputs[] = {{"RGBA", AI_TYPE_RGBA}, {"Z", AI_TYPE_FLOAT}, {"N", AI_TYPE_VECTOR}};

// Scanline order over the data window; the last row and column are cut to it.
std::vector<standin::BucketRect> MakeBuckets(const standin_render::Scene& scene, int size) {
  std::vector<standin::BucketRect> buckets;
  for (int y = scene.min_y; y <= scene.max_y; y += size) {
    for (int x = scene.min_x; x <= scene.max_x; x += size) {
      buckets.push_back(
          {x, y, std::min(size, scene.max_x - x + 1), std::min(size, scene.max_y - y + 1)});
    }
  }
  return buckets;
}

// The frames a run renders: --frames A-B or --frame N (a sequence, as the
// renderer renders a shot), else the one frame of a plain render.
struct FrameRange {
  bool sequence = false;
  int first = 0;
  int last = 0;
  std::size_t count() const { return static_cast<std::size_t>(last - first) + 1; }
};

constexpr long kMaxFrames = 100000;

// "A-B" with A <= B (either may be negative: "-5--1"); false otherwise.
bool ParseFrameRange(const std::string& text, FrameRange* range) {
  const char* s = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long first = std::strtol(s, &end, 10);
  if (end == s || *end != '-' || errno != 0) return false;
  const char* second = end + 1;
  const long last = std::strtol(second, &end, 10);
  if (end == second || *end != '\0' || errno != 0) return false;
  if (first > last || first < -1000000000L || last > 1000000000L || last - first >= kMaxFrames) {
    return false;
  }
  range->sequence = true;
  range->first = static_cast<int>(first);
  range->last = static_cast<int>(last);
  return true;
}

// One render of the run: its frame, which of the --renders of that frame it
// belongs to, and its samples per pixel side.
struct Pass {
  int frame = 0;
  std::size_t frame_index = 0;  // in the run's frames
  int render = 0;
  int aa_samples = 1;
};

// For every frame, --renders N times the scene; with --progressive each
// render is a series of passes of rising quality (1, then 2, then the
// scene's own samples per pixel side), each a whole render through the
// driver.
std::vector<Pass> PlanPasses(const FrameRange& frames, int renders, bool progressive,
                             int scene_aa) {
  std::vector<int> ladder;
  if (progressive) {
    for (int aa : {1, 2}) {
      if (aa < scene_aa) ladder.push_back(aa);
    }
  }
  ladder.push_back(scene_aa);
  std::vector<Pass> passes;
  for (std::size_t f = 0; f < frames.count(); ++f) {
    for (int r = 0; r < renders; ++r) {
      for (int aa : ladder) passes.push_back({frames.first + static_cast<int>(f), f, r, aa});
    }
  }
  return passes;
}

// The progress of the whole run. On a terminal: one bar over every pass's
// buckets (and, in a sequence, the frame it is at), its end estimated from
// the buckets done per second since the current pass began; elsewhere one
// line per pass.
class Progress {
 public:
  Progress(bool on, const FrameRange& frames, const std::vector<Pass>& plan,
           std::size_t buckets_per_pass)
      : on_(on),
        tty_(isatty(STDERR_FILENO) != 0),
        frames_(frames),
        plan_(plan),
        passes_(plan.size()),
        per_frame_(plan.empty() ? 1 : plan.size() / frames.count()),
        per_pass_(buckets_per_pass),
        start_(Clock::now()),
        pass_start_(start_) {}

  void BeginPass(std::size_t index) {
    pass_ = index;
    pass_start_ = Clock::now();
  }
  void Buckets(std::size_t done) { Draw(done, false); }
  void Closing() { Draw(per_pass_, true); }
  void EndPass(const standin::RenderStats& stats, std::size_t errors) {
    if (!on_) return;
    if (tty_) {
      if (pass_ + 1 == passes_) {
        Draw(per_pass_, false);
        std::fputc('\n', stderr);
      }
      return;
    }
    const Pass& pass = plan_[pass_];
    std::string where;
    if (frames_.sequence) {
      where = "frame " + std::to_string(pass.frame) + " (" + std::to_string(pass.frame_index + 1) +
              "/" + std::to_string(frames_.count()) + ")";
      if (per_frame_ > 1) {
        where += ", pass " + std::to_string(pass_ % per_frame_ + 1) + "/" +
                 std::to_string(per_frame_) + " (render " + std::to_string(pass.render + 1) +
                 ", aa_samples " + std::to_string(pass.aa_samples) + ")";
      }
    } else {
      where = "pass " + std::to_string(pass_ + 1) + "/" + std::to_string(passes_) + " (render " +
              std::to_string(pass.render + 1) + ", aa_samples " + std::to_string(pass.aa_samples) +
              ")";
    }
    std::string logged;
    if (errors > 0) logged = ", " + std::to_string(errors) + " error line(s) logged";
    std::fprintf(stderr, "standin-render: %s: %zu buckets in %.2f s, close %.2f s%s\n",
                 where.c_str(), stats.buckets, stats.bucket_seconds, stats.close_seconds,
                 logged.c_str());
  }
  double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

 private:
  using Clock = std::chrono::steady_clock;

  void Draw(std::size_t done_in_pass, bool closing) {
    if (!on_ || !tty_) return;
    constexpr int kWidth = 30;
    const std::size_t total = passes_ * per_pass_;
    const std::size_t done = pass_ * per_pass_ + std::min(done_in_pass, per_pass_);
    const int filled = total == 0 ? kWidth : static_cast<int>(kWidth * done / total);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    char where[64] = "";
    int used = 0;
    if (frames_.sequence && pass_ < plan_.size()) {
      used = std::snprintf(where, sizeof where, "frame %d (%zu/%zu)  ", plan_[pass_].frame,
                           plan_[pass_].frame_index + 1, frames_.count());
    }
    const std::size_t passes_shown = frames_.sequence ? per_frame_ : passes_;
    if (passes_shown > 1 && used >= 0 && static_cast<std::size_t>(used) < sizeof where) {
      std::snprintf(where + used, sizeof where - used, "pass %zu/%zu  ", pass_ % passes_shown + 1,
                    passes_shown);
    }
    const double in_pass = std::chrono::duration<double>(Clock::now() - pass_start_).count();
    if (closing) {
      std::fprintf(stderr, "\r[%s] %sclosing  %.1f s elapsed                         ", bar, where,
                   Seconds());
    } else if (done_in_pass > 0 && done < total) {
      const double rate = static_cast<double>(done_in_pass) / std::max(in_pass, 1e-9);
      std::fprintf(stderr, "\r[%s] %s%zu/%zu buckets  %.1f s elapsed, about %.1f s left ", bar,
                   where, done, total, Seconds(), static_cast<double>(total - done) / rate);
    } else {
      std::fprintf(stderr, "\r[%s] %s%zu/%zu buckets  %.1f s elapsed                  ", bar, where,
                   done, total, Seconds());
    }
    std::fflush(stderr);
  }

  bool on_;
  bool tty_;
  FrameRange frames_;
  const std::vector<Pass>& plan_;
  std::size_t passes_;
  std::size_t per_frame_;
  std::size_t per_pass_;
  std::size_t pass_ = 0;
  Clock::time_point start_;
  Clock::time_point pass_start_;
};

// One pass of the run: what it took, the error lines the renderer logged
// during it, the whole time from its frame's set-up (for the first pass of
// a frame) to the end of its close, and the process's resident memory then.
struct PassRecord {
  Pass pass;
  standin::RenderStats stats;
  std::size_t errors = 0;
  double seconds = 0.0;
  long rss_kb = 0;
};

// The whole run: the node initialised once, then every pass rendered through
// it by the one call sequencer.
struct RunResult {
  std::size_t buckets = 0;  // per pass
  std::size_t skipped = 0;  // in the last pass
  std::size_t failures = 0;
  std::size_t errors = 0;  // error lines logged while rendering
  std::vector<int> frames_with_errors;
  double seconds = 0.0;
  std::vector<PassRecord> passes;
};

long ResidentKilobytes() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// What the renderer holds of a frame's scene: the options' frame, the
// camera's matrices and the joints the skeleton image walks. False, with an
// error printed, when the frame's scene cannot be made.
bool SetUpFrame(const standin_render::Scene& scene, int frame, standin_render::Scene* shot,
                std::optional<standin_render::Camera>* camera) {
  std::string error;
  if (!standin_render::SceneAtFrame(scene, frame, shot, &error)) {
    Error("%s", error.c_str());
    return false;
  }
  camera->emplace(shot->camera, shot->width, shot->height);
  standin::SetCameraMatrices((*camera)->WorldToCamera(), (*camera)->WorldToScreen());
  if (!standin::SetSceneNodes(shot->scene_nodes, &error)) {
    Error("frame %d: figures: %s", frame, error.c_str());
    return false;
  }
  standin::SetParam(standin::Options(), "frame",
                    standin::ParamValue::Float(static_cast<float>(frame)), nullptr);
  return true;
}

// The renderer's job for every pass: the outputs the driver takes, in the
// renderer's order, and the shot's windows and buckets.
standin::RenderJob MakeJob(const standin_render::Scene& scene, AtNode* node,
                           const Settings& settings) {
  standin::RenderJob job;
  for (const Output& output : kOutputs) {
    const standin::NodeType* type = standin::TypeOf(node);
    if (type->driver->DriverSupportsPixelType != nullptr &&
        !type->driver->DriverSupportsPixelType(node, static_cast<uint8_t>(output.pixel_type))) {
      Warn("the driver does not take output \"%s\" (type %d); it is not sent", output.name,
           output.pixel_type);
      continue;
    }
    job.outputs.push_back({output.name, output.pixel_type});
  }
  // The frame's size and window are the shot's: they cannot be animated.
  job.display_window = AtBBox2(0, 0, scene.width - 1, scene.height - 1);
  job.data_window = AtBBox2(scene.min_x, scene.min_y, scene.max_x, scene.max_y);
  job.bucket_size = settings.bucket_size;
  job.buckets = MakeBuckets(scene, settings.bucket_size);
  job.threads = settings.threads;
  job.parallel_write = settings.parallel_write;
  return job;
}

// The current frame's scene and camera, replaced between frames only, and
// the current pass's samples per pixel side.
struct CurrentFrame {
  standin_render::Scene shot;
  std::optional<standin_render::Camera> camera;
  int aa_samples = 1;
};

// Per thread: the samples of its current bucket.
struct Samples {
  std::vector<AtRGBA> rgba;
  std::vector<float> depth;
  std::vector<AtVector> normal;
};

// Ray-casts bucket `b` of the current frame into `s` and points each output
// at its samples.
void RenderBucket(const CurrentFrame& frame, const std::vector<standin::OutputSpec>& outputs,
                  const standin::BucketRect& b, Samples& s, std::vector<const void*>& data) {
  const std::size_t count = static_cast<std::size_t>(b.width) * b.height;
  s.rgba.resize(count);
  s.depth.resize(count);
  s.normal.resize(count);
  for (int y = 0; y < b.height; ++y) {
    for (int x = 0; x < b.width; ++x) {
      const standin_render::PixelResult pixel = standin_render::RenderPixel(
          frame.shot.world, *frame.camera, b.x + x, b.y + y, frame.aa_samples);
      const std::size_t at = static_cast<std::size_t>(y) * b.width + x;
      s.rgba[at] = pixel.rgba;
      s.depth[at] = pixel.depth;
      s.normal[at] = pixel.normal;
    }
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const int type = outputs[i].pixel_type;
    data[i] = type == AI_TYPE_RGBA    ? static_cast<const void*>(s.rgba.data())
              : type == AI_TYPE_FLOAT ? static_cast<const void*>(s.depth.data())
                                      : static_cast<const void*>(s.normal.data());
  }
}

// A rendered pass into the run's totals; a frame with errors is listed once.
void AddPass(const PassRecord& record, RunResult* result) {
  result->skipped = record.stats.skipped;
  result->failures += record.stats.failures;
  result->errors += record.errors;
  if ((record.errors > 0 || record.stats.failures > 0) &&
      (result->frames_with_errors.empty() ||
       result->frames_with_errors.back() != record.pass.frame)) {
    result->frames_with_errors.push_back(record.pass.frame);
  }
  result->passes.push_back(record);
}

// Every pass of the run through the one node, initialised once.
RunResult RenderPasses(const standin_render::Scene& scene, const FrameRange& frames, AtNode* node,
                       const Settings& settings, Tracer& trace) {
  standin::RenderHost host(node);
  host.SetTrace([&trace](const std::string& line) { trace(line); });

  standin::RenderJob job = MakeJob(scene, node, settings);
  CurrentFrame current;
  current.aa_samples = scene.aa_samples;
  std::vector<Samples> samples(static_cast<std::size_t>(std::max(1, settings.threads)));
  job.render_bucket = [&](const standin::BucketRect& b, uint16_t tid,
                          std::vector<const void*>& data) {
    RenderBucket(current, job.outputs, b, samples[tid % samples.size()], data);
  };
  job.failed = [](const standin::BucketRect& b, const char* why) {
    Error("bucket at (%d, %d): %s", b.x, b.y, why);
  };

  const std::vector<Pass> passes =
      PlanPasses(frames, settings.renders, settings.progressive, scene.aa_samples);
  Progress progress(!settings.quiet, frames, passes, job.buckets.size());
  job.progress = [&](std::size_t done) {
    if (done >= job.buckets.size()) {
      progress.Closing();
    } else {
      progress.Buckets(done);
    }
  };

  RunResult result;
  result.buckets = job.buckets.size();
  host.Initialize();
  std::size_t frame_set_up = 0;
  bool frame_ready = false;
  for (std::size_t i = 0; i < passes.size(); ++i) {
    const auto start = std::chrono::steady_clock::now();
    // Only this pass's lines are kept: the count is its errors, and a long
    // sequence does not grow the log.
    standin::ClearLog();
    PassRecord record;
    record.pass = passes[i];
    if (i == 0 || frame_set_up != passes[i].frame_index) {
      frame_set_up = passes[i].frame_index;
      frame_ready = SetUpFrame(scene, passes[i].frame, &current.shot, &current.camera);
      // Every frame was checked before the run; should one still fail, the
      // sequence goes on without it.
      if (!frame_ready) result.frames_with_errors.push_back(passes[i].frame);
    }
    if (!frame_ready) continue;
    current.aa_samples = passes[i].aa_samples;
    progress.BeginPass(i);
    record.stats = host.Render(job);
    record.errors = standin::LogTexts(standin::LogLevel::Error).size();
    record.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    record.rss_kb = ResidentKilobytes();
    progress.EndPass(record.stats, record.errors);
    AddPass(record, &result);
  }
  result.seconds = progress.Seconds();
  return result;
}

// The summary line and, with --stats, one line of timings per pass.
void PrintSummary(const Settings& settings, const standin_render::Scene& scene,
                  const FrameRange& frames, const RunResult& result,
                  const std::string& output_dir) {
  if (!settings.quiet) {
    std::string region;
    if (scene.has_region) {
      region = " region (" + std::to_string(scene.min_x) + "," + std::to_string(scene.min_y) +
               ")-(" + std::to_string(scene.max_x) + "," + std::to_string(scene.max_y) + ")";
    }
    std::string passes;
    std::string rate;
    if (frames.sequence) {
      const std::size_t per_frame = result.passes.size() / frames.count();
      passes = std::to_string(frames.count()) + (frames.count() == 1 ? " frame (" : " frames (") +
               std::to_string(frames.first) +
               (frames.count() == 1 ? "" : "-" + std::to_string(frames.last)) + ") of " +
               (per_frame > 1 ? std::to_string(per_frame) + " passes of " : "");
      char text[64];
      std::snprintf(
          text, sizeof text, ", %.2f frames/s",
          result.seconds > 0.0 ? static_cast<double>(frames.count()) / result.seconds : 0.0);
      rate = text;
    } else if (result.passes.size() > 1) {
      passes = std::to_string(result.passes.size()) + " passes of ";
    }
    std::printf(
        "standin-render: %dx%d%s, %s%zu buckets of %d px (%zu declined by the driver) on %d "
        "threads in %.2f s%s; output folder %s\n",
        scene.width, scene.height, region.c_str(), passes.c_str(), result.buckets,
        settings.bucket_size, result.skipped, settings.threads, result.seconds, rate.c_str(),
        output_dir.c_str());
    std::fflush(stdout);
  }
  if (!settings.stats) return;
  // key=value, for scripts (bench/scaling_threads.py, bench/animation_cost.py).
  // With the renderer's lock, write_share is the part of the bucket phase
  // during which the lock was held by write_bucket calls.
  for (std::size_t i = 0; i < result.passes.size(); ++i) {
    const PassRecord& record = result.passes[i];
    const standin::RenderStats& stats = record.stats;
    std::string pass;
    if (frames.sequence) pass = "frame=" + std::to_string(record.pass.frame) + " ";
    const std::size_t shown =
        frames.sequence ? result.passes.size() / frames.count() : result.passes.size();
    if (shown > 1) {
      pass += "pass=" + std::to_string(i % shown + 1) + "/" + std::to_string(shown) +
              " aa_samples=" + std::to_string(record.pass.aa_samples) + " ";
    }
    std::printf(
        "standin-render: stats: %sthreads=%d buckets=%zu render_s=%.6f write_bucket_s=%.6f "
        "write_bucket_calls=%zu write_share=%.4f close_s=%.6f pass_s=%.6f rss_kb=%ld\n",
        pass.c_str(), settings.threads, stats.buckets, stats.bucket_seconds, stats.write_seconds,
        stats.write_calls,
        stats.bucket_seconds > 0.0 ? stats.write_seconds / stats.bucket_seconds : 0.0,
        stats.close_seconds, record.seconds, record.rss_kb);
  }
  std::fflush(stdout);
}

std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

// The command line into `settings`. An exit status when the program ends
// here: a bad command line, or --help.
std::optional<int> ParseOptions(int argc, char** argv, Settings* settings) {
  settings->threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  settings->plugin_path = ExecutableDir() + "/controlNet.so";

  CLI::App app{
      "Renders a scene file through the controlNet driver plug-in, as the real renderer "
      "would call it.",
      "standin-render"};
  app.add_option("scene", settings->scene_path,
                 "Scene file (JSON; see standin/render/SCENE_FORMAT.md)")
      ->required();
  app.add_option("--plugin", settings->plugin_path,
                 "Driver plug-in library (default: controlNet.so next to this program)");
  app.add_option("--set", settings->sets,
                 "Set a driver parameter after the scene's own, typed by its declaration; "
                 "enumerations by text or index (repeatable)")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false);
  app.add_option(
         "--python-path", settings->python_paths,
         "Put DIR before everything on Python's path, so that its mtoa_callbacks wins (repeatable)")
      ->type_name("DIR")
      ->allow_extra_args(false);
  app.add_option("-o,--output", settings->output_dir,
                 "Output folder for the callback module (sets CONTROLNET_OUTPUT_DIR)")
      ->type_name("DIR");
  app.add_option("--threads", settings->threads, "Rendering threads (default: all cores)")
      ->check(CLI::Range(1, 1024));
  app.add_option("--bucket-size", settings->bucket_size, "Bucket size in pixels")
      ->capture_default_str()
      ->check(CLI::Range(1, 4096));
  app.add_flag("--progressive", settings->progressive,
               "Render as an interactive session refines: passes of 1, 2, then the scene's "
               "aa_samples per pixel side, each a whole render through the driver");
  app.add_option("--renders", settings->renders,
                 "Render the scene N times with the one driver node, as a session re-renders")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  CLI::Option* frames_option =
      app.add_option("--frames", settings->frames,
                     "Render frames A to B of the scene's animation, each a whole render through "
                     "the one driver node with the options' frame set, as the renderer renders a "
                     "shot")
          ->type_name("A-B");
  CLI::Option* frame_option =
      app.add_option("--frame", settings->frame,
                     "Render frame N of the scene's animation, as a shot of one frame")
          ->type_name("N")
          ->excludes(frames_option);
  frames_option->excludes(frame_option);
  app.add_flag("--parallel-write", settings->parallel_write,
               "Call write_bucket without the renderer's lock, to stress the driver");
  app.add_flag("-q,--quiet", settings->quiet, "No progress bar and no summary");
  app.add_flag("--stats", settings->stats,
               "Print one line of timings: the bucket phase, the time inside write_bucket calls "
               "and its share of the bucket phase, and driver_close");
  app.add_flag("-v,--verbose", settings->verbose,
               "Echo every renderer log line, the per-bucket ones too");
  app.add_flag("--trace", settings->trace, "Print every driver method call");
  app.footer(
      "Exit status: 0 rendered, no error in the renderer log; 1 rendered, but the log holds "
      "errors\n"
      "(e.g. mtoa_callbacks could not be imported; with --frames, in any frame) or the renderer\n"
      "failed; 2 refused before rendering (command line, scene file or any of its frames,\n"
      "parameter or plug-in).");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? kExitOk : kExitRefused;
  }
  settings->frames_given = static_cast<bool>(*frames_option);
  settings->frame_given = static_cast<bool>(*frame_option);
  return std::nullopt;
}

// The scene file, the frames the run renders and the scene at the first of
// them. Every frame is checked before anything renders.
struct Shot {
  standin_render::Scene scene;
  FrameRange frames;
  standin_render::Scene first_frame;
};

// False, with an error printed, when the scene file, the frames asked for or
// any of them cannot be had.
bool LoadShot(const Settings& settings, Shot* shot) {
  std::string error;
  if (!standin_render::LoadSceneFile(settings.scene_path, &shot->scene, &error)) {
    Error("%s", error.c_str());
    return false;
  }
  const standin_render::Scene& scene = shot->scene;
  FrameRange& frames = shot->frames;
  // Without --frames or --frame, one render of the shot's first frame.
  frames.first = frames.last = scene.animation.present ? scene.animation.first_frame : 0;
  if (settings.frames_given && !ParseFrameRange(settings.frames, &frames)) {
    Error("--frames %s: needs A-B, two integer frames with A <= B, at most %ld frames",
          settings.frames.c_str(), kMaxFrames);
    return false;
  }
  if (settings.frame_given) {
    frames.sequence = true;
    frames.first = frames.last = settings.frame;
  }
  for (long f = frames.first; f <= frames.last; ++f) {
    standin_render::Scene at_frame;
    if (!standin_render::SceneAtFrame(scene, static_cast<double>(f), &at_frame, &error)) {
      Error("%s", error.c_str());
      return false;
    }
    if (f == frames.first) shot->first_frame = std::move(at_frame);
    if (!scene.animation.present) break;  // every frame is the same
  }
  return true;
}

// The plug-in loaded, the options and camera set from the scene, and the
// driver node made with the scene's parameters, then --set's, and the first
// frame's figures. Null, with an error printed, when any of it fails.
AtNode* SetUpDriver(const Settings& settings, const Shot& shot) {
  const standin_render::Scene& scene = shot.scene;
  std::string error;
  if (!standin::LoadPlugin(settings.plugin_path, &error)) {
    Error("%s", error.c_str());
    return nullptr;
  }
  if (standin::FindNodeType("controlNet") == nullptr) {
    Error("plug-in '%s' offers no node type named controlNet", settings.plugin_path.c_str());
    return nullptr;
  }

  standin::SetParam(standin::Options(), "xres", standin::ParamValue::Int(scene.width), nullptr);
  standin::SetParam(standin::Options(), "yres", standin::ParamValue::Int(scene.height), nullptr);
  AtNode* camera_node = standin::CreateCamera(scene.camera_name, &error);
  if (camera_node == nullptr) {
    Error("%s: camera.name: %s", settings.scene_path.c_str(), error.c_str());
    return nullptr;
  }
  standin::SetParam(standin::Options(), "camera", standin::ParamValue::Pointer(camera_node),
                    nullptr);
  standin::SetParam(standin::Options(), "fps",
                    standin::ParamValue::Float(static_cast<float>(scene.animation.fps)), nullptr);

  AtNode* node = standin::CreateNode("controlNet", scene.driver_name, &error);
  if (node == nullptr) {
    Error("%s: driver.name: %s", settings.scene_path.c_str(), error.c_str());
    return nullptr;
  }
  for (const standin_render::DriverParam& param : scene.driver_params) {
    if (!standin_render::SetDriverParam(node, param, &error)) {
      Error("%s: %s: %s", settings.scene_path.c_str(), param.path.c_str(), error.c_str());
      return nullptr;
    }
  }
  for (const std::string& set : settings.sets) {
    const auto equals = set.find('=');
    if (equals == std::string::npos || equals == 0) {
      Error("--set %s: needs NAME=VALUE", set.c_str());
      return nullptr;
    }
    if (!standin::SetParamFromText(node, set.substr(0, equals), set.substr(equals + 1), &error)) {
      Error("--set %s: %s", set.c_str(), error.c_str());
      return nullptr;
    }
  }
  if (!standin::SetSceneNodes(shot.first_frame.scene_nodes, &error)) {
    Error("%s: figures: %s", settings.scene_path.c_str(), error.c_str());
    return nullptr;
  }
  return node;
}

// Where the callback module writes, and where the reference module lives.
struct PythonFolders {
  std::string output_dir;
  std::string module_dir;
};

// The environment Python reads once, at start.
PythonFolders SetUpPythonEnvironment(const Settings& settings, const FrameRange& frames) {
  if (!settings.output_dir.empty()) setenv("CONTROLNET_OUTPUT_DIR", settings.output_dir.c_str(), 1);
  // The frames of a sequence, for the callback module (which reads each
  // render's own frame from the options node); a single render has none.
  if (frames.sequence) {
    const std::string range = std::to_string(frames.first) + "-" + std::to_string(frames.last);
    setenv("CONTROLNET_FRAMES", range.c_str(), 1);
  } else {
    unsetenv("CONTROLNET_FRAMES");
  }
  PythonFolders folders;
  const char* output_env = std::getenv("CONTROLNET_OUTPUT_DIR");
  folders.output_dir = AbsolutePath(output_env && *output_env ? output_env : "controlnet_output");
  const char* module_env = std::getenv("CONTROLNET_MODULE_DIR");
  folders.module_dir = module_env && *module_env ? module_env : CONTROLNET_DEFAULT_MODULE_DIR;
  return folders;
}

// The render's result, its status so far, and the Python threads it left.
struct Rendered {
  int status = kExitOk;
  RunResult result;
  std::vector<std::string> left_threads;
};

// Every pass through the node with Python running, then the node destroyed.
// Python is started as the host application starts it; its lock is free
// while the renderer's threads work, and it is finalised on return (unless
// a module's threads would hold that up: see below).
Rendered RenderWithPython(const Settings& settings, const Shot& shot, AtNode* node,
                          const std::string& module_dir) {
  Rendered rendered;
  auto python = std::make_unique<standin::PythonInterpreter>();
  SetUpPythonPath(settings.python_paths, module_dir);
  const std::string module = FindCallbackModule();
  if (module.empty()) {
    Warn(
        "no module mtoa_callbacks on Python's path (reference module folder: %s); the driver "
        "will log an error for every hand-over",
        module_dir.c_str());
  } else if (settings.verbose) {
    std::fprintf(stderr, "standin-render: mtoa_callbacks from %s\n", module.c_str());
  }
  Tracer trace(settings.trace);
  try {
    rendered.result = RenderPasses(shot.scene, shot.frames, node, settings, trace);
  } catch (const std::exception& e) {
    Error("render failed: %s", e.what());
    rendered.status = kExitRenderErrors;
  }
  trace("node_finish");
  standin::DestroyNode(node);
  rendered.left_threads = PythonThreadsLeft(kPythonThreadPatience);
  if (!rendered.left_threads.empty()) {
    std::string list;
    for (const std::string& name : rendered.left_threads) list += (list.empty() ? "" : ", ") + name;
    Warn(
        "Python thread(s) still running %lld s after the render: %s; exiting without waiting "
        "for them",
        static_cast<long long>(kPythonThreadPatience.count() / 1000), list.c_str());
    // Not finalised: that would wait for them. The process ends with
    // _exit in main, before anything else is torn down under their feet.
    python.release();
  }
  return rendered;
}

// What the driver left allocated, the summary, the frames and error lines
// that went wrong; the exit status.
int Report(const Settings& settings, const Shot& shot, const Rendered& rendered,
           const std::string& output_dir) {
  const RunResult& result = rendered.result;
  const FrameRange& frames = shot.frames;
  int status = rendered.status;
  const standin::AllocStats alloc = standin::GetAllocStats();
  if (alloc.blocks_outstanding != 0) {
    Warn("the driver left %zu block(s), %zu bytes, allocated", alloc.blocks_outstanding,
         alloc.bytes_outstanding);
  }
  PrintSummary(settings, shot.scene, frames, result, output_dir);
  if (frames.sequence && !result.frames_with_errors.empty()) {
    std::string list;
    for (int f : result.frames_with_errors) list += (list.empty() ? "" : ", ") + std::to_string(f);
    std::fprintf(stderr, "standin-render: frames with errors: %s (%zu of %zu)\n", list.c_str(),
                 result.frames_with_errors.size(), frames.count());
    status = kExitRenderErrors;
  }
  if (result.errors > 0) {
    std::fprintf(stderr,
                 "standin-render: the renderer log holds %zu error line(s) from this render\n",
                 result.errors);
    status = kExitRenderErrors;
  }
  if (result.failures > 0) status = kExitRenderErrors;
  return status;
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
  if (const std::optional<int> status = ParseOptions(argc, argv, &settings)) return *status;
  standin::SetLogEchoLevel(settings.verbose ? standin::LogLevel::Info : standin::LogLevel::Warning);

  Shot shot;
  if (!LoadShot(settings, &shot)) return kExitRefused;
  AtNode* node = SetUpDriver(settings, shot);
  if (node == nullptr) return kExitRefused;
  const PythonFolders folders = SetUpPythonEnvironment(settings, shot.frames);

  const Rendered rendered = RenderWithPython(settings, shot, node, folders.module_dir);
  const int status = Report(settings, shot, rendered, folders.output_dir);
  if (!rendered.left_threads.empty()) {
    std::fflush(nullptr);
    _exit(status);
  }
  return status;
}
