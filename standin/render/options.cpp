/*
 * Fills Settings from the command line with CLI11 and decides whether the program goes on.
 * ParseOptions first sets the defaults that depend on the machine, then binds options to the
 * fields of Settings, so parsing overwrites just what was given. It returns nothing when the
 * program should run, and an exit status after help or a bad command line. Frame ranges are kept
 * as text here, with flags that tell whether they were given.
 */
#include "standin/render/options.h"

#include <limits.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <thread>

namespace standin_render::cli {

namespace {

// The folder of this executable, from /proc/self/exe, so that the built
// plug-in next to it is found wherever the program is started from.
std::string ExecutableDir() {
  char buffer[PATH_MAX];
  // readlink writes no terminator and returns the length, so one byte is held back for the '\0'
  // added below.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  // Without a readable link the plug-in is looked for in the current directory, as
  // "./controlNet.so".
  if (n <= 0) return ".";
  buffer[n] = '\0';
  return std::filesystem::path(buffer).parent_path().string();
}

}  // namespace

std::optional<int> ParseOptions(int argc, char** argv, Settings* settings) {
  // hardware_concurrency may return 0 when the count is unknown; at least one thread is then used.
  settings->threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // Set before parsing so that --plugin can replace it. A program at /opt/x/standin-render gets
  // /opt/x/controlNet.so.
  settings->plugin_path = ExecutableDir() + "/controlNet.so";

  // The options added below keep references to the fields of settings and write to them during
  // parse, so settings must outlive this object.
  CLI::App app{
      "Renders a scene file through the controlNet driver plug-in, as the real renderer "
      "would call it.",
      "standin-render"};
  app.add_option("scene", settings->scene_path,
                 "Scene file (JSON; see standin/render/SCENE_FORMAT.md)")
      ->required();
  app.add_option("--plugin", settings->plugin_path,
                 "Driver plug-in library (default: controlNet.so next to this program)");
  // A list option would by default also take the arguments after its value. With extra arguments
  // off, "--set a=1 scene.json" leaves scene.json to be the scene, and a second parameter needs
  // its own --set.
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
  // The default shown in the help is read from the field when capture_default_str is called, so
  // the field must already hold it.
  app.add_option("--bucket-size", settings->bucket_size, "Bucket size in pixels")
      ->capture_default_str()
      ->check(CLI::Range(1, 4096));
  app.add_flag("--progressive", settings->progressive,
               "Render as an interactive session refines: passes of 1, 2, then the scene's "
               "aa_samples per pixel side, each a whole render through the driver, the "
               "options' pass_index and total_passes saying which pass it is");
  app.add_option("--renders", settings->renders,
                 "Render the scene N times with the one driver node, as a session re-renders")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  // The pointer is kept to ask after parsing whether the option was given. The app owns the
  // option, so the pointer is good only while the app lives.
  CLI::Option* frames_option =
      app.add_option("--frames", settings->frames,
                     "Render frames A to B of the scene's animation, each a whole render through "
                     "the one driver node with the options' frame set, as the renderer renders a "
                     "shot")
          ->type_name("A-B");
  // One frame and a range exclude each other, and giving both is a parse error. --shot may stand
  // beside either.
  CLI::Option* frame_option =
      app.add_option("--frame", settings->frame,
                     "Render frame N of the scene's animation, as a shot of one frame")
          ->type_name("N")
          ->excludes(frames_option);
  frames_option->excludes(frame_option);
  CLI::Option* shot_option =
      app.add_option("--shot", settings->shot,
                     "The whole shot these frames belong to (default: the frames rendered), so "
                     "that a chunk of a farm (--frames 7-12 --shot 1-24) writes its frames into "
                     "the shot's folder beside the other chunks' (sets CONTROLNET_FRAMES); alone, "
                     "renders the whole shot")
          ->type_name("A-B");
  app.add_flag("--skip-existing", settings->skip_existing,
               "With --frames, --frame or --shot: do not render frames whose record in the "
               "output folder (frames/NNNN.json) says they are complete, with their files there "
               "at the recorded sizes");
  app.add_flag("--parallel-write", settings->parallel_write,
               "Call write_bucket without the renderer's lock, to stress the driver");
  app.add_flag("-q,--quiet", settings->quiet, "No progress bar and no summary");
  app.add_flag("--stats", settings->stats,
               "Print one line of timings: the bucket phase, the time inside write_bucket calls "
               "and its share of the bucket phase, and driver_close");
  app.add_flag("-v,--verbose", settings->verbose,
               "Echo every renderer log line, the per-bucket ones too");
  app.add_flag("--trace", settings->trace, "Print every driver method call");
  // The numbers in this text repeat the kExit constants by hand and must change with them; 130 and
  // 143 are kExitSignalBase plus 2 for SIGINT and 15 for SIGTERM.
  app.footer(
      "Exit status: 0 rendered, no error in the renderer log; 1 rendered, but the log holds "
      "errors\n"
      "(e.g. mtoa_callbacks could not be imported; with --frames, in any frame) or the renderer\n"
      "failed; 2 refused before rendering (command line, scene file or any of its frames,\n"
      "parameter or plug-in); 130 or 143 stopped by SIGINT or SIGTERM (the frame in progress\n"
      "is abandoned, no later frame rendered).");
  // CLI11 reports a request for help by exception too, so the handler serves both cases. Settings
  // may be partly filled by then and is not meant for use.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Prints the help or the error message, and returns 0 for help alone.
    const int code = app.exit(e);
    // The library has its own codes for different mistakes; they are folded into kExitRefused to
    // keep the statuses promised in the footer.
    return code == 0 ? kExitOk : kExitRefused;
  }
  // The values alone cannot tell: frame is 0 when --frame is absent, and 0 is also a frame one can
  // ask for. This must follow parse, which does the counting.
  settings->frames_given = static_cast<bool>(*frames_option);
  settings->frame_given = static_cast<bool>(*frame_option);
  settings->shot_given = static_cast<bool>(*shot_option);
  return std::nullopt;
}

}  // namespace standin_render::cli
