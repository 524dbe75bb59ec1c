#include "host/main_thread_read.h"

#include <dlfcn.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#if defined(__linux__)
#include <sys/syscall.h>
#elif defined(__APPLE__)
#include <pthread.h>
#endif

#include "host/log.h"

namespace controlnet {
namespace {

// One queued task, shared by the thread that queued it and the main thread's
// call of RunQueued: whichever lets go last frees it, so a task run after its
// waiter gave up still finds it.
struct Queued {
  enum class Stage { kQueued, kRunning, kFinished, kAbandoned };

  std::mutex mutex;
  std::condition_variable finished;
  Stage stage = Stage::kQueued;
  std::exception_ptr failure;
  std::function<void()> work;  // touched by the main thread only, once queued
  bool waited_for = false;     // set before queueing, read only after
};

// For a task no one waits for, the log is the only place its failure can go.
void LogFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::Error(log::kDriver, "A task on Maya's main thread failed: %s", e.what());
  } catch (...) {
    log::Error(log::kDriver, "A task on Maya's main thread failed: unknown error");
  }
}

void RunQueued(void* data) {
  // This call owns the reference the queueing thread handed to the host.
  const std::unique_ptr<std::shared_ptr<Queued>> owner(static_cast<std::shared_ptr<Queued>*>(data));
  Queued& task = **owner;
  {
    std::lock_guard<std::mutex> lock(task.mutex);
    if (task.stage == Queued::Stage::kAbandoned) return;  // given up: nothing to do
    task.stage = Queued::Stage::kRunning;
  }
  // Nothing may leave a task run by the host's idle loop.
  std::exception_ptr failure;
  try {
    task.work();
  } catch (...) {
    failure = std::current_exception();
  }
  task.work = nullptr;  // its captures go here, before the waiter resumes
  if (!task.waited_for) {
    if (failure) LogFailure(failure);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(task.mutex);
    task.failure = failure;
    if (task.stage == Queued::Stage::kRunning) task.stage = Queued::Stage::kFinished;
  }
  task.finished.notify_all();
}

// A queued task calls into this library whenever the main thread gets to it,
// which may be after the renderer has unloaded the plug-in. So from the first
// task on, the library stays loaded for the rest of the process.
void KeepLibraryLoaded() {
  static const bool kept = [] {
    static const char anchor = 0;
    Dl_info info;
    if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return false;
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
  }();
  static_cast<void>(kept);
}

bool Queue(const MainThreadHost& host, const std::shared_ptr<Queued>& task) {
  KeepLibraryLoaded();
  auto handle = std::make_unique<std::shared_ptr<Queued>>(task);
  if (!host.post(&RunQueued, handle.get())) return false;
  handle.release();  // now RunQueued's
  return true;
}

bool ReadHere(const MainThreadHost& host) { return host.on_main_thread() || !host.interactive(); }

}  // namespace

MainThreadRun RunOnMainThread(const MainThreadHost& host, std::function<void()> work,
                              std::chrono::milliseconds limit) {
  if (ReadHere(host)) {
    work();
    return MainThreadRun::kHere;
  }
  const auto task = std::make_shared<Queued>();
  task->work = std::move(work);
  task->waited_for = true;
  if (!Queue(host, task)) return MainThreadRun::kNotQueued;
  std::exception_ptr failure;
  {
    std::unique_lock<std::mutex> lock(task->mutex);
    if (!task->finished.wait_for(lock, limit,
                                 [&] { return task->stage == Queued::Stage::kFinished; })) {
      task->stage = Queued::Stage::kAbandoned;
      return MainThreadRun::kTimedOut;
    }
    failure = task->failure;
  }
  if (failure) std::rethrow_exception(failure);
  return MainThreadRun::kOnMainThread;
}

bool QueueOnMainThread(const MainThreadHost& host, std::function<void()> work) {
  if (ReadHere(host)) {
    work();
    return true;
  }
  const auto task = std::make_shared<Queued>();
  task->work = std::move(work);
  return Queue(host, task);
}

// Neither OpenMaya nor the renderer says which thread is Maya's main one; the
// process's first thread is the one a program's main() and its UI loop run on.
bool OnProcessFirstThread() {
#if defined(__linux__)
  return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
#elif defined(__APPLE__)
  return pthread_main_np() != 0;
#else
#error "No way to tell the process's first thread on this platform"
#endif
}

}  // namespace controlnet
