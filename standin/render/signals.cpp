/*
 * Turns the first SIGINT or SIGTERM into a number in one atomic, which the render loop polls
 * between passes and the render threads poll between buckets. The handler stores the number, puts
 * the default actions back and prints a notice. Nothing sets the number back to 0, so a request to
 * stop lasts as long as the process.
 */
#include "standin/render/signals.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace standin_render::cli {

namespace {

// Lock-free, so that the handler may store it.
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores an atomic int");

void SetHandlers(void (*handler)(int)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Only async-signal-safe calls here.
void OnStopSignal(int signal) {
  int none = 0;
  // Only the change from 0 succeeds. The mask is empty, so a SIGTERM can interrupt the handling of
  // a SIGINT; it then returns here and the first number stands.
  if (!g_stop_signal.compare_exchange_strong(none, signal)) return;
  // The next signal, of either kind, finds the default action and ends the
  // program.
  SetHandlers(SIG_DFL);
  const char* text = signal == SIGINT ? "\nstandin-render: SIGINT: stopping after the buckets in "
                                        "progress (again to stop at once)\n"
                                      : "\nstandin-render: SIGTERM: stopping after the buckets in "
                                        "progress (again to stop at once)\n";
  const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

}  // namespace

void InstallStopHandlers() { SetHandlers(OnStopSignal); }

int StopSignal() { return g_stop_signal.load(std::memory_order_relaxed); }

const char* SignalName(int signal) {
  if (signal == SIGINT) return "SIGINT";
  if (signal == SIGTERM) return "SIGTERM";
  // One buffer for all calls: the text for another number overwrites the one returned before.
  static char text[32];
  std::snprintf(text, sizeof text, "signal %d", signal);
  return text;
}

}  // namespace standin_render::cli
