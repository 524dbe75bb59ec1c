// The driver's close at 1920 x 1080 (generators, hand-overs, render_finished,
// the module doing nothing), as a render meets it:
//  - cold against warm: the first close of a fresh process (this program
//    started again as `--child CASE`, which sets up one render and times its
//    close alone), against the same close after others in one process;
//  - Canny and Hough in one close against Hough alone, both warm.
#include "bench_support.h"  // first: Python.h precedes standard headers

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

constexpr int kWidth = 1920, kHeight = 1080, kChannels = 3;

struct CloseCase {
  const char* name;
  const char* input_pass;
  const char* extra_pass;  // with multipleConditioning on; null: off
};

const CloseCase kCases[] = {
    {"canny+hough", "canny", "hough"},
    {"hough", "hough", nullptr},
    {"sobel", "sobel", nullptr},
    {"openpose", "openpose", nullptr},
};

const CloseCase* FindCase(const std::string& name) {
  for (const CloseCase& c : kCases) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

const std::vector<uint8_t>& Beauty() {
  static const std::vector<uint8_t> frame = bench::SyntheticFrame(kWidth, kHeight, kChannels);
  return frame;
}

// One node rendered again and again: each render opens (which gives it a
// frame), gets the beauty as its buckets would have left it, and closes.
class Renders {
 public:
  explicit Renders(const CloseCase& c) : host_(node_.get()) {
    node_.Set("inputPass", c.input_pass);
    if (c.extra_pass != nullptr) {
      node_.Set("multipleConditioning", "true");
      node_.Set("extraInputPass", c.extra_pass);
    }
    std::string error;
    standin::SetSceneNodes(bench::TwoFigureScene(), &error);
    bench::SetResolution(kWidth, kHeight);
    bench::SetFigureCamera(kWidth, kHeight);
    host_.Initialize();
  }
  ~Renders() {
    standin::ClearScene();
    standin::ClearLog();
  }
  Renders(const Renders&) = delete;
  Renders& operator=(const Renders&) = delete;

  void Open() {
    const AtBBox2 window(0, 0, kWidth - 1, kHeight - 1);
    host_.Open(window, window, 64);
    auto* frame = static_cast<uint8_t*>(AiNodeGetLocalData(node_.get()));
    if (frame != nullptr) std::memcpy(frame, Beauty().data(), Beauty().size());
  }
  void Close() { host_.Close(); }

 private:
  bench::DriverNode node_;
  standin::RenderHost host_;
};

// In the fresh process: one render, its close timed; prints nanoseconds.
int TimeFirstClose(const std::string& name) {
  const CloseCase* c = FindCase(name);
  if (c == nullptr) return 2;
  Renders renders(*c);
  renders.Open();
  const auto start = std::chrono::steady_clock::now();
  renders.Close();
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  std::printf("%lld\n", static_cast<long long>(ns));
  return 0;
}

const bool kChild = (bench::RegisterChild(TimeFirstClose), true);

void Cold(benchmark::State& state, const CloseCase* c) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    state.SkipWithError("cannot find this program");
    return;
  }
  self[length] = '\0';
  const std::string command = std::string("'") + self + "' --child " + c->name;
  for (auto _ : state) {
    FILE* child = popen(command.c_str(), "r");
    long long ns = -1;
    if (child == nullptr || std::fscanf(child, "%lld", &ns) != 1 || pclose(child) != 0 || ns < 0) {
      state.SkipWithError("the fresh process did not time its close");
      return;
    }
    state.SetIterationTime(static_cast<double>(ns) * 1e-9);
  }
  state.SetLabel("close");
}

void Warm(benchmark::State& state, const CloseCase* c) {
  Renders renders(*c);
  renders.Open();
  renders.Close();  // the first close of this node, not timed
  for (auto _ : state) {
    state.PauseTiming();
    renders.Open();
    state.ResumeTiming();
    renders.Close();
  }
  state.SetLabel("close");
}

const bool kRegistered = [] {
  for (const CloseCase& c : kCases) {
    const std::string name = std::string("close_cold_vs_warm/") + c.name;
    benchmark::RegisterBenchmark((name + "/ours").c_str(), Cold, &c)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(7)
        ->ComputeStatistics("min", Min);
    benchmark::RegisterBenchmark((name + "/baseline").c_str(), Warm, &c)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(0.3)
        ->ComputeStatistics("min", Min);
  }
  benchmark::RegisterBenchmark("close_canny+hough_vs_hough/ours", Warm, FindCase("canny+hough"))
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(0.3)
      ->ComputeStatistics("min", Min);
  benchmark::RegisterBenchmark("close_canny+hough_vs_hough/baseline", Warm, FindCase("hough"))
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(0.3)
      ->ComputeStatistics("min", Min);
  return true;
}();

}  // namespace
