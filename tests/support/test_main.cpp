// Test programs start the embedded interpreter as a host application would,
// then give up the interpreter lock so that any thread can take it.
#include <Python.h>
#include <gtest/gtest.h>

// LeakSanitizer (sanitizer builds): the interpreter does not free everything
// at Py_FinalizeEx (modules such as ctypes and io keep allocations to the
// end); those blocks are its own. The library's Python references are checked
// directly instead, by reference counts and allocated blocks.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libpython3\n";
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
