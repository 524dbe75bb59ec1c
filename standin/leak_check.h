#pragma once
// Sanitizer builds: the leak check runs here, at the end of main, rather than
// after it. OpenCV's TBB workers end while the process exits, and a check that
// stops them mid-exit can crash LeakSanitizer's tracer, failing a program that
// passed. Here every thread is still idle and whole. Reachability is the same:
// what the static destructors would free is still held by its globals.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace standin {

inline void CheckLeaksBeforeExit() {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();  // once: the check at exit is then skipped
#endif
}

}  // namespace standin
