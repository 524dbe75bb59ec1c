#include "streaming/hook_watch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "host/log.h"

// The hand-over to Python takes no lock but the interpreter's, and a hook
// that never returns keeps its thread from saying anything. So a call only
// marks a slot (its hook's name and start: a few atomic operations, no lock,
// no allocation once there are slots enough), and one thread of the
// watch's own, running from a render's set-up to the end of its
// render_finished, reads the slots and logs. It never touches Python, so it
// needs no interpreter lock, which the blocked hook may hold.

namespace controlnet {

struct Slot {
  std::atomic<bool> owned{false};          // by a call in progress
  std::atomic<const char*> name{nullptr};  // null: no call in progress
  std::atomic<int64_t> started{0};         // steady clock, nanoseconds
  Slot* next = nullptr;                    // set before the slot is listed
  // The watch thread's alone: the call it last warned of, and how often.
  int64_t warned_started = 0;
  int warnings = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Only ever grows, to the most calls that have been in progress at once (the
// interpreter lock lets few overlap: a hook that waits or sleeps releases it).
// A call takes the first free slot, so no thread-local storage is needed,
// which a library the renderer loads at run time would get only dynamically.
std::atomic<Slot*> g_slots{nullptr};

Slot* ClaimSlot() {
  for (Slot* slot = g_slots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
    bool free = false;
    if (slot->owned.compare_exchange_strong(free, true, std::memory_order_acq_rel)) return slot;
  }
  Slot* slot = new Slot();
  slot->owned.store(true, std::memory_order_relaxed);
  Slot* head = g_slots.load(std::memory_order_relaxed);
  do {
    slot->next = head;
  } while (!g_slots.compare_exchange_weak(head, slot, std::memory_order_release,
                                          std::memory_order_relaxed));
  return slot;
}

struct Watch {
  // Held through a start and an end (its join too), so that two watch
  // threads never run at once; `mutex` guards what the thread reads.
  std::mutex lifecycle;
  std::mutex mutex;
  std::condition_variable wake;
  std::thread thread;
  int renders = 0;
  // Bumped at every start and end: a thread runs while it is still its own,
  // so a render starting as the last one ends never keeps the old thread.
  uint64_t generation = 0;

  ~Watch() {  // the library unloaded, or the process ending, during a render
    std::lock_guard<std::mutex> ends(lifecycle);
    std::thread ending;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++generation;
      ending = std::move(thread);
    }
    wake.notify_all();
    if (ending.joinable()) ending.join();
  }
};

Watch& TheWatch() {
  static Watch watch;
  return watch;
}

double WarningSeconds() {
  const char* text = std::getenv(kHookWarningVariable);
  if (text == nullptr || *text == '\0') return kDefaultHookWarningSeconds;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (end != text && *end == '\0' && std::isfinite(seconds) && seconds > 0) return seconds;
  log::Warning(log::kStream,
               "%s=\"%s\" is not a number of seconds above 0; a hook is warned of "
               "after %g s",
               kHookWarningVariable, text, kDefaultHookWarningSeconds);
  return kDefaultHookWarningSeconds;
}

// One look at every slot: a call that has lasted another while gets its line.
void Check(double seconds) {
  const int64_t now = Now();
  const double period = seconds * 1e9;
  for (Slot* slot = g_slots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
    const int64_t started = slot->started.load(std::memory_order_acquire);
    const char* name = slot->name.load(std::memory_order_acquire);
    // A call that ended or another that began meanwhile is looked at next time.
    if (name == nullptr || slot->started.load(std::memory_order_acquire) != started) continue;
    if (slot->warned_started != started) {
      slot->warned_started = started;
      slot->warnings = 0;
    }
    const double due = period * (slot->warnings + 1);
    if (static_cast<double>(now - started) < due) continue;
    ++slot->warnings;
    log::Warning(log::kStream,
                 "mtoa_callbacks.%s has not returned after %g s; the render waits "
                 "for it",
                 name, due / 1e9);
  }
}

void Run(double seconds, uint64_t generation) {
  Watch& watch = TheWatch();
  const auto tick = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::clamp(seconds / 4, 0.01, 1.0)));
  std::unique_lock<std::mutex> lock(watch.mutex);
  while (watch.generation == generation) {
    watch.wake.wait_for(lock, tick);
    if (watch.generation != generation) break;
    lock.unlock();
    Check(seconds);
    lock.lock();
  }
}

}  // namespace

WatchedCall::WatchedCall(const char* name) : slot_(ClaimSlot()) {
  slot_->started.store(Now(), std::memory_order_release);
  slot_->name.store(name, std::memory_order_release);
}

WatchedCall::~WatchedCall() {
  slot_->name.store(nullptr, std::memory_order_release);
  slot_->owned.store(false, std::memory_order_release);
}

void StartHookWatch() {
  if (!kHookWatchBuilt) return;
  const double seconds = WarningSeconds();
  Watch& watch = TheWatch();
  std::lock_guard<std::mutex> lifecycle(watch.lifecycle);
  std::lock_guard<std::mutex> lock(watch.mutex);
  if (watch.renders++ > 0) return;
  const uint64_t generation = ++watch.generation;
  try {
    watch.thread = std::thread(Run, seconds, generation);
  } catch (const std::exception& e) {
    log::Warning(log::kStream, "No watch on the callback module's hooks: %s", e.what());
  }
}

void StopHookWatch() {
  Watch& watch = TheWatch();
  std::lock_guard<std::mutex> lifecycle(watch.lifecycle);
  std::thread ending;
  {
    std::lock_guard<std::mutex> lock(watch.mutex);
    if (watch.renders == 0 || --watch.renders > 0) return;
    ++watch.generation;
    ending = std::move(watch.thread);
  }
  watch.wake.notify_all();
  if (ending.joinable()) ending.join();
}

}  // namespace controlnet
