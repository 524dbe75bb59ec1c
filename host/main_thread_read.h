// Work that may only touch the host's scene on the host's main thread (Maya's
// dependency graph is not safe to read from any other), run from whatever
// thread the renderer calls us on. The rule lives here, away from OpenMaya, so
// that it can be exercised with a fake main thread.
#pragma once

#include <chrono>
#include <functional>

namespace controlnet {

// What the rule needs to know of the host; the Maya adapter wires these to
// OpenMaya, tests to fakes. Each may be called on any thread.
struct MainThreadHost {
  std::function<bool()> on_main_thread;
  // Whether someone may edit the scene while it renders (a session with a UI).
  std::function<bool()> interactive;
  // Queues task(data) to run once on the main thread when it is idle. False
  // when it was not queued: the task is then never run.
  std::function<bool(void (*task)(void* data), void* data)> post;
};

// Where RunOnMainThread ran its work, or why it did not.
enum class MainThreadRun {
  kHere,          // on this thread: it is the main thread, or no one edits the scene
  kOnMainThread,  // queued, and finished on the main thread in time
  kNotQueued,     // the host refused the task: the work never runs
  kTimedOut,      // the main thread did not finish it in time: given up
};

// Runs `work` where the scene may be read: here when this is the main thread
// or the session is not interactive; otherwise on the main thread, waiting at
// most `limit` for it to finish. An exception of `work` reaches the caller
// either way. After kTimedOut, work not yet started never runs; work already
// running finishes on the main thread. So `work` must own whatever it writes
// (the caller takes results only after kHere or kOnMainThread), and its
// captures may be destroyed on either thread.
MainThreadRun RunOnMainThread(const MainThreadHost& host, std::function<void()> work,
                              std::chrono::milliseconds limit);

// Runs `work` here under the same rule, or queues it for the main thread
// without waiting. False when the host refused it (the work never runs).
bool QueueOnMainThread(const MainThreadHost& host, std::function<void()> work);

// Whether the calling thread is the process's first thread (the one that ran
// main()), which the Maya adapter takes for Maya's main thread.
bool OnProcessFirstThread();

}  // namespace controlnet
