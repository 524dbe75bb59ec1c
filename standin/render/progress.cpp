/*
 * Tells the user how a render is going and how it ended, and works out the exit status. Messages
 * and progress go to stderr, the summary and the timings to stdout, so that the latter can be
 * piped alone. Progress follows the plan of passes: Draw repaints one bar on a terminal, while
 * EndPass writes a line per pass when stderr is something else. At the end Report calls
 * PrintSummary, then adds what went wrong and lets that override the status it was given.
 */
#include "standin/render/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "standin/render/signals.h"
#include "standin/standin.h"

namespace standin_render::cli {

namespace {

// One message line on stderr: "standin-render: <kind>: <text>".
void PrintMessage(const char* kind, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
// Uses up args, so it can be passed on only once; the caller that started the list also ends it.
void PrintMessage(const char* kind, const char* format, va_list args) {
  std::fprintf(stderr, "standin-render: %s: ", kind);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

}  // namespace

void Error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintMessage("error", format, args);
  va_end(args);
}

void Warn(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintMessage("warning", format, args);
  va_end(args);
}

// The passes of one frame are counted as those sharing the first entry's frame number: three
// frames of three passes give 9 entries and per_frame_ = 3. This takes frames to have equally many
// passes. The minimum of 1 covers an empty plan, as per_frame_ is a divisor later. The terminal
// test is on stderr, where the bar is drawn.
Progress::Progress(bool on, const FrameRange& frames, const std::vector<Pass>& plan,
                   std::size_t buckets_per_pass)
    : on_(on),
      tty_(isatty(STDERR_FILENO) != 0),
      frames_(frames),
      plan_(plan),
      passes_(plan.size()),
      per_frame_(static_cast<std::size_t>(std::max<std::ptrdiff_t>(
          1, std::count_if(plan.begin(), plan.end(),
                           [&plan](const Pass& p) { return p.frame == plan.front().frame; })))),
      per_pass_(buckets_per_pass),
      start_(Clock::now()),
      pass_start_(start_) {}

// Must run while pass_ still names the pass that ended, since the plan entry and the numbers shown
// are looked up with it.
void Progress::EndPass(const standin::RenderStats& stats, std::size_t errors) {
  if (!on_) return;
  if (tty_) {
    // Between passes the bar stays on its line for the next Draw to paint over. Only after the
    // last one is it drawn full and the line ended, so that later output starts on a fresh line.
    if (pass_ + 1 == passes_) {
      Draw(per_pass_, false);
      std::fputc('\n', stderr);
    }
    return;
  }
  // Indexes are counted from 0 and shown from 1. With pass_ = 4 and 3 passes per frame, the entry
  // is the second frame's and the line says "pass 2/3", from 4 % 3 + 1.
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
  std::fprintf(stderr, "standin-render: %s: %zu buckets in %.2f s, close %.2f s%s\n", where.c_str(),
               stats.buckets, stats.bucket_seconds, stats.close_seconds, logged.c_str());
}

// The bar covers the whole run, not just the current pass. With closing set, the time left gives
// way to the word "closing".
void Progress::Draw(std::size_t done_in_pass, bool closing) {
  if (!on_ || !tty_) return;
  constexpr int kWidth = 30;
  const std::size_t total = passes_ * per_pass_;
  // Limited to one pass's buckets, so a count that is too high cannot push the bar past this
  // pass's share.
  const std::size_t done = pass_ * per_pass_ + std::min(done_in_pass, per_pass_);
  // Multiplying before dividing keeps the integer result useful: 50 of 200 buckets fill 30 * 50 /
  // 200 = 7 places. With no buckets at all the bar is full and the division is avoided.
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
  // In a sequence the pass number starts again with each frame; otherwise it runs through the
  // whole plan.
  const std::size_t passes_shown = frames_.sequence ? per_frame_ : passes_;
  // snprintf returns the length it wanted to write, which may exceed the buffer, so the length is
  // tested before it serves as an offset.
  if (passes_shown > 1 && used >= 0 && static_cast<std::size_t>(used) < sizeof where) {
    std::snprintf(where + used, sizeof where - used, "pass %zu/%zu  ", pass_ % passes_shown + 1,
                  passes_shown);
  }
  const double in_pass = std::chrono::duration<double>(Clock::now() - pass_start_).count();
  if (closing) {
    // The carriage return goes back to the start of the line without clearing it; the blanks at
    // the end cover what remains of a longer text drawn before.
    std::fprintf(stderr, "\r[%s] %sclosing  %.1f s elapsed                         ", bar, where,
                 Seconds());
  } else if (done_in_pass > 0 && done < total) {
    // The speed is taken from this pass alone but applied to the buckets left in the whole run:
    // 100 buckets in 2 s with 400 to go gives about 8 s. The lower limit keeps a first, immediate
    // call from dividing by zero.
    const double rate = static_cast<double>(done_in_pass) / std::max(in_pass, 1e-9);
    std::fprintf(stderr, "\r[%s] %s%zu/%zu buckets  %.1f s elapsed, about %.1f s left ", bar, where,
                 done, total, Seconds(), static_cast<double>(total - done) / rate);
  } else {
    std::fprintf(stderr, "\r[%s] %s%zu/%zu buckets  %.1f s elapsed                  ", bar, where,
                 done, total, Seconds());
  }
  std::fflush(stderr);
}

void PrintSummary(const Settings& settings, const Shot& shot, const RunResult& result,
                  const std::string& output_dir) {
  const standin_render::Scene& scene = shot.scene;
  const FrameRange& frames = shot.frames;
  // These are whole frames left out because they were complete already; result.skipped, printed
  // further down, counts buckets the driver declined.
  const std::size_t skipped = shot.skipped.size();
  if (!settings.quiet) {
    std::string region;
    if (scene.has_region) {
      region = " region (" + std::to_string(scene.min_x) + "," + std::to_string(scene.min_y) +
               ")-(" + std::to_string(scene.max_x) + "," + std::to_string(scene.max_y) + ")";
    }
    std::string passes;
    std::string rate;
    if (frames.sequence) {
      // No frame may have been rendered, for instance when all were skipped, and the next line
      // divides by this.
      const std::size_t rendered = std::max<std::size_t>(1, result.frames_rendered);
      const std::size_t per_frame = result.passes.size() / rendered;
      // For frames 7 to 12 with two skipped and three passes each this reads "6 frames (7-12, 2
      // complete already and skipped) of 3 passes of ", and the bucket count follows.
      passes =
          std::to_string(frames.count()) + (frames.count() == 1 ? " frame (" : " frames (") +
          std::to_string(frames.first) +
          (frames.count() == 1 ? "" : "-" + std::to_string(frames.last)) +
          (skipped > 0 ? ", " + std::to_string(skipped) + " complete already and skipped" : "") +
          ") of " + (per_frame > 1 ? std::to_string(per_frame) + " passes of " : "");
      char text[64];
      std::snprintf(text, sizeof text, ", %.2f frames/s",
                    result.seconds > 0.0
                        ? static_cast<double>(result.frames_rendered) / result.seconds
                        : 0.0);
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
    // A piped stdout is buffered, so without the flush the lines Report writes to stderr could
    // appear before the summary.
    std::fflush(stdout);
  }
  // The timings depend on --stats alone and are printed even with --quiet.
  if (!settings.stats) return;
  // key=value, for scripts (bench/scaling_threads.py, bench/animation_cost.py).
  // With the renderer's lock, write_share is the part of the bucket phase
  // during which the lock was held by write_bucket calls.
  for (std::size_t i = 0; i < result.passes.size(); ++i) {
    const PassRecord& record = result.passes[i];
    const standin::RenderStats& stats = record.stats;
    std::string pass;
    if (frames.sequence) pass = "frame=" + std::to_string(record.pass.frame) + " ";
    // Passes per frame in a sequence, else all passes. With 3 per frame, record 7 is labelled
    // "pass=2/3". A quotient of 0 is harmless, because the modulo below runs only when this is
    // above 1.
    const std::size_t shown =
        frames.sequence ? result.passes.size() / std::max<std::size_t>(1, result.frames_rendered)
                        : result.passes.size();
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

// The later checks win: errors raise the status to kExitRenderErrors whatever came in, and a stop
// signal replaces even that.
int Report(const Settings& settings, const Shot& shot, const RunResult& result, int status,
           const std::string& output_dir) {
  const FrameRange& frames = shot.frames;
  const standin::AllocStats alloc = standin::GetAllocStats();
  // Memory left by the driver gives a warning but does not change the exit status.
  if (alloc.blocks_outstanding != 0) {
    Warn("the driver left %zu block(s), %zu bytes, allocated", alloc.blocks_outstanding,
         alloc.bytes_outstanding);
  }
  PrintSummary(settings, shot, result, output_dir);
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
  // Failures change the status without a line of their own here.
  if (result.failures > 0) status = kExitRenderErrors;
  // Comes last so that the shell sees the signal even if errors were logged: SIGINT, number 2,
  // gives 128 + 2 = 130.
  if (result.stop_signal != 0) {
    std::string text = std::string("standin-render: stopped by ") + SignalName(result.stop_signal);
    if (result.abandoned_frame) {
      text += frames.sequence ? ": frame " + std::to_string(*result.abandoned_frame) + " abandoned"
                              : ": the render was cut short";
    }
    // The list must not be empty for front(), which names the first frame still to do, a place to
    // resume from.
    if (!result.frames_not_rendered.empty()) {
      text += "; " + std::to_string(result.frames_not_rendered.size()) +
              " frame(s) not rendered, from " + std::to_string(result.frames_not_rendered.front());
    }
    std::fprintf(stderr, "%s\n", text.c_str());
    status = kExitSignalBase + result.stop_signal;
  }
  return status;
}

}  // namespace standin_render::cli
