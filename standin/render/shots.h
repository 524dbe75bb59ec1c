// The shot standin-render renders: its scene and frames, the passes it plans
// for them, and their rendering through the driver node.
#ifndef CONTROLNET_STANDIN_RENDER_SHOTS_H_
#define CONTROLNET_STANDIN_RENDER_SHOTS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "standin/render/options.h"
#include "standin/render/scene.h"
#include "standin/render_host.h"

namespace standin_render::cli {

class Tracer;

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
bool ParseFrameRange(const std::string& text, FrameRange* range);

// One render of the run: its frame, which of the --renders of that frame it
// belongs to, its samples per pixel side, and which pass of that render it is
// (the options' "pass_index" of "total_passes": 0 of 1 without --progressive).
struct Pass {
  int frame = 0;
  std::size_t frame_index = 0;  // in the run's frames
  int render = 0;
  int aa_samples = 1;
  int pass_index = 0;
  int pass_count = 1;
};

// For every frame but those in `skip` (sorted), --renders N times the scene;
// with --progressive each render is a series of passes of rising quality (1,
// then 2, then the scene's own samples per pixel side), each a whole render
// through the driver.
std::vector<Pass> PlanPasses(const FrameRange& frames, int renders, bool progressive, int scene_aa,
                             const std::vector<int>& skip = {});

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
  std::size_t frames_rendered = 0;
  std::size_t skipped = 0;  // in the last pass
  std::size_t failures = 0;
  std::size_t errors = 0;  // error lines logged while rendering
  std::vector<int> frames_with_errors;
  double seconds = 0.0;
  std::vector<PassRecord> passes;
  // A signal stopped the run: which, the frame it cut short (abandoned by
  // the module, which sees its buckets missing), and the frames never begun.
  int stop_signal = 0;
  std::optional<int> abandoned_frame;
  std::vector<int> frames_not_rendered;
};

// The scene file, the frames the run renders and the scene at the first of
// them. Every frame is checked before anything renders.
struct Shot {
  standin_render::Scene scene;
  FrameRange frames;  // this run's (a farm's chunk)
  FrameRange shot;    // the whole shot they belong to: --shot, else `frames`
  standin_render::Scene first_frame;
  std::vector<int> skipped;  // --skip-existing: complete already
};

// False, with an error printed, when the scene file, the frames asked for or
// any of them cannot be had.
bool LoadShot(const Settings& settings, Shot* shot);

// Whether `output_dir`'s record of `frame` (frames/NNNN.json, the reference
// callback module's) says the frame is complete and every file it lists is
// there with the size it gives.
bool FrameRecordComplete(const std::string& output_dir, int frame);

// The frames of `shot.frames` whose records say they are complete, into
// `shot.skipped`.
void FindCompleteFrames(const std::string& output_dir, Shot* shot);

// Every pass of the run through the one node, initialised once; the frames
// in `skip` are left out. A stop signal ends the run after the render in
// progress.
RunResult RenderPasses(const standin_render::Scene& scene, const FrameRange& frames,
                       const std::vector<int>& skip, AtNode* node, const Settings& settings,
                       Tracer& trace);

}  // namespace standin_render::cli

#endif  // CONTROLNET_STANDIN_RENDER_SHOTS_H_
