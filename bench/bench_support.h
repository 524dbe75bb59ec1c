// Shared by the benchmark programs: the host they run in (the stand-in
// renderer with the built plug-in loaded and Python started, as a host
// application would), driver nodes, a synthetic beauty frame and a few
// Python helpers. Benchmarks come in pairs "<case>/ours" and
// "<case>/baseline"; bench/report.py turns their JSON into one table.
#pragma once

#include "api/python_guard.h"  // first: Python.h precedes standard headers

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "standin/python_host.h"
#include "standin/render_host.h"
#include "standin/standin.h"

namespace bench {

// Loads the built controlNet plug-in (once) and returns its driver methods.
const standin::NodeType& ControlNetType();

// A fresh controlNet node with every parameter at its default.
class DriverNode {
 public:
  DriverNode();
  ~DriverNode();
  DriverNode(const DriverNode&) = delete;
  DriverNode& operator=(const DriverNode&) = delete;

  AtNode* get() const { return node_; }
  // Sets a parameter from its text form; aborts the program on a bad one.
  void Set(const std::string& name, const std::string& text);

 private:
  AtNode* node_ = nullptr;
};

void SetResolution(int xres, int yres);

// Makes bench/python/<name>/mtoa_callbacks.py the module the driver imports
// ("noop": every function does nothing; "keep": copies every image).
void UseModule(const std::string& name);
// The images the "keep" module copied since the last take: (pass kind, bytes).
std::vector<std::pair<int, std::string>> TakeKeptImages();

// Deterministic picture with long straight borders, a diagonal band, a
// gradient, texture and noise: something for the edge and line detectors to
// find, like a rendered frame. `channels` 3 or 4.
std::vector<uint8_t> SyntheticFrame(int width, int height, int channels);

// Two posed figures (root "...hips" and the 18 keypoint joints, plus the
// in-between joints a rig has) standing side by side in front of the camera
// that SetFigureCamera sets up.
std::vector<standin::SceneNode> TwoFigureScene();
void SetFigureCamera(int width, int height);

// A camera that is not the identity, looking down at the origin from the
// front right, for a frame of width x height.
void SetCamera(int width, int height);

// Renderer log lines are kept in memory; long benchmarks clear them now and
// then so the log does not grow into the measurement.
void TrimLog(benchmark::State& state, int64_t every = 4096);

// Where the benchmark's own files lie (bench/ in the source tree).
std::string BenchSourceDir();

// A program may time something in a fresh process of its own: started as
// `PROGRAM --child ARG`, it sets up the host as every run does, then calls the
// registered function with ARG instead of running benchmarks, and exits with
// its result.
using ChildMain = int (*)(const std::string& arg);
void RegisterChild(ChildMain child);

}  // namespace bench
