// What standin-render tells of a run: messages, the --trace lines, the
// progress of the run, its summary and its exit status.
#ifndef CONTROLNET_STANDIN_RENDER_PROGRESS_H_
#define CONTROLNET_STANDIN_RENDER_PROGRESS_H_

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "standin/render/options.h"
#include "standin/render/shots.h"

namespace standin_render::cli {

// One message line on stderr: "standin-render: error: <text>", or warning.
void Error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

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

// The progress of the whole run. On a terminal: one bar over every pass's
// buckets (and, in a sequence, the frame it is at), its end estimated from
// the buckets done per second since the current pass began; elsewhere one
// line per pass.
class Progress {
 public:
  Progress(bool on, const FrameRange& frames, const std::vector<Pass>& plan,
           std::size_t buckets_per_pass);

  void BeginPass(std::size_t index) {
    pass_ = index;
    pass_start_ = Clock::now();
  }
  void Buckets(std::size_t done) { Draw(done, false); }
  void Closing() { Draw(per_pass_, true); }
  void EndPass(const standin::RenderStats& stats, std::size_t errors);
  double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

 private:
  using Clock = std::chrono::steady_clock;

  void Draw(std::size_t done_in_pass, bool closing);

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

// The summary line and, with --stats, one line of timings per pass.
void PrintSummary(const Settings& settings, const Shot& shot, const RunResult& result,
                  const std::string& output_dir);

// What the driver left allocated, the summary, the frames and error lines
// that went wrong, and a stop by a signal; the exit status, from the
// render's `status` so far.
int Report(const Settings& settings, const Shot& shot, const RunResult& result, int status,
           const std::string& output_dir);

}  // namespace standin_render::cli

#endif  // CONTROLNET_STANDIN_RENDER_PROGRESS_H_
