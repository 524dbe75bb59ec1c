// Test programs start the embedded interpreter as a host application would,
// then give up the interpreter lock so that any thread can take it.
#include <Python.h>
#include <gtest/gtest.h>

// LeakSanitizer (sanitizer builds), for every test program: the interpreter
// does not free everything at Py_FinalizeEx (it and the extension modules it
// imported, such as ctypes, numpy or PIL, keep allocations to the end); those
// blocks are theirs. The library's Python references are checked directly
// instead, by reference counts and allocated blocks.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libpython3\nleak:/lib-dynload/\nleak:/dist-packages/\n";
}
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return "print_suppressions=0";
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  Py_InitializeEx(0);
  PyThreadState* main_state = PyEval_SaveThread();
  const int result = RUN_ALL_TESTS();
  PyEval_RestoreThread(main_state);
  Py_FinalizeEx();
  return result;
}
