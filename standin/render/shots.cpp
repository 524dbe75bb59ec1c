#include "standin/render/shots.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "standin/render/progress.h"
#include "standin/render/raycast.h"
#include "standin/render/signals.h"
#include "standin/standin.h"

namespace standin_render::cli {

namespace {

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

long ResidentKilobytes() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// What the renderer holds of a frame's scene: the options' frame (in a
// sequence only: a plain render leaves it at its default, 0, and so is a
// single render for the callback module), the camera's matrices and the
// joints the skeleton image walks. False, with an error printed, when the
// frame's scene cannot be made.
bool SetUpFrame(const standin_render::Scene& scene, int frame, bool sequence,
                standin_render::Scene* shot, std::optional<standin_render::Camera>* camera) {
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
  if (sequence) {
    standin::SetParam(standin::Options(), "frame",
                      standin::ParamValue::Float(static_cast<float>(frame)), nullptr);
  }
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

}  // namespace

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

std::vector<Pass> PlanPasses(const FrameRange& frames, int renders, bool progressive, int scene_aa,
                             const std::vector<int>& skip) {
  std::vector<int> ladder;
  if (progressive) {
    for (int aa : {1, 2}) {
      if (aa < scene_aa) ladder.push_back(aa);
    }
  }
  ladder.push_back(scene_aa);
  std::vector<Pass> passes;
  for (std::size_t f = 0; f < frames.count(); ++f) {
    if (std::binary_search(skip.begin(), skip.end(), frames.first + static_cast<int>(f))) continue;
    for (int r = 0; r < renders; ++r) {
      const int count = static_cast<int>(ladder.size());
      for (int i = 0; i < count; ++i) {
        passes.push_back({frames.first + static_cast<int>(f), f, r, ladder[i], i, count});
      }
    }
  }
  return passes;
}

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
  shot->shot = frames;
  if (settings.shot_given) {
    FrameRange& whole = shot->shot;
    if (!ParseFrameRange(settings.shot, &whole)) {
      Error("--shot %s: needs A-B, two integer frames with A <= B, at most %ld frames",
            settings.shot.c_str(), kMaxFrames);
      return false;
    }
    // Alone, --shot renders the whole shot.
    if (!frames.sequence) {
      frames = whole;
    } else if (frames.first < whole.first || frames.last > whole.last) {
      Error("--shot %s does not hold the frames rendered, %d-%d", settings.shot.c_str(),
            frames.first, frames.last);
      return false;
    }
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

bool FrameRecordComplete(const std::string& output_dir, int frame) {
  namespace fs = std::filesystem;
  char name[32];
  std::snprintf(name, sizeof name, "%04d.json", frame);
  const fs::path folder(output_dir);
  std::ifstream in(folder / "frames" / name, std::ios::binary);
  if (!in) return false;
  const nlohmann::json record = nlohmann::json::parse(in, nullptr, false);
  if (!record.is_object() || record.value("frame", frame + 1) != frame) return false;
  const auto complete = record.find("complete");
  const auto files = record.find("files");
  if (complete == record.end() || !complete->is_boolean() || !complete->get<bool>() ||
      files == record.end() || !files->is_object()) {
    return false;
  }
  for (const auto& [relative, size] : files->items()) {
    // Names from a file on disk: only plain names below the folder are looked at.
    const fs::path path(relative);
    if (path.is_absolute() || !size.is_number_unsigned() ||
        std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; })) {
      return false;
    }
    std::error_code error;
    const auto on_disk = fs::file_size(folder / path, error);
    if (error || on_disk != size.get<std::uintmax_t>()) return false;
  }
  return true;
}

void FindCompleteFrames(const std::string& output_dir, Shot* shot) {
  shot->skipped.clear();
  for (long f = shot->frames.first; f <= shot->frames.last; ++f) {
    if (FrameRecordComplete(output_dir, static_cast<int>(f))) {
      shot->skipped.push_back(static_cast<int>(f));
    }
  }
}

RunResult RenderPasses(const standin_render::Scene& scene, const FrameRange& frames,
                       const std::vector<int>& skip, AtNode* node, const Settings& settings,
                       Tracer& trace) {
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
  job.stop = [] { return StopSignal() != 0; };

  const std::vector<Pass> passes =
      PlanPasses(frames, settings.renders, settings.progressive, scene.aa_samples, skip);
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
    if (StopSignal() != 0) {
      result.stop_signal = StopSignal();
      for (std::size_t j = i; j < passes.size(); ++j) {
        const int f = passes[j].frame;
        if (f == result.abandoned_frame) continue;
        if (result.frames_not_rendered.empty() || result.frames_not_rendered.back() != f) {
          result.frames_not_rendered.push_back(f);
        }
      }
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    // Only this pass's lines are kept: the count is its errors, and a long
    // sequence does not grow the log.
    standin::ClearLog();
    PassRecord record;
    record.pass = passes[i];
    if (i == 0 || frame_set_up != passes[i].frame_index) {
      frame_set_up = passes[i].frame_index;
      frame_ready =
          SetUpFrame(scene, passes[i].frame, frames.sequence, &current.shot, &current.camera);
      if (frame_ready) ++result.frames_rendered;
      // Every frame was checked before the run; should one still fail, the
      // sequence goes on without it.
      if (!frame_ready) result.frames_with_errors.push_back(passes[i].frame);
    }
    if (!frame_ready) continue;
    current.aa_samples = passes[i].aa_samples;
    // Which pass of its render this is, where the callback module can read it.
    standin::SetParam(standin::Options(), "pass_index",
                      standin::ParamValue::Int(passes[i].pass_index), nullptr);
    standin::SetParam(standin::Options(), "total_passes",
                      standin::ParamValue::Int(passes[i].pass_count), nullptr);
    progress.BeginPass(i);
    record.stats = host.Render(job);
    record.errors = standin::LogTexts(standin::LogLevel::Error).size();
    record.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    record.rss_kb = ResidentKilobytes();
    progress.EndPass(record.stats, record.errors);
    AddPass(record, &result);
    if (record.stats.stopped) result.abandoned_frame = passes[i].frame;
  }
  // Asked to stop, the run exits as stopped even when the signal came after
  // its last bucket.
  if (StopSignal() != 0) result.stop_signal = StopSignal();
  result.seconds = progress.Seconds();
  return result;
}

}  // namespace standin_render::cli
