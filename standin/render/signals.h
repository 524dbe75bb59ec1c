// SIGINT and SIGTERM as a request to stop the run: the render in progress
// ends after the buckets being rendered (as the renderer's abort ends it),
// nothing more is rendered, and the program exits with 128 + the signal's
// number. A second signal ends the program at once.
#ifndef CONTROLNET_STANDIN_RENDER_SIGNALS_H_
#define CONTROLNET_STANDIN_RENDER_SIGNALS_H_

namespace standin_render::cli {

// Installed before Python starts: the interpreter then finds handlers that
// are not the default ones and installs none of its own, so a signal never
// becomes a KeyboardInterrupt in the middle of the module's code.
void InstallStopHandlers();

// The signal that asked to stop, or 0.
int StopSignal();

// "SIGINT", "SIGTERM", or "signal N".
const char* SignalName(int signal);

}  // namespace standin_render::cli

#endif  // CONTROLNET_STANDIN_RENDER_SIGNALS_H_
