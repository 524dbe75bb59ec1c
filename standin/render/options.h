// standin-render's command line: its settings, and the exit statuses of the
// program.
#ifndef CONTROLNET_STANDIN_RENDER_OPTIONS_H_
#define CONTROLNET_STANDIN_RENDER_OPTIONS_H_

#include <optional>
#include <string>
#include <vector>

namespace standin_render::cli {

constexpr int kExitOk = 0;
constexpr int kExitRenderErrors = 1;
constexpr int kExitRefused = 2;
// Stopped by a signal: 128 + its number, as a shell reports it.
constexpr int kExitSignalBase = 128;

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
  std::string shot;    // --shot A-B
  bool frames_given = false;
  bool frame_given = false;
  bool shot_given = false;
  bool skip_existing = false;
  bool stats = false;
  bool quiet = false;
  bool verbose = false;
  bool trace = false;
};

// The command line into `settings`. An exit status when the program ends
// here: a bad command line, or --help.
std::optional<int> ParseOptions(int argc, char** argv, Settings* settings);

}  // namespace standin_render::cli

#endif  // CONTROLNET_STANDIN_RENDER_OPTIONS_H_
