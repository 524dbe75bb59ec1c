// A hook of the callback module that has not returned after a while gets a
// warning line naming it, again after each further while, until it returns:
// a module that sleeps or waits forever in render_setup, receive_bucket or
// render_finished holds the render up, and the log says which hook does.
#pragma once

namespace controlnet {

// The while, in seconds (a number above 0; fractions too): unset, or not
// such a number (said in a warning line), a minute.
constexpr const char kHookWarningVariable[] = "CONTROLNET_HOOK_WARNING_SECONDS";
constexpr double kDefaultHookWarningSeconds = 60.0;

// Not in AddressSanitizer builds: with this toolchain's LeakSanitizer, a
// thread alive while the interpreter loads extension modules with their own
// thread-local storage (numpy's) makes the leak check at exit crash in its
// tracer, reading that storage's bounds for the main thread.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHookWatchBuilt = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kHookWatchBuilt = false;
#else
constexpr bool kHookWatchBuilt = true;
#endif
#else
constexpr bool kHookWatchBuilt = true;
#endif

// One call of hook `name` (a text that outlives the call), from construction
// to destruction.
class WatchedCall {
 public:
  explicit WatchedCall(const char* name);
  ~WatchedCall();
  WatchedCall(const WatchedCall&) = delete;
  WatchedCall& operator=(const WatchedCall&) = delete;

 private:
  struct Slot* slot_;
};

// From a render's set-up to the end of its render_finished the watch runs;
// renders that overlap share it, and the last one to finish ends it.
void StartHookWatch();
void StopHookWatch();

}  // namespace controlnet
