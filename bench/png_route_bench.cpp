// The control images two ways, at 1920 x 1080:
//  ours      the driver's close making the Canny and Hough images in process
//            from the beauty frame and handing both to Python;
//  baseline  what a user would otherwise do: the beauty saved as PNG, then
//            bench/png_route.py run with /usr/bin/python3 and Debian's OpenCV
//            bindings (cv2.imread, cv2.Canny, cv2.HoughLinesP with the
//            driver's default settings). Timed as the wall time of writing
//            the file plus the whole subprocess, interpreter start and
//            imports included: that is what the user waits for.
// Before timing, the script's two images are checked to be the driver's
// bytes. The PNG write and the script are also shown apart.
#include "bench_support.h"  // first: Python.h precedes standard headers

#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "streaming/pass_kind.h"

extern char** environ;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kChannels = 3;

// A scratch folder for the PNG and the script's images, removed at exit.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/controlnet_png_route_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made != nullptr) path_ = made;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string WorkDir() {
  static const ScratchDir dir;
  return dir.path().empty() ? "/tmp" : dir.path();
}

// The frame as an 8-bit RGB PNG whose bytes cv2.imread gives back exactly as
// the frame holds them: imread returns B, G, R, so byte 0 of each pixel is
// stored as the PNG's blue (libpng's BGR input order).
bool WritePng(const std::string& path, const uint8_t* pixels) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  bool ok = png != nullptr && info != nullptr;
  if (ok && setjmp(png_jmpbuf(png)) != 0) ok = false;
  if (ok) {
    png_init_io(png, file);
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);
    for (int y = 0; y < kHeight; ++y) {
      png_write_row(png, const_cast<png_bytep>(pixels + std::size_t{kWidth} * kChannels * y));
    }
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(png != nullptr ? &png : nullptr, info != nullptr ? &info : nullptr);
  return std::fclose(file) == 0 && ok;
}

// Runs /usr/bin/python3 png_route.py PNG [OUT_DIR] and waits for it.
bool RunScript(const std::string& png, const std::string& out_dir) {
  const std::string script = bench::BenchSourceDir() + "/png_route.py";
  std::vector<std::string> words = {CONTROLNET_PYTHON, script, png};
  if (!out_dir.empty()) words.push_back(out_dir);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::vector<uint8_t>& Beauty() {
  static const std::vector<uint8_t> frame = bench::SyntheticFrame(kWidth, kHeight, kChannels);
  return frame;
}

// A driver node whose close makes the Canny and then the Hough image.
class CannyAndHoughNode {
 public:
  CannyAndHoughNode() : host_(node_.get()) {
    node_.Set("inputPass", "canny");
    node_.Set("multipleConditioning", "true");
    node_.Set("extraInputPass", "hough");
    bench::SetResolution(kWidth, kHeight);
  }
  // Initialisation (which attaches a fresh frame), the beauty copied in as
  // the buckets would have left it.
  void Prepare() {
    host_.Initialize();
    auto* frame = static_cast<uint8_t*>(AiNodeGetLocalData(node_.get()));
    if (frame != nullptr) std::copy(Beauty().begin(), Beauty().end(), frame);
  }
  void Close() { host_.Close(); }

 private:
  bench::DriverNode node_;
  standin::RenderHost host_;
};

// The script's images must be the driver's, byte for byte.
bool SameImages(std::string* why) {
  bench::UseModule("keep");
  CannyAndHoughNode node;
  node.Prepare();
  node.Close();
  const auto kept = bench::TakeKeptImages();
  bench::UseModule("noop");
  if (kept.size() != 2 || kept[0].first != static_cast<int>(controlnet::PassKind::Canny) ||
      kept[1].first != static_cast<int>(controlnet::PassKind::Hough)) {
    *why = "the driver did not hand over a Canny and a Hough image";
    return false;
  }
  const std::string png = WorkDir() + "/beauty.png";
  if (!WritePng(png, Beauty().data()) || !RunScript(png, WorkDir())) {
    *why = "the PNG route failed (is python3-opencv installed?)";
    return false;
  }
  if (ReadFile(WorkDir() + "/canny.raw") != kept[0].second ||
      ReadFile(WorkDir() + "/hough.raw") != kept[1].second) {
    *why = "the script's images differ from the driver's";
    return false;
  }
  return true;
}

bool CheckedOnce(benchmark::State& state) {
  static std::string why;
  static const bool same = SameImages(&why);
  if (!same) state.SkipWithError(why.c_str());
  return same;
}

void InProcess(benchmark::State& state) {
  if (!CheckedOnce(state)) return;
  bench::UseModule("noop");
  CannyAndHoughNode node;
  for (auto _ : state) {
    state.PauseTiming();
    node.Prepare();
    state.ResumeTiming();
    node.Close();
  }
  state.SetLabel("two images");
  standin::ClearLog();
}

void PngAndPython(benchmark::State& state) {
  if (!CheckedOnce(state)) return;
  const std::string png = WorkDir() + "/beauty.png";
  for (auto _ : state) {
    if (!WritePng(png, Beauty().data()) || !RunScript(png, "")) {
      state.SkipWithError("the PNG route failed");
      return;
    }
  }
  state.SetLabel("two images");
}

void PngWriteOnly(benchmark::State& state) {
  const std::string png = WorkDir() + "/beauty_write.png";
  for (auto _ : state) {
    if (!WritePng(png, Beauty().data())) {
      state.SkipWithError("cannot write the PNG");
      return;
    }
  }
  state.SetLabel("file");
}

void PythonScriptOnly(benchmark::State& state) {
  if (!CheckedOnce(state)) return;
  const std::string png = WorkDir() + "/beauty.png";
  for (auto _ : state) {
    if (!RunScript(png, "")) {
      state.SkipWithError("the script failed");
      return;
    }
  }
  state.SetLabel("run");
}

const bool kRegistered = [] {
  benchmark::RegisterBenchmark("canny+hough_1920x1080_close_vs_png_and_python/ours", InProcess)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(0.5);
  benchmark::RegisterBenchmark("canny+hough_1920x1080_close_vs_png_and_python/baseline",
                               PngAndPython)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(5);
  benchmark::RegisterBenchmark("canny+hough_1920x1080_close_vs_png_and_python/png-write",
                               PngWriteOnly)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(5);
  benchmark::RegisterBenchmark("canny+hough_1920x1080_close_vs_png_and_python/python-script",
                               PythonScriptOnly)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(5);
  return true;
}();

}  // namespace
