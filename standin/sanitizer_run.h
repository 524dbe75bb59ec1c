#pragma once
// What the programs that render (test programs, standin-render) do differently in sanitizer
// builds. OpenCV hands its work to TBB's threads, which start and end on their own schedule:
// ThreadSanitizer cannot see their hand-offs (the library is not instrumented), and a leak
// check that meets one starting or ending can crash LeakSanitizer's tracer, failing a program
// that passed. So OpenCV works on the calling thread there (the results are the same), and the
// leak check runs at the end of main, while every thread is still whole, not after it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <opencv2/core/utility.hpp>
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace standin {

// First thing in main, before any OpenCV call.
inline void PrepareForSanitizers() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  cv::setNumThreads(0);
#endif
}

// Last thing in main. What the static destructors would free is still held by its globals,
// so reachability is as at exit.
inline void CheckLeaksBeforeExit() {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();  // once: the check at exit is then skipped
#endif
}

}  // namespace standin
